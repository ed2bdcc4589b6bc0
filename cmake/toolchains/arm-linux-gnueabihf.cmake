# SPDX-License-Identifier: GPL-2.0-or-later
# 32-bit ARM with hardware floating point (Raspberry Pi OS's armhf), Debian's
# g++-arm-linux-gnueabihf. See debian-cross.cmake.
set(HALBO_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HALBO_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# 64-bit file offsets, inode numbers and times on this 32-bit host.
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# GCC notes that the passing of some arguments changed in GCC 7.1; all of it is built by one.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
