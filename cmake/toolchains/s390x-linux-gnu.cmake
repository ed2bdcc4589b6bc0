# SPDX-License-Identifier: GPL-2.0-or-later
# IBM Z, 64-bit and big-endian: the byte order check of the bases and packets. Debian's
# g++-s390x-linux-gnu. See debian-cross.cmake.
set(HALBO_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(HALBO_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
