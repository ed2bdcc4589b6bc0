#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The whole test suite on other hosts than the one of the sanitizer build: the POSIX platform
# layer on this machine (posix), and builds for 32-bit ARM (armhf), 64-bit ARM (arm64) and
# big-endian IBM Z (s390x) with Debian's cross compilers, run under qemu-user. Then the example
# node on each of them and on a plain native build (x86-64 here), every file that the runs write
# compared byte for byte; and on armhf, a run after 2038, a log past 4 GiB and a configuration
# file found by another case of its name.
#
#   scripts/cross-test.sh [posix|armhf|arm64|s390x]...   (none: all four)
#
# Installs what a fresh Debian machine lacks (the build packages, GoogleTest, the cross
# compilers g++-<triplet>, qemu-user-static; see scripts/lib/packages.sh), downloads the target's
# liburing and GoogleTest packages with apt-get download into build-cross/debs and unpacks them
# into build-cross/root-<arch>, and registers qemu with the kernel's binfmt_misc (as root, through
# sudo otherwise) so that the tests can start the foreign programs. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

fail() {
  echo "cross-test: $*" >&2
  exit 1
}

declare -A triplet=([armhf]=arm-linux-gnueabihf [arm64]=aarch64-linux-gnu [s390x]=s390x-linux-gnu)
declare -A qemu=([armhf]=arm [arm64]=aarch64 [s390x]=s390x)

flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(posix armhf arm64 s390x)
arches=()
for f in "${flavours[@]}"; do
  case $f in
    posix) ;;
    armhf | arm64 | s390x) arches+=("$f") ;;
    *) fail "unknown host $f: posix, armhf, arm64 or s390x" ;;
  esac
done

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Everything in one apt-get call.
mapfile -t need < <(missing_build_packages)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#arches[@]} -gt 0 ]; then
  for a in "${arches[@]}"; do
    command -v "${triplet[$a]}-g++" >/dev/null 2>&1 || need+=("g++-${triplet[$a]}")
  done
  command -v qemu-arm-static >/dev/null 2>&1 || need+=(qemu-user-static)
fi
install_packages --no-install-recommends "${need[@]}"

