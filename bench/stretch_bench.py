"""The Python stretch benchmark: qzxform.stretch against OpenCV's cv2.resize (INTER_NEAREST and
INTER_NEAREST_EXACT, one thread), Pillow's Image.resize with NEAREST and NumPy indexing with exact
index arrays, on the cases of the C++ benchmark (stretch_bench.cpp) but its tiled one, in one
process, one thread each. Prints a Markdown table of medians, the ratio to the fastest peer and
the number of destination pixels each method takes from another source pixel than the exact
rule; then the call overhead for a 100x100 and a 1x1 result.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/stretch_bench.py          # full
    PYTHONPATH=build/default/python /usr/bin/python3 bench/stretch_bench.py --quick  # CI

Every method writes into the same output array where its API allows (qzxform: out=; OpenCV:
dst=; NumPy: np.take(..., out=)); Pillow returns a new image. The methods take turns within
each repetition, in an order that rotates, so that none always runs on a warm or a cold cache.
"""

import argparse
import platform
import statistics
import sys
import time

import numpy as np

import cv2
from PIL import Image

import qzxform


def exact_indices(source, destination, mirror):
    """Source index of each destination index, from integer arithmetic: the pixel under the
    centre, the far edge first when mirrored."""
    num = (2 * np.arange(destination, dtype=np.int64) + 1) * source
    den = 2 * destination
    return (source - (-((-num) // den))) if mirror else num // den


CASES = [
    # (source w, h), (destination w, h), bytes per pixel, planes, mirrored in x
    ((4096, 4096), (2048, 2048), 4, 1, False),
    ((1024, 1024), (2048, 2048), 3, 1, False),
    ((4096, 4096), (4096, 4096), 1, 1, False),
    ((1920, 1080), (1280, 720), 3, 1, False),
    ((1280, 720), (1920, 1080), 4, 1, False),
    ((640, 480), (1920, 1440), 4, 1, False),
    ((1920, 1080), (1920, 1080), 4, 1, True),
    ((1920, 1080), (1280, 720), 1, 3, False),
]
PIL_MODE = {1: "L", 3: "RGB", 4: "RGBA"}


def shape_of(w, h, b):
    return (h, w) if b == 1 else (h, w, b)


class Case:
    def __init__(self, src_size, dst_size, b, planes, mirror):
        self.sw, self.sh = src_size
        self.dw, self.dh = dst_size
        self.b, self.planes, self.mirror = b, planes, mirror
        rng = np.random.default_rng(1)
        self.src = [rng.integers(0, 256, shape_of(self.sw, self.sh, b), dtype=np.uint8)
                    for _ in range(planes)]
        self.out = [np.zeros(shape_of(self.dw, self.dh, b), np.uint8) for _ in range(planes)]
        self.rows = exact_indices(self.sh, self.dh, False)
        self.cols = exact_indices(self.sw, self.dw, mirror)
        self.set_source(self.src)

    def set_source(self, src):
        self.cur = src
        self.pil = [Image.fromarray(s, PIL_MODE[self.b]) for s in src]

    def name(self):
        extra = ", mirrored in x" if self.mirror else ""
        extra += f", {self.planes} planes" if self.planes > 1 else ""
        return f"{self.sw}×{self.sh} → {self.dw}×{self.dh}, {self.b} B/px{extra}"

    # Each method stretches every plane and returns the results (the out arrays where it can).
    def ours(self):
        return [qzxform.stretch(s, out=o, mirror_x=self.mirror) for s, o in zip(self.cur, self.out)]

    def _cv(self, how):
        if self.mirror:  # cv2.resize cannot mirror: a same-size mirror is cv2.flip
            return [cv2.flip(s, 1, dst=o) for s, o in zip(self.cur, self.out)]
        return [cv2.resize(s, (self.dw, self.dh), dst=o, interpolation=how)
                for s, o in zip(self.cur, self.out)]

    def cv_nearest(self):
        return self._cv(cv2.INTER_NEAREST)

    def cv_nearest_exact(self):
        return self._cv(cv2.INTER_NEAREST_EXACT)

    def pillow(self):
        if self.mirror:  # nor can Image.resize: a same-size mirror is a transpose
            return [p.transpose(Image.Transpose.FLIP_LEFT_RIGHT) for p in self.pil]
        return [p.resize((self.dw, self.dh), Image.Resampling.NEAREST) for p in self.pil]

    def numpy(self):
        return [np.take(s[self.rows], self.cols, axis=1, out=o, mode="clip")
                for s, o in zip(self.cur, self.out)]


METHODS = [
    ("qzxform", Case.ours),
    ("cv NEAREST", Case.cv_nearest),
    ("cv NEAREST_EXACT", Case.cv_nearest_exact),
    ("Pillow NEAREST", Case.pillow),
    ("NumPy indexing", Case.numpy),
]


def wrong_pixels(case, method):
    """Destination pixels taken from another source pixel than the exact rule's. The source is
    filled with one byte of a per-pixel code at a time (every byte of a pixel the same), so each
    method runs in its own pixel size; a pixel is wrong when any byte of its code is."""
    wrong = np.zeros((case.dh, case.dw), bool)
    codes = np.arange(case.sh * case.sw, dtype=np.uint64).reshape(case.sh, case.sw)
    want = codes[case.rows][:, case.cols]
    saved = case.cur
    for k in range(4):
        byte = ((codes >> np.uint64(8 * k)) & np.uint64(255)).astype(np.uint8)
        plane = byte if case.b == 1 else np.repeat(byte[:, :, None], case.b, axis=2)
        case.set_source([plane.copy() for _ in range(case.planes)])
        expected = ((want >> np.uint64(8 * k)) & np.uint64(255)).astype(np.uint8)
        for got in method(case):
            got = np.asarray(got)
            if case.b > 1:
                wrong |= (got != expected[:, :, None]).any(axis=2)
            else:
                wrong |= got != expected
    case.set_source(saved)
    return int(wrong.sum())


def run_cases(cases, reps):
    print("| case | qzxform ms | cv NEAREST ms | cv NEAREST_EXACT ms | Pillow NEAREST ms "
          "| NumPy indexing ms | qzxform / fastest peer | wrong pixels: qzxform / cv NEAREST / "
          "cv NEAREST_EXACT / Pillow / NumPy |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    ours_wrong = 0
    for c in cases:
        times = {name: [] for name, _ in METHODS}
        for method in METHODS:  # a first call of each, untimed
            method[1](c)
        for r in range(reps):
            order = METHODS[r % len(METHODS):] + METHODS[:r % len(METHODS)]
            for name, method in order:
                t0 = time.perf_counter_ns()
                method(c)
                times[name].append(time.perf_counter_ns() - t0)
        med = {name: statistics.median(t) / 1e6 for name, t in times.items()}
        wrong = {name: wrong_pixels(c, method) for name, method in METHODS}
        ours_wrong += wrong["qzxform"]
        fastest = min(v for k, v in med.items() if k != "qzxform")
        cells = " | ".join(f"{med[name]:.3f}" for name, _ in METHODS)
        print(f"| {c.name()} | {cells} | {med['qzxform'] / fastest:.2f} | "
              + " / ".join(str(wrong[name]) for name, _ in METHODS) + " |")
        sys.stdout.flush()
    return ours_wrong


def run_overhead(reps, calls):
    """Microseconds per call for a 100x100 result from a 100x100 source of 4-byte pixels, the
    median of reps batches of calls each."""
    c = Case((100, 100), (100, 100), 4, 1, False)
    c.cols = exact_indices(100, 100, False)
    src, out = c.src[0], c.out[0]
    pil = c.pil[0]
    row = np.zeros((1, 100, 4), np.uint8)
    calls_of = {
        "qzxform": lambda: qzxform.stretch(src, out=out),
        "qzxform, one row of 100 (the fixed part)": lambda: qzxform.stretch(src, out=row),
        "qzxform, new result": lambda: qzxform.stretch(src, (100, 100)),
        "cv NEAREST": lambda: cv2.resize(src, (100, 100), dst=out, interpolation=cv2.INTER_NEAREST),
        "cv NEAREST_EXACT": lambda: cv2.resize(src, (100, 100), dst=out,
                                               interpolation=cv2.INTER_NEAREST_EXACT),
        "Pillow NEAREST": lambda: pil.resize((100, 100), Image.Resampling.NEAREST),
        "NumPy indexing": lambda: np.take(src[c.rows], c.cols, axis=1, out=out, mode="clip"),
    }
    one, one_out = np.zeros((1, 1), np.uint8), np.zeros((1, 1), np.uint8)
    calls_of.update({
        "1×1 qzxform, out=": lambda: qzxform.stretch(one, out=one_out),
        "1×1 qzxform, out=, threads=1": lambda: qzxform.stretch(one, out=one_out, threads=1),
        "1×1 qzxform, new result": lambda: qzxform.stretch(one, (1, 1)),
        "1×1 cv NEAREST, dst=": lambda: cv2.resize(one, (1, 1), dst=one_out,
                                                    interpolation=cv2.INTER_NEAREST),
        "1×1 cv NEAREST, new result": lambda: cv2.resize(one, (1, 1),
                                                          interpolation=cv2.INTER_NEAREST),
    })
    print("\n| 100×100 → 100×100, 4 B/px (1×1: one byte) | µs per call |")
    print("|---|---:|")
    result = {}
    for name, f in calls_of.items():
        batches = []
        for _ in range(reps):
            t0 = time.perf_counter_ns()
            for _ in range(calls):
                f()
            batches.append((time.perf_counter_ns() - t0) / calls / 1e3)
        result[name] = statistics.median(batches)
        print(f"| {name} | {result[name]:.2f} |")
    return result


def run_views(reps, q):
    """Milliseconds for views of a 1920x1080x3 array whose pixels are not packed: one channel,
    a[..., 1], which qzxform reads in place through a pixel pitch, and the reversed channels,
    a[..., ::-1], which it reads in place as three planes of one byte; against cv2.resize
    INTER_NEAREST on the same arrays (which converts each view itself), and qzxform after an
    explicit NumPy copy (what a view cost when it was copied first). The methods alternate;
    medians of reps."""
    rng = np.random.default_rng(2)
    a = rng.integers(0, 256, (1080 // q, 1920 // q, 3), dtype=np.uint8)
    print("\n| view of a 1920×1080×3 array | → | qzxform ms | qzxform after np.ascontiguousarray ms "
          "| cv NEAREST ms | qzxform / cv |")
    print("|---|---|---:|---:|---:|---:|")
    for label, view in [("a[..., 1]", a[..., 1]), ("a[..., ::-1]", a[..., ::-1])]:
        for dw, dh in [(1280 // q, 720 // q), (1920 // q, 1080 // q)]:
            out = np.zeros((dh, dw) + view.shape[2:], np.uint8)
            methods = {
                "ours": lambda: qzxform.stretch(view, out=out),
                "copied": lambda: qzxform.stretch(np.ascontiguousarray(view), out=out),
                "cv": lambda: cv2.resize(view, (dw, dh), dst=out, interpolation=cv2.INTER_NEAREST),
            }
            times = {name: [] for name in methods}
            for f in methods.values():
                f()
            names = list(methods)
            for r in range(reps):
                for name in names[r % 3:] + names[:r % 3]:
                    t0 = time.perf_counter_ns()
                    methods[name]()
                    times[name].append(time.perf_counter_ns() - t0)
            med = {name: statistics.median(t) / 1e6 for name, t in times.items()}
            print(f"| {label} | {dw}×{dh} | {med['ours']:.3f} | {med['copied']:.3f} | "
                  f"{med['cv']:.3f} | {med['ours'] / med['cv']:.2f} |")
            sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="sizes / 8, 3 repetitions (CI)")
    parser.add_argument("--reps", type=int, help="repetitions per case (15; quick: 3)")
    args = parser.parse_args()
    q = 8 if args.quick else 1
    reps = args.reps or (3 if args.quick else 15)
    cv2.setNumThreads(1)
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, OpenCV {cv2.__version__}"
          f" (threads {cv2.getNumThreads()}), Pillow {Image.__version__}; {reps} repetitions, "
          "medians\n")
    cases = [Case((sw // q, sh // q), (dw // q, dh // q), b, p, m)
             for (sw, sh), (dw, dh), b, p, m in CASES]
    ours_wrong = run_cases(cases, reps)
    run_views(reps, q)
    run_overhead(5 if args.quick else 15, 200 if args.quick else 2000)
    if ours_wrong:
        print(f"qzxform took {ours_wrong} pixels from the wrong source pixel", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
