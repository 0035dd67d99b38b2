#!/usr/bin/env bash
# Installs the Debian packages that CI needs and a fresh machine may lack. Fails loudly when a
# package cannot be installed: no check may skip itself for want of a tool.
set -euo pipefail

need=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
      libbenchmark-dev libpng-dev pkg-config)
# Extra groups, asked for by the caller: .ci/deps.sh [group ...]
for group in "$@"; do
  case "$group" in
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps.sh: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
