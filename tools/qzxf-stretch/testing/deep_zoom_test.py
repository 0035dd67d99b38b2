#!/usr/bin/python3
# tools/qzxf-stretch/testing/deep_zoom_test.py
#
# Deep Zoom images (OUT.dzi), one group of cases per command:
#
#   pytest deep_zoom_test.py --program PROGRAM [--seed N] [--sanitized] [-k GROUP]
#
#   levels   small random sources (PNG, a tiled TIFF of separate planes, served in blocks, on one
#            thread or many) through a table of sides, tile sizes, overlaps, size arguments and
#            mirrors: every level's sides, every tile's place and size, and every PNG tile's
#            pixels against the centre rule applied to the full source (written here, from the
#            rule, not from the program); JPEG tiles decoded and compared within a tolerance;
#            the .dzi's fields; no file but the expected ones
#   files    refusals, a failing source, SIGTERM and SIGINT half way: nothing left behind, and
#            an old image replaced only by a complete new one
#   memory   the peak of a tiled TIFF and of a PNG read row by row (mirrored too), far below the
#            source's size
#
# Runs with Debian's python3, python3-pil, python3-numpy and python3-tifffile; skipped with the
# reason when they are missing. Prints the seed of the random inputs and a table of what was
# tried (conftest.py).
import collections
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

np = pytest.importorskip("numpy", reason="deep_zoom_test.py needs NumPy (Debian: python3-numpy)")
tifffile = pytest.importorskip(
    "tifffile", reason="deep_zoom_test.py needs tifffile (Debian: python3-tifffile)")
pytest.importorskip("PIL", reason="deep_zoom_test.py needs Pillow (Debian: python3-pil)")
from PIL import Image  # noqa: E402

import oracle  # noqa: E402  (the centre rule)

# Set for each test by conftest.py.
PROGRAM = None
WORK = None
# Built with AddressSanitizer: peaks include its shadow memory.
SANITIZED = False
FAILURES = []
TABLE = collections.OrderedDict()  # row -> [pass, fail]
NAMESPACE = "{http://schemas.microsoft.com/deepzoom/2008}"


def fail(what):
    FAILURES.append(what)
    print("FAIL:", what, flush=True)


def tally(row, ok):
    TABLE.setdefault(row, [0, 0])[0 if ok else 1] += 1


def run(args, timeout=120):
    return subprocess.run([PROGRAM] + [str(a) for a in args], cwd=WORK, capture_output=True,
                          timeout=timeout)


# ---------------------------------------------------------------------------------------------
# The reference: the level and tile arithmetic, from their definitions (the centre rule is
# oracle.py's).

