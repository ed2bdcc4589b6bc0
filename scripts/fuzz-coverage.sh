#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Line coverage of the fuzz targets: builds them with clang's source-based coverage in
# build-fuzzcov, runs each once over a corpus (its seed corpus, or the folder given as
# NAME=FOLDER, e.g. config=/tmp/corpus), and reports the files under src/ together.
# Usage: scripts/fuzz-coverage.sh [NAME=FOLDER]...
set -euo pipefail
cd "$(dirname "$0")/.."

tool() { command -v "$1" >/dev/null 2>&1 && echo "$1" || echo "$1-14"; }
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

targets=(squish sdm pktwalk config tools)
declare -A corpus
for t in "${targets[@]}"; do corpus[$t]="$PWD/fuzz/corpus/$t"; done
for arg in "$@"; do corpus[${arg%%=*}]=$(realpath "${arg#*=}"); done

build=build-fuzzcov
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DHALBO_FUZZ=ON -DHALBO_TESTS=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping"
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
rm -rf "$build/prof"
mkdir -p "$build/prof/tmp"
objects=()
for t in "${targets[@]}"; do
  TMPDIR="$PWD/$build/prof/tmp" LLVM_PROFILE_FILE="$PWD/$build/prof/$t.profraw" \
    "$build/fuzz/fuzz_$t" -runs=0 "${corpus[$t]}" 2>"$build/prof/$t.log"
  objects+=(-object "$build/fuzz/fuzz_$t")
done
"$profdata" merge -sparse "$build"/prof/*.profraw -o "$build/prof/all.profdata"
"$cov" report "${objects[@]:1}" -instr-profile="$build/prof/all.profdata" \
  -ignore-filename-regex='/usr/|/fuzz/' "$PWD/src"
