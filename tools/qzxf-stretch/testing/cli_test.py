#!/usr/bin/python3
# tools/qzxf-stretch/testing/cli_test.py
#
# qzxf-stretch against files made by other programs, one group of cases per command:
#
#   pytest cli_test.py --program PROGRAM [--seed N] [--sanitized] [-k GROUP]
#
#   formats   every colour type and bit depth, palettes and colour keys with and without
#             transparency, interlaced or not, made by Pillow and by the small encoder below
#             (Pillow writes neither 2/4-bit gray, 16-bit colour nor interlacing); each result
#             decoded back by Pillow and by the decoder below and compared pixel by pixel with
#             the plain rule, and chunk by chunk with the input
#   sizes     percentages, one side in proportion, boxes to fit in, against exact arithmetic
#   limits    lying and truncated headers under a bounded address space (prlimit), the memory
#             at hand, --max-pixels, sides beyond the old fixed limits
#   files     standard input and output, symbolic and hard links, FIFOs, devices, modes,
#             directories, and SIGINT/SIGTERM during a large write
#   progress  the progress line on a terminal (a pty) and its absence elsewhere
#
# Runs with Debian's python3, python3-pytest and python3-pil; skipped when Pillow is missing.
# Prints the seed of the random inputs and a table of what was tried (conftest.py).
import collections
import fractions
import glob
import os
import pty
import random
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

pytest.importorskip("PIL", reason="cli_test.py needs Pillow (Debian: python3-pil)")
from PIL import Image, PngImagePlugin  # noqa: E402

from oracle import stretch_rows  # noqa: E402

# Set for each test by conftest.py.
PROGRAM = None
WORK = None
# Built with AddressSanitizer, which reserves terabytes of address space: no prlimit --as, and
# the peaks include its shadow memory.
SANITIZED = False
FAILURES = []
TABLE = collections.OrderedDict()  # row -> [pass, fail]


def fail(what):
    FAILURES.append(what)
    print("FAIL:", what, flush=True)


def tally(row, ok):
    TABLE.setdefault(row, [0, 0])[0 if ok else 1] += 1


def run(args, stdin=None, input_bytes=None, timeout=120, **kw):
    return subprocess.run([PROGRAM] + [str(a) for a in args], cwd=WORK, stdin=stdin,
                          input=input_bytes, capture_output=True, timeout=timeout, **kw)


def until_paused(p):
    """What `p` says on stderr up to its line that it has paused (QZXF_PAUSE_AFTER), or all it
    says if it ends first: it waits for no clock, only for the program."""
    said = b""
    while b"paused after" not in said:
        line = p.stderr.readline()
        if not line:
            break
        said += line
    return said


