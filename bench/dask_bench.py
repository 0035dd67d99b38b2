"""The dask stretch benchmark: qzxform.dask.stretch (with its default chunks, and with the
source's chunk size) against plain dask indexing with the exact index arrays (x[rows][:, cols])
and cv2.resize INTER_NEAREST by map_blocks (which is not exact where chunks meet), on a lazy
uint8 source whose chunks are made on demand. Each method runs in a
process of its own, which reports its wall time and its peak resident memory (the result, which
each computes into memory, included); a table of the three follows.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/dask_bench.py            # 32768² → 22000²
    PYTHONPATH=build/default/python /usr/bin/python3 bench/dask_bench.py --quick    # 8192² → 5500²
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

METHODS = ["qzxform", "qzxform, chunks of the source's size", "dask indexing", "cv2 map_blocks"]


def source(side, chunk):
    import dask.array as da

    def make(block_info=None):
        loc = block_info[None]["chunk-location"]
        shape = block_info[None]["chunk-shape"]
        return np.full(shape, (loc[0] * 7 + loc[1]) % 256, np.uint8)

    return da.map_blocks(make, dtype=np.uint8, chunks=da.core.normalize_chunks(chunk, (side, side)),
                         meta=np.empty((0, 0), np.uint8))


def exact_indices(source_side, destination):
    return (2 * np.arange(destination, dtype=np.int64) + 1) * source_side // (2 * destination)


def run(method, side, out, chunk):
    import cv2

    import qzxform.dask

    x = source(side, chunk)
    if method == "qzxform":  # the default chunks: one source chunk's pixels each
        y = qzxform.dask.stretch(x, (out, out))
    elif method.startswith("qzxform, chunks of"):
        y = qzxform.dask.stretch(x, (out, out), chunks=chunk)
    elif method == "dask indexing":
        idx = exact_indices(side, out)
        y = x[idx][:, idx]
    else:
        # Each source chunk resized on its own: an output chunk of round(chunk * out / side).
        def resize(b):
            h, w = round(b.shape[0] * out / side), round(b.shape[1] * out / side)
            return cv2.resize(b, (w, h), interpolation=cv2.INTER_NEAREST)

        sizes = tuple(round(c * out / side) for c in x.chunks[0])
        y = x.map_blocks(resize, chunks=(sizes, sizes), dtype=np.uint8)
    t0 = time.perf_counter()
    result = y.compute(scheduler="threads")
    seconds = time.perf_counter() - t0
    assert result.shape[:2] == (out, out) or method == "cv2 map_blocks", result.shape
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"method": method, "seconds": seconds, "peak_mb": peak}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="8192² → 5500², chunks of 1024")
    parser.add_argument("--run", help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    side, out, chunk = (8192, 5500, 1024) if args.quick else (32768, 22000, 2048)
    if args.run:
        run(args.run, side, out, chunk)
        return
    rows = {m: [] for m in METHODS}
    for _ in range(args.reps):
        for m in METHODS:
            cmd = [sys.executable, __file__, "--run", m] + (["--quick"] if args.quick else [])
            rows[m].append(json.loads(subprocess.check_output(cmd, env=os.environ).decode()))
    print(f"\n| {side}² uint8 → {out}², chunks of {chunk}, threaded scheduler | seconds (min of "
          f"{args.reps}) | peak MB (max) |")
    print("|---|---:|---:|")
    for m in METHODS:
        print(f"| {m} | {min(r['seconds'] for r in rows[m]):.2f} | "
              f"{max(r['peak_mb'] for r in rows[m]):.0f} |")


if __name__ == "__main__":
    main()
