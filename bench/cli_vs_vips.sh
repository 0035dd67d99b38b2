#!/usr/bin/env bash
# qzxf-stretch against vips (libvips-tools) on the same files, on the same number of threads,
# side by side in one run: 3000x2000 RGB to 12000x8000 as PNG and as JPEG, and a 40000x40000
# 8-bit tiled TIFF (1.6 GB of pixels) to 4000x4000. Prints wall seconds and peak resident memory
# of each whole process (GNU time), the median of RUNS runs, and whether the two results hold
# the same pixels (vips with the nearest kernel takes the pixel under each centre too).
#
#   bench/cli_vs_vips.sh [TOOL] [WORKDIR]    TOOL: build/default/tools/qzxf-stretch/qzxf-stretch
#   THREADS=4 RUNS=3 bench/cli_vs_vips.sh    WORKDIR (default /tmp/qzxf-cli-bench) needs 2 GB
set -euo pipefail
tool=$(realpath "${1:-build/default/tools/qzxf-stretch/qzxf-stretch}")
work=${2:-/tmp/qzxf-cli-bench}
threads=${THREADS:-4}
runs=${RUNS:-3}
for p in vips /usr/bin/time /usr/bin/python3; do
  command -v "$p" >/dev/null || { echo "cli_vs_vips.sh: $p is missing (.ci/deps.sh bench)" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"
if [ ! -f src.png ]; then
  /usr/bin/python3 - <<'PY'
import numpy as np
from PIL import Image
rng = np.random.default_rng(1)
y, x = np.mgrid[0:2000, 0:3000]
a = np.dstack([x * 255 // 3000, y * 255 // 2000, (x + y) % 256]).astype(np.int16)
a = np.clip(a + rng.integers(-8, 9, a.shape), 0, 255).astype(np.uint8)
Image.fromarray(a).save("src.png")
Image.fromarray(a).save("src.jpg", quality=92)
PY
fi
if [ ! -f big.tif ]; then
  vips gaussnoise noise.v 40000 40000 --mean 128 --sigma 30
  vips cast noise.v "big.tif[tile,tile-width=256,tile-height=256]" uchar
  rm noise.v
fi

# median of `runs` runs: "seconds peak-MiB"
measure() {
  local i
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>&1
    cat time.txt
  done | sort -n | awk -v n="$runs" '{t[NR] = $1; m[NR] = $2} END {i = int((n + 1) / 2); printf "%.2f %.1f", t[i], m[i] / 1024}'
}

printf "%-34s %9s %9s %9s %9s  %s\n" case "ours s" "vips s" "ours MiB" "vips MiB" "same pixels"
export VIPS_CONCURRENCY=$threads
while read -r label src out size scale; do
  read -r ot om <<<"$(measure "$tool" "$src" "o.$out" "$size" --threads "$threads")"
  read -r vt vm <<<"$(measure vips resize "$src" "v.$out" "$scale" --kernel nearest)"
  same=$(/usr/bin/python3 -c "
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
a, b = Image.open('o.$out'), Image.open('v.$out')
print('yes' if a.tobytes() == b.tobytes() else ('lossy' if '$out' == 'jpg' else 'NO'))")
  printf "%-34s %9s %9s %9s %9s  %s\n" "$label" "$ot" "$vt" "$om" "$vm" "$same"
done <<'CASES'
PNG_3000x2000_to_12000x8000 src.png png 12000x8000 4
JPEG_3000x2000_to_12000x8000 src.jpg jpg 12000x8000 4
TIFF_40000x40000_to_4000x4000 big.tif tif 4000x4000 0.1
CASES
