#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the commands of README.md as a sysop runs them, on this machine: every fenced block marked
# `sh`, in the order of the README, each in a new bash with `set -eo pipefail`, in a scratch copy
# of the source tree (build-readme/src) and with a scratch home (build-readme/home) whose bin and
# .local/bin are on the PATH, as Debian's ~/.profile puts them there at login. The first block
# that fails ends the check, with its text and its output.
#
# What the README marks on the line right before a block:
#   <!-- readme-check: skip: <why> -->      a sh block that cannot run on a build machine (it
#                                           needs sudo, systemd, ...): it is not run, only its
#                                           syntax is checked, and a line says why
#   <!-- readme-check: stand-in: <why> -->  a sh block for the sysop's own node, which needs
#                                           Squish/Linux: it runs on a scratch node in the scratch
#                                           home, the node that the README's examples describe
#                                           (~/node, ~/out, ~/msgbase, the example's new mail),
#                                           with scripts/lib/stand-in-squish as Squish ($SQUISH)
#   <!-- readme-check: output -->           a text block of what the sh block right before it
#                                           prints on standard output, all of it and in order
#                                           (standard error is not compared): /home/fido is read
#                                           as the scratch home, and on both sides times
#                                           (2026-12-20 10:30:00), log stamps (20 Dec 10:30:07)
#                                           and Halbo's packet names (B2F5AB10.OUT) are masked
# Every fenced block names its language (sh for commands, text for files and output), so that
# no command escapes the check. The links of README.md and docs/*.md to files of the tree and to
# their own headings must lead somewhere.
#
# Then the mail run script that the README writes, ~/bin/mailrun, must be contrib/mailrun (which
# is installed among the examples), and it runs on fresh scratch nodes with the stand-in Squish:
# a whole run, a run after one that stopped between Dunel and Torvane, and runs where Halbo,
# Dunel, Torvane or Squish fail (stand-ins that end with an error), each checked for its exit
# status, the calls of Squish and the Squish configuration afterwards.
#
# Installs what a fresh Debian machine lacks for the README's commands (the build packages,
# dpkg-dev for cpack, man-db; see scripts/lib/packages.sh). Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

mapfile -t need < <(missing_build_packages)
command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)  # cpack's dependency list
command -v man >/dev/null 2>&1 || need+=(man-db)
command -v file >/dev/null 2>&1 || need+=(file)  # what cpack's dependency list runs on the programs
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

# The blocks, one file each, and an index: number, kind (run, standin, skip, output, other),
# line, why.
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
      } else if (mark ~ /^stand-in: ./ && info == "sh") {
        kind = "standin"
        why = substr(mark, 11)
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
standin="$PWD/scripts/lib/stand-in-squish"

# The node of the README's examples in home $1: halbo.cfg as the README shows it, a squish.cfg
# with the areas of the scratch node of "Try it", and their new mail, made with the example tool
# of the README's build (a node's own bases are there after Squish's first toss).
make_node() {
  local h=$1
  mkdir -p "$h/node" "$h/out"
  "$work/src/build-release/example/mkexample" "$h" || return 1
  cat >"$h/node/squish.cfg" <<EOF
Address 2:5020/1
Outbound $h/out
LogFile $h/node/squish.log
;Halbo 2:5020/2 1.5
EchoArea FIDO.TEST $h/msgbase/fidotest -\$ 2:5020/2 3 2:5020/1.5
;Halbo
EchoArea LOCAL.MSG $h/msgbase/localmsg 2:5020/2 3
EchoArea OTHER.AREA $h/msgbase/other -\$ 2:5020/2
EOF
  cat >"$h/node/halbo.cfg" <<EOF
SquishCfg $h/node/squish.cfg
LogFile $h/node/halbo.log
EOF
}

mask() {
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/<time>/g' \
    -e 's/[0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/<stamp>/g' \
    -e 's/[0-9A-F]{8}\.OUT/<packet>.OUT/g'
}

last=""
last_id=""
ran=0
node_made=0
while IFS=$'\t' read -r id kind line why; do
  body="$work/blocks/$id.body"
  out="$work/blocks/$id.out"
  err="$work/blocks/$id.err"
  case $kind in
    run | standin)
      if [ "$kind" = standin ]; then
        echo "readme-check: README.md line $line: running on a scratch node, with a stand-in Squish ($why)"
        if [ "$node_made" -eq 0 ]; then
          make_node "$home" || fail "the scratch node for README.md line $line cannot be made"
          node_made=1
        fi
      else
        echo "readme-check: README.md line $line: running"
      fi
      if ! (cd "$work/src" && env HOME="$home" PATH="$path" SQUISH="$standin" \
        SQUISH_RECORD="$work/squish.record" bash -eo pipefail "$body") \
        </dev/null >"$out" 2>"$err"; then
        echo "--- the block:" >&2
        cat "$body" >&2
        echo "--- its output:" >&2
        cat "$out" "$err" >&2
        fail "the block at README.md line $line failed"
      fi
      last=$out
      last_id=$id
      ran=1
      ;;
    skip)
      bash -n "$body" || fail "the skipped block at README.md line $line is no valid shell"
      echo "readme-check: README.md line $line: skipped, $why"
      ;;
    output)
      [ -n "$last" ] && [ "$((10#$last_id + 1))" -eq "$((10#$id))" ] ||
        fail "the output at README.md line $line does not come right after a block that ran"
      if ! diff -u <(sed "s|/home/fido|$home|g" "$body" | mask) <(mask <"$last") \
        >"$work/blocks/$id.diff"; then
        cat "$work/blocks/$id.diff" >&2
        fail "the block before README.md line $line printed other lines (-: README, +: printed)"
      fi
      echo "readme-check: README.md line $line: the output is what the block before it printed"
      ;;
  esac
