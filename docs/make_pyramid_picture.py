"""Draws docs/pyramid.png, the picture of docs/pyramids.md: one class map (a label image of a few
colours with one-pixel roads and wells and a two-pixel river) at four levels of a pyramid, from
qzxform.pyramid (every level the exact stretch of the full map) and from a chained peer (every
level the nearest halving of the level above, as vips `tiffsave --pyramid --region-shrink
nearest` and `gdaladdo -r nearest` make it: the top-left pixel of each 2x2); the third row marks
in red the peer's pixels that are not the centre rule's, counted under each level. Prints the
counts.

    PYTHONPATH=build/default/python /usr/bin/python3 docs/make_pyramid_picture.py
"""

from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

import qzxform

HERE = Path(__file__).resolve().parent
WIDTH, HEIGHT = 192, 144
LEVELS = 4
SCALE = 2  # displayed pixels per full-level pixel
COLOURS = np.array([
    (222, 205, 150),  # 0 field
    (90, 150, 70),    # 1 forest
    (200, 200, 200),  # 2 town
    (60, 110, 200),   # 3 water
    (30, 30, 30),     # 4 road
    (220, 40, 40),    # 5 well
], dtype=np.uint8)


def class_map():
    """A few regions, then thin features over them at odd and even rows and columns."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    labels = np.zeros((HEIGHT, WIDTH), np.uint8)
    labels[(x - 50) ** 2 + (y - 40) ** 2 < 30 ** 2] = 1
    labels[(x > 120) & (y > 70)] = 2
    river = np.abs(y - (100 + 20 * np.sin(x / 17.0))).astype(int) < 1
    labels[river | np.roll(river, 1, axis=0)] = 3  # two pixels wide
    for column in (31, 77, 78, 133, 165):
        labels[:, column] = 4  # one-pixel roads across the map
    for row in (13, 58, 121):
        labels[row, :] = 4
    for wy, wx in ((21, 95), (66, 142), (87, 19), (130, 101), (37, 181)):
        labels[wy, wx] = 5  # one-pixel wells
    return labels


def centre_rule(full, w, h):
    """Each pixel the source pixel under its centre: floor((2x + 1) * s / (2d))."""
    rows = (2 * np.arange(h) + 1) * full.shape[0] // (2 * h)
    columns = (2 * np.arange(w) + 1) * full.shape[1] // (2 * w)
    return full[rows][:, columns]


def chained(full, count):
    """Each level the nearest halving of the one above: the top-left pixel of each 2x2."""
    levels = [full]
    for _ in range(count - 1):
        levels.append(levels[-1][::2, ::2])
    return levels


def panel(labels, wrong=None):
    rgb = COLOURS[labels]
    if wrong is not None:
        rgb = np.where(wrong[:, :, None], np.array([255, 0, 0], np.uint8),
                       np.full(3, 255, np.uint8))
    factor = SCALE * WIDTH // labels.shape[1]
    return Image.fromarray(rgb).resize((labels.shape[1] * factor, labels.shape[0] * factor),
                                       Image.NEAREST)


def main():
    full = class_map()
    ours = qzxform.pyramid(full, min_side=1)[:LEVELS]
    peer = chained(full, LEVELS)
    gap, label = 12, 34
    pw, ph = WIDTH * SCALE, HEIGHT * SCALE
    sheet = Image.new("RGB", (LEVELS * (pw + gap) + gap + 150, 3 * (ph + label) + gap), "white")
    draw = ImageDraw.Draw(sheet)
    rows = ["qzxform", "chained peer", "peer's wrong"]
    for r, name in enumerate(rows):
        draw.text((gap, r * (ph + label) + label + ph // 2), name, fill="black")
    for k in range(LEVELS):
        h, w = ours[k].shape
        rule = centre_rule(full, w, h)
        assert np.array_equal(ours[k], rule), "qzxform.pyramid's level %d off the centre rule" % k
        assert peer[k].shape == rule.shape
        wrong = peer[k] != rule
        x0 = 150 + k * (pw + gap)
        for r, image in enumerate((panel(ours[k]), panel(peer[k]), panel(peer[k], wrong))):
            sheet.paste(image, (x0, r * (ph + label) + label))
        draw.text((x0, 8), "level %d: %dx%d" % (k, w, h), fill="black")
        text = "%d of %d wrong (%.0f%%)" % (wrong.sum(), w * h, 100.0 * wrong.sum() / (w * h))
        draw.text((x0, 2 * (ph + label) + 12), text, fill="black")
        print("level %d %dx%d: ours 0 wrong, the chained peer %s" % (k, w, h, text))
    sheet.save(HERE / "pyramid.png", optimize=True)


if __name__ == "__main__":
    main()
