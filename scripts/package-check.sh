#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the programs as a system gets them: the manual pages (groff, man), an install into a
# scratch prefix, the Debian package (cpack, dpkg-deb, lintian) and the systemd units. Installs
# what a fresh Debian machine lacks (groff, man-db, dpkg-dev, lintian, fakeroot; see
# scripts/lib/packages.sh). Run by scripts/test.sh; any failed check ends it with a non-zero
# status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

need=()
command -v groff >/dev/null 2>&1 || need+=(groff-base)
command -v man >/dev/null 2>&1 || need+=(man-db)
command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)  # cpack's dependency list
command -v lintian >/dev/null 2>&1 || need+=(lintian)
command -v fakeroot >/dev/null 2>&1 || need+=(fakeroot)  # lintian unpacks with it
install_packages --no-install-recommends "${need[@]}"

fail() {
  echo "package-check: $*" >&2
  exit 1
}

work="$PWD/build-pkg/check"
rm -rf "$work"
mkdir -p "$work"

# Manual pages: no warning from groff with every warning on, and man-db shows them.
man_check() {
  local page=$1 out
  out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$out" ] || fail "groff warns on $page: $out"
  out=$(MANWIDTH=80 man --warnings=w -l "$page" 2>"$work/man.err") || fail "man -l failed on $page"
  [ ! -s "$work/man.err" ] || fail "man -l warns on $page: $(cat "$work/man.err")"
  grep -q '^NAME' <<<"$out" || fail "man -l $page shows no NAME section"
  grep -q '^EXIT STATUS' <<<"$out" || fail "man -l $page shows no EXIT STATUS section"
}
for page in man/*.1; do man_check "$page"; done
echo "package-check: manual pages render without warnings"

# A release build as Debian builds its packages: hardening flags from dpkg-buildflags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALBO_TESTS=OFF -DHALBO_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure failed"; }
cmake --build build-pkg >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }

# What an install puts into a prefix, and nothing else: no example tools, bench or tests.
expected_files() {  # $1: man page suffix, $2: extra doc files
  printf '%s\n' bin/dunel bin/halbo bin/halbo-pktview bin/torvane \
    "share/man/man1/dunel.1$1" "share/man/man1/halbo.1$1" "share/man/man1/halbo-pktview.1$1" \
    "share/man/man1/torvane.1$1" \
    share/doc/halbo/README.md share/doc/halbo/docs/crash-safety.md \
    share/doc/halbo/docs/development.md share/doc/halbo/docs/performance.md \
    share/doc/halbo/docs/upkeep.md share/doc/halbo/examples/halbo.cfg \
    share/doc/halbo/examples/mailrun \
    share/doc/halbo/examples/kibra.cfg share/doc/halbo/examples/squish.cfg \
    share/doc/halbo/examples/systemd/halbo.service share/doc/halbo/examples/systemd/halbo.timer \
    $2 | sort
}
prefix="$work/prefix"
cmake --install build-pkg --prefix "$prefix" >/dev/null
diff <(expected_files "" "") <(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) ||
  fail "cmake --install installed other files than expected"
[ "$("$prefix/bin/halbo" --version)" = "halbo 1.04" ] || fail "installed halbo --version"
[ "$("$prefix/bin/dunel" --version)" = "dunel 1.01" ] || fail "installed dunel --version"
[ "$("$prefix/bin/torvane" --version)" = "torvane 1.01" ] || fail "installed torvane --version"
[ "$("$prefix/bin/halbo-pktview" --version)" = "halbo-pktview 1.04" ] ||
  fail "installed halbo-pktview --version"
[ -x "$prefix/share/doc/halbo/examples/mailrun" ] || fail "the installed mailrun is not executable"
for page in "$prefix"/share/man/man1/*.1; do man_check "$page"; done
MANPATH="$prefix/share/man" man -w halbo | grep -qx "$prefix/share/man/man1/halbo.1" ||
  fail "man does not find the installed halbo page"
echo "package-check: cmake --install into a scratch prefix installs the programs and their pages"

# The Debian package.
rm -f build-pkg/halbo_*.deb
(cd build-pkg && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb="build-pkg/halbo_1.04_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"
dpkg-deb -I "$deb" >"$work/info"
grep -q '^ Package: halbo$' "$work/info" || fail "dpkg-deb -I shows no control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = halbo ] || fail "package name $(field Package)"
[ "$(field Version)" = "$("$prefix/bin/halbo" --version | cut -d' ' -f2)" ] ||
  fail "package version $(field Version) is not Halbo's"
[ "$(field Section)" = net ] || fail "section $(field Section)"
[ "$(field Maintainer)" = "Halbo developers <halbo@localhost>" ] ||
  fail "maintainer $(field Maintainer)"
field Depends | grep -q 'libc6 (>=' || fail "no computed dependency on libc6: $(field Depends)"
field Depends | grep -q 'liburing2 (>=' || fail "no computed dependency on liburing2: $(field Depends)"
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description"
# Every file with its mode and owner; pages and changelog compressed, as Debian policy wants.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 >"$work/contents"
expected_files ".gz" "share/doc/halbo/changelog.gz share/doc/halbo/copyright" |
  awk '{mode = $1 ~ /^bin\/|\/mailrun$/ ? "-rwxr-xr-x" : "-rw-r--r--"; print mode, "root/root", "./usr/" $1}' |
  sort -k3 >"$work/contents.expected"
diff "$work/contents.expected" "$work/contents" || fail "unexpected contents of $deb"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print; bad = 1} END {exit bad}' ||
  fail "folders of $deb are not 0755"
root="$work/root"
dpkg-deb -x "$deb" "$root"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  gzip -dc "$page" >"$work/page.1" || fail "$page is no gzip file"
  man_check "$work/page.1"
  MANWIDTH=80 man -l "$page" | grep -q '^NAME' || fail "man -l shows nothing of $page"
done
[ "$("$root/usr/bin/halbo" --version)" = "halbo 1.04" ] || fail "packaged halbo --version"
[ "$("$root/usr/bin/halbo-pktview" --version)" = "halbo-pktview 1.04" ] ||
  fail "packaged halbo-pktview --version"
# apt could install it here as it stands (a simulation: nothing is installed).
apt-get install -s "./$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install $deb"; }
grep -q '^Inst halbo ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install halbo"; }
echo "package-check: $deb holds the programs, compressed pages and the docs"

# lintian: every tag it reports on this package is either fixed or explained here. An error or
# warning that is not in this list fails the check; other tags are shown.
allowed=(
  # The default maintainer is a placeholder without a real mail host: the project has no
  # address to publish. A packager sets -DHALBO_PACKAGE_MAINTAINER="Name <address>", which
  # also goes into the changelog, and both tags are gone.
  bogus-mail-host
  bogus-mail-host-in-debian-changelog
  # "wtH" is a run of machine-code bytes in halbo that happens to look like a word.
  spelling-error-in-binary
)
lintian --fail-on none -I --pedantic --tag-display-limit 0 "$deb" >"$work/lintian" \
  2>"$work/lintian.err" || { cat "$work/lintian.err"; fail "lintian failed"; }
grep -v 'running with root privileges' "$work/lintian.err" >&2 || true
cat "$work/lintian"
! grep -vE '^[EWIPXNOC]: ' "$work/lintian" || fail "lintian said something other than tags"
unexplained=$(awk -v list="${allowed[*]}" '
  BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++) ok[a[i]] = 1 }
  /^[EW]: / && !($3 in ok) { print }' "$work/lintian")
[ -z "$unexplained" ] || fail "lintian reports unexplained tags: $unexplained"
echo "package-check: lintian reports no unexplained error or warning"

# The systemd units, checked against the packaged programs and the mail run script where the
# unit's ExecStart has it (the node user's ~/bin/mailrun), in a scratch root that holds the
# system's own units, so that nothing is installed on this machine.
if command -v systemd-analyze >/dev/null 2>&1 && [ -d /lib/systemd/system ]; then
  mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd"
  cp contrib/systemd/halbo.service contrib/systemd/halbo.timer "$root/etc/systemd/system/"
  mkdir -p "$root/home/fido/bin"
  cp "$root/usr/share/doc/halbo/examples/mailrun" "$root/home/fido/bin/mailrun"
  cp -r /lib/systemd/system "$root/usr/lib/systemd/"
  MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" halbo.service halbo.timer ||
    fail "systemd-analyze verify failed on contrib/systemd"
  echo "package-check: systemd-analyze verify passes on contrib/systemd"
else
  echo "package-check: systemd-analyze is not installed; the systemd units are not verified"
fi
echo "package-check: all checks passed"
