#!/usr/bin/python3
# tools/qzxf-stretch/testing/pyramid_test.py
#
# Tiled TIFF pyramids (--pyramid, --subifd), one group of cases per command:
#
#   pytest pyramid_test.py --program PROGRAM [--seed N] [--sanitized] [-k GROUP]
#
#   levels   small random sources (a tiled TIFF, strips of 16-bit gray, a PNG, separate planes)
#            through a table of sides (odd, one pixel, fitting one tile), tile sizes, size
#            arguments and mirrors, read back with tifffile as its series' levels, in the main
#            chain and as SubIFDs: every level's sides the ceiling of half the level above's down
#            to one tile, its tiles, its NewSubfileType, and its pixels against the centre rule
#            applied to the full source (format_test.py's, written from the rule)
#   geotiff  GeoTIFFs made by GDAL: GDAL lists the overviews at the halved sides and reads each
#            as the centre rule of the full image; the full level keeps the georeference
#   files    refusals and a failing source: no file left behind, an old result left as it was;
#            the peak memory of a tiled source, far below its size
#
# Runs with Debian's python3, python3-numpy, python3-tifffile and python3-pil (skipped with the
# reason when they are missing; the geotiff group also when GDAL's Python bindings are).
import os
import subprocess
import sys

import pytest

import format_test as ft  # noqa: E402  (the run and the tally; skips if need be)
from format_test import np, tifffile, Image  # noqa: E402
from oracle import stretch  # noqa: E402  (the centre rule)


