#!/usr/bin/env bash
# Builds Halbo and runs it on a fresh copy of the example node (example/node) in example/run:
# fills its message bases with new mail, runs Halbo, and shows the console, the log and every
# packet written.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALBO_TESTS=OFF >/dev/null
cmake --build build >/dev/null

rm -rf example/run
mkdir -p example/run
cp -r example/node/. example/run/
build/example/mkexample example/run
cd example/run
echo "=== halbo -chalbo.cfg (in example/run)"
set +e
../../build/halbo -chalbo.cfg
code=$?
set -e
echo "=== exit code: $code"
echo "=== log file halbo.log"
tr -d '\r' < halbo.log
echo "=== packets in out.SQ"
../../build/example/pktview out.SQ
