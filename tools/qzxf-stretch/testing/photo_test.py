#!/usr/bin/python3
# tools/qzxf-stretch/testing/photo_test.py
#
# qzxf-stretch on the files of everyday photography, one group of cases per command:
#
#   pytest photo_test.py --program PROGRAM [--seed N] [--sanitized] [-k GROUP]
#
#   jpeg   damaged files read with a warning or refused; markers (EXIF, XMP, an ICC profile in
#          several segments, APP12, APP13, APP14, comments) kept, those of the old file left out;
#          chroma subsampling kept or chosen
#   png    the canvas (vpAg) and offset (oFFs) in pixels rewritten for the new size; a resolution
#          that pHYs cannot hold refused before any work; XMP between JPEG and PNG
#   webp   lossless and lossy, alpha, ICC, EXIF and XMP, to and from the other formats; what a
#          WebP cannot hold refused
#   batch  --batch over PNG, JPEG and WebP inputs: every result as its own run would make it, a
#          broken input reported while the others are written; patterns and inputs refused
#   encoder  results of several bands encoded beside the stretch: the same file as on one
#          thread, and a full device reported
#   exif   EXIF carried from JPEG, PNG and WebP into each of them (and a PNG's eXIf after the
#          image data into a PNG): PixelXDimension and PixelYDimension state the result's size, in either
#          byte order, SHORT kept where the size fits and LONG otherwise, every other byte as it
#          was (the orientation among them); a block without them comes through unchanged
#
# Every result is decoded by Pillow and compared pixel by pixel with the centre rule applied to
# the decoded source (format_test.py's), exactly where the result is lossless, within the codec's
# error where it is a JPEG. Needs Debian's python3 with NumPy and Pillow; skipped with the
# reason when they are missing. Prints the seed and a table of what was tried.
import io
import os
import random
import struct
import subprocess

import pytest

np = pytest.importorskip("numpy", reason="photo_test.py needs NumPy (Debian: python3-numpy)")
tifffile = pytest.importorskip("tifffile",
                               reason="photo_test.py needs tifffile (Debian: python3-tifffile)")
pytest.importorskip("PIL", reason="photo_test.py needs Pillow (Debian: python3-pil)")
from PIL import Image  # noqa: E402

# Pillow's doubts about the odd markers these files carry on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:::PIL")
import cli_test  # noqa: E402  (its PNG encoder)
import format_test  # noqa: E402  (its harness)
from oracle import stretch  # noqa: E402  (the centre rule)

fail, tally, run, path = format_test.fail, format_test.tally, format_test.run, format_test.path


def photo(rng, w, h, channels=3):
    """A gradient with a little noise: what a photograph is like, within a codec's reach."""
    ramp = np.add.outer(np.arange(h) * 3, np.arange(w) * 2).astype(np.float64)
    planes = [ramp + 40 * c for c in range(channels)]
    a = np.dstack(planes) if channels > 1 else ramp
    return np.clip(a + rng.normal(0, 3, a.shape), 0, 255).astype(np.uint8)


def close(got, want, mean=4, most=64):
    if got.shape != want.shape:
        return False
    diff = np.abs(got.astype(np.int64) - want.astype(np.int64))
    return diff.mean() < mean and diff.max() < most


# ---------------------------------------------------------------------------------------------
# JPEG segments

def segments(data):
    """The markers of a JPEG up to its first scan: [(code, payload)]."""
    out = []
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            at += 1
            continue
        code = data[at + 1]
        if code == 0xFF:
            at += 1
            continue
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        out.append((code, data[at + 4:at + 2 + length]))
        if code == 0xDA:
            break
        at += 2 + length
    return out


def segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def with_markers(jpeg, markers):
    """`jpeg` with the segments (code, payload) inserted after its JFIF marker."""
    at = 2
    if jpeg[2:4] == b"\xff\xe0":
        at = 4 + struct.unpack(">H", jpeg[4:6])[0]
    return jpeg[:at] + b"".join(segment(c, p) for c, p in markers) + jpeg[at:]


def icc_segments(icc, parts):
    """An ICC profile cut into `parts` APP2 segments."""
    step = -(-len(icc) // parts)
    return [(0xE2, b"ICC_PROFILE\0" + bytes([i + 1, parts]) + icc[i * step:(i + 1) * step])
            for i in range(parts)]


def sampling(data):
    """The (h, v) factors of each component, from the frame header."""
    for code, p in segments(data):
        if code in (0xC0, 0xC1, 0xC2):
            n = p[5]
            return tuple((p[7 + 3 * i] >> 4, p[7 + 3 * i] & 15) for i in range(n))
    return None


ICC = bytes(range(256)) * 5
XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>'
       b'<?xpacket end="w"?>')


