# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Sourced by the scripts that install what a fresh Debian machine lacks.
#
# install_packages [apt-get option...] package...
#   Installs the packages with apt-get: directly as root, through sudo otherwise. Run neither as
#   root nor with sudo at hand, or without apt-get, it stops the script with one line that names
#   the packages to install. Leading arguments that start with "-" go to apt-get install.
#   Nothing happens without a package name, so a caller can pass a list of what it found missing.
install_packages() {
  local options=()
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] || return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "$(basename "$0"): missing $*: there is no sudo here, install them as root with: apt-get install $*" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "$(basename "$0"): missing $*: there is no apt-get here, install them (Debian's names) first" >&2
    exit 1
  fi
  echo "$(basename "$0"): installing $*" >&2
  # env passes the setting through sudo, which clears the environment.
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" "$@"
}

# missing_build_packages
#   Prints, one a line, Debian's names of what building the programs needs and this machine
#   lacks: CMake, g++, Ninja, pkg-config and liburing's headers (liburing-dev; the programs link
#   its runtime, liburing2).
missing_build_packages() {
  command -v cmake >/dev/null 2>&1 || echo cmake
  command -v g++ >/dev/null 2>&1 || echo g++
  command -v ninja >/dev/null 2>&1 || echo ninja-build
  command -v pkg-config >/dev/null 2>&1 || echo pkg-config
  { command -v pkg-config >/dev/null 2>&1 && pkg-config --exists liburing; } || echo liburing-dev
}