# ---------------------------------------------------------------------------------------------
# A small PNG codec, independent of libpng: chunks, filters, Adam7 and sample packing.

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunks_of(data):
    """[(type, body)] of a PNG file's bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    out, at = [], 8
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        out.append((data[at + 4:at + 8].decode("latin-1"), data[at + 8:at + 8 + n]))
        at += 12 + n
    return out


def chunk(kind, body):
    head = kind.encode("latin-1") + body
    return struct.pack(">I", len(body)) + head + struct.pack(">I", zlib.crc32(head))


def passes(w, h, interlaced):
    if not interlaced:
        return [(0, 0, 1, 1, w, h)]
    out = []
    for x0, y0, dx, dy in ADAM7:
        pw, ph = (w - x0 + dx - 1) // dx, (h - y0 + dy - 1) // dy
        if pw > 0 and ph > 0:
            out.append((x0, y0, dx, dy, pw, ph))
    return out


def pack_row(samples, depth):
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc, bits = (acc << depth) | s, bits + depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def unpack_row(raw, depth, count):
    if depth == 8:
        return list(raw[:count])
    if depth == 16:
        return [struct.unpack(">H", raw[2 * i:2 * i + 2])[0] for i in range(count)]
    per, mask = 8 // depth, (1 << depth) - 1
    return [(raw[i // per] >> (8 - depth * (i % per + 1))) & mask for i in range(count)]


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def unfilter(kind, line, prev, bpp):
    out = bytearray(line)
    for i in range(len(out)):
        a = out[i - bpp] if i >= bpp else 0
        b = prev[i] if prev else 0
        c = prev[i - bpp] if prev and i >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out[i] = (out[i] + pred) & 255
    return out


def encode(w, h, ct, depth, pixels, interlaced=False, before_plte=(), palette=None, trns=None,
           after_plte=(), after_idat=(), rng=None):
    """A PNG of pixels (a list of rows of tuples of samples), filters chosen at random."""
    ch = CHANNELS[ct]
    bpp = max(1, ch * depth // 8)
    raw = bytearray()
    for x0, y0, dx, dy, pw, ph in passes(w, h, interlaced):
        prev = None
        for py in range(ph):
            y = y0 + py * dy
            samples = [s for px in range(pw) for s in pixels[y][x0 + px * dx]]
            line = pack_row(samples, depth)
            kind = rng.randrange(5) if rng else 0
            enc = bytearray(line)
            for i in range(len(line)):  # filter against the unfiltered previous line
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i] if prev else 0
                c = prev[i - bpp] if prev and i >= bpp else 0
                pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
                enc[i] = (line[i] - pred) & 255
            raw += bytes([kind]) + enc
            prev = line
    out = b"\x89PNG\r\n\x1a\n" + chunk("IHDR", struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0,
                                                            1 if interlaced else 0))
    out += b"".join(chunk(k, v) for k, v in before_plte)
    if palette is not None:
        out += chunk("PLTE", palette)
    if trns is not None:
        out += chunk("tRNS", trns)
    out += b"".join(chunk(k, v) for k, v in after_plte)
    z = zlib.compress(bytes(raw), 9)
    for i in range(0, len(z), 997):  # several IDAT chunks
        out += chunk("IDAT", z[i:i + 997])
    out += b"".join(chunk(k, v) for k, v in after_idat)
    return out + chunk("IEND", b"")


def decode(data):
    """(w, h, colour type, depth, interlaced, rows of tuples of samples)."""
    cs = chunks_of(data)
    w, h, depth, ct, _, _, il = struct.unpack(">IIBBBBB", cs[0][1])
    z = zlib.decompress(b"".join(v for k, v in cs if k == "IDAT"))
    ch = CHANNELS[ct]
    bpp = max(1, ch * depth // 8)
    rows = [[None] * w for _ in range(h)]
    at = 0
    for x0, y0, dx, dy, pw, ph in passes(w, h, il):
        n = (pw * ch * depth + 7) // 8
        prev = None
        for py in range(ph):
            line = unfilter(z[at], z[at + 1:at + 1 + n], prev, bpp)
            at += 1 + n
            prev = line
            samples = unpack_row(line, depth, pw * ch)
            for px in range(pw):
                rows[y0 + py * dy][x0 + px * dx] = tuple(samples[px * ch:(px + 1) * ch])
    assert at == len(z), "extra image data"
    return w, h, ct, depth, il, rows


def pillow_pixels(path):
    with Image.open(path) as im:
        im.load()
        return im.size, im.mode, list(im.getdata())


# ---------------------------------------------------------------------------------------------
# formats

KEPT = {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "bKGD", "pHYs", "tEXt", "zTXt", "iTXt", "eXIf",
        "sPLT", "oFFs", "pCAL"}
STRUCTURE = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}


def expected_chunks(cs):
    """The chunks a stretch keeps, by section (before PLTE, before IDAT, after IDAT)."""
    out, section = [[], [], []], 0
    for k, v in cs:
        if k == "PLTE":
            section = max(section, 1)
        elif k == "IDAT":
            section = 2
        elif k not in STRUCTURE and (k in KEPT or (k not in {"tIME", "hIST", "sCAL"} and
                                                   k[3].islower())):
            out[section].append((k, v))
    # Before the image data only the side of PLTE matters, and without PLTE there is one side.
    if not any(k == "PLTE" for k, _ in cs):
        out = [out[0] + out[1], [], out[2]]
    return out


def compare_chunks(label, inp, out):
    ci, co = chunks_of(inp), chunks_of(out)
    hi, ho = ci[0][1], co[0][1]
    if hi[8:12] != ho[8:12] or ho[12] != 0:
        return "IHDR %s became %s" % (hi.hex(), ho.hex())
    for kind in ("PLTE", "tRNS"):
        a = [v for k, v in ci if k == kind]
        b = [v for k, v in co if k == kind]
        if a != b:
            return "%s differs" % kind
    want, got = expected_chunks(ci), expected_chunks(co)
    if want != got:
        return "kept chunks %s, expected %s" % ([[k for k, _ in s] for s in got],
                                                [[k for k, _ in s] for s in want])
    extra = [k for k, _ in co if k not in STRUCTURE and not any(k == e for s in want for e, _ in s)]
    if extra:
        return "unexpected chunks %s" % extra
    return None


def metadata(ct, depth, rng, private=True):
    """Colour and text chunks for a colour type: (before PLTE, after PLTE, after IDAT)."""
    ch = CHANNELS[ct]
    sig = 8 if ct == 3 else depth
    sbit = bytes(rng.randrange(1, sig + 1) for _ in range(3 if ct == 3 else ch))
    if ct == 3:
        bkgd = bytes([0])
    elif ct in (0, 4):
        bkgd = struct.pack(">H", rng.randrange(1 << depth))
    else:
        bkgd = struct.pack(">HHH", *(rng.randrange(1 << depth) for _ in range(3)))
    before = [("gAMA", struct.pack(">I", 45455)),
              ("cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
              ("sBIT", sbit),
              ("tEXt", b"Title\0made by cli_test.py"),
              ("tIME", struct.pack(">HBBBBB", 2024, 5, 6, 7, 8, 9))]
    if private:
        before += [("qzXs", b"safe to copy"), ("qzXU", b"not safe to copy")]
    after_plte = [("bKGD", bkgd), ("pHYs", struct.pack(">IIB", 3780, 2835, 1))]
    after_idat = [("zTXt", b"Comment\0\0" + zlib.compress(b"after the image data " * 20)),
                  ("iTXt", b"Description\0\1\0en\0Beschreibung\0" + zlib.compress(
                      "Ünïcödé".encode())),
                  ("tIME", struct.pack(">HBBBBB", 2024, 5, 6, 7, 8, 10))]
    return before, after_plte, after_idat


def noise_rows(w, h, ct, depth, rng, palette_size=None):
    ch = CHANNELS[ct]
    top = (palette_size or (1 << depth)) - 1
    return [[tuple(rng.randint(0, top) for _ in range(ch)) for _ in range(w)] for _ in range(h)]


def make_own(path, w, h, ct, depth, interlaced, transparent, rng):
    """An input from the encoder above; returns its description."""
    pal = trns = None
    npal = None
    if ct == 3:
        npal = rng.randint(2, 1 << depth)
        pal = bytes(rng.randrange(256) for _ in range(3 * npal))
    rows = noise_rows(w, h, ct, depth, rng, npal)
    if transparent:
        if ct == 3:
            trns = bytes(rng.randrange(256) for _ in range(rng.randint(1, npal)))
        elif ct == 0:
            trns = struct.pack(">H", rows[0][0][0])
        elif ct == 2:
            trns = struct.pack(">HHH", *rows[0][0])
    before, after_plte, after_idat = metadata(ct, depth, rng)
    if ct == 3:
        after_plte.append(("hIST", b"".join(struct.pack(">H", 7) for _ in range(npal))))
    if rng.randrange(2):
        before = [c for c in before if c[0] not in ("gAMA", "cHRM")] + [("sRGB", b"\0")]
    if rng.randrange(3) == 0:
        before = [c for c in before if c[0] != "gAMA"] + [
            ("iCCP", b"profile\0\0" + zlib.compress(bytes(rng.randrange(256) for _ in range(300))))]
    with open(path, "wb") as f:
        f.write(encode(w, h, ct, depth, rows, interlaced, before, pal, trns, after_plte,
                       after_idat, rng))


def make_pillow(path, mode, bits, w, h, transparent, rng):
    """An input written by Pillow from mode (and palette bits)."""
    if mode == "1":
        im = Image.new("1", (w, h))
        im.putdata([rng.randrange(2) * 255 for _ in range(w * h)])
    elif mode == "I;16":
        im = Image.new("I;16", (w, h))
        im.putdata([rng.randrange(65536) for _ in range(w * h)])
    elif mode == "P":
        n = rng.randint(2, 1 << bits)
        im = Image.new("P", (w, h))
        im.putpalette(bytes(rng.randrange(256) for _ in range(3 * n)))
        im.putdata([rng.randrange(n) for _ in range(w * h)])
    else:
        bands = len(mode)
        im = Image.new(mode, (w, h))
        im.putdata([tuple(rng.randrange(256) for _ in range(bands)) if bands > 1 else
                    rng.randrange(256) for _ in range(w * h)])
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "made by Pillow")
    info.add_text("Comment", "compressed " * 30, zip=True)
    info.add_itxt("Description", "Ünïcödé", lang="en", tkey="Beschreibung")
    info.add(b"gAMA", struct.pack(">I", 45455))
    info.add(b"tIME", struct.pack(">HBBBBB", 2024, 1, 2, 3, 4, 5))
    info.add(b"qzXs", b"safe, after the data", after_idat=True)
    info.add(b"qzXU", b"unsafe")
    kw = {"pnginfo": info, "dpi": (300, 150)}
    if mode == "P":
        kw["bits"] = bits
    if transparent:
        if mode == "P":
            kw["transparency"] = bytes(rng.randrange(256) for _ in range(3))
        elif mode == "RGB":
            kw["transparency"] = im.getpixel((0, 0))
        else:
            kw["transparency"] = im.getpixel((0, 0)) if mode != "1" else 0
    im.save(path, **kw)


# colour type, depth, made by ("pillow", mode, bits) or ("own",), transparency variants
FORMAT_CASES = [
    (0, 1, ("pillow", "1", 1), (False, True)), (0, 2, ("own",), (False, True)),
    (0, 4, ("own",), (False, True)), (0, 8, ("pillow", "L", 8), (False, True)),
    (0, 16, ("pillow", "I;16", 16), (False, True)),
    (2, 8, ("pillow", "RGB", 8), (False, True)), (2, 16, ("own",), (False, True)),
    (3, 1, ("pillow", "P", 1), (False, True)), (3, 2, ("pillow", "P", 2), (False, True)),
    (3, 4, ("pillow", "P", 4), (False, True)), (3, 8, ("pillow", "P", 8), (False, True)),
    (4, 8, ("pillow", "LA", 8), (False,)), (4, 16, ("own",), (False,)),
    (6, 8, ("pillow", "RGBA", 8), (False,)), (6, 16, ("own",), (False,)),
]
TYPE_NAMES = {0: "gray", 2: "RGB", 3: "palette", 4: "gray+alpha", 6: "RGBA"}

# (arguments after IN OUT, expected size from (sw, sh), mirror x, mirror y)
OPTION_CASES = [
    ("1:1", lambda sw, sh: ["%d" % sw, "%d" % sh], False, False),
    ("13x7 mirrored", lambda sw, sh: ["13", "7", "--mirror-x", "--mirror-y"], True, True),
    ("101x3 tiles", lambda sw, sh: ["101x3", "--block", "5x3", "--threads", "3"], False, False),
    ("50% threads", lambda sw, sh: ["50%", "--threads", "4", "--mirror-y"], False, True),
    ("x40 tiles", lambda sw, sh: ["x40", "--block=7x64", "--mirror-x"], True, False),
    ("fit 30x30", lambda sw, sh: ["30x30", "--fit", "--threads", "1"], False, False),
]


def format_case(seed, case):
    """One row of FORMAT_CASES, its pixels drawn from the seed and the row's place."""
    rng = random.Random("%d/%d" % (seed, FORMAT_CASES.index(case)))
    n = 0
    ct, depth, maker, transparencies = case
    for transparent in transparencies:
        for interlaced in (False, True):
            n += 1
            w, h = rng.randint(9, 47), rng.randint(5, 31)
            inp = os.path.join(WORK, "in%d.png" % n)
            by = maker[0]
            # Pillow writes no interlacing and no colour key for 16-bit gray.
            if by == "pillow" and not interlaced and not (transparent and depth == 16):
                make_pillow(inp, maker[1], maker[2], w, h, transparent, rng)
            else:
                by = "own"
                make_own(inp, w, h, ct, depth, interlaced, transparent, rng)
            data_in = open(inp, "rb").read()
            iw, ih, ict, idepth, iil, irows = decode(data_in)
            if (ict, idepth, bool(iil)) != (ct, depth, interlaced):
                fail("%s made %d/%d/%d, not %d/%d/%d" % (inp, ict, idepth, iil, ct, depth,
                                                          interlaced))
                continue
            has_trns = any(k == "tRNS" for k, _ in chunks_of(data_in))
            row = "%-10s %2d-bit %-9s %-11s" % (TYPE_NAMES[ct], depth,
                                               "tRNS" if has_trns else "-",
                                               "interlaced" if interlaced else "plain")
            (_, pmode, ppix) = pillow_pixels(inp)
            for label, args_of, mx, my in OPTION_CASES:
                out = os.path.join(WORK, "out.png")
                if os.path.exists(out):
                    os.remove(out)
                args = args_of(iw, ih)
                r = run([inp, out] + args)
                what = "%s (%s, by %s) %s" % (row.strip(), os.path.basename(inp), by, label)
                if r.returncode != 0:
                    fail("%s: exit %d: %s" % (what, r.returncode, r.stderr.decode()))
                    tally(row, False)
                    continue
                data_out = open(out, "rb").read()
                ow, oh, oct_, odepth, _, orows = decode(data_out)
                problem = None
                if orows != stretch_rows(irows, ow, oh, mx, my):
                    problem = "pixels differ from the rule (own decoder)"
                else:
                    (osize, omode, opix) = pillow_pixels(out)
                    prow = [ppix[y * iw:(y + 1) * iw] for y in range(ih)]
                    ref = [p for line in stretch_rows(prow, ow, oh, mx, my) for p in line]
                    if omode != pmode or osize != (ow, oh) or opix != ref:
                        problem = "Pillow decodes %s %s, not the rule's pixels" % (omode, osize)
                problem = problem or compare_chunks(what, data_in, data_out)
                if problem:
                    fail("%s: %s" % (what, problem))
                tally(row, problem is None)
    return n


