#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the commands of README.md as a sysop runs them, on this machine: every fenced block marked
# `sh`, in the order of the README, each in a new bash with `set -eo pipefail`, in a scratch copy
# of the source tree (build-readme/src) and with a scratch home (build-readme/home) whose bin and
# .local/bin are on the PATH, as Debian's ~/.profile puts them there at login. The first block
# that fails ends the check, with its text and its output.
#
# What the README marks on the line right before a block:
#   <!-- readme-check: skip: <why> -->   a sh block that cannot run on a build machine (it needs
#                                        Squish/Linux, sudo, systemd, ...): it is not run, only
#                                        its syntax is checked, and a line says why
#   <!-- readme-check: output -->        a text block of what the sh block before it prints: each
#                                        of its lines (with /home/fido read as the scratch home)
#                                        must be a line of that block's output
# Every fenced block names its language (sh for commands, text for files and output), so that
# no command escapes the check. The links of README.md and docs/*.md to files of the tree and to
# their own headings must lead somewhere.
#
# Installs what a fresh Debian machine lacks for the README's commands (the build packages,
# dpkg-dev for cpack, man-db; see scripts/lib/packages.sh). Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

mapfile -t need < <(missing_build_packages)
command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)  # cpack's dependency list
command -v man >/dev/null 2>&1 || need+=(man-db)
install_packages --no-install-recommends "${need[@]}"

fail() {
  echo "readme-check: $*" >&2
  exit 1
}

# Links: a relative link names a file of the tree, a #link a heading of the same file (as GitHub
# makes its anchors: lower case, punctuation dropped, blanks as hyphens).
check_links() {
  local file=$1 dir target anchor
  dir=$(dirname "$file")
  mapfile -t anchors < <(grep -E '^#+ ' "$file" | sed -E 's/^#+ //' | tr '[:upper:]' '[:lower:]' |
    sed -E 's/[^a-z0-9 _-]//g; s/ /-/g')
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:*) ;;
      \#*)
        anchor=${target#\#}
        printf '%s\n' "${anchors[@]}" | grep -qxF -- "$anchor" ||
          fail "$file links to #$anchor, which is no heading of it"
        ;;
      *)
        [ -e "$dir/${target%%#*}" ] || fail "$file links to $target, which is not there"
        ;;
    esac
  done < <(grep -oE '\]\([^)]+\)' "$file" | sed -E 's/^\]\((.*)\)$/\1/')
}
for file in README.md docs/*.md; do check_links "$file"; done

work="$PWD/build-readme"
rm -rf "$work"
mkdir -p "$work/src" "$work/home" "$work/blocks"
# The tree as a fresh checkout has it: no build folders, no example run, no bench work.
tar -C . --exclude=./.git --exclude='./build*' --exclude=./example/run --exclude=./bench-work \
  -cf - . | tar -C "$work/src" -xf -

# The blocks, one file each, and an index: number, kind (run, skip, output, other), line, why.
awk -v dir="$work/blocks" '
  function complain(text) { printf "README.md line %d: %s\n", NR, text > "/dev/stderr"; bad = 1 }
  !open && /^```/ {
    info = substr($0, 4)
    if (info == "") complain("a fenced block without a language (sh for commands, text else)")
    n++
    kind = info == "sh" ? "run" : "other"
    why = ""
    if (prev ~ /^<!-- readme-check: .* -->$/) {
      mark = prev
      sub(/^<!-- readme-check: /, "", mark)
      sub(/ -->$/, "", mark)
      if (mark ~ /^skip: ./ && info == "sh") {
        kind = "skip"
        why = substr(mark, 7)
      } else if (mark == "output" && info == "text") {
        kind = "output"
      } else {
        complain("a mark that the check does not know, or on a block of another kind: " prev)
      }
    }
    body = sprintf("%s/%03d.body", dir, n)
    printf "" > body
    printf "%03d\t%s\t%d\t%s\n", n, kind, NR, why > (dir "/index")
    open = 1
    next
  }
  open && /^```$/ { open = 0; close(body); prev = ""; next }
  open { print >> body; next }
  { prev = $0 }
  END {
    if (open) complain("a fenced block that does not end")
    exit bad
  }
' README.md || fail "README.md has blocks that the check cannot take"

home="$work/home"
path="$home/bin:$home/.local/bin:$PATH"
last=""
ran=0
while IFS=$'\t' read -r id kind line why; do
  body="$work/blocks/$id.body"
  out="$work/blocks/$id.out"
  case $kind in
    run)
      echo "readme-check: README.md line $line: running"
      if ! (cd "$work/src" && env HOME="$home" PATH="$path" bash -eo pipefail "$body") \
        </dev/null >"$out" 2>&1; then
        echo "--- the block:" >&2
        cat "$body" >&2
        echo "--- its output:" >&2
        cat "$out" >&2
        fail "the block at README.md line $line failed"
      fi
      last=$out
      ran=1
      ;;
    skip)
      bash -n "$body" || fail "the skipped block at README.md line $line is no valid shell"
      echo "readme-check: README.md line $line: skipped, $why"
      ;;
    output)
      [ -n "$last" ] || fail "the output at README.md line $line follows no block that ran"
      while IFS= read -r want; do
        [ -n "$want" ] || continue
        want=${want//\/home\/fido/$home}
        grep -qxF -- "$want" "$last" || {
          cat "$last" >&2
          fail "the block before README.md line $line printed no line '$want'"
        }
      done <"$body"
      ;;
  esac
done <"$work/blocks/index"
[ "$ran" -eq 1 ] || fail "README.md has no block to run"
echo "readme-check: the README's commands work as written"