def exif_bytes(orientation=6):
    exif = Image.Exif()
    exif[0x010F] = "a camera"
    exif[0x0112] = orientation
    raw = exif.tobytes()
    return raw[6:] if raw.startswith(b"Exif\0\0") else raw


def real_shaped_jpeg(rng, w=48, h=40, mode="RGB", quality=90, **save):
    """A JPEG as cameras and editors leave them: EXIF with an orientation, XMP, an ICC profile in
    three segments, Ducky (APP12), Photoshop (APP13), Adobe (APP14, for RGB), a multi-picture
    index and two comments."""
    buf = io.BytesIO()
    channels = len(mode) if mode != "L" else 1
    Image.fromarray(photo(rng, w, h, channels), mode).save(buf, "JPEG", quality=quality, **save)
    markers = [(0xE1, b"Exif\0\0" + exif_bytes()),
               (0xE1, b"http://ns.adobe.com/xap/1.0/\0" + XMP)] + icc_segments(ICC, 3) + (
        # Pillow writes CMYK with an Adobe marker of its own.
        [(0xEE, b"Adobe\0\x64\0\0\0\0\1")] if mode == "RGB" else []) + [
        (0xE2, b"MPF\0II*\0" + bytes(24)),
        (0xEC, b"Ducky\0\1\0\4\0\0\0\x50"),
        (0xED, b"Photoshop 3.0\08BIM\4\4\0\0\0\0\0\x07\x1c\x02\x05\0\2hi\0"),
        (0xFE, b"first comment"), (0xFE, b"second comment")]
    return with_markers(buf.getvalue(), markers)


