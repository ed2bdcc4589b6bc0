# SPDX-License-Identifier: GPL-2.0-or-later
# 32-bit ARM with hardware floating point (Raspberry Pi OS's armhf), Debian's
# g++-arm-linux-gnueabihf. See debian-cross.cmake.
set(HALBO_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HALBO_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that the passing of some arguments changed in GCC 7.1; all of it is built by one.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
