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
#   format_test.py GROUP PROGRAM WORKDIR [--seed N] [--sanitized]
import argparse
import io
import os
import random
import struct
import subprocess
import sys

try:
    import numpy as np
    import tifffile
    from PIL import Image
except ImportError as missing:
    print("skipped: format_test.py needs NumPy, tifffile and Pillow (Debian: python3-numpy, "
          "python3-tifffile, python3-pil): %s" % missing)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_test  # noqa: E402  (its PNG decoder)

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


def path(name):
    return os.path.join(WORK, name)


# The centre rule, the twin of tests/reference/coordinate_rule.h: destination cell v of n over
# s source cells takes floor((2v + 1) s / 2n), mirrored s - ceil((2v + 1) s / 2n).
def cells(n, s, mirrored):
    v = np.arange(n, dtype=np.int64)
    if mirrored:
        return s + (-(2 * v + 1) * s) // (2 * n)
    return ((2 * v + 1) * s) // (2 * n)


def stretch(a, dw, dh, mx, my):
    """a: rows x columns [x samples]."""
    return a[cells(dh, a.shape[0], my)][:, cells(dw, a.shape[1], mx)]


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
                           (317, "predictor")):
            tag = page.tags.get(code)
            v = tag.value if tag is not None else None
            if isinstance(v, np.ndarray):
                v = v.tobytes()
            tags[name] = v
    plain = p
    bits = tags["bitspersample"]
    if (bits[0] if isinstance(bits, tuple) else bits) < 8:
        return unpacked(p), tags
    if tags["compression"] == 7:
        # JPEG-compressed YCbCr: libtiff (through Pillow) turns it into RGB.
        return np.array(Image.open(p).convert("RGB")), tags
    if tags["compression"] not in (1, 8, 32946, 32773):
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
            if ("only the first" in said) != (name == "two pages"):
                fail("%s: stderr %r" % (label, said))
            got, gtags = read_tiff(out)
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
            for tag, value in stags.items():
                if tag in ("description", "software") and value and "tifffile" in str(value):
                    continue  # tifffile's own words, which it leaves out when it rewrites
                if gtags.get(tag) != value:
                    fail("%s: tag %s is %r, not %r" % (label, tag, gtags.get(tag), value))
                    ok = False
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


LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
sys.stdout.write("%d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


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
                           [PROGRAM, src, out, size[0], size[1], "--threads", "2"]
                           if False else [sys.executable, "-S", "-c", LAUNCHER] + limit +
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


def main(groups=None):
    """Runs the group the command line names, of `groups` (name: function of the seed; this
    file's group_* functions by default)."""
    global PROGRAM, WORK, SANITIZED
    if groups is None:
        groups = {n[6:]: f for n, f in globals().items() if n.startswith("group_")}
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(groups))
    parser.add_argument("program")
    parser.add_argument("work")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--sanitized", action="store_true")
    a = parser.parse_args()
    SANITIZED = a.sanitized
    PROGRAM = os.path.abspath(a.program)
    WORK = os.path.abspath(a.work)
    subprocess.run(["rm", "-rf", WORK], check=True)
    os.makedirs(WORK)
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 30)
    print("seed %d (rerun with --seed %d)" % (seed, seed))
    groups[a.group](seed)
    print("\n%-40s %5s %5s" % (a.group, "pass", "fail"))
    for row, (good, bad) in TABLE.items():
        print("%-40s %5d %5d" % (row, good, bad))
    if FAILURES or not TABLE:
        print("\n%d case(s) failed (seed %d)" % (len(FAILURES), seed))
        sys.exit(1)


if __name__ == "__main__":
    main()