# ---------------------------------------------------------------------------------------------
# sizes

def round_half_up(q):
    return int(q + fractions.Fraction(1, 2)) if q >= 0 else None


def group_sizes(seed):
    rng = random.Random(seed)
    cases = 0
    for _ in range(12):
        sw, sh = rng.randint(1, 60), rng.randint(1, 60)
        rows = noise_rows(sw, sh, 2, 8, rng)
        inp = os.path.join(WORK, "s.png")
        with open(inp, "wb") as f:
            f.write(encode(sw, sh, 2, 8, rows))
        pct = rng.choice(["50%", "100%", "12.5%", "333%", "0.1%", "7%"])
        p = fractions.Fraction(pct[:-1]) / 100
        bw, bh = rng.randint(1, 90), rng.randint(1, 90)
        W = rng.randint(1, 90)
        if bw * sh <= bh * sw:
            fit = (bw, min(bh, max(1, round_half_up(fractions.Fraction(sh * bw, sw)))))
        else:
            fit = (min(bw, max(1, round_half_up(fractions.Fraction(sw * bh, sh)))), bh)
        table = [
            ([pct], (max(1, round_half_up(sw * p)), max(1, round_half_up(sh * p)))),
            (["%dx" % W], (W, max(1, round_half_up(fractions.Fraction(sh * W, sw))))),
            (["x%d" % W], (max(1, round_half_up(fractions.Fraction(sw * W, sh))), W)),
            (["%dX%d" % (bw, bh)], (bw, bh)),
            (["%dx%d" % (bw, bh), "--fit"], fit),
            (["--fit", "%d" % bw, "%d" % bh], fit),
        ]
        for args, (ew, eh) in table:
            cases += 1
            out = os.path.join(WORK, "so.png")
            r = run([inp, out] + args)
            label = "%dx%d %s" % (sw, sh, " ".join(args))
            if r.returncode != 0:
                fail("%s: exit %d: %s" % (label, r.returncode, r.stderr.decode()))
                tally("sizes", False)
                continue
            ow, oh, _, _, _, orows = decode(open(out, "rb").read())
            ok = (ow, oh) == (ew, eh) and orows == stretch_rows(rows, ow, oh, False, False)
            if not ok:
                fail("%s: gave %dx%d, expected %dx%d" % (label, ow, oh, ew, eh))
            tally("sizes", ok)
    return cases


