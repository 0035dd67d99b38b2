#!/usr/bin/env bash
# The Debian packages that the default build (cmake --preset default) and its tests need, in one
# place: installs those that are missing, says which, and fails if any is still missing after.
# Run as root, or as a user who may sudo. Debian 12 (bookworm) names.
#
#   ./install-deps.sh            the default build and every test it registers
#   ./install-deps.sh --pip      also what `pip install .` and `python3 -m build` need
#   ./install-deps.sh --list     print the packages and exit
#   ./install-deps.sh PKG ...    also these packages (.ci/deps.sh passes its groups' here)
set -euo pipefail

need=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev
  # qzxf-stretch reads and writes PNG, TIFF, JPEG and WebP.
  libpng-dev libtiff-dev libjpeg62-turbo-dev libwebp-dev
  # The Python module (built when these are present) and its tests.
  python3 python3-dev pybind11-dev python3-pybind11 python3-numpy
  python3-pytest python3-dask python3-distributed python3-zarr
  # qzxf-stretch's tests: Pillow and tifffile make and decode their files, libtiff's tools
  # recompress them, prlimit bounds their memory, GDAL checks the georeference of GeoTIFFs.
  python3-pil python3-tifffile libtiff-tools util-linux gdal-bin python3-gdal
)
pip=(python3-venv python3-pip python3-setuptools python3-wheel python3-build)

list=0
while (($#)); do
  case "$1" in
    --pip) need+=("${pip[@]}") ;;
    --list) list=1 ;;
    -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "install-deps.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
    *) need+=("$1") ;;
  esac
  shift
done
if ((list)); then
  printf '%s\n' "${need[@]}"
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${need[@]}"; do
  installed "$p" || [[ " ${missing[*]-} " == *" $p "* ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "install-deps.sh: all ${#need[@]} packages are installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "install-deps.sh: missing ${missing[*]}; run as root or install sudo" >&2
    exit 1
  }
  sudo=(sudo)
fi
echo "install-deps.sh: installing ${missing[*]}"
# Wait for another apt rather than fail on its lock.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"

# apt may have succeeded without installing everything asked for.
for p in "${need[@]}"; do
  installed "$p" || { echo "install-deps.sh: $p is not installed" >&2; exit 1; }
done
echo "install-deps.sh: done"
