# SPDX-License-Identifier: GPL-2.0-or-later
# Shared part of the toolchain files beside it: a build for another architecture with Debian's
# cross compiler (g++-<triplet>), whose C library lives in /usr/<triplet>, and the target's
# liburing and GoogleTest unpacked from their Debian packages into HALBO_CROSS_ROOT (see
# scripts/cross-test.sh). The including file sets HALBO_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HALBO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HALBO_CROSS_TRIPLET}-g++)

# The unpacked packages: their usr/include and usr/lib/<triplet> beside the compiler's own.
# CMake reads this file again for each try_compile; the variable is passed on to those.
set(HALBO_CROSS_ROOT "" CACHE PATH "Folder with the target's packages unpacked (dpkg-deb -x)")
if(NOT HALBO_CROSS_ROOT AND DEFINED ENV{HALBO_CROSS_ROOT})
  set(HALBO_CROSS_ROOT "$ENV{HALBO_CROSS_ROOT}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALBO_CROSS_ROOT HALBO_CROSS_TRIPLET)
if(NOT HALBO_CROSS_ROOT)
  message(FATAL_ERROR "Set HALBO_CROSS_ROOT to the folder that holds the target's liburing-dev, "
                      "liburing2 and libgtest-dev unpacked (scripts/cross-test.sh makes it)")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${HALBO_CROSS_TRIPLET} ${HALBO_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The packages' headers are not in the compiler's own search path. GCC 12 for these targets
# reports overlapping copies inside libstdc++'s std::string where none can happen: such a
# report stays a warning under HALBO_WERROR.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${HALBO_CROSS_ROOT}/usr/include -Wno-error=restrict")

# pkg-config finds only the target's .pc files, and prefixes their paths with the root.
set(ENV{PKG_CONFIG_LIBDIR} "${HALBO_CROSS_ROOT}/usr/lib/${HALBO_CROSS_TRIPLET}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${HALBO_CROSS_ROOT}")
unset(ENV{PKG_CONFIG_PATH})

# CTest runs the test binary through qemu-user; the programs that the tests start go through the
# kernel's binfmt_misc entry for qemu (registered by scripts/cross-test.sh). QEMU_LD_PREFIX lets
# qemu find the target's dynamic loader and C library, and the tests pass it on to the programs.
set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=/usr/${HALBO_CROSS_TRIPLET} ${HALBO_CROSS_QEMU})