# ---------------------------------------------------------------------------------------------
# limits

def header_only(w, h, ct, depth, idat=b""):
    out = b"\x89PNG\r\n\x1a\n" + chunk("IHDR", struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0, 0))
    if idat is not None:
        out += chunk("IDAT", idat)
    return out + chunk("IEND", b"")


# Started from a fresh small interpreter, so that the peak it reports is the program's and not
# the memory of this process, which a fork would carry into the child's count.
LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
sys.stdout.write("%d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


def measured(args, limit=None, stdin_bytes=None):
    """(exit status, stderr, seconds, peak KiB) of one run, its address space bounded."""
    if SANITIZED:
        limit = None
    cmd = [sys.executable, "-S", "-c", LAUNCHER] + (
        ["prlimit", "--as=%d" % limit] if limit else []) + [PROGRAM] + [str(a) for a in args]
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=WORK, stdin=subprocess.PIPE if stdin_bytes is not None else
                         subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = None
    if stdin_bytes is not None:
        def feed():
            try:
                p.stdin.write(stdin_bytes)
                p.stdin.close()
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=feed)
        writer.start()
    out, err = p.communicate() if stdin_bytes is None else (p.stdout.read(), p.stderr.read())
    p.wait()
    if writer:
        writer.join()
    code, peak = (int(v) for v in out.decode().split())
    return code, err.decode().strip(), time.monotonic() - start, peak


