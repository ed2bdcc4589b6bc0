# SPDX-License-Identifier: GPL-2.0-or-later
# 64-bit ARM (Debian and Raspberry Pi OS arm64), Debian's g++-aarch64-linux-gnu. See
# debian-cross.cmake.
set(HALBO_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HALBO_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