def level_sides(width, height):
    top = 0
    while (1 << top) < max(width, height):
        top += 1
    return [(-(-width // (1 << (top - level))), -(-height // (1 << (top - level))))
            for level in range(top + 1)]


def spans(side, tile, overlap):
    return [(max(0, i * tile - overlap), min(side, (i + 1) * tile + overlap))
            for i in range((side - 1) // tile + 1)]


def check_image(row, out, full, size, tile, overlap, tile_format, mirror_x, mirror_y):
    """Checks OUT.dzi and OUT_files against the reference; `full` as decoded pixels (H, W, C)."""
    ok = True
    stem = out[:-4]
    try:
        root = ET.parse(os.path.join(WORK, out)).getroot()
        sz = root.find(NAMESPACE + "Size")
        fields = (root.tag, root.get("Format"), root.get("Overlap"), root.get("TileSize"),
                  sz.get("Width"), sz.get("Height"))
        want = (NAMESPACE + "Image", tile_format, str(overlap), str(tile), str(size[0]),
                str(size[1]))
        if fields != want:
            fail("%s: .dzi fields %s, expected %s" % (row, fields, want))
            ok = False
    except (ET.ParseError, AttributeError, OSError) as e:
        fail("%s: .dzi unreadable: %s" % (row, e))
        return False
    levels = level_sides(*size)
    folder = os.path.join(WORK, stem + "_files")
    if sorted(os.listdir(folder), key=int) != [str(i) for i in range(len(levels))]:
        fail("%s: level folders %s, expected 0..%d" % (row, sorted(os.listdir(folder)),
                                                        len(levels) - 1))
        return False
    for level, (w, h) in enumerate(levels):
        ref = oracle.stretch(full, w, h, mirror_x, mirror_y)
        xs, ys = spans(w, tile, overlap), spans(h, tile, overlap)
        names = {"%d_%d.%s" % (c, r, tile_format) for c in range(len(xs)) for r in range(len(ys))}
        got = set(os.listdir(os.path.join(folder, str(level))))
        if got != names:
            fail("%s: level %d holds %s, expected %s" % (row, level, sorted(got ^ names)[:6],
                                                         "the tiles of a %dx%d grid" % (
                                                             len(xs), len(ys))))
            ok = False
            continue
        for c, (x0, x1) in enumerate(xs):
            for r, (y0, y1) in enumerate(ys):
                name = os.path.join(folder, str(level), "%d_%d.%s" % (c, r, tile_format))
                with Image.open(name) as im:
                    if im.format != {"png": "PNG", "jpeg": "JPEG"}[tile_format]:
                        fail("%s: %s is %s" % (row, name, im.format))
                        ok = False
                        continue
                    tile_pixels = np.asarray(im)
                want = ref[y0:y1, x0:x1]
                if tile_pixels.ndim == 2:
                    tile_pixels = tile_pixels[:, :, None]
                if tile_pixels.shape != want.shape:
                    fail("%s: level %d tile %d_%d is %s, expected %s" % (
                        row, level, c, r, tile_pixels.shape, want.shape))
                    ok = False
                    continue
                if tile_format == "png":
                    wrong = int(np.count_nonzero((tile_pixels != want).any(axis=2)))
                    if wrong:
                        fail("%s: level %d tile %d_%d: %d wrong pixels" % (row, level, c, r,
                                                                           wrong))
                        ok = False
                else:
                    error = float(np.abs(tile_pixels.astype(int) - want.astype(int)).mean())
                    if error > 6:
                        fail("%s: level %d tile %d_%d: mean error %.1f" % (row, level, c, r,
                                                                            error))
                        ok = False
    return ok


def leftovers(stem):
    """What a run left in WORK under the names of OUT.dzi, its folder and temporary folder."""
    return sorted(n for n in os.listdir(WORK) if n.startswith(stem + "_files")
                  or n.startswith(stem + ".dzi"))


# ---------------------------------------------------------------------------------------------
# Sources.

def random_image(rng, width, height, channels, smooth=False):
    if smooth:
        y, x = np.mgrid[0:height, 0:width]
        planes = [(x * (37 + 11 * k) // max(width, 1) + y * (53 - 7 * k) // max(height, 1)) % 256
                  for k in range(channels)]
        return np.stack(planes, axis=2).astype(np.uint8)
    return rng.integers(0, 256, (height, width, channels), dtype=np.uint8)


def write_png(name, pixels):
    if pixels.dtype == np.uint16:
        Image.fromarray(pixels[:, :, 0], "I;16").save(os.path.join(WORK, name))
        return
    mode = {1: "L", 3: "RGB", 4: "RGBA"}[pixels.shape[2]]
    Image.fromarray(pixels[:, :, 0] if mode == "L" else pixels, mode).save(
        os.path.join(WORK, name))


def write_tiled_tiff(name, pixels, separate):
    data = np.moveaxis(pixels, 2, 0) if separate else pixels
    tifffile.imwrite(os.path.join(WORK, name), data, tile=(16, 16), photometric="rgb",
                     planarconfig="separate" if separate else "contig")


# (row, width, height, channels, source kind, tile, overlap, tile format, size argument or
#  None, extra options)
LEVEL_CASES = [
    ("odd sides, PNG tiles", 517, 301, 3, "png", 254, 1, "png", None, []),
    ("one pixel", 1, 1, 3, "png", 254, 1, "png", None, []),
    ("one-pixel width", 1, 37, 1, "png", 8, 1, "png", None, []),
    ("one-pixel height", 45, 1, 3, "png", 8, 0, "png", None, []),
    ("fits one tile", 200, 90, 3, "png", 254, 1, "png", None, []),
    ("small tiles, overlap 2", 61, 47, 3, "png", 16, 2, "png", None, []),
    ("overlap beyond the tile", 29, 23, 1, "png", 5, 7, "png", None, []),
    ("tile size 1, no overlap", 9, 6, 3, "png", 1, 0, "png", None, []),
    ("mirror-x", 61, 47, 3, "png", 16, 1, "png", None, ["--mirror-x"]),
    ("mirror-y", 61, 47, 3, "png", 16, 1, "png", None, ["--mirror-y"]),
    ("both mirrors", 61, 47, 4, "png", 16, 3, "png", None, ["--mirror-x", "--mirror-y"]),
    ("size argument, smaller", 517, 301, 3, "png", 64, 1, "png", "300x77", []),
    ("size argument, larger", 61, 47, 3, "png", 32, 1, "png", "250%", ["--mirror-y"]),
    ("RGBA", 33, 70, 4, "png", 16, 1, "png", None, []),
    ("16-bit gray", 53, 41, 1, "png16", 16, 1, "png", None, ["--mirror-x"]),
    ("served in blocks", 130, 90, 3, "png", 32, 1, "png", None, ["--block", "8x8"]),
    ("one thread", 130, 90, 3, "png", 32, 1, "png", None, ["--threads", "1"]),
    ("JPEG source, read row by row", 140, 99, 3, "jpeg-smooth", 32, 1, "png", None,
     ["--mirror-y"]),
    ("tiled TIFF, contiguous", 150, 97, 3, "tiff", 32, 1, "png", None, []),
    ("tiled TIFF, separate planes", 150, 97, 3, "tiff-separate", 32, 1, "png", None,
     ["--mirror-x", "--mirror-y"]),
    ("JPEG tiles", 300, 211, 3, "png-smooth", 64, 1, "jpeg", None, ["--quality", "95"]),
    ("JPEG tiles, gray, mirrored", 97, 130, 1, "png-smooth", 32, 2, "jpeg", None,
     ["--mirror-y", "--quality", "95"]),
]


def level_case(seed, case):
    """One row of LEVEL_CASES, its source drawn from the seed and the row's place."""
    i = LEVEL_CASES.index(case)
    rng = np.random.default_rng([seed, i])
    row, w, h, ch, kind, tile, overlap, fmt, size, extra = case
    pixels = random_image(rng, w, h, ch, smooth=kind.endswith("smooth"))
    if kind == "png16":
        pixels = pixels.astype(np.uint16) * 257 + rng.integers(0, 2, pixels.shape,
                                                              dtype=np.uint16)
    name = "in%d.%s" % (i, kind[:4] if kind[:4] in ("tiff", "jpeg") else "png")
    if kind.startswith("tiff"):
        write_tiled_tiff(name, pixels, kind.endswith("separate"))
    elif kind.startswith("jpeg"):
        # The reference is the source as decoded, by Pillow's libjpeg as by the program's.
        Image.fromarray(pixels).save(os.path.join(WORK, name), quality=90)
        pixels = np.asarray(Image.open(os.path.join(WORK, name)))
    else:
        write_png(name, pixels)
    out = "case%d.dzi" % i
    args = [name, out] + ([size] if size else []) + [
        "--tile-size", tile, "--overlap", overlap, "--tile-format", fmt] + extra
    r = run(args)
    if r.returncode != 0:
        fail("%s: exit %d: %s" % (row, r.returncode, r.stderr.decode(errors="replace")))
        tally(row, False)
        return
    if size is None:
        full = (w, h)
    elif size.endswith("%"):
        p = int(size[:-1])
        full = ((w * p + 50) // 100, (h * p + 50) // 100)
    else:
        full = tuple(int(v) for v in size.split("x"))
    ok = check_image(row, out, pixels, full, tile, overlap, fmt, "--mirror-x" in extra,
                     "--mirror-y" in extra)
    ok = ok and leftovers("case%d" % i) == [out, "case%d_files" % i]
    tally(row, ok)


# ---------------------------------------------------------------------------------------------
# Files: nothing left behind, old images replaced only when complete.

def tree(path):
    """Every file under `path` with its bytes."""
    out = {}
    for folder, _, files in os.walk(path):
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out[os.path.relpath(os.path.join(folder, f), path)] = fh.read()
    return out


def group_files(seed):
    from cli_test import until_paused
    rng = np.random.default_rng(seed)
    write_png("small.png", random_image(rng, 40, 30, 3))
    write_png("rgba.png", random_image(rng, 40, 30, 4))
    # A source that fails half way: its image data cut off.
    write_png("big.png", random_image(rng, 600, 400, 3))
    with open(os.path.join(WORK, "big.png"), "rb") as f:
        data = f.read()
    with open(os.path.join(WORK, "cut.png"), "wb") as f:
        f.write(data[:len(data) * 2 // 3])
    refusals = [
        ("alpha as JPEG tiles", ["rgba.png", "r.dzi"], 1),
        ("unknown tile format", ["small.png", "r.dzi", "--tile-format", "gif"], 2),
        ("--format with .dzi", ["small.png", "r.dzi", "--format", "png"], 2),
        ("--max-pixels", ["small.png", "r.dzi", "--max-pixels", "100"], 1),
        ("tile size 0", ["small.png", "r.dzi", "--tile-size", "0"], 2),
        ("a source that fails half way", ["cut.png", "r.dzi", "--tile-size", "8",
                                          "--threads", "3"], 1),
        ("a missing source", ["none.png", "r.dzi"], 1),
        ("2^31 - 1 tiles across", ["small.png", "r.dzi", "2147483647x1", "--tile-size", "1",
                                   "--overlap", "0"], 1),
    ]
    for row, args, code in refusals:
        r = run(args)
        left = leftovers("r")
        ok = r.returncode == code and not left
        if not ok:
            fail("%s: exit %d (expected %d), left %s: %s" % (
                row, r.returncode, code, left, r.stderr.decode(errors="replace")))
        tally("refused: " + row, ok)

    # OUT_files is a file: refused, the file untouched.
    with open(os.path.join(WORK, "f_files"), "w") as f:
        f.write("mine")
    r = run(["small.png", "f.dzi"])
    ok = r.returncode == 1 and leftovers("f") == ["f_files"] and open(
        os.path.join(WORK, "f_files")).read() == "mine"
    if not ok:
        fail("OUT_files a file: exit %d, left %s" % (r.returncode, leftovers("f")))
    tally("refused: OUT_files is a file", ok)

    # An old image: kept whole by a failed run, replaced whole by a good one.
    r = run(["big.png", "old.dzi", "--tile-size", "64", "--tile-format", "png"])
    before = tree(os.path.join(WORK, "old_files"))
    dzi_before = open(os.path.join(WORK, "old.dzi")).read()
    r = run(["cut.png", "old.dzi", "--tile-size", "16", "--tile-format", "png"])
    ok = (r.returncode == 1 and tree(os.path.join(WORK, "old_files")) == before and
          open(os.path.join(WORK, "old.dzi")).read() == dzi_before and
          leftovers("old") == ["old.dzi", "old_files"])
    if not ok:
        fail("a failed run over an old image: exit %d, left %s" % (r.returncode,
                                                                   leftovers("old")))
    tally("a failed run keeps the old image", ok)
    r = run(["small.png", "old.dzi", "--tile-size", "16", "--tile-format", "png"])
    ok = r.returncode == 0 and check_image(
        "replaced", "old.dzi", np.asarray(Image.open(os.path.join(WORK, "small.png"))), (40, 30),
        16, 1, "png", False, False) and leftovers("old") == ["old.dzi", "old_files"]
    tally("a good run replaces the old image whole", ok)

    # A signal half way, once tiles are being written: nothing left behind, and an old image
    # untouched. The program pauses once 50 tiles are written (QZXF_PAUSE_AFTER), with every
    # other tile's thread held before it creates its file, and says so; it is signalled then.
    write_png("large.png", random_image(rng, 3000, 3000, 3))
    run(["small.png", "kept.dzi", "--tile-size", "16", "--tile-format", "png"])
    old = tree(os.path.join(WORK, "kept_files")), open(os.path.join(WORK, "kept.dzi")).read()
    paused = dict(os.environ, QZXF_PAUSE_AFTER="50")
    for sig in (signal.SIGTERM, signal.SIGINT):
        for stem in ("s", "kept"):
            p = subprocess.Popen([PROGRAM, "large.png", stem + ".dzi", "--tile-size", "8",
                                  "--overlap", "0", "--tile-format", "png", "--threads", "4"],
                                 cwd=WORK, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 env=paused)
            said = until_paused(p)
            temp = [n for n in os.listdir(WORK) if n.startswith(stem + ".dzi.tmp-")]
            made = sum(len(files) for _, _, files in os.walk(os.path.join(WORK, temp[0]))) \
                if len(temp) == 1 else 0
            started = b"paused after 50 tiles" in said and made == 50
            p.send_signal(sig)
            code = p.wait()
            said += p.stderr.read()
            p.stderr.close()
            left = leftovers(stem)
            if stem == "s":
                row, ok = "%s half way leaves nothing", started and code == -sig and not left
            else:
                row = "%s half way keeps the old image"
                ok = (started and code == -sig and left == ["kept.dzi", "kept_files"] and
                      (tree(os.path.join(WORK, "kept_files")),
                       open(os.path.join(WORK, "kept.dzi")).read()) == old)
            row %= signal.Signals(sig).name
            if not ok:
                fail("%s: started %s (%d tiles made), exit %s, left %s: %s" % (
                    row, started, made, code, left, said[-300:]))
            tally(row, ok)


def group_memory(seed):
    # A tiled 8000x8000 gray TIFF (64 MB of pixels) and a 6000x6000 RGB PNG (108 MB), to PNG
    # tiles on two threads: each level's row of tiles and the source rows in use are held, never
    # a whole level or the source, also mirrored top to bottom (each level's rows then come
    # bottom first, from the source read top to bottom).
    from cli_test import LAUNCHER
    rng = np.random.default_rng(seed)
    block = rng.integers(0, 256, (256, 256, 3), dtype=np.uint8)
    tifffile.imwrite(os.path.join(WORK, "big.tif"), np.tile(block[:, :, 0], (32, 32))[:8000, :8000],
                     tile=(256, 256))
    write_png("big.png", np.tile(block, (24, 24, 1))[:6000, :6000])
    for label, args in (("tiled TIFF 8000x8000 gray", ["big.tif", "t.dzi"]),
                        ("PNG 6000x6000 RGB", ["big.png", "p.dzi"]),
                        ("PNG 6000x6000 RGB, mirror-y", ["big.png", "m.dzi", "--mirror-y"])):
        p = subprocess.run([sys.executable, "-S", "-c", LAUNCHER, PROGRAM] + args +
                           ["--tile-format", "png", "--threads", "2"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=WORK)
        code, peak = (int(v) for v in p.stdout.decode().split())
        print("%-40s exit %d, peak %d KiB %s" % (label, code, peak, p.stderr.decode().strip()))
        ok = code == 0 and (SANITIZED or peak < 64 * 1024)
        if not ok:
            fail("%s: exit %d, peak %d KiB" % (label, code, peak))
        tally("memory bound: " + label, ok)
    if SANITIZED:
        print("peaks not bounded under AddressSanitizer (it maps its own shadow memory)")


@pytest.mark.parametrize("case", LEVEL_CASES, ids=[c[0] for c in LEVEL_CASES])
def test_levels(tool, case):
    tool(level_case, case)


def test_files(tool):
    tool(group_files)


def test_memory(tool):
    tool(group_memory)
