#!/usr/bin/python3
# tools/qzxf-stretch/testing/format_test.py
#
# qzxf-stretch on TIFF and JPEG files, and across formats: a table of generated files (colour
# types, depths, layouts, compressions, with and without tags) through the tool, each result
# decoded by another reader (tifffile; for LZW, JPEG and CCITT data libtiff's own tiffcp first
# undoes the compression; Pillow for PNG and JPEG) and compared pixel by pixel with the centre
# rule applied to the decoded source, and tag by tag with its input; JPEG results within the
# codec's error. Then broken and lying files of each format, and the memory bound of a tiled
# source under an address-space limit.
#
#   pytest format_test.py --program PROGRAM [--seed N] [--sanitized] [-k GROUP]
#
# Needs NumPy, tifffile and Pillow, and GDAL's Python bindings for the GeoTIFF cases; skipped
# with the reason when they are missing.
import io
import json
import logging
import os
import random
import struct
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy", reason="format_test.py needs NumPy (Debian: python3-numpy)")
tifffile = pytest.importorskip("tifffile",
                               reason="format_test.py needs tifffile (Debian: python3-tifffile)")
pytest.importorskip("PIL", reason="format_test.py needs Pillow (Debian: python3-pil)")
from PIL import Image  # noqa: E402

import cli_test  # noqa: E402  (its PNG decoder)
from cli_test import LAUNCHER  # noqa: E402  (the peak of one run)
from oracle import stretch  # noqa: E402  (the centre rule)

# Set for each test by conftest.py.
PROGRAM = WORK = None
SANITIZED = False
FAILURES = []
TABLE = {}


def fail(what):
    FAILURES.append(what)
    print("FAIL: " + what)


def tally(row, ok):
    good, bad = TABLE.get(row, (0, 0))
    TABLE[row] = (good + ok, bad + (not ok))


def run(args, **kw):
    return subprocess.run([PROGRAM] + [str(a) for a in args], cwd=WORK, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300, **kw)


def succeeded(label, row, args):
    """The tool's run, or None when it failed: said, and tallied under `row`."""
    r = run(args)
    if r.returncode != 0:
        fail("%s: exit %d: %s" % (label, r.returncode, r.stderr.decode()))
        tally(row, False)
        return None
    return r


def path(name):
    return os.path.join(WORK, name)


def png_pixels(p):
    """A PNG's samples as stored (Pillow rescales small depths and drops 16-bit colour), decoded
    by the PNG reader of cli_test.py."""
    w, h, ct, depth, _, rows = cli_test.decode(open(p, "rb").read())
    a = np.array(rows, dtype=np.uint16 if depth == 16 else np.uint8)
    return a[:, :, 0] if a.shape[2] == 1 else a


def raw_tiff(w, h, spp, bps, photometric, data, extra=()):
    """A little-endian TIFF of one uncompressed strip, written here byte by byte (tifffile
    writes no 2 or 4-bit samples): for depths no other writer at hand makes."""
    tags = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bps] * spp), (259, 3, [1]),
            (262, 3, [photometric]), (273, 4, [0]), (277, 3, [spp]), (278, 4, [h]),
            (279, 4, [len(data)])] + list(extra)
    tags.sort()
    ifd_at = 8
    blob_at = ifd_at + 2 + 12 * len(tags) + 4
    blobs = b""
    entries = b""
    sizes = {3: 2, 4: 4}
    fmt = {3: "<H", 4: "<I"}
    data_at = None
    for tag, typ, values in tags:
        raw = b"".join(struct.pack(fmt[typ], v) for v in values)
        if tag == 273:
            data_at = len(entries)
        if len(raw) <= 4:
            entries += struct.pack("<HHI", tag, typ, len(values)) + raw.ljust(4, b"\0")
        else:
            entries += struct.pack("<HHII", tag, typ, len(values), blob_at + len(blobs))
            blobs += raw
    strip_at = blob_at + len(blobs)
    entries = bytearray(entries)
    entries[data_at + 8:data_at + 12] = struct.pack("<I", strip_at)
    return (b"II*\0" + struct.pack("<I", ifd_at) + struct.pack("<H", len(tags)) +
            bytes(entries) + b"\0\0\0\0" + blobs + data)


def pack_rows(a, bps):
    """Rows of samples packed most significant bit first, each row to a whole byte."""
    out = b""
    per = 8 // bps
    for row in a.reshape(a.shape[0], -1):
        padded = list(row) + [0] * (-len(row) % per)
        for i in range(0, len(padded), per):
            byte = 0
            for v in padded[i:i + per]:
                byte = (byte << bps) | int(v)
            out += bytes([byte])
    return out


def uncompressed(src, dst):
    subprocess.run(["tiffcp", "-c", "none", src, dst], check=True, stderr=subprocess.DEVNULL)
    return dst


def unpacked(p):
    """The samples of a TIFF of 1, 2 or 4-bit samples, one a byte: made one uncompressed strip by
    tiffcp, then unpacked here (tifffile unpacks only 1-bit samples by itself)."""
    plain = p + ".strip.tif"
    with tifffile.TiffFile(p) as t:
        h = t.pages[0].imagelength
    subprocess.run(["tiffcp", "-c", "none", "-s", "-r", str(h), p, plain], check=True,
                   stderr=subprocess.DEVNULL)
    with tifffile.TiffFile(plain) as t:
        page = t.pages[0]
        w, h, spp, bps = page.imagewidth, page.imagelength, page.samplesperpixel, page.bitspersample
        with open(plain, "rb") as f:
            f.seek(page.dataoffsets[0])
            raw = np.frombuffer(f.read(page.databytecounts[0]), np.uint8)
    row = (w * spp * bps + 7) // 8
    bits = np.unpackbits(raw[:row * h].reshape(h, row), axis=1)
    per = bits[:, :w * spp * bps].reshape(h, w * spp, bps)
    values = np.zeros((h, w * spp), np.uint8)
    for b in range(bps):
        values = (values << 1) | per[:, :, b]
    return values.reshape(h, w, spp) if spp > 1 else values