out="$PWD/build-cross"
mkdir -p "$out"
step() { printf 'cross-test: [%4ds] %s\n' "$SECONDS" "$*"; }
# Runs a command with its output in a log file, shown only when it fails.
quiet() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# The target's packages: apt-get download with package lists of its own (the machine's apt
# state is left as it is; the host's C library would not take the foreign one), unpacked with
# dpkg-deb -x. The versions are the candidates of the machine's sources.
if [ ${#arches[@]} -gt 0 ]; then
  step "downloading liburing and GoogleTest for ${arches[*]}"
  apt_opts=(-qq -o Dir::State::Lists="$out/apt/lists" -o Dir::Cache="$out/apt/cache"
            -o Debug::NoLocking=1)
  [ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
  for a in "${arches[@]}"; do apt_opts+=(-o APT::Architectures::="$a"); done
  mkdir -p "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/debs"
  quiet "$out/apt-update.log" apt-get "${apt_opts[@]}" update
  for a in "${arches[@]}"; do
    rm -rf "$out/root-$a" "$out/debs/$a"
    mkdir -p "$out/root-$a" "$out/debs/$a"
    (cd "$out/debs/$a" &&
      quiet "$out/apt-download-$a.log" apt-get "${apt_opts[@]}" download \
        "liburing-dev:$a" "liburing2:$a" "libgtest-dev:$a")
    for deb in "$out/debs/$a"/*.deb; do dpkg-deb -x "$deb" "$out/root-$a"; done
  done

  # The tests start halbo, dunel and torvane themselves: the kernel hands the foreign programs
  # to qemu through binfmt_misc, with the entries of Debian's qemu-user-static (their F flag
  # opens qemu once, so that it also runs under a changed user or root).
  binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/register" ]; then
    "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" ||
      fail "cannot mount binfmt_misc on $binfmt: the tests could not start the foreign programs"
  fi
  for a in "${arches[@]}"; do
    entry="$binfmt/qemu-${qemu[$a]}"
    if [ ! -e "$entry" ]; then
      conf="/usr/lib/binfmt.d/qemu-${qemu[$a]}.conf"
      [ -f "$conf" ] || fail "$conf is missing (package qemu-user-static)"
      grep -v '^#' "$conf" | "${as_root[@]}" tee "$binfmt/register" >/dev/null ||
        fail "cannot register $conf with binfmt_misc"
    fi
    head -n1 "$entry" | grep -qx enabled || echo 1 | "${as_root[@]}" tee "$entry" >/dev/null
  done
fi

# The builds, one after the other, each with all cores: a plain native one for the example's
# reference run; the POSIX layer with sanitizers, as the sanitizer build of the Linux layer; the
# foreign ones as a release build without sanitizers. The foreign builds leave out what only
# repeats the native run (bench, fuzzers, the package check).
targets=(halbo dunel torvane halbo-pktview mkexample)
build() {  # name, cmake options...
  local name=$1
  shift
  step "building $name"
  rm -rf "${out:?}/$name"
  quiet "$out/configure-$name.log" cmake -S . -B "$out/$name" -G Ninja -DHALBO_WERROR=ON "$@"
  if [ "$name" = posix ]; then
    if grep -A3 'not used by the project' "$out/configure-$name.log" | grep HALBO_PLATFORM >/dev/null
    then
      step "this tree has no HALBO_PLATFORM option: $name builds the default platform layer"
    else
      grep -q '^-- Platform layer: posix' "$out/configure-$name.log" ||
        fail "the $name build did not take the POSIX layer: $(grep 'Platform layer' "$out/configure-$name.log")"
    fi
  fi
  local what=("${targets[@]}")
  [ -f "$out/$name/CTestTestfile.cmake" ] && what+=(halbo_tests)
  quiet "$out/build-$name.log" cmake --build "$out/$name" --target "${what[@]}"
}
# The native release build takes the tests too, only built: a sysop's release build of the whole
# tree must show no warning either.
build native -DCMAKE_BUILD_TYPE=Release
for f in "${flavours[@]}"; do
  if [ "$f" = posix ]; then
    build posix -DCMAKE_BUILD_TYPE=Debug -DHALBO_SANITIZE=ON -DHALBO_PLATFORM=posix
  else
    build "$f" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/${triplet[$f]}.cmake" \
      -DHALBO_CROSS_ROOT="$out/root-$f"
  fi
done
for a in "${arches[@]}"; do
  # Through binfmt_misc, as the tests start it.
  QEMU_LD_PREFIX="/usr/${triplet[$a]}" "$out/$a/halbo" --version >/dev/null 2>&1 ||
    fail "the $a build of halbo does not start through binfmt_misc and qemu"
done

# Tests known to fail on a host, until their fix lands, as [host]="Suite.Name ...": each is
# shown, and fails no run. None today.
declare -A known_failures=()

# The suites, side by side, the machine's cores shared among them.
cores=$(nproc)
slots=$(((cores + ${#flavours[@]} - 1) / ${#flavours[@]}))
step "running the suites of ${flavours[*]} side by side, each $slots test(s) at a time"
pids=()
for f in "${flavours[@]}"; do
  ctest --test-dir "$out/$f" --output-on-failure -j"$slots" >"$out/ctest-$f.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!flavours[@]}"; do
  f=${flavours[$i]}
  if wait "${pids[$i]}"; then
    echo "=== the suite on $f"
    # Its closing lines: the count and what did not run.
    sed -n '/tests passed/,$p' "$out/ctest-$f.log"
    for name in ${known_failures[$f]:-}; do
      step "$f: $name passes now: take it off known_failures in $0"
    done
    continue
  fi
  echo "=== the suite on $f"
  # The names of the failed tests, as ctest lists them at the end: "  223 - Name (Failed)".
  mapfile -t names < <(sed -n '/^The following tests FAILED:/,$p' "$out/ctest-$f.log" |
    sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
  unknown=()
  for name in "${names[@]}"; do
    [[ " ${known_failures[$f]:-} " == *" $name "* ]] || unknown+=("$name")
  done
  if [ ${#names[@]} -gt 0 ] && [ ${#unknown[@]} -eq 0 ]; then
    sed -n '/tests passed/,$p' "$out/ctest-$f.log"
    step "$f: only the known failures failed: ${names[*]} (their output: $out/ctest-$f.log)"
  else
    cat "$out/ctest-$f.log"
    failed+=("$f")
  fi
done
[ ${#failed[@]} -eq 0 ] || fail "the suite failed on ${failed[*]}"

# The example node on every build, in one and the same folder (a Squish base's header holds
# the base's own path), with a fixed clock and time zone. The console, the exit codes and
# every file of the node afterwards are kept in build-cross/example/<name> and compared.
node="$out/example/node"
clock=1798798800  # 2027-01-01 10:20:00 UTC
zone=CET-1CEST,M3.5.0,M10.5.0/3
run_example() {  # build, clock, name of the run
  local name=$1 at=$2 bin="$out/$1" keep="$out/example/$3"
  local env=(TZ="$zone" HALBO_TEST_CLOCK="$at")
  [ -z "${triplet[$name]:-}" ] || env+=(QEMU_LD_PREFIX="/usr/${triplet[$name]}")
  rm -rf "$node" "$keep"
  mkdir -p "$node" "$keep"
  cp -r example/node/. "$node/"
  env "${env[@]}" "$bin/example/mkexample" "$node" >"$keep/console" 2>&1
  # Halbo twice (the second run finds nothing new), Dunel and Torvane, and the packet viewer.
  local program code
  for program in "halbo -chalbo.cfg" "halbo -chalbo.cfg" "dunel -chalbo.cfg" \
    "torvane -chalbo.cfg" "halbo-pktview --text out.sq"; do
    echo "=== $program" >>"$keep/console"
    code=0
    # shellcheck disable=SC2086 # the program and its arguments
    (cd "$node" && env "${env[@]}" "$bin"/$program) >>"$keep/console" 2>&1 || code=$?
    echo "=== exit code $code" >>"$keep/console"
  done
  cp -a "$node" "$keep/node"
  # Modes, and the sizes of files (a folder's size is the file system's affair).
  (cd "$node" && find . \( -type d -printf '%M %p\n' \) -o -printf '%M %s %p\n' | sort) \
    >"$keep/files"
}
compare_example() {  # reference name, name
  diff -r "$out/example/$1" "$out/example/$2" >"$out/example/$2.diff" 2>&1 || {
    cat "$out/example/$2.diff" >&2
    fail "the example node's run on $2 wrote other bytes than on $1"
  }
}
step "running the example node on native ${flavours[*]}"
run_example native "$clock" native
! grep '^=== exit code [^0]' "$out/example/native/console" || fail "a program failed on native"
[ -n "$(ls "$out/example/native/node/out.sq")" ] || fail "the example run wrote no packet"
for f in "${flavours[@]}"; do
  run_example "$f" "$clock" "$f"
  compare_example native "$f"
done
step "every file that the example node's runs wrote is byte-equal on native ${flavours[*]}"

# The 32-bit build: after 2038, a log past 4 GiB, HALBO.CFG found as halbo.cfg.
if [[ " ${arches[*]} " == *" armhf "* ]]; then
  late=2240611200  # 2041-01-01 00:00:00 UTC, past the end of a 32-bit time_t
  run_example native "$late" native-2041
  run_example armhf "$late" armhf-2041
  compare_example native-2041 armhf-2041
  ! grep '^=== exit code [^0]' "$out/example/armhf-2041/console" || fail "a program failed in 2041"
  for pkt in "$out/example/armhf-2041/node/out.sq"/*.OUT; do
    # The year of a type 2+ header: bytes 4 and 5, low byte first.
    year=$(od -An -tu2 --endian=little -j4 -N2 "$pkt" | tr -d ' ')
    [ "$year" = 2041 ] || fail "the packet $(basename "$pkt") written in 2041 gives the year $year"
  done
  stamp=$(TZ="$zone" date -d "@$late" '+%d %b %H:%M:%S')
  grep -q "^ *$stamp HLBO Begin, Halbo " "$out/example/armhf-2041/node/halbo.log" || {
    cat "$out/example/armhf-2041/node/halbo.log" >&2
    fail "the log written in 2041 on armhf has no line stamped $stamp"
  }
  step "armhf: packets and log written after 2038 carry the year 2041 and its date"

  # A log of 5 GiB, sparse: Halbo appends to it.
  check="$out/armhf-checks"
  rm -rf "$check"
  mkdir -p "$check"
  cp -r example/node/. "$check/"
  size=$((5 * 1024 * 1024 * 1024))
  truncate -s "$size" "$check/halbo.log"
  env=(TZ="$zone" HALBO_TEST_CLOCK="$clock" QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf)
  env "${env[@]}" "$out/armhf/example/mkexample" "$check" >/dev/null
  (cd "$check" && env "${env[@]}" "$out/armhf/halbo" -chalbo.cfg) >"$check/console" 2>&1 || {
    cat "$check/console" >&2
    fail "halbo on armhf failed with a log of 5 GiB"
  }
  [ "$(stat -c %s "$check/halbo.log")" -gt "$size" ] ||
    fail "halbo on armhf wrote nothing to a log of 5 GiB"
  tail -c 4096 "$check/halbo.log" | grep 'End, Halbo' >/dev/null ||
    fail "the end of the 5 GiB log on armhf has no End line"
  step "armhf: halbo appends to a log of 5 GiB"

  # The configuration named in other cases than its file's, on this machine's file system
  # (on ext4, a folder read hands a 64-bit process such as qemu hash values for positions that
  # do not fit in 32 bits).
  rm "$check/halbo.log"
  for program in halbo:HALBO.CFG dunel:Halbo.cfg torvane:HALBO.cfg; do
    (cd "$check" && env "${env[@]}" "$out/armhf/${program%%:*}" -c"${program#*:}") \
      >"$check/console" 2>&1 || {
      cat "$check/console" >&2
      fail "${program%%:*} on armhf does not find halbo.cfg as ${program#*:}"
    }
  done
  step "armhf: halbo, dunel and torvane find halbo.cfg named in other cases ($(stat -f -c %T "$check"))"
fi
step "all checks passed on ${flavours[*]}"
