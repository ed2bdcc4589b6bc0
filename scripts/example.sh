#!/usr/bin/env bash
# Builds Halbo and runs it on a fresh copy of the example node in example/run/.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALBO_TESTS=OFF >/dev/null
cmake --build build >/dev/null

rm -rf example/run
mkdir -p example/run
cp -r example/node/. example/run/
cd example/run
set +e
../../build/halbo -chalbo.cfg
code=$?
set -e
echo "exit code: $code"
echo "--- log (halbo.log) ---"
cat halbo.log | tr -d '\r'
