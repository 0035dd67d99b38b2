#!/usr/bin/env bash
# Installs the Debian packages that CI needs and a fresh machine may lack. Fails loudly when a
# package cannot be installed: no check may skip itself for want of a tool.
#
#   .ci/deps.sh              the base set: native builds, tests, packaging checks (the packages of
#                            install-deps.sh --pip, and clang)
#   .ci/deps.sh GROUP ...    the base set plus each named group's packages
#
# Groups (add a case below for a new stage's tools):
#   mingw     32-bit Windows cross build and its tests under wine (enables the i386 architecture)
#   valgrind  the test suite under valgrind memcheck
#   bench     the benchmark's peers (OpenCV, pixman; for Python: OpenCV's and Pillow's bindings)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# The base set is ../install-deps.sh's (the default build and its tests) with what the packaging
# stages use (--pip); CI adds clang for the sanitizer builds.
need=(clang libclang-rt-14-dev)
archs=()
for group in "$@"; do
  case "$group" in
    mingw)
      # wine32 is the 32-bit loader; it comes from the i386 architecture.
      archs+=(i386)
      # Both thread models: posix for the tests, win32 to prove the library builds without it.
      need+=(g++-mingw-w64-i686 g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32
             gcc-mingw-w64-i686-posix wine wine32:i386
             # GoogleTest's sources, built for the target.
             googletest)
      ;;
    bench) need+=(libopencv-dev libpixman-1-dev python3-opencv python3-pil libvips-tools imagemagick) ;;
    # fuzz) need+=(...) ;;
    valgrind) need+=(valgrind) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

for a in ${archs[@]+"${archs[@]}"}; do
  if [ "$(dpkg --print-architecture)" != "$a" ] && ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    echo "deps.sh: enabling the $a architecture"
    $SUDO dpkg --add-architecture "$a"
  fi
done

"$ROOT/install-deps.sh" --pip "${need[@]}"