def group_limits(seed):
    rng = random.Random(seed)
    out = os.path.join(WORK, "out.png")
    mib = 1 << 20
    # A real image, cut short, for the truncated cases.
    big = Image.frombytes("RGB", (2000, 1500), rng.randbytes(2000 * 1500 * 3))
    big.save(os.path.join(WORK, "big.png"), compress_level=1)
    whole = open(os.path.join(WORK, "big.png"), "rb").read()
    cut = whole[:len(whole) // 10]
    with open(os.path.join(WORK, "cut.png"), "wb") as f:
        f.write(cut)
    il = encode(600, 400, 2, 8, noise_rows(600, 400, 2, 8, rng), interlaced=True)
    with open(os.path.join(WORK, "cut-adam7.png"), "wb") as f:
        f.write(il[:len(il) // 10])
    lying = {
        "2147483647x2147483647 gray, no IDAT": header_only(0x7fffffff, 0x7fffffff, 0, 8, None),
        "2147483647x2147483647 RGB": header_only(0x7fffffff, 0x7fffffff, 2, 8,
                                                 b"\x78\x9c\x03\x00"),
        "32768x4096 RGBA, empty IDAT": header_only(32768, 4096, 6, 8),
        "2147483647x1 RGBA 16-bit": header_only(0x7fffffff, 1, 6, 16, b"\x78\x9c\x03\x00"),
        "1x2147483647 gray 1-bit": header_only(1, 0x7fffffff, 0, 1, b"\x78\x9c\x03\x00"),
    }
    print("\nlying and truncated inputs (address space bounded to 256 MiB unless said):")
    print("%-48s %-4s %5s %9s  %s" % ("input", "exit", "s", "peak KiB", "message"))
    cases = []
    for i, (name, data) in enumerate(lying.items()):
        path = os.path.join(WORK, "lie%d.png" % i)
        with open(path, "wb") as f:
            f.write(data)
        cases.append(("%s (%d bytes)" % (name, len(data)), [path, out, "10", "10"], None, 16))
        cases.append(("  the same on standard input", ["-", out, "10", "10"], data, 16))
        # Unbounded, a stream of unknown size is decoded row by row: it costs what it holds.
        cases.append(("  the same on standard input, unbounded", ["-", out, "10", "10"], data, 16,
                      None))
    cases.append(("2000x1500 RGB cut to 1/10 (%d KiB)" % (len(cut) // 1024),
                  [os.path.join(WORK, "cut.png"), out, "10", "10"], None, 40))
    cases.append(("  the same on standard input", ["-", out, "10", "10"], cut, 40))
    cases.append(("600x400 RGB interlaced cut to 1/10, stdin", ["-", out, "10", "10"],
                  open(os.path.join(WORK, "cut-adam7.png"), "rb").read(), 40))
    for label, args, stdin_bytes, max_mib, *limit in cases:
        if os.path.exists(out):
            os.remove(out)
        code, err, secs, peak = measured(args, limit[0] if limit else 256 * mib, stdin_bytes)
        print("%-48s %-4d %5.2f %9d  %s" % (label, code, secs, peak, err[:150]))
        if SANITIZED:
            max_mib += 128
        ok = (code == 1 and err.startswith("qzxf-stretch: ") and "out of memory" not in err
              and "Sanitizer" not in err and peak < max_mib * 1024 and not os.path.exists(out))
        if not ok:
            fail("%s: exit %d, peak %d KiB (at most %d MiB), %s" % (label, code, peak, max_mib,
                                                                    err))
        tally("lying headers", ok)

    # Real images larger than the old limits of 32768 a side and 2^27 pixels.
    for (w, h, mode) in ((40000, 3, "RGB"), (3, 40000, "L"), (12000, 12000, "1")):
        path = os.path.join(WORK, "long.png")
        im = Image.new(mode, (w, h))
        im.putpixel((w - 1, h - 1), 255 if mode != "RGB" else (255, 1, 2))
        im.save(path)
        r = run([path, out, "7", "5"])
        ok = r.returncode == 0 and Image.open(out).size == (7, 5)
        if not ok:
            fail("%dx%d %s: exit %d: %s" % (w, h, mode, r.returncode, r.stderr.decode()))
        tally("beyond the old limits", ok)
        if mode == "1":
            big_path = path
    for args, ok_expected in ((["7", "5", "--max-pixels", "143999999"], False),
                              (["7", "5", "--max-pixels", "144000000"], True),
                              (["1000", "1001", "--max-pixels=1000999"], False)):
        if os.path.exists(out):
            os.remove(out)
        r = run([big_path, out] + args)
        ok = (r.returncode == 0) == ok_expected and (ok_expected or (
            b"--max-pixels" in r.stderr and not os.path.exists(out)))
        if not ok:
            fail("--max-pixels %s: exit %d: %s" % (args, r.returncode, r.stderr.decode()))
        tally("--max-pixels", ok)
    if SANITIZED:
        print("memory at hand: not checked under AddressSanitizer (no address-space bound)")
        return
    # The result is made and written in bands: 12000x12000 1-bit (144 MB unpacked, the result as
    # much) goes through under an address-space bound below either, holding a band at a time.
    if os.path.exists(out):
        os.remove(out)
    code, err, secs, peak = measured([big_path, out, "12000", "12000", "--threads", "2"],
                                     160 * mib)
    print("\n12000x12000 1-bit to 12000x12000 under 160 MiB: exit %d, %.2f s, %d KiB %s" %
          (code, secs, peak, err))
    ok = code == 0 and peak < 64 * 1024 and Image.open(out).size == (12000, 12000)
    if ok:
        im = Image.open(out)
        ok = im.getpixel((11999, 11999)) == 255 and im.getpixel((11998, 11999)) == 0
    if not ok:
        fail("bounded memory: exit %d, peak %d KiB: %s" % (code, peak, err))
    tally("memory bound", ok)
    # What the memory at hand cannot hold is refused with a message that says what it measured:
    # one row of 2147483647 RGB pixels is 6 GiB.
    tiny = os.path.join(WORK, "tiny.png")
    Image.new("RGB", (1, 1)).save(tiny)
    os.remove(out)
    code, err, secs, peak = measured([tiny, out, "2147483647x1"], 200 * mib)
    print("1x1 RGB to 2147483647x1 under 200 MiB: exit %d, %.2f s, %d KiB: %s" %
          (code, secs, peak, err))
    ok = (code == 1 and "memory" in err and "at hand" in err and "ulimit -v" in err
          and not os.path.exists(out))
    if not ok:
        fail("memory at hand: exit %d: %s" % (code, err))
    tally("memory at hand", ok)


# ---------------------------------------------------------------------------------------------
# files

def temporaries():
    return glob.glob(os.path.join(WORK, "**", "*.tmp-*"), recursive=True)


def group_files(seed):
    rng = random.Random(seed)
    src = os.path.join(WORK, "src.png")
    with open(src, "wb") as f:
        f.write(encode(31, 17, 2, 8, noise_rows(31, 17, 2, 8, rng)))
    ref = os.path.join(WORK, "ref.png")
    r = run([src, ref, "20", "9"])
    expected = open(ref, "rb").read()
    checks = []

    def check(label, ok, detail=""):
        if not ok:
            fail("%s %s" % (label, detail))
        if temporaries():
            fail("%s: temporary files left: %s" % (label, temporaries()))
            ok = False
            for t in temporaries():
                os.remove(t)
        tally("files", ok)
        checks.append(label)

    # Standard input and output.
    r = run(["-", "-", "20", "9"], input_bytes=open(src, "rb").read())
    check("stdin to stdout", r.returncode == 0 and r.stdout == expected, r.stderr)
    r = run(["-", os.path.join(WORK, "o1.png"), "20x9"], stdin=open(src, "rb"))
    check("stdin (a file) to a file", r.returncode == 0 and
          open(os.path.join(WORK, "o1.png"), "rb").read() == expected, r.stderr)
    r = run(["-", "-", "20", "9"], input_bytes=b"not a png")
    check("not a PNG on stdin", r.returncode == 1 and r.stdout == b"" and r.stderr)

    # A replaced file keeps its mode; the rename gives it a new inode.
    out = os.path.join(WORK, "mode.png")
    with open(out, "wb") as f:
        f.write(b"old")
    os.chmod(out, 0o640)
    before = os.stat(out)
    r = run([src, out, "20", "9"])
    after = os.stat(out)
    check("mode kept", r.returncode == 0 and stat.S_IMODE(after.st_mode) == 0o640 and
          open(out, "rb").read() == expected and after.st_ino != before.st_ino,
          "%o" % after.st_mode)
    if os.geteuid() != 0:
        os.chmod(out, 0o444)
        r = run([src, out, "9", "9"])
        check("read-only file refused", r.returncode == 1 and open(out, "rb").read() == expected)
    os.umask(0o027)
    fresh = os.path.join(WORK, "fresh.png")
    r = run([src, fresh, "20", "9"])
    check("new file: mode from the umask", r.returncode == 0 and
          stat.S_IMODE(os.stat(fresh).st_mode) == 0o640)
    os.umask(0o022)

    # A symbolic link (relative, to another directory, through a second link) is written through.
    os.makedirs(os.path.join(WORK, "real"), exist_ok=True)
    target = os.path.join(WORK, "real", "target.png")
    with open(target, "wb") as f:
        f.write(b"old")
    os.symlink("real/target.png", os.path.join(WORK, "link1.png"))
    os.symlink("link1.png", os.path.join(WORK, "link2.png"))
    r = run([src, "link2.png", "20", "9"])
    check("symbolic links written through", r.returncode == 0 and
          os.path.islink(os.path.join(WORK, "link2.png")) and
          os.path.islink(os.path.join(WORK, "link1.png")) and
          open(target, "rb").read() == expected, r.stderr)
    os.symlink("real/new.png", os.path.join(WORK, "dangling.png"))
    r = run([src, "dangling.png", "20", "9"])
    check("dangling link: its target created", r.returncode == 0 and
          os.path.islink(os.path.join(WORK, "dangling.png")) and
          open(os.path.join(WORK, "real", "new.png"), "rb").read() == expected)
    os.symlink("loop2.png", os.path.join(WORK, "loop1.png"))
    os.symlink("loop1.png", os.path.join(WORK, "loop2.png"))
    r = run([src, "loop1.png", "20", "9"])
    check("link loop refused", r.returncode == 1 and b"symbolic links" in r.stderr)

    # Hard links: written in place, every name sees the new contents.
    a, b = os.path.join(WORK, "hard-a.png"), os.path.join(WORK, "hard-b.png")
    with open(a, "wb") as f:
        f.write(b"old contents, longer than nothing" * 1000)
    os.link(a, b)
    ino = os.stat(a).st_ino
    r = run([src, a, "20", "9"])
    check("hard links written in place", r.returncode == 0 and os.stat(a).st_ino == ino and
          os.stat(b).st_nlink == 2 and open(b, "rb").read() == expected, r.stderr)
    r = run([os.path.join(WORK, "missing.png"), a, "20", "9"])
    check("hard link kept on failure", r.returncode == 1 and open(b, "rb").read() == expected)

    # A FIFO is opened and written, not replaced.
    fifo = os.path.join(WORK, "out.fifo")
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    # Its name tells no format: --format does.
    r = run([src, fifo, "20", "9", "--format", "png"])
    reader.join(30)
    check("FIFO written in place", r.returncode == 0 and stat.S_ISFIFO(os.stat(fifo).st_mode)
          and got == [expected], r.stderr)
    r = run([src, "/dev/null", "20", "9", "--format=png"])
    check("/dev/null written", r.returncode == 0 and stat.S_ISCHR(os.stat("/dev/null").st_mode))
    r = run([src, WORK, "20", "9"])
    check("directory refused", r.returncode == 1 and os.path.isdir(WORK) and r.stderr)
    r = run([src, src, "20", "9"])
    check("output over its own input", r.returncode == 0 and open(src, "rb").read() == expected)

    # Interrupted during a large write: the temporary file goes, an old output stays as it was.
    # The program pauses once the first band's rows are encoded (QZXF_PAUSE_AFTER) and says so;
    # it is signalled then.
    big = os.path.join(WORK, "noise.png")
    Image.frombytes("RGB", (1500, 1000), rng.randbytes(1500 * 1000 * 3)).save(big,
                                                                           compress_level=1)
    paused = dict(os.environ, QZXF_PAUSE_AFTER="1")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM):
        out = os.path.join(WORK, "interrupted.png")
        with open(out, "wb") as f:
            f.write(b"old")
        p = subprocess.Popen([PROGRAM, big, out, "6000", "4000", "--no-progress"], cwd=WORK,
                             stderr=subprocess.PIPE, env=paused)
        said = until_paused(p)
        seen = glob.glob(out + ".tmp-*") if b"paused after" in said else []
        p.send_signal(sig)
        p.wait()
        said += p.stderr.read()
        p.stderr.close()
        check("%s during the write" % signal.Signals(sig).name,
              bool(seen) and p.returncode == -sig and open(out, "rb").read() == b"old",
              "(temporary seen: %s, exit %s: %s)" % (seen, p.returncode, said[-300:]))

    # A file-size limit strikes during the write: SIGXFSZ removes the temporary file, and an old
    # output, also one of several hard links overwritten in place, stays as it was.
    a, b = os.path.join(WORK, "limit-a.png"), os.path.join(WORK, "limit-b.png")
    with open(a, "wb") as f:
        f.write(b"old")
    os.link(a, b)
    for label, out in (("a new file", os.path.join(WORK, "limited.png")), ("hard links", a)):
        p = subprocess.run(["prlimit", "--fsize=300000", PROGRAM, big, out, "3000", "2000",
                            "--no-progress"], cwd=WORK, stderr=subprocess.PIPE)
        kept = not os.path.exists(out) if out != a else (
            open(a, "rb").read() == b"old" and open(b, "rb").read() == b"old")
        check("file-size limit, %s" % label, p.returncode == -signal.SIGXFSZ and kept,
              "(exit %s: %s)" % (p.returncode, p.stderr[:200]))
    return len(checks)


# ---------------------------------------------------------------------------------------------
# progress

def on_pty(args, env=None):
    """stderr of a run whose stderr is a terminal."""
    master, slave = pty.openpty()
    p = subprocess.Popen([PROGRAM] + args, cwd=WORK, stdout=subprocess.DEVNULL, stderr=slave,
                         env=env)
    os.close(slave)
    data = b""
    while True:
        try:
            chunk_ = os.read(master, 4096)
        except OSError:  # EIO once the program has closed its side
            break
        if not chunk_:
            break
        data += chunk_
    p.wait()
    os.close(master)
    return p.returncode, data


def group_progress(seed):
    # The delay before the line shows is set, so that no case depends on how long a run takes.
    rng = random.Random(seed)
    src = os.path.join(WORK, "noise.png")
    Image.frombytes("RGB", (150, 100), rng.randbytes(150 * 100 * 3)).save(src)
    out = os.path.join(WORK, "p.png")
    now = dict(os.environ, QZXF_PROGRESS_DELAY="0")
    never = dict(os.environ, QZXF_PROGRESS_DELAY="99999")
    for label, args, env, shown in (
            ("progress at once (option)", ["--progress-delay", "0"], None, True),
            ("progress at once (environment)", [], now, True),
            ("the option overrides the environment", ["--progress-delay=99999"], now, False),
            ("--no-progress", ["--no-progress", "--progress-delay", "0"], None, False),
            ("progress for work shorter than the delay", [], never, False)):
        code, data = on_pty([src, out, "400x300"] + args, env)
        ok = code == 0 and (data == b"" if not shown else (
            b"\r" in data and b"stretching" in data and b"100%" in data
            and data.endswith(b"\r\033[K")))
        if not ok:
            fail("%s: exit %d, stderr %r" % (label, code, data[:200]))
        tally("progress", ok)
    r = run([src, out, "400x300", "--progress-delay", "0"])
    ok = r.returncode == 0 and r.stderr == b""
    if not ok:
        fail("progress when stderr is not a terminal: %r" % r.stderr[:200])
    tally("progress", ok)
    return 6


@pytest.mark.parametrize("case", FORMAT_CASES, ids=["%s-%d" % (TYPE_NAMES[c[0]], c[1])
                                                  for c in FORMAT_CASES])
def test_formats(tool, case):
    tool(format_case, case)


def test_sizes(tool):
    tool(group_sizes)


def test_limits(tool):
    tool(group_limits)


def test_files(tool):
    tool(group_files)


def test_progress(tool):
    tool(group_progress)