def halved(side, k):
    return -(-side // (1 << k))


def level_sides(w, h, tw, th):
    """The full level, then each halved once more, down to the first in one tile."""
    sides = [(w, h)]
    while sides[-1][0] > tw or sides[-1][1] > th:
        k = len(sides)
        sides.append((halved(w, k), halved(h, k)))
    return sides


def levels_of(p):
    """Each level of a pyramid, the full one first, as (pixels, its page's facts), read page by
    page (the main chain, or the full image's SubIFDs); and whether tifffile's series lists the
    same levels."""
    def pixels(page):
        a = page.asarray()
        if int(page.planarconfig) == 2 and page.samplesperpixel > 1:
            a = np.moveaxis(a, 0, -1)
        return a

    out = []
    with tifffile.TiffFile(p) as t:
        first = t.pages[0]
        pages = [first] + (list(first.pages) if first.subifds else list(t.pages)[1:])
        for page in pages:
            out.append((pixels(page), dict(
                subfiletype=int(page.subfiletype), tile=(page.tilewidth, page.tilelength),
                subifds=len(page.subifds or ()), description=page.description)))
        # tifffile sees a level only where both sides halve (not 300x1 to 150x1).
        halving = all(min(a.shape[:2]) >= 2 for a, _ in out[:-1])
        listed = [tuple(level.shape) for level in t.series[0].levels]
        seen = not halving or listed == [pixels_shape(a, pages[0]) for a, _ in out]
        chain = len(t.pages)
    return out, chain, seen


def pixels_shape(a, page):
    """The shape tifffile's series gives a level of these pixels."""
    if int(page.planarconfig) == 2 and page.samplesperpixel > 1:
        return tuple(np.moveaxis(a, -1, 0).shape)
    return tuple(a.shape)


def check_pyramid(what, row, out, full, size, tile, mx, my, subifd):
    ok = True
    got, pages, seen = levels_of(out)
    if not seen:
        ft.fail("%s: tifffile's series does not list the levels" % what)
        ok = False
    want = level_sides(size[0], size[1], tile[0], tile[1])
    sides = [(a.shape[1], a.shape[0]) for a, _ in got]
    if sides != want:
        ft.fail("%s: levels %s, not %s" % (what, sides, want))
        return False
    if pages != (1 if subifd else len(want)):
        ft.fail("%s: %d pages in the main chain" % (what, pages))
        ok = False
    for k, (a, page) in enumerate(got):
        ref = stretch(full, want[k][0], want[k][1], mx, my)
        if a.shape != ref.shape or not np.array_equal(a, ref):
            wrong = (a != ref).reshape(a.shape[0], a.shape[1], -1).any(axis=2).sum() \
                if a.shape == ref.shape else "all"
            ft.fail("%s: level %d (%dx%d): %s pixels off the centre rule" % (
                what, k, want[k][0], want[k][1], wrong))
            ok = False
        checks = {"subfiletype": page["subfiletype"] == (1 if k else 0),
                  "tiles": page["tile"] == tile,
                  "subifds": page["subifds"] == (len(want) - 1 if subifd and k == 0 else 0)}
        if page["description"]:
            checks["description"] = '"shape": [%d, %d' % (want[k][1], want[k][0]) in \
                page["description"]
        bad = [name for name, good in checks.items() if not good]
        if bad:
            ft.fail("%s: level %d: %s wrong (%s)" % (what, k, ", ".join(bad), page))
            ok = False
    return ok


def random_image(rng, w, h, channels, dtype=np.uint8):
    top = 65536 if dtype == np.uint16 else 256
    a = rng.integers(0, top, (h, w, channels), dtype=np.int64).astype(dtype)
    return a[:, :, 0] if channels == 1 else a


# (label, sides, channels, sample type, how the source is stored)
SOURCES = [
    ("RGB tiled 1000x700", (1000, 700), 3, np.uint8, "tiled"),
    ("gray16 strips 301x77", (301, 77), 1, np.uint16, "strips"),
    ("RGBA PNG 97x203", (97, 203), 4, np.uint8, "png"),
    ("RGB separate planes 130x95", (130, 95), 3, np.uint8, "planes"),
    ("one row 300x1", (300, 1), 1, np.uint8, "strips"),
    ("one column 1x300", (1, 300), 3, np.uint8, "tiled"),
    ("one pixel 1x1", (1, 1), 3, np.uint8, "strips"),
]

# (label, the full level from the source's (w, h) or None for no size argument, tile or None for
# the default, flags)
RUNS = [
    ("source size", None, None, []),
    ("tiles 32x16", None, (32, 16), []),
    ("tiles 16x16, SubIFDs", None, (16, 16), ["--subifd"]),
    ("mirrored left-right", None, (16, 32), ["--mirror-x"]),
    ("mirrored top-bottom, SubIFDs", None, (32, 16), ["--mirror-y", "--subifd"]),
    ("mirrored both ways, one thread", None, (16, 16), ["--mirror-x", "--mirror-y",
                                                         "--threads", "1"]),
    ("upscaled odd", lambda w, h: (w * 3 + 1, h * 2 + 1), (48, 32), []),
    ("downscaled odd", lambda w, h: (max(1, w * 5 // 7), max(1, h // 3)), (16, 16), []),
    ("fits one tile", lambda w, h: (min(w, 200), min(h, 100)), None, ["--subifd"]),
]


def write_source(name, a, storage):
    p = ft.path(name)
    if storage == "png":
        Image.fromarray(a).save(p)
    elif storage == "planes":
        tifffile.imwrite(p, np.moveaxis(a, 2, 0), tile=(32, 32), planarconfig="separate",
                         photometric="rgb", metadata=None)
    elif storage == "tiled":
        # With tifffile's shaped description, which every level carries, rewritten.
        tifffile.imwrite(p, a, tile=(64, 64), photometric="rgb" if a.ndim == 3 else None)
    else:
        tifffile.imwrite(p, a, rowsperstrip=5, photometric="rgb" if a.ndim == 3 else None,
                         metadata=None)
    return p


def levels_case(seed, source):
    """One row of SOURCES through every row of RUNS, its pixels drawn from the seed and the
    row's place."""
    rng = np.random.default_rng([seed, SOURCES.index(source)])
    label, (w, h), channels, dtype, storage = source
    a = random_image(rng, w, h, channels, dtype)
    src = write_source("src-%d.%s" % (len(os.listdir(ft.WORK)),
                                      "png" if storage == "png" else "tif"), a, storage)
    for run_label, size, tile, flags in RUNS:
        dw, dh = size(w, h) if size else (w, h)
        t = tile or (256, 256)
        args = [src, "p.tif"] + ([dw, dh] if size else []) + \
            (["--tile", "%dx%d" % t] if tile else []) + ["--pyramid"] + flags
        what = "%s, %s (%dx%d)" % (label, run_label, dw, dh)
        row = "levels: " + run_label
        if not ft.succeeded(what, row, args):
            continue
        ft.tally(row, check_pyramid(what, row, ft.path("p.tif"), a, (dw, dh), t,
                                    "--mirror-x" in flags, "--mirror-y" in flags,
                                    "--subifd" in flags))


def group_geotiff(seed):
    gdal = pytest.importorskip("osgeo.gdal", reason="GDAL's Python bindings are missing "
                               "(Debian: python3-gdal, gdal-bin)")
    from osgeo import osr
    gdal.UseExceptions()
    rng = np.random.default_rng(seed)
    # (label, sides, data type, tile, flags of the size and layout)
    cases = [
        ("UTM bytes 300x211, tiles 32x32", (300, 211), "uint8", (32, 32), []),
        ("float32 DEM 257x129, tiles 16x16, mirrored", (257, 129), "float32", (16, 16),
         ["--mirror-x"]),
        ("int16 99x301 to 150x451, tiles 32x16", (99, 301), "int16", (32, 16), ["150", "451"]),
        ("uint16 200x100, SubIFDs", (200, 100), "uint16", (16, 16), ["--subifd"]),
        # Lossy: each level within the codec's error of the centre rule, its tables carried.
        ("smooth bytes 160x96, JPEG", (160, 96), "smooth", (16, 16), ["--compression", "jpeg"]),
    ]
    for label, (sw, sh), dtype, tile, flags in cases:
        src = ft.path("geo-%d.tif" % len(os.listdir(ft.WORK)))
        d = gdal.GetDriverByName("GTiff").Create(src, sw, sh, 1, gdal.GetDataTypeByName(
            {"uint8": "Byte", "float32": "Float32", "int16": "Int16", "uint16": "UInt16",
             "smooth": "Byte"}[dtype]), ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
        gt = (500000.0, 10.0, 0.0, 4500000.0, 0.0, -10.0)
        d.SetGeoTransform(gt)
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(32633)
        d.SetProjection(srs.ExportToWkt())
        if dtype == "smooth":
            y, x = np.mgrid[0:sh, 0:sw]
            a = (128 + 100 * np.sin(x / 9.0) * np.cos(y / 7.0)).astype(np.uint8)
        elif dtype == "float32":
            a = (rng.random((sh, sw)) * 1000).astype(dtype)
        else:
            a = rng.integers(0, 250, (sh, sw)).astype(dtype)
        d.GetRasterBand(1).WriteArray(a)
        d = None
        sizes = [int(f) for f in flags if f.isdigit()]
        dw, dh = sizes if sizes else (sw, sh)
        mx = "--mirror-x" in flags
        out = ft.path("geo-pyramid.tif")
        row = "GeoTIFF overviews" + (" (SubIFDs)" if "--subifd" in flags else "")
        if not ft.succeeded(label, row, [src, out] + flags +
                            ["--tile", "%dx%d" % tile, "--pyramid"]):
            continue
        g = gdal.Open(out)
        band = g.GetRasterBand(1)
        want = level_sides(dw, dh, tile[0], tile[1])
        overviews = [band.GetOverview(i) for i in range(band.GetOverviewCount())]
        listed = [(o.XSize, o.YSize) for o in overviews]
        ok = (g.RasterXSize, g.RasterYSize) == want[0] and listed == want[1:]
        if not ok:
            ft.fail("%s: GDAL lists %s, not %s" % (label, [(g.RasterXSize, g.RasterYSize)] +
                                                   listed, want))
        for k, b in enumerate([band] + overviews):
            if k < len(want) and (b.XSize, b.YSize) == want[k]:
                ref = stretch(a, want[k][0], want[k][1], mx, False)
                got = b.ReadAsArray()
                if not (np.abs(got.astype(float) - ref).mean() < 3 if dtype == "smooth" else
                        np.array_equal(got, ref)):
                    ft.fail("%s: level %d as GDAL reads it is off the centre rule" % (label, k))
                    ok = False
        # The full level's grid: the source's extent over its pixels (mirrored: from the right).
        x0, px = gt[0], gt[1] * sw / dw
        wgt = (x0 + dw * px, -px) if mx else (x0, px)
        got = g.GetGeoTransform()
        if not (np.allclose(got[:2], wgt) and np.allclose(got[3], gt[3]) and
                np.allclose(got[5], gt[5] * sh / dh) and g.GetSpatialRef().IsSame(srs)):
            ft.fail("%s: georeference %s, not from %s" % (label, got, gt))
            ok = False
        ft.tally(row, ok)


LAUNCHER = ft.LAUNCHER


def group_files(seed):
    rng = np.random.default_rng(seed)
    small = write_source("small.tif", random_image(rng, 300, 200, 3), "tiled")
    data = open(small, "rb").read()
    cut = ft.path("cut.tif")
    open(cut, "wb").write(data[:len(data) * 2 // 3])
    # (label, arguments, exit status)
    refusals = [
        ("a PNG output", [small, "r.png", "--pyramid"], 2),
        ("strips", [small, "r.tif", "--pyramid", "--strips"], 2),
        ("--subifd without --pyramid", [small, "r.tif", "50%", "--subifd"], 2),
        ("a Deep Zoom output", [small, "r.dzi", "--pyramid"], 2),
        ("--max-pixels", [small, "r.tif", "--pyramid", "--max-pixels", "1000"], 1),
        ("a cut source", [cut, "r.tif", "--pyramid"], 1),
        ("a missing source", ["missing.tif", "r.tif", "--pyramid"], 1),
        ("JPEG of 16-bit samples", [write_source("g16.tif", random_image(
            rng, 40, 30, 1, np.uint16), "strips"), "r.tif", "--pyramid", "--compression",
            "jpeg"], 1),
    ]
    for label, args, status in refusals:
        before = sorted(os.listdir(ft.WORK))
        r = ft.run(args)
        after = sorted(os.listdir(ft.WORK))
        ok = r.returncode == status and before == after
        if not ok:
            ft.fail("%s: exit %d (not %d), left %s: %s" % (
                label, r.returncode, status, sorted(set(after) - set(before)),
                r.stderr.decode()))
        ft.tally("refused, nothing left behind", ok)
    # An old result stays as it was when the new one fails.
    old = ft.path("old.tif")
    r = ft.run([small, old, "--pyramid"])
    kept = open(old, "rb").read() if r.returncode == 0 else None
    r = ft.run([cut, old, "--pyramid"])
    ok = kept is not None and r.returncode == 1 and open(old, "rb").read() == kept and \
        sorted(os.listdir(ft.WORK)) == sorted(["small.tif", "cut.tif", "g16.tif", "old.tif"])
    if not ok:
        ft.fail("a failed run over an old pyramid: exit %d, left %s" % (
            r.returncode, os.listdir(ft.WORK)))
    ft.tally("old result kept on failure", ok)
    # Bounded memory: a tiled 8000x8000 gray source (64 MB) and its pyramid (85 MB of samples)
    # under an address-space bound below either.
    big = ft.path("big.tif")
    block = rng.integers(0, 256, (256, 256), dtype=np.uint8)
    whole = np.tile(block, (8000 // 256 + 1, 8000 // 256 + 1))[:8000, :8000]
    tifffile.imwrite(big, whole, tile=(256, 256))
    limit = [] if ft.SANITIZED else ["prlimit", "--as=%d" % (160 << 20)]
    p = subprocess.run([sys.executable, "-S", "-c", LAUNCHER] + limit +
                       [ft.PROGRAM, big, "big-p.tif", "--pyramid", "--threads", "2"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ft.WORK)
    code, peak = (int(v) for v in p.stdout.decode().split())
    print("tiled 8000x8000 gray, pyramid: exit %d, peak %d KiB %s" % (
        code, peak, p.stderr.decode().strip()))
    ok = code == 0 and (ft.SANITIZED or peak < 96 * 1024)
    if ok:
        got, _, _ = levels_of(ft.path("big-p.tif"))
        want = level_sides(8000, 8000, 256, 256)
        ok = [(a.shape[1], a.shape[0]) for a, _ in got] == want and all(
            np.array_equal(a, stretch(whole, w, h, False, False))
            for (a, _), (w, h) in zip(got, want))
    if not ok:
        ft.fail("memory bound: exit %d, peak %d KiB" % (code, peak))
    ft.tally("memory bound", ok)
    if ft.SANITIZED:
        print("peak not bounded under AddressSanitizer (it maps its own shadow memory)")


@pytest.mark.parametrize("source", SOURCES, ids=[s[0] for s in SOURCES])
def test_levels(tool, source):
    tool(levels_case, source)


def test_geotiff(tool):
    tool(group_geotiff)


def test_files(tool):
    tool(group_files)
