#!/usr/bin/python3
# tools/qzxf-stretch/testing/count_wrong_pixels.py
#
# The pixels of each level of a Deep Zoom image or a tiled TIFF pyramid (ours or another
# program's; a TIFF's levels are its pages and SubIFDs, each taken at its own sides) that are not the
# centre rule's pixel of the full source, and those that are not even one of the source pixels
# nearest the pixel's centre (the rule breaks a tie towards the right and bottom; the other pixel
# of a tie counts as nearest here). A measurement, not a test: random sources make a pixel's
# value tell which source pixel it came from.
#
#   count_wrong_pixels.py SOURCE.tif|png OUT.dzi|OUT.tif
import re
import sys

import numpy as np
import tifffile
from PIL import Image

from deep_zoom_test import level_sides, spans
from oracle import cells


def centre_columns(s, d, mirrored):
    """The centre rule's source index of each of d pixels over s, as an array."""
    return np.array(cells(d, s, mirrored), dtype=np.int64)


def tie(s, d):
    """The other nearest index where the centre falls on an edge between two pixels."""
    x = np.arange(d, dtype=np.int64)
    i = centre_columns(s, d, False)
    return np.where(((2 * x + 1) * s) % (2 * d) == 0, i - 1, i)


def main():
    source, dzi = sys.argv[1], sys.argv[2]
    Image.MAX_IMAGE_PIXELS = None
    full = tifffile.imread(source) if source.endswith((".tif", ".tiff")) else np.asarray(
        Image.open(source))
    if full.ndim == 2:
        full = full[:, :, None]
    height, width = full.shape[:2]
    if not dzi.endswith(".dzi"):
        with tifffile.TiffFile(dzi) as t:
            first = t.pages[0]
            pages = [first] + (list(first.pages) if first.subifds else list(t.pages)[1:])
            for level, page in enumerate(pages):
                got = page.asarray()
                count(full, level, got[:, :, None] if got.ndim == 2 else got)
        return
    text = open(dzi).read()
    tile = int(re.search(r'TileSize="(\d+)"', text).group(1))
    overlap = int(re.search(r'Overlap="(\d+)"', text).group(1))
    extension = re.search(r'Format="(\w+)"', text).group(1)
    folder = dzi[:-4] + "_files"


    levels = level_sides(width, height)
    for level in range(len(levels) - 1, -1, -1):
        w, h = levels[level]
        rows, columns = centre_columns(height, h, False), centre_columns(width, w, False)
        ref = full[rows][:, columns]
        got = np.zeros_like(ref)
        for c, (x0, _) in enumerate(spans(w, tile, overlap)):
            for r, (y0, _) in enumerate(spans(h, tile, overlap)):
                with Image.open("%s/%d/%d_%d.%s" % (folder, level, c, r, extension)) as im:
                    t = np.asarray(im)
                t = t[:, :, None] if t.ndim == 2 else t
                # The tile's own pixels, without its overlap.
                cw, ch = min(tile, w - c * tile), min(tile, h - r * tile)
                ox, oy = c * tile - x0, r * tile - y0
                got[r * tile:r * tile + ch, c * tile:c * tile + cw] = t[oy:oy + ch, ox:ox + cw]
        count(full, level, got)


def count(full, level, got):
    """Says how many pixels of `got`, a level of the full image at its own sides, are not the
    centre rule's, and how many not even a nearest source pixel."""
    height, width = full.shape[:2]
    h, w = got.shape[:2]
    rows, columns = centre_columns(height, h, False), centre_columns(width, w, False)
    ref = full[rows][:, columns]
    wrong = int(np.count_nonzero((got != ref).any(axis=2)))
    near = np.zeros((h, w), bool)
    for ry in (rows, tie(height, h)):
        for rx in (columns, tie(width, w)):
            near |= (got == full[ry][:, rx]).all(axis=2)
    far = int(np.count_nonzero(~near))
    print("level %2d %6dx%-6d not the rule's %10d (%5.1f%%), not a nearest pixel %10d (%5.1f%%)"
          % (level, w, h, wrong, 100.0 * wrong / (w * h), far, 100.0 * far / (w * h)),
          flush=True)


if __name__ == "__main__":
    main()
