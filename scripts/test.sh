#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite; runs it again with the POSIX platform layer and under qemu-user for armhf, arm64 and
# s390x, with the example node's files compared across them (scripts/cross-test.sh); checks the
# install, the manual pages and the Debian package (scripts/package-check.sh) and the README's
# commands (scripts/readme-check.sh), and runs the fuzzers briefly. Installs what a fresh Debian
# machine lacks (CMake, a compiler, Ninja, pkg-config, liburing-dev, GoogleTest, and for the
# later steps the cross compilers, qemu-user-static, groff, man-db, dpkg-dev, lintian, clang;
# see scripts/lib/packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

mapfile -t need < <(missing_build_packages)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
install_packages "${need[@]}"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALBO_SANITIZE=ON -DHALBO_WERROR=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

# The same suite with the POSIX layer, and cross-built for armhf, arm64 and s390x under qemu-user;
# the example node's run byte for byte the same on all of them; the 32-bit checks on armhf.
scripts/cross-test.sh

# Install into a scratch prefix, manual pages, the .deb and its lintian run, the systemd units.
scripts/package-check.sh

# Every command of the README that can run here, as written, in a scratch tree and home.
scripts/readme-check.sh

# The fuzz targets: built with clang (warnings as errors, so clang's optimised build stays as
# clean as GCC's) (and its libFuzzer runtime, installed when missing) in a
# build dir of their own, each run for a short time on a copy of its seed corpus. A crash, a
# sanitizer report, a leak or a hang fails the script. Each name is the target fuzz_<name>, with
# its seeds in fuzz/corpus/<name>. The artifact prefix is absolute: some targets run their inputs
# in a scratch folder as the current directory.
fuzz_targets=(squish sdm pktwalk config tools message pktview)
fuzz_seconds=20
need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
# Debian's libclang-rt-dev follows the default clang.
dpkg -s libclang-rt-dev >/dev/null 2>&1 || need+=(libclang-rt-dev)
install_packages "${need[@]}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DHALBO_FUZZ=ON -DHALBO_TESTS=OFF -DHALBO_SANITIZE=ON -DHALBO_WERROR=ON
cmake --build build-fuzz --target "${fuzz_targets[@]/#/fuzz_}"
for target in "${fuzz_targets[@]}"; do
  work="build-fuzz/run-$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  cp "fuzz/corpus/$target"/* "$work/corpus/"
  TMPDIR="$PWD/$work/tmp" "build-fuzz/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$PWD/$work/" "$work/corpus"
done