def read_tiff(p):
    """(pixels as rows x columns [x samples], tags) of a TIFF's first page."""
    with tifffile.TiffFile(p) as t:
        page = t.pages[0]
        tags = {}
        for name in ("photometric", "planarconfig", "bitspersample", "sampleformat",
                     "tilewidth", "tilelength", "extrasamples", "compression"):
            v = getattr(page, name)
            tags[name] = tuple(v) if isinstance(v, tuple) else int(v)
        for code, name in ((270, "description"), (305, "software"), (34675, "icc"),
                           (282, "xres"), (283, "yres"), (296, "unit"), (320, "colormap"),
                           (317, "predictor"), (274, "orientation"), (315, "artist"),
                           (33432, "copyright"), (306, "datetime"), (700, "xmp"),
                           (33723, "iptc"), (34377, "photoshop")):
            tag = page.tags.get(code)
            v = tag.value if tag is not None else None
            if isinstance(v, np.ndarray):
                v = v.tobytes()
            tags[name] = int(v) if name == "orientation" and v is not None else v
    plain = p
    bits = tags["bitspersample"]
    if (bits[0] if isinstance(bits, tuple) else bits) < 8:
        return unpacked(p), tags
    if tags["compression"] == 7:
        # JPEG-compressed YCbCr: libtiff (through Pillow) turns it into RGB.
        return np.array(Image.open(p).convert("RGB")), tags
    if tags["compression"] not in (1, 8, 32946, 32773) or tags["predictor"] == 3:
        plain = p + ".plain.tif"
        done = subprocess.run(["tiffcp", "-c", "none", p, plain], stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            # tiffcp refuses some small tiled files; Pillow decodes them through libtiff too.
            return np.array(Image.open(p)), tags
    with tifffile.TiffFile(plain) as t:
        page = t.pages[0]
        a = page.asarray()
        if int(page.planarconfig) == 2 and page.samplesperpixel > 1:
            a = np.moveaxis(a, 0, -1)
    return a, tags


ICC = bytes(range(256)) * 3  # any bytes do: the profile is carried, not interpreted
XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'
IPTC = b"\x1c\x02\x00\x00\x02\x00\x04\x1c\x02\x78\x00\x0ba caption."
PHOTOSHOP = b"8BIM\x04\x04\x00\x00\x00\x00\x00\x04abcd"


def shaped(description, dw, dh, sw, sh):
    """tifffile's shape description, as it must read for a result of dw x dh."""
    d = json.loads(description)
    shape = d["shape"]
    for i in range(len(shape) - 1):
        if shape[i:i + 2] == [sh, sw]:
            shape[i:i + 2] = [dh, dw]
            break
    return d


class Warnings(logging.Handler):
    """What tifffile warns of while it reads."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.said = []
        logging.getLogger("tifffile").addHandler(self)

    def emit(self, record):
        self.said.append(record.getMessage())


def tiff_cases(rng):
    """(name, file, what the tool must say on stderr or None)."""
    out = []

    def noise(shape, dtype=np.uint8, top=256):
        return np.asarray(rng.integers(0, top, shape), dtype=dtype)

    def write(name, a, recompress=None, **kw):
        p = path(name + ".tif")
        tifffile.imwrite(p, a, **kw)
        if recompress:
            q = path(name + ".c.tif")
            subprocess.run(["tiffcp"] + recompress + [p, q], check=True)
            p = q
        return p

    tags = dict(resolution=(300, 150), description="a scan", software="the scanner",
                extratags=[(34675, 7, len(ICC), ICC, True)])
    out.append(("gray 8 strips, none, tags", write("g8", noise((29, 37)), rowsperstrip=5,
                                                   **tags)))
    out.append(("gray 16 tiles, deflate", write("g16", noise((40, 33), np.uint16, 65536),
                                                tile=(16, 16), compression="zlib")))
    out.append(("RGB 8 separate, LZW tiles", write("rgbsep", noise((3, 33, 35)),
                                                   planarconfig="separate", photometric="rgb",
                                                   recompress=["-c", "lzw", "-t", "-w", "16",
                                                               "-l", "16"])))
    out.append(("RGBA 8 packbits, tags", write("rgba", noise((21, 30, 4)), photometric="rgb",
                                              extrasamples=["unassalpha"],
                                              recompress=["-c", "packbits"], **tags)))
    out.append(("RGB 16 deflate + predictor", write("rgb16", noise((25, 19, 3), np.uint16, 65536),
                                                    photometric="rgb",
                                                    recompress=["-c", "zip:2"])))
    cmap = noise((3, 256), np.uint16, 65536)
    out.append(("palette 8 LZW", write("pal8", noise((23, 31)), photometric="palette",
                                       colormap=cmap, recompress=["-c", "lzw"])))
    four = noise((27, 13), top=16)
    p = path("pal4.tif")
    colormap = [int(v) for v in noise((3 * 16,), np.uint16, 65536)]
    with open(p, "wb") as f:
        f.write(raw_tiff(13, 27, 1, 4, 3, pack_rows(four, 4), [(320, 3, colormap)]))
    out.append(("palette 4 uncompressed", p))
    two = noise((19, 23), top=4)
    p = path("g2.tif")
    with open(p, "wb") as f:
        f.write(raw_tiff(23, 19, 1, 2, 1, pack_rows(two, 2)))
    q = path("g2t.tif")
    subprocess.run(["tiffcp", "-c", "packbits", "-t", "-w", "16", "-l", "16", p, q], check=True)
    out.append(("gray 2 packbits tiles", q))
    bits = noise((31, 45), top=2)
    p = path("b1.tif")
    with open(p, "wb") as f:
        f.write(raw_tiff(45, 31, 1, 1, 0, pack_rows(bits, 1)))
    q = path("b1g4.tif")
    subprocess.run(["tiffcp", "-c", "g4", p, q], check=True)
    out.append(("1-bit white-is-zero CCITT G4", q))
    out.append(("CMYK 8", write("cmyk", noise((17, 26, 4)), photometric="separated", **tags)))
    out.append(("signed 16 tiles", write("s16", noise((20, 36), np.int16, 30000) - 15000,
                                         tile=(16, 32))))
    out.append(("float 32", write("f32", rng.random((18, 22)).astype(np.float32) * 100)))
    smooth = np.clip(np.add.outer(np.arange(48) * 4, np.arange(64) * 3), 0, 255).astype(np.uint8)
    out.append(("RGB JPEG-compressed", write("rgbj", np.dstack([smooth, smooth.T[:48, :48].repeat(
        2, axis=1)[:, :64], 255 - smooth]), photometric="rgb",
        recompress=["-c", "jpeg:95", "-r", "16"])))
    photo = dict(extratags=[(274, 3, 1, 8, True), (315, 2, 0, "an artist", True),
                            (33432, 2, 0, "(c) the owner", True),
                            (306, 2, 0, "2026:01:02 03:04:05", True),
                            (700, 1, len(XMP), XMP, True), (33723, 7, len(IPTC), IPTC, True),
                            (34377, 1, len(PHOTOSHOP), PHOTOSHOP, True)])
    out.append(("RGB 8, orientation, authorship, XMP, IPTC, Photoshop",
                write("photo", noise((26, 34, 3)), photometric="rgb", **photo)))
    words = np.frombuffer(IPTC.ljust(32, b"\0"), "<u4")
    out.append(("gray 8, IPTC as 32-bit words", write("iptc32", noise((9, 14)), extratags=[
        (33723, 4, len(words), words, True)])))
    out.append(("gray 16 ZSTD + predictor", write("z16", noise((30, 41), np.uint16, 65536),
                                                  recompress=["-c", "zstd:2"])))
    out.append(("float 64 deflate + floating-point predictor",
                write("f64", rng.random((23, 29)) * 1e6 - 5e5, recompress=["-c", "zip:3"])))
    out.append(("float 32 LZW + floating-point predictor, tiles",
                write("f32p", rng.random((35, 37)).astype(np.float32), tile=(16, 16),
                      recompress=["-c", "lzw:3"])))
    out.append(("float 64 RGB separate, tiles", write("f64sep", rng.random((3, 19, 21)),
                                                      planarconfig="separate", tile=(16, 16))))
    multi = path("multi.tif")
    tifffile.imwrite(multi, noise((12, 14)))
    tifffile.imwrite(multi, noise((5, 5)), append=True)
    out.append(("two pages", multi))
    return out


def group_tiff(seed):
    rng = np.random.default_rng(seed)
    for name, src, in tiff_cases(rng):
        source, stags = read_tiff(src)
        lossy = stags["compression"] == 7
        sh, sw = source.shape[:2]
        for dw, dh, flags in ((sw * 2 + 3, sh + 5, ["--mirror-x", "--threads", "3"]),
                              (max(1, sw // 3), max(1, sh // 2), ["--mirror-y"])):
            label = "%s %dx%d -> %dx%d %s" % (name, sw, sh, dw, dh, " ".join(flags))
            out = path("out.tif")
            if os.path.exists(out):
                os.remove(out)
            r = run([src, out, dw, dh] + flags)
            if r.returncode != 0:
                fail("%s: exit %d: %s" % (label, r.returncode, r.stderr.decode()))
                tally("TIFF to TIFF", False)
                continue
            said = r.stderr.decode()
            if said:
                fail("%s: stderr %r" % (label, said))
            if name == "two pages":
                # Every page stretched to the size asked, and written.
                with tifffile.TiffFile(src) as t:
                    second = t.pages[1].asarray()
                with tifffile.TiffFile(out) as t:
                    pages = [p.asarray() for p in t.pages]
                if len(pages) != 2 or not np.array_equal(pages[1], stretch(
                        second, dw, dh, "--mirror-x" in flags, "--mirror-y" in flags)):
                    fail("%s: the second page is not the second page stretched" % label)
            warned = Warnings()
            got, gtags = read_tiff(out)
            with tifffile.TiffFile(out) as t:
                series = t.series[0].shape
            logging.getLogger("tifffile").removeHandler(warned)
            if warned.said or dh not in series or dw not in series:
                fail("%s: tifffile reads a series of %s, saying %s" % (label, series, warned.said))
            wtags = dict(stags)
            if stags["description"] and stags["description"].startswith("{"):
                if json.loads(gtags["description"] or "{}") != shaped(stags["description"], dw,
                                                                     dh, sw, sh):
                    fail("%s: description %r for %r" % (label, gtags["description"],
                                                        stags["description"]))
                del wtags["description"]
            want = stretch(source, dw, dh, "--mirror-x" in flags, "--mirror-y" in flags)
            if lossy:
                diff = np.abs(got.astype(np.int64) - want.astype(np.int64))
                ok = got.shape == want.shape and diff.mean() < 3 and diff.max() < 48
            else:
                ok = got.shape == want.shape and got.dtype == want.dtype and np.array_equal(
                    got, want)
            if not ok:
                fail("%s: pixels differ (%s %s vs %s %s)" % (label, got.shape, got.dtype,
                                                            want.shape, want.dtype))
            for tag, value in wtags.items():
                if tag in ("description", "software") and value and "tifffile" in str(value):
                    continue  # tifffile's own words, which it leaves out when it rewrites
                if gtags.get(tag) != value:
                    fail("%s: tag %s is %r, not %r" % (label, tag, gtags.get(tag), value))
                    ok = False
            tally("TIFF to TIFF", ok)
    r = run([path("multi.tif"), path("first.png"), 7, 7])
    ok = r.returncode == 0 and "only its first image is written" in r.stderr.decode()
    if not ok:
        fail("two pages to PNG: exit %d: %s" % (r.returncode, r.stderr.decode()))
    tally("TIFF to PNG", ok)
    # A pyramid in SubIFDs: its levels left out, and said so.
    pyramid = path("pyramid.tif")
    base = np.asarray(rng.integers(0, 256, (32, 48)), np.uint8)
    with tifffile.TiffWriter(pyramid) as w:
        w.write(base, subifds=2, metadata=None)
        w.write(base[::2, ::2], subfiletype=1, metadata=None)
        w.write(base[::4, ::4], subfiletype=1, metadata=None)
    r = run([pyramid, path("flat.tif"), 24, 16])
    ok = r.returncode == 0 and "2 SubIFD images (reduced resolutions) left out" in r.stderr.decode()
    if ok:
        with tifffile.TiffFile(path("flat.tif")) as t:
            ok = len(t.pages) == 1 and 330 not in t.pages[0].tags and np.array_equal(
                t.pages[0].asarray(), stretch(base, 24, 16, False, False))
    if not ok:
        fail("SubIFD levels: exit %d: %s" % (r.returncode, r.stderr.decode()))
    tally("TIFF to TIFF", ok)
    # Pages to standard output opened write-only (libtiff reads back each page's directory).
    with open(path("multi.tif"), "rb") as i, open(path("piped.tif"), "wb") as o:
        r = subprocess.run([PROGRAM, "-", "-", "7x6", "--format", "tiff"], stdin=i, stdout=o,
                           stderr=subprocess.PIPE)
    ok = r.returncode == 0
    if ok:
        with tifffile.TiffFile(path("piped.tif")) as t:
            ok = [p.shape for p in t.pages] == [(6, 7), (6, 7)]
    if not ok:
        fail("two pages to a write-only standard output: exit %d: %s" % (r.returncode,
                                                                          r.stderr.decode()))
    tally("TIFF to TIFF", ok)


def group_cross(seed):
    rng = np.random.default_rng(seed)
    out = path("x")

    def expect_refused(label, args, words):
        for p in (path("r.png"), path("r.jpg")):
            if os.path.exists(p):
                os.remove(p)
        r = run(args)
        err = r.stderr.decode()
        ok = r.returncode == 1 and all(w in err for w in words) and not any(
            os.path.exists(p) for p in (path("r.png"), path("r.jpg")))
        if not ok:
            fail("%s: exit %d: %s" % (label, r.returncode, err))
        tally("refused", ok)

    cases = {name: src for name, src in tiff_cases(rng)}
    # TIFF to PNG: depth, alpha, palette, resolution, description kept.
    for name in ("gray 8 strips, none, tags", "gray 16 tiles, deflate", "RGBA 8 packbits, tags",
                 "palette 8 LZW", "palette 4 uncompressed", "gray 2 packbits tiles",
                 "1-bit white-is-zero CCITT G4", "RGB 16 deflate + predictor"):
        src = cases[name]
        source, stags = read_tiff(src)
        sh, sw = source.shape[:2]
        dst = path("t.png")
        r = run([src, dst, sw + 7, sh * 2, "--mirror-y"])
        if r.returncode != 0:
            fail("%s to PNG: exit %d: %s" % (name, r.returncode, r.stderr.decode()))
            tally("TIFF to PNG", False)
            continue
        im = Image.open(dst)
        got = png_pixels(dst)
        want = stretch(source, sw + 7, sh * 2, False, True)
        if name.startswith("1-bit"):
            want = 1 - want  # white-is-zero turned black-is-zero, as PNG holds gray
        ok = got.shape == want.shape and np.array_equal(got.astype(np.int64),
                                                        want.astype(np.int64))
        if not ok:
            fail("%s to PNG: pixels differ (%s vs %s)" % (name, got.shape, want.shape))
        if stags["colormap"] is not None:
            cmap = np.frombuffer(stags["colormap"], "<u2").reshape(3, -1) >> 8
            pal = np.array(im.getpalette()[:3 * cmap.shape[1]]).reshape(-1, 3).T
            if not np.array_equal(pal, cmap[:, :pal.shape[1]]):
                fail("%s to PNG: palette differs" % name)
                ok = False
        if stags["description"] == "a scan":
            if im.info.get("Description") != "a scan" or im.info.get("icc_profile") != ICC or \
                    tuple(round(v) for v in im.info.get("dpi", (0, 0))) != (300, 150):
                fail("%s to PNG: tags %r" % (name, {k: v for k, v in im.info.items()
                                                     if k != "icc_profile"}))
                ok = False
        tally("TIFF to PNG", ok)
    # PNG to TIFF and back.
    a = rng.integers(0, 65536, (21, 17, 3)).astype(np.uint16)
    png16 = path("rgb16.png")
    # Pillow writes no 16-bit RGB: made through the tool's TIFF writer's inverse, tifffile.
    tifffile.imwrite(path("rgb16src.tif"), a, photometric="rgb")
    r = run([path("rgb16src.tif"), png16, 17, 21])
    r2 = run([png16, path("back.tif"), 40, 9, "--mirror-x"])
    ok = r.returncode == 0 and r2.returncode == 0
    if ok:
        got, tags = read_tiff(path("back.tif"))
        ok = np.array_equal(got, stretch(a, 40, 9, True, False)) and tags["compression"] == 8
    if not ok:
        fail("16-bit RGB PNG to TIFF: %s %s" % (r.stderr, r2.stderr))
    tally("PNG to TIFF", ok)
    # JPEG: markers kept, pixels within the codec's error; to PNG and TIFF exact.
    exif = Image.Exif()
    exif[0x010F] = "a camera"
    for mode in ("L", "RGB", "CMYK"):
        shape = (40, 56) if mode == "L" else (40, 56, len(mode))
        # A gradient with a little noise: what a photograph is like, within a codec's reach.
        ramp = np.add.outer(np.arange(40) * 3, np.arange(56) * 2)
        if mode != "L":
            ramp = np.dstack([ramp + 40 * c for c in range(len(mode))])
        smooth = np.clip(ramp + rng.normal(0, 3, shape), 0, 255).astype(np.uint8)
        src = path("j-%s.jpg" % mode)
        Image.fromarray(smooth, mode).save(src, quality=95, icc_profile=ICC, exif=exif.tobytes())
        decoded = np.array(Image.open(src))
        for dst, dw, dh, exact in (("o.jpg", 90, 31, False), ("o.png", 30, 70, True),
                                   ("o.tif", 57, 41, True)):
            if mode == "CMYK" and dst == "o.png":
                expect_refused("CMYK JPEG to PNG", [src, path("r.png"), dw, dh],
                               ["cannot hold", "CMYK", src])
                continue
            r = run([src, path(dst), dw, dh, "--quality", "90"])
            label = "%s JPEG to %s" % (mode, dst)
            if r.returncode != 0:
                fail("%s: exit %d: %s" % (label, r.returncode, r.stderr.decode()))
                tally("JPEG", False)
                continue
            want = stretch(decoded, dw, dh, False, False)
            if dst.endswith(".tif"):
                got, _ = read_tiff(path(dst))
            else:
                im = Image.open(path(dst))
                got = np.array(im)
            if exact:
                ok = np.array_equal(got, want)
            else:
                diff = np.abs(got.astype(np.int64) - want.astype(np.int64))
                ok = got.shape == want.shape and diff.mean() < 4 and diff.max() < 64
                ok = ok and im.info.get("icc_profile") == ICC and \
                    im.getexif().get(0x010F) == "a camera"
            if not ok:
                fail("%s: pixels or markers differ" % label)
            tally("JPEG", ok)
    tiny = path("tiny.png")
    Image.new("RGB", (3, 1)).save(tiny)
    expect_refused("65536 wide JPEG", [tiny, path("r.jpg"), 65536, 1], ["65535"])
    expect_refused("16-bit to JPEG", [png16, path("r.jpg"), 5, 5], ["cannot hold", "16-bit"])
    expect_refused("float to PNG", [cases["float 32"], path("r.png"), 5, 5],
                   ["cannot hold", "floating"])
    expect_refused("signed to JPEG", [cases["signed 16 tiles"], path("r.jpg"), 5, 5],
                   ["cannot hold", "signed"])
    expect_refused("CMYK TIFF to PNG", [cases["CMYK 8"], path("r.png"), 5, 5], ["CMYK"])
    r = run([tiny, path("r.gif"), 5, 5])
    ok = r.returncode == 2 and b".gif" in r.stderr and not os.path.exists(path("r.gif"))
    if not ok:
        fail("unknown extension: exit %d: %s" % (r.returncode, r.stderr))
    tally("refused", ok)


def group_broken(seed):
    rng = random.Random(seed)
    files = {}
    im = Image.frombytes("RGB", (300, 200), rng.randbytes(300 * 200 * 3))
    buf = io.BytesIO()
    im.save(buf, "JPEG", quality=90)
    jpeg = buf.getvalue()
    files["JPEG cut in half"] = jpeg[:len(jpeg) // 2]
    files["JPEG with its data scrambled"] = jpeg[:len(jpeg) // 3] + rng.randbytes(
        len(jpeg) // 3) + jpeg[-2:]
    files["JPEG, start of image and nothing"] = b"\xff\xd8"
    # A frame header claiming 65000x65000 over a few bytes of data.
    sof = jpeg.index(b"\xff\xc0")
    lying = bytearray(jpeg[:len(jpeg) // 8])
    lying[sof + 5:sof + 9] = struct.pack(">HH", 65000, 65000)
    files["JPEG claiming 65000x65000"] = bytes(lying)
    tiff = io.BytesIO()
    tifffile.imwrite(tiff, np.frombuffer(rng.randbytes(300 * 200), np.uint8).reshape(200, 300),
                     rowsperstrip=16)
    t = tiff.getvalue()
    files["TIFF cut short"] = t[:len(t) * 2 // 3]
    files["TIFF, header and nothing"] = b"II*\0\x08\0\0\0"
    files["TIFF with a broken directory"] = b"II*\0\x08\0\0\0" + rng.randbytes(64)
    claim = bytearray(raw_tiff(100000, 100000, 1, 8, 1, b"\0" * 64))
    files["TIFF claiming 100000x100000 over 64 bytes"] = bytes(claim)
    lz = io.BytesIO()
    tifffile.imwrite(lz, np.zeros((64, 64), np.uint8), compression="zlib")
    z = bytearray(lz.getvalue())
    at = z.index(b"\x78")  # the zlib stream of the one strip
    z[at + 2:at + 10] = rng.randbytes(8)
    files["TIFF with broken deflate data"] = bytes(z)
    # A palette index beyond the palette, which libpng refuses only on writing: its message, not
    # whatever errno was left from before.
    rows = [[(i % 7,) for i in range(10)] for _ in range(6)]
    with open(path("badpal.png"), "wb") as f:
        f.write(cli_test.encode(10, 6, 3, 8, rows, palette=bytes(3 * 4)))
    r = run([path("badpal.png"), path("bp.png"), 20, 12])
    err = r.stderr.decode()
    ok = (r.returncode == 1 and "palette index" in err and "No such file" not in err and
          not os.path.exists(path("bp.png")))
    if not ok:
        fail("palette index beyond the palette: exit %d: %s" % (r.returncode, err))
    tally("a codec's refusal", ok)
    for name, data in files.items():
        src = path("broken")
        with open(src, "wb") as f:
            f.write(data)
        for dst in ("o.png", "o.tif", "o.jpg"):
            if os.path.exists(path(dst)):
                os.remove(path(dst))
            r = run([src, path(dst), 50, 40])
            err = r.stderr.decode()
            left = [f for f in os.listdir(WORK) if f.startswith(dst)]
            ok = (r.returncode == 1 and err.startswith("qzxf-stretch: " + src + ": ") and
                  err.count("\n") == 1 and not left and "Sanitizer" not in err)
            if not ok:
                fail("%s to %s: exit %d, left %s: %s" % (name, dst, r.returncode, left, err))
            tally("broken files", ok)
            if dst == "o.png":
                print("%-45s %s" % (name, err.strip()))


# The TIFF output options: (label, source case, flags, what the result's tags must be; a
# callable takes the source's tags and sizes). Each result's pixels follow the centre rule.
OPTION_CASES = [
    ("--compression none", "RGB 16 deflate + predictor", ["--compression", "none"],
     dict(compression=1, predictor=None)),
    ("--compression lzw keeps the predictor", "RGB 16 deflate + predictor",
     ["--compression", "lzw"], dict(compression=5, predictor=2)),
    ("--compression zstd keeps the predictor", "RGB 16 deflate + predictor",
     ["--compression=zstd"], dict(compression=50000, predictor=2)),
    ("--compression deflate keeps the float predictor",
     "float 32 LZW + floating-point predictor, tiles", ["--compression", "deflate"],
     dict(compression=8, predictor=3, tilewidth=16)),
    ("--compression packbits", "palette 8 LZW", ["--compression", "packbits"],
     dict(compression=32773, predictor=None)),
    ("--compression jpeg", "RGB 8 smooth", ["--compression", "jpeg"], dict(compression=7)),
    ("--compression keep", "gray 16 ZSTD + predictor", ["--compression", "keep"],
     dict(compression=50000, predictor=2)),
    ("--tile 32x16 of strips", "gray 8 strips, none, tags", ["--tile", "32x16"],
     dict(tilewidth=32, tilelength=16)),
    ("--strips of tiles", "signed 16 tiles", ["--strips"], dict(tilewidth=0)),
    ("--bigtiff", "gray 8 strips, none, tags", ["--bigtiff"], dict(bigtiff=True)),
    ("classic TIFF by default", "gray 8 strips, none, tags", [], dict(bigtiff=False)),
    ("--resolution scale", "gray 8 strips, none, tags", ["--resolution", "scale"],
     dict(xres=lambda t, sw, dw: (t["xres"][0] * dw, t["xres"][1] * sw))),
    ("--resolution keep", "gray 8 strips, none, tags", ["--resolution", "keep"],
     dict(xres=lambda t, sw, dw: t["xres"])),
    ("a PNG source: deflate", "PNG", [], dict(compression=8, tilewidth=0)),
]


def option_sources(seed):
    """The sources of the option cases by name, and the PNG one."""
    rng = np.random.default_rng(seed)
    cases = {name: src for name, src in tiff_cases(rng)}
    png = path("plain.png")
    Image.fromarray(np.asarray(rng.integers(0, 256, (13, 17, 3)), np.uint8)).save(png)
    cases["PNG"] = png
    ramp = np.add.outer(np.arange(24) * 5, np.arange(40) * 3)
    cases["RGB 8 smooth"] = path("smooth.tif")
    tifffile.imwrite(cases["RGB 8 smooth"], np.dstack([ramp, ramp[::-1], 255 - ramp]).astype(
        np.uint8), photometric="rgb")
    return cases, png


def option_case(seed, case):
    """One row of OPTION_CASES, on the sources drawn from the seed."""
    cases, png = option_sources(seed)
    label, name, flags, want = case
    src = cases[name]
    source = np.array(Image.open(src)) if src == png else read_tiff(src)[0]
    stags = {} if src == png else read_tiff(src)[1]
    sh, sw = source.shape[:2]
    dw, dh = sw * 2 + 1, max(1, sh // 2)
    out = path("opt.tif")
    if not succeeded(label, "TIFF options", [src, out, dw, dh] + flags):
        return
    got, gtags = read_tiff(out)
    with tifffile.TiffFile(out) as t:
        gtags["bigtiff"] = t.is_bigtiff
    expected = stretch(source, dw, dh, False, False)
    if gtags["compression"] == 7:
        diff = np.abs(got.astype(np.int64) - expected.astype(np.int64))
        ok = got.shape == expected.shape and diff.mean() < 8
    else:
        ok = np.array_equal(got, expected)
    if not ok:
        fail("%s: pixels differ" % label)
    for tag, value in want.items():
        value = value(stags, sw, dw) if callable(value) else value
        if gtags[tag] != value and not (tag == "xres" and abs(
                gtags[tag][0] / gtags[tag][1] - value[0] / value[1]) < 1e-4):
            fail("%s: %s is %r, not %r" % (label, tag, gtags[tag], value))
            ok = False
    tally("TIFF options", ok)


def group_option_threads(seed):
    cases, png = option_sources(seed)
    # Tiles encoded side by side on several threads: the same file, byte for byte, as on one.
    for name, flags in (("gray 16 tiles, deflate", ["--compression", "zstd"]),
                        ("RGB 8 separate, LZW tiles", []),
                        ("float 32 LZW + floating-point predictor, tiles", ["--compression",
                                                                             "deflate"]),
                        ("signed 16 tiles", ["--compression", "packbits"]),
                        ("RGB 16 deflate + predictor", ["--tile", "16x16"])):
        files = []
        for threads in ("1", "5"):
            files.append(path("threads-%s.tif" % threads))
            r = run([cases[name], files[-1], 61, 47, "--threads", threads] + flags)
        same = r.returncode == 0 and open(files[0], "rb").read() == open(files[1], "rb").read()
        if not same:
            fail("%s %s: other bytes on 5 threads than on 1" % (name, flags))
        tally("TIFF options", same)
    # Refused before any work, with a message.
    for label, name, flags, code, words in (
            ("JPEG of 16-bit samples", "gray 16 tiles, deflate", ["--compression", "jpeg"], 1,
             ["JPEG compression", "16-bit"]),
            ("an unknown compression", "PNG", ["--compression", "gzip"], 2, ["--compression"]),
            ("tiles of 20 pixels", "PNG", ["--tile", "20x16"], 2, ["multiples of 16"]),
            ("--tile with --strips", "PNG", ["--tile", "16x16", "--strips"], 2, ["exclude"]),
            ("--resolution half", "PNG", ["--resolution", "half"], 2, ["keep or scale"])):
        out = path("refused.tif")
        r = run([cases[name], out, 20, 20] + flags)
        err = r.stderr.decode()
        ok = r.returncode == code and all(w in err for w in words) and not os.path.exists(out)
        if not ok:
            fail("%s: exit %d: %s" % (label, r.returncode, err))
        tally("refused", ok)


# Descriptions that state the geometry: (label, how the source is written, whether the
# description must be left out with a note).
def group_descriptions(seed):
    rng = np.random.default_rng(seed)
    a = np.asarray(rng.integers(0, 256, (3, 24, 31)), np.uint8)
    cases = [
        ("OME-XML, one plane", "one.ome.tif", a[0], dict(metadata={"PhysicalSizeX": 0.5,
                                                                   "PhysicalSizeY": 0.25}),
         False),
        ("ImageJ, one image", "one-ij.tif", a[0], dict(imagej=True), False),
        ("ImageJ, three images", "three-ij.tif", a, dict(imagej=True), False),
        ("OME-XML, three planes", "three.ome.tif", a, dict(), False),
        ("ImageJ over a reduced-resolution page", "reduced-ij.tif", a[0],
         dict(description="ImageJ=1.11a\nimages=2\n"), True),
    ]
    for label, name, pixels, kw, left_out in cases:
        src = path(name)
        if left_out:
            with tifffile.TiffWriter(src) as w:
                w.write(pixels, metadata=None, **kw)
                w.write(pixels[::2, ::2], subfiletype=1, metadata=None)
        else:
            tifffile.imwrite(src, pixels, **kw)
        dw, dh = 45, 17
        out = path("d-" + name)
        r = succeeded(label, "descriptions", [src, out, dw, dh])
        if not r:
            continue
        err = r.stderr.decode()
        warned = Warnings()
        with tifffile.TiffFile(out) as t:
            series = t.series[0].shape
            description = t.pages[0].description
            ome = t.ome_metadata
        logging.getLogger("tifffile").removeHandler(warned)
        want = np.array([stretch(p, dw, dh, False, False) for p in pixels.reshape(
            (-1,) + pixels.shape[-2:])]).reshape(pixels.shape[:-2] + (dh, dw))
        ok = (not warned.said and series == want.shape and
              np.array_equal(tifffile.imread(out), want))
        if left_out:
            ok = ok and "reduced-resolution image of its 2 left out" in err and \
                "description (ImageJ's) counts pages" in err and description == ""
        elif "OME" in label:
            ok = ok and 'SizeX="45"' in ome and 'SizeY="17"' in ome
            if "metadata" in kw:  # the same field of view: each pixel's size scaled
                ok = ok and 'PhysicalSizeX="%r"' % (0.5 * 31 / 45) in ome and \
                    'PhysicalSizeY="%r"' % (0.25 * 24 / 17) in ome
        else:
            ok = ok and description.startswith("ImageJ=")
        if not ok:
            fail("%s: series %s, warnings %s, stderr %r, description %r" % (
                label, series, warned.said, err, description[:200]))
        tally("descriptions", ok)


# GeoTIFF sources made by GDAL: (name, numpy dtype, size, geotransform, EPSG, nodata, creation
# options, pixel is point), each stretched to several sizes.
GEO_SOURCES = [
    ("UTM bytes, tiled", "uint8", (40, 30), (500000, 10, 0, 4500000, 0, -10), 32633, 7,
     ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"], False),
    ("lat/lon float32 DEM, deflate + predictor 3", "float32", (50, 37),
     (-10.5, 0.0125, 0, 51.3, 0, -0.0125), 4326, -9999, ["COMPRESS=DEFLATE", "PREDICTOR=3"], False),
    ("rotated int16 (ModelTransformation)", "int16", (33, 41), (1000, 2, 0.5, 2000, 0.3, -2), 3857,
     None, ["COMPRESS=LZW"], False),
    ("pixel is point, uint16", "uint16", (45, 27), (300000.5, 30, 0, 5000000.5, 0, -30), 32610, 0,
     [], True),
]
GEO_SIZES = [  # (label, size from the source's (w, h), flags)
    ("upscale", lambda w, h: (w * 3 + 1, h * 2 + 3), []),
    ("downscale 3:1 x 4:1", lambda w, h: (w // 3, h // 4), []),
    ("non-integer ratio", lambda w, h: (w * 5 // 7, h * 9 // 5), []),
    ("mirrored left-right", lambda w, h: (w * 2 - 1, h // 2), ["--mirror-x"]),
    ("mirrored both ways", lambda w, h: (w // 2 + 1, h * 3), ["--mirror-x", "--mirror-y"]),
]


def geotiff_case(seed, source):
    """One row of GEO_SOURCES through every row of GEO_SIZES, its samples drawn from the seed
    and the row's place."""
    gdal = pytest.importorskip("osgeo.gdal", reason="GDAL's Python bindings are missing "
                               "(Debian: python3-gdal, gdal-bin)")
    from osgeo import osr
    gdal.UseExceptions()
    rng = np.random.default_rng([seed, GEO_SOURCES.index(source)])

    def close(a, b):
        return np.allclose(np.asarray(a, float), np.asarray(b, float), rtol=1e-12, atol=1e-9)

    def info(p):
        d = gdal.Open(p)
        band = d.GetRasterBand(1)
        return dict(gt=d.GetGeoTransform(), srs=d.GetSpatialRef(), nodata=band.GetNoDataValue(),
                    meta=band.GetMetadata(), point=d.GetMetadataItem("AREA_OR_POINT"),
                    pixels=band.ReadAsArray(), json=gdal.Info(p, format="json"))

    def corners(j):
        return sorted(tuple(round(v, 6) for v in j["cornerCoordinates"][k])
                      for k in ("upperLeft", "lowerLeft", "upperRight", "lowerRight"))

    name, dtype, (sw, sh), gt, epsg, nodata, options, point = source
    src = path("geo-%d.tif" % len(os.listdir(WORK)))
    d = gdal.GetDriverByName("GTiff").Create(src, sw, sh, 1, gdal.GetDataTypeByName(
        {"uint8": "Byte", "float32": "Float32", "int16": "Int16", "uint16": "UInt16"}[dtype]),
        options)
    if point:
        d.SetMetadataItem("AREA_OR_POINT", "Point")
    d.SetGeoTransform(gt)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    d.SetProjection(srs.ExportToWkt())
    band = d.GetRasterBand(1)
    a = (rng.random((sh, sw)) * 1000).astype(dtype) if dtype == "float32" else \
        rng.integers(0, 250, (sh, sw)).astype(dtype)
    band.WriteArray(a)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.SetMetadataItem("SOURCE_NOTE", "made by the test")
    d = None
    s = info(src)
    for label, size, flags in GEO_SIZES:
        dw, dh = size(sw, sh)
        what = "%s %dx%d, %s to %dx%d" % (name, sw, sh, label, dw, dh)
        out = path("geo-out.tif")
        if not succeeded(what, "GeoTIFF " + label, [src, out, dw, dh] + flags):
            continue
        g = info(out)
        ref = path("geo-ref.tif")
        gdal.Translate(ref, src, width=dw, height=dh, resampleAlg="nearest")
        want = info(ref)
        mx, my = "--mirror-x" in flags, "--mirror-y" in flags
        # The pixels: GDAL's own nearest neighbour, mirrored here where asked, and the
        # centre rule on the source's samples.
        ref_pixels = want["pixels"][::-1 if my else 1, ::-1 if mx else 1]
        wgt = list(want["gt"])
        if mx:
            wgt = [wgt[0] + dw * wgt[1], -wgt[1], wgt[2], wgt[3] + dw * wgt[4], -wgt[4], wgt[5]]
        if my:
            wgt = [wgt[0] + dh * wgt[2], wgt[1], -wgt[2], wgt[3] + dh * wgt[5], wgt[4], -wgt[5]]
        checks = {
            "pixels as GDAL's": np.array_equal(g["pixels"], ref_pixels),
            "pixels by the centre rule": np.array_equal(g["pixels"], stretch(a, dw, dh, mx, my)),
            "CRS": g["srs"] is not None and g["srs"].IsSame(s["srs"]),
            "geotransform": close(g["gt"], wgt),
            "corners": np.allclose(corners(g["json"]), corners(s["json"]), atol=1e-6),
            "nodata": g["nodata"] == s["nodata"],
            "metadata": g["meta"].get("SOURCE_NOTE") == "made by the test",
            "area or point": g["point"] == s["point"],
        }
        ok = all(checks.values())
        if not ok:
            fail("%s: %s differ (geotransform %s, GDAL's %s)" % (
                what, ", ".join(k for k, v in checks.items() if not v), g["gt"], wgt))
        tally("GeoTIFF " + label, ok)


def group_memory(seed):
    # A tiled 8000x8000 gray source (64 MB of pixels) and a strip one of 6000x6000 RGB (108 MB),
    # stretched under an address-space bound below their size: the tiles and strips in use are
    # held, never the whole.
    rng = np.random.default_rng(seed)
    big = path("big.tif")
    block = rng.integers(0, 256, (256, 256), dtype=np.uint8)
    tifffile.imwrite(big, np.tile(block, (8000 // 256 + 1, 8000 // 256 + 1))[:8000, :8000],
                     tile=(256, 256))
    strips = path("strips.tif")
    tifffile.imwrite(strips, np.zeros((6000, 6000, 3), np.uint8), rowsperstrip=8)
    for label, src, size, source in (
            ("tiled 8000x8000 gray to 800x800", big, (800, 800), None),
            ("tiled 8000x8000 gray to 9000x9000", big, (9000, 9000), None),
            ("strips 6000x6000 RGB to 1000x700", strips, (1000, 700), None)):
        out = path("m.tif")
        limit = [] if SANITIZED else ["prlimit", "--as=%d" % (160 << 20)]
        p = subprocess.run([sys.executable, "-S", "-c", LAUNCHER] + limit +
                           [PROGRAM, src, out, str(size[0]), str(size[1]), "--threads", "2"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=WORK)
        code, peak = (int(v) for v in p.stdout.decode().split())
        print("%-40s exit %d, peak %d KiB %s" % (label, code, peak, p.stderr.decode().strip()))
        ok = code == 0 and (SANITIZED or peak < 96 * 1024)
        if ok and src == big:
            got, _ = read_tiff(out)
            whole = tifffile.imread(big)
            ok = np.array_equal(got, stretch(whole, size[0], size[1], False, False))
        if not ok:
            fail("%s: exit %d, peak %d KiB" % (label, code, peak))
        tally("memory bound", ok)
    if SANITIZED:
        print("peaks not bounded under AddressSanitizer (it maps its own shadow memory)")


def test_tiff(tool):
    tool(group_tiff)


@pytest.mark.parametrize("case", OPTION_CASES, ids=[c[0] for c in OPTION_CASES])
def test_options(tool, case):
    tool(option_case, case)


def test_option_threads(tool):
    tool(group_option_threads)


def test_descriptions(tool):
    tool(group_descriptions)


def test_cross(tool):
    tool(group_cross)


def test_broken(tool):
    tool(group_broken)


def test_memory(tool):
    tool(group_memory)


@pytest.mark.parametrize("source", GEO_SOURCES, ids=[g[0] for g in GEO_SOURCES])
def test_geotiff(tool, source):
    tool(geotiff_case, source)
