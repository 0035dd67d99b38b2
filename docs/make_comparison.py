"""Draws docs/comparison.png, the README's picture: a test pattern of one-pixel columns, each its
own colour, shrunk from 16 to 10 columns (and rows) by cv2.resize INTER_NEAREST, Pillow's
NEAREST and qzxform, side by side, each destination column that took another source column than
the one under its centre marked red; and prints the README's table of wrong pixels of the peers
on a few sizes (a pixel is wrong when its source row or column is not the one under its centre).

    PYTHONPATH=build/default/python /usr/bin/python3 docs/make_comparison.py
"""

import colorsys
import sys
from pathlib import Path

import cv2
import numpy as np
from PIL import Image, ImageDraw

import qzxform

HERE = Path(__file__).resolve().parent
SOURCE, DESTINATION = 16, 10
CELL = 22  # displayed pixels per image pixel


def exact(source, destination):
    """The source index under each destination pixel's centre: floor((2x + 1) * s / (2d))."""
    x = np.arange(destination, dtype=np.int64)
    return (2 * x + 1) * source // (2 * destination)


def peers():
    """Each method's stretch of an image (int32 indices, or RGB bytes) onto (rows, columns)."""
    return {
        "cv2 INTER_NEAREST": lambda a, s: cv2.resize(a, (s[1], s[0]), interpolation=cv2.INTER_NEAREST),
        "cv2 INTER_NEAREST_EXACT": lambda a, s: cv2.resize(a, (s[1], s[0]),
                                                           interpolation=cv2.INTER_NEAREST_EXACT),
        "Pillow NEAREST": lambda a, s: np.asarray(
            Image.fromarray(a).resize((s[1], s[0]), Image.Resampling.NEAREST)),
        "qzxform": lambda a, s: qzxform.stretch(a, s),
    }


def wrong(method, src_shape, dst_shape):
    """Destination pixels whose source row or column is not the exact one."""
    rows = np.repeat(np.arange(src_shape[0], dtype=np.int32)[:, None], src_shape[1], 1)
    cols = np.repeat(np.arange(src_shape[1], dtype=np.int32)[None, :], src_shape[0], 0)
    r, c = method(rows, dst_shape), method(cols, dst_shape)
    want_r = exact(src_shape[0], dst_shape[0])[:, None]
    want_c = exact(src_shape[1], dst_shape[1])[None, :]
    return int(((r != want_r) | (c != want_c)).sum())


def picture():
    hues = [colorsys.hsv_to_rgb(k / SOURCE, 0.85, 0.95) for k in range(SOURCE)]
    palette = np.array([[int(255 * v) for v in h] for h in hues], np.uint8)
    # Pixel (y, x): column x's colour, darker on odd rows, so both axes show.
    pattern = palette[None, :, :].repeat(SOURCE, 0).astype(np.int32)
    pattern[1::2] = pattern[1::2] * 3 // 5
    pattern = pattern.astype(np.uint8)
    index = np.repeat(np.arange(SOURCE, dtype=np.int32)[None, :], SOURCE, 0)
    panels = [(f"source, {SOURCE} x {SOURCE}, to {DESTINATION} x {DESTINATION}", pattern, None)]
    for name, method in peers().items():
        if name == "cv2 INTER_NEAREST_EXACT":
            continue
        image = method(pattern, (DESTINATION, DESTINATION))
        cols = method(index, (DESTINATION, DESTINATION))[0]
        bad = cols != exact(SOURCE, DESTINATION)
        panels.append((f"{name}: {int(bad.sum())} of {DESTINATION} columns wrong", image, bad))
    gap, label, bar = 24, 34, 14
    width = sum(p[1].shape[1] * CELL for p in panels) + gap * (len(panels) + 1)
    height = label + SOURCE * CELL + bar + gap * 2
    canvas = Image.new("RGB", (width, height), (255, 255, 255))
    draw = ImageDraw.Draw(canvas)
    x = gap
    for name, image, bad in panels:
        big = np.repeat(np.repeat(image, CELL, 0), CELL, 1)
        canvas.paste(Image.fromarray(big), (x, label))
        draw.text((x, 10), name, fill=(0, 0, 0))
        if bad is not None:
            for k in np.flatnonzero(bad):
                x0 = x + int(k) * CELL
                y0 = label + image.shape[0] * CELL + 4
                draw.rectangle([x0, y0, x0 + CELL - 1, y0 + bar], fill=(220, 0, 0))
        x += image.shape[1] * CELL + gap
    canvas.save(HERE / "comparison.png", optimize=True)


CASES = [
    ((1080, 1920), (720, 1280)),
    ((4096, 4096), (2048, 2048)),
    ((1000, 1000), (700, 700)),
    ((480, 640), (1000, 1333)),
    ((64, 64), (448, 448)),
    ((3000, 4000), (1999, 2666)),
]


def table():
    methods = peers()
    print("| source → result | " + " | ".join(methods) + " |")
    print("|---|" + "---:|" * len(methods))
    for src, dst in CASES:
        counts = [wrong(m, src, dst) for m in methods.values()]
        total = dst[0] * dst[1]
        share = [100 * n / total for n in counts]
        cells = [f"{n:,} ({p:.0f} %)" if p >= 1 else f"{n:,} (<1 %)" if n else "0"
                 for n, p in zip(counts, share)]
        print(f"| {src[1]}×{src[0]} → {dst[1]}×{dst[0]} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    picture()
    table()
    sys.stdout.flush()
