#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds Halbo and runs it on a fresh copy of the example node (example/node) in example/run:
# fills its message bases with new mail, runs Halbo, and shows the console, the log and every
# packet written.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

mapfile -t need < <(missing_build_packages)
install_packages "${need[@]}"
log=$(mktemp)
if ! { cmake -S . -B build-example -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALBO_TESTS=OFF &&
       cmake --build build-example; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -f "$log"

rm -rf example/run
mkdir -p example/run
cp -r example/node/. example/run/
build-example/example/mkexample example/run
cd example/run
echo "=== halbo -chalbo.cfg (in example/run)"
set +e
../../build-example/halbo -chalbo.cfg
code=$?
set -e
echo "=== exit code: $code"
echo "=== log file halbo.log"
cat halbo.log
echo "=== packets in out.sq (halbo-pktview --text out.sq)"
../../build-example/halbo-pktview --text out.sq
