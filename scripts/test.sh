#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite, checks the install, the manual pages and the Debian package (scripts/package-check.sh),
# and runs the fuzzers briefly. Installs what a fresh Debian machine lacks (CMake, a compiler,
# Ninja, GoogleTest, and for the later steps groff, man-db, lintian, clang).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALBO_SANITIZE=ON -DHALBO_WERROR=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

# Install into a scratch prefix, manual pages, the .deb and its lintian run, the systemd units.
scripts/package-check.sh

# Fuzz targets of the message-base layer and of the packet walk: built with clang (and its
# libFuzzer runtime, installed when missing) in a build dir of their own, each run for a short
# time on a copy of its seed corpus. A crash, a sanitizer report, a leak or a hang fails the script.
fuzzneed=()
command -v clang++ >/dev/null 2>&1 || fuzzneed+=(clang)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || fuzzneed+=(libclang-rt-14-dev)
if [ ${#fuzzneed[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${fuzzneed[@]}"
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DHALBO_FUZZ=ON -DHALBO_TESTS=OFF -DHALBO_SANITIZE=ON
cmake --build build-fuzz --target fuzz_squish fuzz_sdm fuzz_pktwalk fuzz_message
for target in squish sdm pktwalk message; do
  work="build-fuzz/run-$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  cp fuzz/corpus/$target/* "$work/corpus/"
  TMPDIR="$PWD/$work/tmp" "build-fuzz/fuzz/fuzz_$target" -max_total_time=20 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/" "$work/corpus"
done
