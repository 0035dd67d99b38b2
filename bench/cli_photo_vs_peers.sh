#!/usr/bin/env bash
# qzxf-stretch against its peers on everyday photo work, side by side in one run: 200 PNGs of
# 512x512 to 128x128 in one --batch run against one mogrify run (ImageMagick; -sample takes the
# pixel under each centre, -resize filters), and an 8000x6976 PNG to 4000x3488 PNG against vips
# at its default compression (nearest kernel). Prints wall seconds and peak resident memory of
# each whole process (GNU time), the median of RUNS runs, and the output sizes.
#
#   bench/cli_photo_vs_peers.sh [TOOL] [WORKDIR]
#   RUNS=5 bench/cli_photo_vs_peers.sh
# TOOL: build/default/tools/qzxf-stretch/qzxf-stretch; WORKDIR (default /tmp/qzxf-photo-bench)
# needs 300 MB.
set -euo pipefail
tool=$(realpath "${1:-build/default/tools/qzxf-stretch/qzxf-stretch}")
work=${2:-/tmp/qzxf-photo-bench}
runs=${RUNS:-5}
for p in vips mogrify /usr/bin/time /usr/bin/python3; do
  command -v "$p" >/dev/null || {
    echo "cli_photo_vs_peers.sh: $p is missing (.ci/deps.sh bench)" >&2
    exit 1
  }
done
mkdir -p "$work"
cd "$work"
if [ ! -f big.png ] || [ ! -d small ]; then
  /usr/bin/python3 - <<'PY'
import os
import numpy as np
from PIL import Image
rng = np.random.default_rng(1)
y, x = np.mgrid[0:6976, 0:8000]
a = np.dstack([x * 255 // 8000, y * 255 // 6976, (x + y) % 256]).astype(np.int16)
a = np.clip(a + rng.integers(-8, 9, a.shape), 0, 255).astype(np.uint8)
Image.fromarray(a).save("big.png", compress_level=1)
os.makedirs("small", exist_ok=True)
y, x = np.mgrid[0:512, 0:512]
for i in range(200):
    s = np.dstack([(x * (i % 7 + 1) + y) % 256, (y * 2 + i) % 256, ((x ^ y) + i * 3) % 256])
    s = np.clip(s + rng.integers(-8, 8, s.shape), 0, 255).astype(np.uint8)
    Image.fromarray(s).save("small/p%03d.png" % i)
PY
fi

# median of `runs` runs: "seconds peak-MiB"
measure() {
  local i
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>&1
    cat time.txt
  done | sort -n | awk -v n="$runs" '{t[NR] = $1; m[NR] = $2} END {i = int((n + 1) / 2); printf "%.2f %.1f", t[i], m[i] / 1024}'
}
size() { du -sm "$1" | cut -f1; }

printf "%-40s %8s %8s  %s\n" case seconds MiB "output MB"
rm -rf ours mog-sample mog-resize && mkdir ours mog-sample mog-resize
read -r t m <<<"$(measure "$tool" --batch 'ours/%s.png' small/*.png 128x128)"
printf "%-40s %8s %8s  %s\n" "qzxf-stretch --batch, 200 PNGs" "$t" "$m" "$(size ours)"
read -r t m <<<"$(measure mogrify -path mog-sample -sample 128x128 small/*.png)"
printf "%-40s %8s %8s  %s\n" "mogrify -sample, 200 PNGs" "$t" "$m" "$(size mog-sample)"
read -r t m <<<"$(measure mogrify -path mog-resize -resize 128x128 small/*.png)"
printf "%-40s %8s %8s  %s\n" "mogrify -resize, 200 PNGs" "$t" "$m" "$(size mog-resize)"
read -r t m <<<"$(measure "$tool" big.png o.png 4000x3488)"
printf "%-40s %8s %8s  %s\n" "qzxf-stretch PNG 8000x6976 to 4000x3488" "$t" "$m" "$(size o.png)"
read -r t m <<<"$(measure vips resize big.png v.png 0.5 --kernel nearest)"
printf "%-40s %8s %8s  %s\n" "vips PNG 8000x6976 to 4000x3488" "$t" "$m" "$(size v.png)"
/usr/bin/python3 -c "
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
print('same pixels as vips:', Image.open('o.png').tobytes() == Image.open('v.png').tobytes())"