done <"$work/blocks/index"
[ "$ran" -eq 1 ] || fail "README.md has no block to run"

# The mail run script: the README's is the installed example, and it does what the README says.
cmp "$home/bin/mailrun" contrib/mailrun ||
  fail "the mail run script of README.md is not contrib/mailrun: make them the same"
[ -x contrib/mailrun ] || fail "contrib/mailrun is not executable"

# mailrun_case <name> <status> <calls> [<program>=<status>...]: runs ~/bin/mailrun on a fresh
# node, from cron's bare environment, with a stand-in for each program named that ends with that
# status (squish=N: the stand-in Squish ends with N). It must end with <status>, call Squish as
# <calls> says (a line a call, NODE for the node's folder), and leave squish.cfg as it was.
mailrun_case() {
  local name=$1 want=$2 calls=$3 h="$work/mailrun/$1" code=0 stand program squish_status=0
  shift 3
  rm -rf "$h"
  mkdir -p "$h/bin" "$h/.local/bin"
  cp "$home/bin/mailrun" "$h/bin/"
  for program in halbo dunel torvane; do
    ln -s "$home/.local/bin/$program" "$h/.local/bin/$program"
  done
  make_node "$h" || fail "mailrun $name: the scratch node cannot be made"
  cp "$h/node/squish.cfg" "$h/squish.cfg.before"
  for stand in "$@"; do
    program=${stand%=*}
    if [ "$program" = squish ]; then
      squish_status=${stand#*=}
    else
      rm "$h/.local/bin/$program"
      printf '#!/bin/sh\necho "%s stands in"\nexit %s\n' "$program" "${stand#*=}" \
        >"$h/.local/bin/$program"
      chmod +x "$h/.local/bin/$program"
    fi
  done
  if [ "$name" = after-a-cut ]; then  # the run before stopped between Dunel and Torvane
    (cd "$h/node" && "$h/.local/bin/dunel" -c"$h/node/halbo.cfg") >/dev/null 2>&1 ||
      fail "mailrun $name: dunel alone failed"
    grep -q '^;_DUNEL_' "$h/node/squish.cfg" || fail "mailrun $name: dunel commented nothing out"
  fi
  : >"$h/record"
  (cd / && env -i HOME="$h" PATH=/usr/bin:/bin SQUISH="$standin" SQUISH_RECORD="$h/record" \
    SQUISH_STATUS="$squish_status" "$h/bin/mailrun") >"$h/printed" 2>&1 || code=$?
  local show
  show=$'\n'"--- it printed:"$'\n'"$(cat "$h/printed")"$'\n'"--- squish was called:"$'\n'"$(cat "$h/record")"
  expected=${calls//NODE/$h/node}
  [ "$code" -eq "$want" ] || fail "mailrun $name: exit status $code, not $want$show"
  [ "$(cat "$h/record")" = "$expected" ] || fail "mailrun $name: squish was not called so:"$'\n'"$expected$show"
  cmp -s "$h/squish.cfg.before" "$h/node/squish.cfg" ||
    fail "mailrun $name: squish.cfg is not as it was before the run$show"
  echo "readme-check: ~/bin/mailrun, $name: status $code, Squish called as it should be, squish.cfg as before"
}
whole='in in NODE, 0 commented out'$'\n''out squash in NODE, 2 commented out'
mailrun_case whole-run 0 "$whole"
h="$work/mailrun/whole-run"
[ "$(ls "$h/out.sq")" = halbo.clk ] || fail "mailrun whole-run: out.sq holds more than halbo.clk"
ls "$h/out"/*.out >/dev/null || fail "mailrun whole-run: no packet for a link in the outbound"
mailrun_case after-a-cut 0 "$whole"
mailrun_case halbo-fails 1 "$whole" halbo=251
grep -qxF "mailrun: halbo -c$work/mailrun/halbo-fails/node/halbo.cfg ended with status 251" \
  "$work/mailrun/halbo-fails/printed" || fail "mailrun halbo-fails: Halbo's failure is not said"
# Dunel leaves squish.cfg as it was when it fails: no export then, and Torvane still runs.
mailrun_case dunel-fails 1 'in in NODE, 0 commented out' dunel=2
[ "$(grep -c 'Begin, Torvane' "$work/mailrun/dunel-fails/node/halbo.log")" -eq 2 ] ||
  fail "mailrun dunel-fails: torvane did not run at the start and at the end"
mailrun_case squish-fails 1 "$whole" squish=1
# A Torvane that cannot put the areas back at the start: no toss, which would lose their mail.
mailrun_case torvane-fails 1 '' torvane=3
echo "readme-check: the README's commands work as written"
