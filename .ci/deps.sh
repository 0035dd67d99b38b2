#!/usr/bin/env bash
# Installs the Debian packages that CI needs and a fresh machine may lack. Fails loudly when a
# package cannot be installed: no check may skip itself for want of a tool.
#
#   .ci/deps.sh              the base set: native builds, tests, packaging checks
#   .ci/deps.sh GROUP ...    the base set plus each named group's packages
#
# Groups (add a case below for a new stage's tools):
#   mingw     32-bit Windows cross build and its tests under wine (enables the i386 architecture)
#   valgrind  the test suite under valgrind memcheck
#   bench     the benchmark's peers (OpenCV, pixman; for Python: OpenCV's and Pillow's bindings)
set -euo pipefail

need=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
      libpng-dev pkg-config make)
# The Python module and its tests, which the default build makes and runs.
need+=(python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dask
       python3-distributed)
# qzxf-stretch and its tests: its codecs; Pillow and tifffile make and decode their files,
# libtiff's tools recompress them, prlimit bounds their memory. The benchmark compares vips.
need+=(libjpeg62-turbo-dev libtiff-dev python3 python3-pil python3-tifffile libtiff-tools
       util-linux)
archs=()
for group in "$@"; do
  case "$group" in
    mingw)
      # wine32 is the 32-bit loader; it comes from the i386 architecture.
      archs+=(i386)
      # Both thread models: posix for the tests, win32 to prove the library builds without it.
      need+=(g++-mingw-w64-i686 g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32
             gcc-mingw-w64-i686-posix wine wine32:i386)
      ;;
    bench) need+=(libopencv-dev libpixman-1-dev python3-opencv python3-pil libvips-tools) ;;
    # fuzz) need+=(...) ;;
    valgrind) need+=(valgrind) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

updated=0
for a in ${archs[@]+"${archs[@]}"}; do
  if [ "$(dpkg --print-architecture)" != "$a" ] && ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    echo "deps.sh: enabling the $a architecture"
    $SUDO dpkg --add-architecture "$a"
    $SUDO apt-get update -q
    updated=1
  fi
done

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps.sh: installing ${missing[*]}"
  if ((!updated)); then $SUDO apt-get update -q; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Every package must now be there; apt may not have failed on its own.
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || {
    echo "deps.sh: $p is not installed" >&2
    exit 1
  }
done