def group_jpeg(seed):
    rng = np.random.default_rng(seed)
    prng = random.Random(seed)
    base = real_shaped_jpeg(rng)
    intact = np.array(Image.open(io.BytesIO(base)).convert("RGB"))
    sof = base.index(b"\xff\xdb")
    bad_icc = bytearray(base)
    at = bad_icc.index(b"ICC_PROFILE\0")
    bad_icc[at + 12] = 9  # a sequence number above the count
    # (name, bytes, the result's pixels equal the intact file's, words of the warning or None,
    # refused)
    cases = [
        ("ICC sequence above its count", bytes(bad_icc), True, "bad ICC marker", False),
        ("no end marker", base[:-2], True, "Premature end of JPEG file", False),
        ("stray bytes before a marker", base[:sof] + b"\0\x17\x2a" + base[sof:], True,
         "extraneous bytes before marker", False),
        ("cut inside the scan", base[:len(base) * 2 // 3], False, None, True),
        ("scan data scrambled", base[:len(base) // 2] + prng.randbytes(len(base) // 4) +
         base[-2:], False, None, True),
    ]
    for name, data, same, words, refused in cases:
        src = path("damaged.jpg")
        with open(src, "wb") as f:
            f.write(data)
        out = path("damaged.png")
        if os.path.exists(out):
            os.remove(out)
        r = run([src, out, 30, 50])
        err = r.stderr.decode()
        if refused:
            ok = (r.returncode == 1 and err.startswith("qzxf-stretch: %s: corrupt JPEG" % src)
                  and not os.path.exists(out))
        else:
            ok = (r.returncode == 0 and
                  ("qzxf-stretch: %s: warning: " % src) in err and words in err and
                  "Sanitizer" not in err)
            if ok and same:
                ok = np.array_equal(np.array(Image.open(out).convert("RGB")),
                                    stretch(intact, 30, 50, False, False))
        if not ok:
            fail("%s: exit %d: %s" % (name, r.returncode, err))
        tally("damaged JPEG", ok)

    # Markers through a JPEG-to-JPEG stretch: kept, ICC reassembled, the old file's left out.
    for mode in ("RGB", "L", "CMYK"):
        src = path("markers-%s.jpg" % mode)
        with open(src, "wb") as f:
            f.write(real_shaped_jpeg(rng, mode=mode))
        out = path("markers-out.jpg")
        r = run([src, out, 70, 21, "--quality", "95"])
        ok = r.returncode == 0 and r.stderr == b""
        if ok:
            got = dict()
            for code, p in segments(open(out, "rb").read()):
                got.setdefault(code, []).append(p)
            im = Image.open(out)
            app1 = got.get(0xE1, [])
            ok = (im.info.get("icc_profile") == ICC and
                  b"Exif\0\0" + exif_bytes() in app1 and
                  b"http://ns.adobe.com/xap/1.0/\0" + XMP in app1 and
                  not any(p.startswith(b"MPF\0") for p in got.get(0xE2, [])) and
                  got.get(0xEC) == [b"Ducky\0\1\0\4\0\0\0\x50"] and
                  len(got.get(0xED, [])) == 1 and
                  got.get(0xFE) == [b"first comment", b"second comment"] and
                  im.getexif().get(0x0112) == 6)
            adobe = got.get(0xEE, [])
            # The transform byte tells what was written: YCbCr 1, gray and CMYK 0.
            ok = ok and len(adobe) == (0 if mode == "L" else 1) and all(
                a[11] == (1 if mode == "RGB" else 0) for a in adobe)
            decoded = np.array(Image.open(src))
            ok = ok and close(np.array(im), stretch(decoded, 70, 21, False, False))
        if not ok:
            fail("%s markers: exit %d: %s" % (mode, r.returncode, r.stderr.decode()))
        tally("JPEG markers", ok)

    # Chroma subsampling: the source's kept, or --subsampling's.
    factors = {"444": ((1, 1), (1, 1), (1, 1)), "422": ((2, 1), (1, 1), (1, 1)),
               "420": ((2, 2), (1, 1), (1, 1))}
    for pillow, kind in ((0, "444"), (1, "422"), (2, "420")):
        src = path("s%s.jpg" % kind)
        Image.fromarray(photo(rng, 64, 48)).save(src, quality=95, subsampling=pillow)
        decoded = np.array(Image.open(src))
        for option in (None, "444", "422", "420"):
            out = path("s-out.jpg")
            r = run([src, out, 40, 60] + (["--subsampling", option] if option else []))
            ok = r.returncode == 0 and sampling(open(out, "rb").read()) == factors[option or kind]
            ok = ok and close(np.array(Image.open(out)), stretch(decoded, 40, 60, False, False))
            if not ok:
                fail("%s source, --subsampling %s: exit %d, factors %s: %s" % (
                    kind, option, r.returncode, sampling(open(out, "rb").read())
                    if r.returncode == 0 else None, r.stderr.decode()))
            tally("JPEG subsampling", ok)
    r = run([src, path("s-out.jpg"), 5, 5, "--subsampling", "411"])
    ok = r.returncode == 2 and b"--subsampling" in r.stderr
    if not ok:
        fail("--subsampling 411: exit %d: %s" % (r.returncode, r.stderr.decode()))
    tally("JPEG subsampling", ok)


# ---------------------------------------------------------------------------------------------
# PNG

def png_chunks(p):
    return [(k, v) for k, v in cli_test.chunks_of(open(p, "rb").read())]


def group_png(seed):
    prng = random.Random(seed)
    rng = np.random.default_rng(seed)
    # The canvas (vpAg) and offset (oFFs) in pixels, rewritten for the new size by the exact
    # ratio, rounded: (source size, canvas, offset, result size, mirror, canvas and offset wanted).
    cases = [((100, 100), (100, 100), (0, 0), (50, 50), [], (50, 50), (0, 0)),
             ((64, 48), (80, 60), (8, -6), (40, 20), ["--mirror-x"], (50, 25), (5, -3)),
             ((30, 20), (31, 20), (-3, 7), (7, 90), [], (7, 90), (-1, 32)),
             ((9, 5), (2147483647, 9), (0, 0), (9, 5), [], (2147483647, 9), (0, 0))]
    for (sw, sh), canvas, offset, (dw, dh), flags, want_canvas, want_offset in cases:
        rows = cli_test.noise_rows(sw, sh, 2, 8, prng)
        before = [("vpAg", struct.pack(">IIB", canvas[0], canvas[1], 0)),
                  ("oFFs", struct.pack(">iiB", offset[0], offset[1], 0))]
        src = path("canvas.png")
        with open(src, "wb") as f:
            f.write(cli_test.encode(sw, sh, 2, 8, rows, before_plte=before, rng=prng))
        out = path("canvas-out.png")
        r = run([src, out, dw, dh] + flags)
        label = "canvas %s offset %s, %dx%d -> %dx%d" % (canvas, offset, sw, sh, dw, dh)
        ok = r.returncode == 0
        if ok:
            got = dict(png_chunks(out))
            ok = (got.get("vpAg") == struct.pack(">IIB", want_canvas[0], want_canvas[1], 0) and
                  got.get("oFFs") == struct.pack(">iiB", want_offset[0], want_offset[1], 0))
            source = np.array(Image.open(src))
            ok = ok and np.array_equal(np.array(Image.open(out)),
                                       stretch(source, dw, dh, "--mirror-x" in flags, False))
        if not ok:
            fail("%s: exit %d: %s %s" % (label, r.returncode, r.stderr.decode(),
                                          png_chunks(out) if r.returncode == 0 else ""))
        tally("PNG canvas and offset", ok)

    # A resolution that pHYs (pixels a metre, at most 2^31 - 1) cannot hold is refused before any
    # work; one just inside is written. TIFF resolution unit 2 is the inch, 3 the centimetre.
    for res, unit, holds in ((54000000, 2, True), (54600000, 2, False), (21474836, 3, True),
                             (21474840, 3, False), (4000000000, 2, False)):
        src = path("res.tif")
        tifffile.imwrite(src, rng.integers(0, 256, (6, 8), dtype=np.uint8),
                         resolution=(res, res), resolutionunit=unit)
        out = path("res.png")
        if os.path.exists(out):
            os.remove(out)
        r = run([src, out, 16, 12])
        err = r.stderr.decode()
        per_metre = res * (100 / 2.54 if unit == 2 else 100)
        if holds:
            ok = r.returncode == 0 and dict(png_chunks(out)).get("pHYs") == struct.pack(
                ">IIB", int(per_metre + 0.5), int(per_metre + 0.5), 1)
        else:
            ok = (r.returncode == 1 and "cannot hold a resolution" in err and "pHYs" in err and
                  not os.path.exists(out) and "runtime error" not in err)
        if not ok:
            fail("resolution %d unit %d to PNG: exit %d: %s" % (res, unit, r.returncode, err))
        tally("PNG resolution", ok)

    # XMP between JPEG (APP1) and PNG (iTXt) and back.
    src = path("xmp.jpg")
    with open(src, "wb") as f:
        f.write(real_shaped_jpeg(rng))
    r1 = run([src, path("xmp.png"), 20, 20])
    r2 = run([path("xmp.png"), path("xmp-back.jpg"), 10, 10])
    ok = r1.returncode == 0 and r2.returncode == 0
    if ok:
        itxt = [v for k, v in png_chunks(path("xmp.png")) if k == "iTXt"]
        app1 = [p for c, p in segments(open(path("xmp-back.jpg"), "rb").read()) if c == 0xE1]
        ok = (itxt == [b"XML:com.adobe.xmp\0\0\0\0\0" + XMP] and
              b"http://ns.adobe.com/xap/1.0/\0" + XMP in app1)
    if not ok:
        fail("XMP JPEG to PNG to JPEG: %s %s" % (r1.stderr.decode(), r2.stderr.decode()))
    tally("XMP across formats", ok)

    # And through TIFF's tag 700: JPEG to TIFF to PNG.
    r1 = run([src, path("xmp.tif"), 20, 20])
    r2 = run([path("xmp.tif"), path("xmp-from-tiff.png"), 10, 10])
    ok = r1.returncode == 0 and r2.returncode == 0
    if ok:
        with tifffile.TiffFile(path("xmp.tif")) as t:
            tag = t.pages[0].tags.get(700)
            stored = bytes(tag.value) if tag is not None else b""
        itxt = [v for k, v in png_chunks(path("xmp-from-tiff.png")) if k == "iTXt"]
        ok = stored == XMP and itxt == [b"XML:com.adobe.xmp\0\0\0\0\0" + XMP]
    if not ok:
        fail("XMP JPEG to TIFF to PNG: %s %s" % (r1.stderr.decode(), r2.stderr.decode()))
    tally("XMP across formats", ok)


# ---------------------------------------------------------------------------------------------
# WebP

def webp_kind(p):
    data = open(p, "rb").read()
    return "lossless" if b"VP8L" in data else "lossy" if b"VP8 " in data else "?"


def group_webp(seed):
    rng = np.random.default_rng(seed)
    exif = Image.Exif()
    exif[0x0112] = 8
    exif[0x010F] = "a camera"
    meta = dict(icc_profile=ICC, exif=exif.tobytes(), xmp=XMP)
    rgba = photo(rng, 45, 31, 4)
    rgba[::3, ::2, 3] = 0  # transparent pixels whose colour must survive a lossless write
    sources = {}

    def save(name, array, mode, **kw):
        sources[name] = path(name)
        Image.fromarray(array, mode).save(sources[name], **kw)

    save("lossless-rgba.webp", rgba, "RGBA", lossless=True, exact=True, **meta)
    save("lossy-rgb.webp", photo(rng, 52, 37), "RGB", quality=85, **meta)
    save("lossy-rgba.webp", rgba, "RGBA", quality=90)
    save("gray.png", photo(rng, 23, 29, 1), "L")
    save("rgba.png", rgba, "RGBA")
    save("photo.jpg", photo(rng, 40, 30), "RGB", quality=92, **meta)
    with open(sources["photo.jpg"], "rb") as f:  # Pillow writes no XMP into a JPEG
        jpeg = with_markers(f.read(), [(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + XMP)])
    with open(sources["photo.jpg"], "wb") as f:
        f.write(jpeg)
    # (source, output, options, the result's kind, exact, metadata kept)
    cases = [("lossless-rgba.webp", "o.webp", [], "lossless", True, True),
             ("lossless-rgba.webp", "o.png", [], None, True, True),
             ("lossy-rgb.webp", "o.webp", ["--quality", "90"], "lossy", False, True),
             ("lossy-rgb.webp", "o.webp", ["--lossless"], "lossless", True, True),
             ("lossy-rgb.webp", "o.jpg", [], None, False, True),
             ("lossy-rgba.webp", "o.webp", [], "lossy", False, False),
             ("gray.png", "o.webp", [], "lossless", True, False),
             ("rgba.png", "o.webp", ["--mirror-y"], "lossless", True, False),
             ("photo.jpg", "o.webp", [], "lossy", False, True),
             ("photo.jpg", "o.webp", ["--lossless", "--mirror-x"], "lossless", True, True)]
    for name, dst, flags, kind, exact, kept in cases:
        src = sources[name]
        im = Image.open(src)
        decoded = np.array(im)
        sh, sw = decoded.shape[:2]
        dw, dh = sw * 2 - 3, max(1, sh // 2)
        out = path(dst)
        r = run([src, out, dw, dh] + flags)
        label = "%s to %s %s" % (name, dst, " ".join(flags))
        ok = r.returncode == 0 and r.stderr == b""
        if ok:
            got_im = Image.open(out)
            got = np.array(got_im)
            want = stretch(decoded, dw, dh, "--mirror-x" in flags, "--mirror-y" in flags)
            if want.ndim == 2 and got.ndim == 3:
                want = np.dstack([want] * 3)  # gray written as RGB
            ok = np.array_equal(got, want) if exact else close(got, want)
            ok = ok and (kind is None or webp_kind(out) == kind)
            if kept:
                info = got_im.info
                xmp = info.get("xmp") or info.get("XML:com.adobe.xmp")
                if dst.endswith(".jpg"):
                    xmp = [p for c, p in segments(open(out, "rb").read()) if c == 0xE1 and
                           p.startswith(b"http://ns.adobe.com/xap/1.0/\0")]
                    xmp = xmp[0][29:] if xmp else None
                ok = (ok and info.get("icc_profile") == ICC and
                      got_im.getexif().get(0x0112) == 8 and
                      (xmp.encode() if isinstance(xmp, str) else xmp) == XMP)
        if not ok:
            fail("%s: exit %d, %s: %s" % (label, r.returncode, webp_kind(out) if
                                           os.path.exists(out) else "", r.stderr.decode()))
        tally("WebP", ok)

    deep = path("deep.png")
    with open(deep, "wb") as f:
        f.write(cli_test.encode(4, 3, 2, 16, [[(1, 2, 3)] * 4] * 3))
    pal = path("pal.png")
    Image.fromarray(photo(rng, 8, 8)).convert("P").save(pal)
    animated = path("animated.webp")
    frames = [Image.fromarray(photo(rng, 8, 8)) for _ in range(2)]
    frames[0].save(animated, save_all=True, append_images=frames[1:], duration=50)
    for label, args, words in (
            ("16-bit to WebP", [deep, path("r.webp"), 5, 5], ["cannot hold", "16-bit"]),
            ("palette to WebP", [pal, path("r.webp"), 5, 5], ["cannot hold", "palette"]),
            ("16384 wide WebP", [deep, path("r.webp"), 16384, 1], ["16383"]),
            ("animated WebP", [animated, path("r.png"), 5, 5], ["animated"])):
        r = run(args)
        err = r.stderr.decode()
        ok = r.returncode == 1 and all(w in err for w in words) and not any(
            os.path.exists(path(f)) for f in ("r.webp", "r.png"))
        if not ok:
            fail("%s: exit %d: %s" % (label, r.returncode, err))
        tally("WebP refused", ok)


# ---------------------------------------------------------------------------------------------
# Batches

def group_batch(seed):
    rng = np.random.default_rng(seed)
    os.makedirs(path("in/sub"))
    names = []
    for i in range(14):
        w, h = 20 + 7 * i, 60 - 3 * i
        name = ["in/a%02d.png", "in/sub/b%02d.jpg", "in/c%02d.webp"][i % 3] % i
        kw = {"lossless": True} if name.endswith(".webp") else {}
        Image.fromarray(photo(rng, w, h)).save(path(name), **kw)
        names.append(name)
    with open(path("in/broken.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + bytes(20))
    # (label, the pattern and the arguments after the inputs, the size each input comes to)
    cases = [("box to fit, PNG out", ["out/%s.png", "40x40", "--fit"], None),
             ("exact, lossless WebP out, one thread",
              ["out/%s-small.webp", "17x9", "--threads", "1", "--lossless"],
              (17, 9)),
             ("shrink only, TIFF out", ["out/t-%s.tif", "60x>"], None)]
    for label, args, size in cases:
        subprocess.run(["rm", "-rf", path("out")], check=True)
        os.makedirs(path("out"))
        pattern, rest = args[0], args[1:]
        r = run(["--batch", path(pattern)] + [path(n) for n in names] + [path("in/broken.png")] +
                rest)
        err = r.stderr.decode()
        # The broken file is reported, and the rest are written.
        ok = (r.returncode == 1 and err.count("\n") == 1 and "broken.png" in err and
              len(os.listdir(path("out"))) == len(names))
        for n in names:
            stem = os.path.splitext(os.path.basename(n))[0]
            out = path(pattern.replace("%s", stem))
            if not ok or not os.path.exists(out):
                ok = False
                break
            source = np.array(Image.open(path(n)))
            sh, sw = source.shape[:2]
            if size:
                dw, dh = size
            elif "--fit" in rest:
                # The largest size in proportion inside the box, rounded to the nearest pixel.
                if 40 * sh <= 40 * sw:
                    dw, dh = 40, max(1, min(40, (2 * sh * 40 + sw) // (2 * sw)))
                else:
                    dw, dh = max(1, min(40, (2 * sw * 40 + sh) // (2 * sh))), 40
            else:
                dw, dh = (60, (2 * sh * 60 + sw) // (2 * sw)) if sw > 60 else (sw, sh)
            got = np.array(Image.open(out))
            ok = np.array_equal(got, stretch(source, dw, dh, False, False))
        if not ok:
            fail("batch %s: exit %d: %s" % (label, r.returncode, err))
        tally("batch", ok)
    for label, args in (("no %s", ["--batch", path("out/x.png"), path(names[0]), "5x5"]),
                        ("two %s", ["--batch", path("out/%s%s.png"), path(names[0]), "5x5"]),
                        ("one stem twice", ["--batch", path("out/%s.png"), path(names[0]),
                                            path(names[0]), "5x5"]),
                        ("standard input", ["--batch", path("out/%s.png"), "-", "5x5"]),
                        ("no size", ["--batch", path("out/%s.png"), path(names[0])]),
                        ("unknown format", ["--batch", path("out/%s.gif"), path(names[0]),
                                            "5x5"])):
        subprocess.run(["rm", "-rf", path("out")], check=True)
        os.makedirs(path("out"))
        r = run(args)
        ok = r.returncode == 2 and not os.listdir(path("out"))
        if not ok:
            fail("batch refused, %s: exit %d: %s" % (label, r.returncode, r.stderr.decode()))
        tally("batch refused", ok)


# ---------------------------------------------------------------------------------------------
# The encoder beside the stretch

def group_encoder(seed):
    """Results of several bands, encoded on a thread of their own while the next band is made
    (and on one thread, in turn): the same file either way, and a failing write (a full
    device) reported once, with nothing left waiting."""
    rng = np.random.default_rng(seed)
    src = path("src.png")
    Image.fromarray(photo(rng, 300, 200)).save(src)
    for fmt in ("png", "jpeg", "webp", "tiff"):
        outs = []
        for threads in ("1", "4"):
            out = path("o%s.%s" % (threads, fmt))
            r = run([src, out, 2500, 1900, "--threads", threads, "--verbose"])
            ok = r.returncode == 0 and b"bands" in r.stderr
            outs.append(open(out, "rb").read() if ok else None)
            if not ok:
                fail("%s on %s threads: exit %d: %s" % (fmt, threads, r.returncode,
                                                        r.stderr.decode()))
            tally("several bands", ok)
            full = run([src, "/dev/full", 2500, 1900, "--format", fmt, "--threads", threads])
            err = full.stderr.decode()
            ok = (full.returncode == 1 and err.count("\n") == 1 and
                  "/dev/full: cannot write: No space left on device" in err)
            if not ok:
                fail("%s to a full device on %s threads: exit %d: %s" % (
                    fmt, threads, full.returncode, err))
            tally("a full device", ok)
        ok = outs[0] is not None and outs[0] == outs[1]
        if not ok:
            fail("%s: one thread and four wrote different files" % fmt)
        tally("same file on 1 and 4 threads", ok)


# ---------------------------------------------------------------------------------------------
# EXIF, built here entry by entry so that the test knows where each field lies.

PIXEL_X, PIXEL_Y, EXIF_IFD = 0xA002, 0xA003, 0x8769
TYPE_CODES = {2: None, 3: "H", 4: "I", 5: "II"}


def ifd_bytes(order, entries, at):
    """An IFD placed at offset `at` of its block, its values after it: (bytes, {tag: offset of
    its entry}). `entries`: (tag, type, values), values bytes for ASCII, else a list of ints (of
    pairs for RATIONAL)."""
    n = len(entries)
    head, data, places = struct.pack(order + "H", n), b"", {}
    data_at = at + 2 + 12 * n + 4
    for tag, kind, values in sorted(entries):
        if kind == 2:
            raw = values
        else:
            raw = b"".join(struct.pack(order + TYPE_CODES[kind], *(v if kind == 5 else (v,)))
                           for v in values)
        places[tag] = at + len(head)
        if len(raw) <= 4:
            field = raw.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", data_at + len(data))
            data += raw + b"\0" * (len(raw) % 2)
        head += struct.pack(order + "HHI", tag, kind, len(values)) + field
    return head + struct.pack(order + "I", 0) + data, places


def exif_block(order, orientation, dims, exif_first):
    """A camera's EXIF: IFD0 with the maker, the orientation and the Exif IFD's pointer; the Exif
    IFD with an exposure, a date and `dims` ({tag: (type, value)} of the pixel dimensions), placed
    before or after IFD0. (bytes, {tag: offset of its entry} of the dimensions)."""
    mark = b"II" if order == "<" else b"MM"
    exif_entries = [(0x829A, 5, [(1, 250)]), (0x9003, 2, b"2026:05:04 10:20:30\0")] + [
        (tag, kind, [value]) for tag, (kind, value) in dims.items()]

    def ifd0(pointer):
        return [(0x010F, 2, b"a camera\0"), (0x0112, 3, [orientation]), (EXIF_IFD, 4, [pointer])]

    size0 = len(ifd_bytes(order, ifd0(0), 8)[0])
    if exif_first:
        exif, places = ifd_bytes(order, exif_entries, 8)
        first_at = 8 + len(exif)
        first = ifd_bytes(order, ifd0(8), first_at)[0]
        body = exif + first
    else:
        first_at = 8
        exif, places = ifd_bytes(order, exif_entries, 8 + size0)
        body = ifd_bytes(order, ifd0(8 + size0), 8)[0] + exif
    return mark + struct.pack(order + "HI", 42, first_at) + body, places


def exif_for_size(block, order, dims, places, width, height):
    """`block` as the result should carry it: each dimension's value set, a SHORT made a LONG
    when the value passes 65535."""
    out = bytearray(block)
    for tag, value in ((PIXEL_X, width), (PIXEL_Y, height)):
        if tag not in dims:
            continue
        at = places[tag]
        if dims[tag][0] == 3 and value <= 0xFFFF:
            out[at + 8:at + 10] = struct.pack(order + "H", value)
        else:
            out[at + 2:at + 4] = struct.pack(order + "H", 4)
            out[at + 8:at + 12] = struct.pack(order + "I", value)
    return bytes(out)


def png_with_exif_after_data(png, block):
    """`png` (no eXIf of its own) with an eXIf chunk of `block` between its image data and IEND."""
    chunks = cli_test.chunks_of(png)
    return b"\x89PNG\r\n\x1a\n" + b"".join(cli_test.chunk(k, v) for k, v in chunks[:-1]) + \
        cli_test.chunk("eXIf", block) + cli_test.chunk(*chunks[-1])


def source_with_exif(kind, pixels, block):
    """The bytes of a `kind` source carrying `block`."""
    buf = io.BytesIO()
    im = Image.fromarray(pixels, "RGB")
    if kind == "jpeg":
        im.save(buf, "JPEG", quality=92)
        return with_markers(buf.getvalue(), [(0xE1, b"Exif\0\0" + block)])
    if kind == "webp":
        im.save(buf, "WEBP", lossless=True, exif=block)
        return buf.getvalue()
    im.save(buf, "PNG", **({} if kind == "png, eXIf after the data" else {"exif": block}))
    data = buf.getvalue()
    return png_with_exif_after_data(data, block) if kind != "png" else data


def carried_exif(p):
    """The EXIF block a result carries (without "Exif\0\0"), and its pixel dimensions as Pillow
    reads them ({tag: value} of those present)."""
    with Image.open(p) as im:
        im.load()
        raw = im.info.get("exif")
        ifd = im.getexif().get_ifd(EXIF_IFD)
        dims = {tag: ifd[tag] for tag in (PIXEL_X, PIXEL_Y) if tag in ifd}
        orientation = im.getexif().get(0x0112)
    if raw is not None and raw.startswith(b"Exif\0\0"):
        raw = raw[6:]
    return raw, dims, orientation


EXIF_SOURCES = ["jpeg", "png", "png, eXIf after the data", "webp"]
EXIF_RESULTS = {"jpg": 65535, "png": 2147483647, "webp": 16383}


def group_exif(seed):
    prng = random.Random(seed)
    rng = np.random.default_rng(seed)
    pixels = photo(rng, 40, 30)
    cases = []
    # Every source into every result, in both byte orders, the dimensions' types drawn (absent
    # in one case in five), then a SHORT that the size passes and a block without them.
    for kind in EXIF_SOURCES:
        for ext in EXIF_RESULTS:
            if kind == "png, eXIf after the data" and ext != "png":
                continue  # read only once the JPEG or WebP has been begun: not carried there
            for order in "<>":
                dims = {}
                for tag in (PIXEL_X, PIXEL_Y):
                    kind_of = prng.choice([3, 3, 4, 4, None])
                    if kind_of:
                        dims[tag] = (kind_of, prng.choice([40, 30, 65535, 4000]))
                size = (prng.randint(1, 90), prng.randint(1, 70))
                cases.append(("%s to %s" % (kind, ext), kind, ext, order, dims, size))
    for order in "<>":
        cases.append(("a SHORT the width passes", "png", "png", order,
                      {PIXEL_X: (3, 40), PIXEL_Y: (3, 30)}, (70000, 1)))
        cases.append(("a SHORT the height passes, LONG width", "jpeg", "png", order,
                      {PIXEL_X: (4, 40), PIXEL_Y: (3, 30)}, (1, 65536)))
        cases.append(("no dimensions", "webp", "jpg", order, {}, (20, 10)))
    for label, kind, ext, order, dims, (dw, dh) in cases:
        orientation = prng.randint(1, 8)
        block, places = exif_block(order, orientation, dims, prng.random() < 0.5)
        src, out = path("exif-src"), path("exif-out." + ext)
        with open(src, "wb") as f:
            f.write(source_with_exif(kind, pixels, block))
        flags = prng.choice([[], ["--mirror-x"], ["--mirror-y"]])
        r = run([src, out, dw, dh] + flags)
        want = exif_for_size(block, order, dims, places, dw, dh)
        want_dims = {tag: v for tag, v in ((PIXEL_X, dw), (PIXEL_Y, dh)) if tag in dims}
        got = carried_exif(out) if r.returncode == 0 else None
        # The stored image's width and height, whatever the orientation asks a viewer to turn.
        ok = got == (want, want_dims, orientation)
        row = "%s, %s %s" % (label, "II" if order == "<" else "MM", " ".join(flags))
        if not ok:
            fail("EXIF %s, %dx%d, orientation %d, dimensions %s: exit %d, carried %s, expected "
                 "%s: %s" % (row, dw, dh, orientation, dims, r.returncode,
                             got and (got[1], got[2], got[0] == want), (want_dims, orientation),
                             r.stderr.decode()))
        tally("EXIF: " + label, ok)


def test_jpeg(tool):
    tool(group_jpeg)


def test_png(tool):
    tool(group_png)


def test_webp(tool):
    tool(group_webp)


def test_batch(tool):
    tool(group_batch)


def test_encoder(tool):
    tool(group_encoder)


def test_exif(tool):
    tool(group_exif)
