# tools/qzxf-stretch/testing/basics_test.py
#
# qzxf-stretch on the PNG inputs of qzxf-testpng (written once per session by `qzxf-testpng
# make`), each result compared byte for byte with the file that qzxf-testpng's plain per-pixel
# rule writes (`qzxf-testpng expect`):
#
#   demo       no arguments: the contact sheet alone, the same in small tiles
#   help       --help and -h: usage on stdout, nothing written
#   identity   a 1:1 stretch gives the file back
#   formats    palettes, 16-bit, 2-bit, colour keys and interlacing keep their format
#   mirror     each mirror, both, in tiles
#   reference  reductions, enlargements, odd ratios, a single pixel, plain and mirrored
#   blocks     a set of those with the source served in tiles, odd widths under halving
#   errors     broken inputs, bad sizes and options: a clean failure, nothing left behind
#   jobs       the checks before any work that the stretch, the Deep Zoom image and the pyramid
#              share, each job's message as the user reads it, and nothing created
#
#   pytest basics_test.py --program PROGRAM --helper QZXF-TESTPNG [-k GROUP]
import glob
import os
import shlex
import subprocess

import pytest

EIGHT_BIT = ["g8", "ga8", "rgb8", "rgba8"]


@pytest.fixture(scope="session")
def helper(request):
    p = request.config.getoption("helper")
    if not p:
        pytest.fail("--helper PATH (qzxf-testpng) is needed")
    return os.path.abspath(p)


def helped(helper, *args):
    r = subprocess.run([helper] + [str(a) for a in args], capture_output=True)
    assert r.returncode == 0, "qzxf-testpng %s failed (%d): %s" % (
        " ".join(map(str, args)), r.returncode, r.stderr.decode())
    return r.stdout.decode()


@pytest.fixture(scope="session")
def data(helper, tmp_path_factory):
    """The directory of the inputs and their mirrored results, written once."""
    d = str(tmp_path_factory.mktemp("inputs"))
    helped(helper, "make", d)
    return d


def png_size(helper, p):
    w, h = helped(helper, "info", p).split("x")[:2]
    return int(w), int(h)


class Checks:
    """Runs the program in the work directory; its expectations as in-place assertions."""

    def __init__(self, program, work):
        self.program, self.work = program, work
        self.out = os.path.join(work, "out.png")

    def run(self, *args):
        return subprocess.run([self.program] + [str(a) for a in args], cwd=self.work,
                              capture_output=True, timeout=300)

    def no_temporaries(self, what):
        left = glob.glob(os.path.join(self.work, "*.tmp-*"))
        for f in left:
            os.remove(f)
        assert not left, "%s: left temporary files behind: %s" % (what, left)

    def expect_file(self, what, actual, expected, *args):
        """Success, and `actual` equal, byte for byte, to `expected`."""
        if os.path.exists(actual):
            os.remove(actual)
        r = self.run(*args)
        assert r.returncode == 0, "%s: exit status %d: %s" % (what, r.returncode,
                                                              r.stderr.decode())
        assert os.path.exists(actual), "%s: %s was not written" % (what, actual)
        assert open(actual, "rb").read() == open(expected, "rb").read(), \
            "%s: %s differs from %s" % (what, actual, expected)
        self.no_temporaries(what)

    def expect_failure(self, what, output, before, *args):
        """Exit status 1 or 2 (not a crash), a message on stderr, no sanitizer report, and
        `output` left as it was (absent when `before` is None)."""
        if before is None:
            if os.path.exists(output):
                os.remove(output)
        else:
            open(output, "wb").write(before)
        r = self.run(*args)
        err = r.stderr.decode(errors="replace")
        assert r.returncode in (1, 2), "%s: exit status %d, expected 1 or 2: %s" % (
            what, r.returncode, err)
        assert err.strip(), "%s: no message on stderr" % what
        assert "Sanitizer" not in err and "runtime error" not in err, \
            "%s: sanitizer report: %s" % (what, err)
        print("%s: exit %d: %s" % (what, r.returncode, err.strip()))
        if before is None:
            assert not os.path.exists(output), "%s: %s exists after the failure" % (what, output)
        else:
            assert open(output, "rb").read() == before, \
                "%s: the existing %s was changed" % (what, output)
        self.no_temporaries(what)


@pytest.fixture
def check(program, work):
    return Checks(program, work)


def test_demo(check, helper):
    # No arguments: the contact sheet, and nothing else, in the working directory.
    r = check.run()
    assert r.returncode == 0, "demo: exit status %d: %s" % (r.returncode, r.stderr.decode())
    made = sorted(os.listdir(check.work))
    assert made == ["qzxf-demo.png"], \
        "demo: expected only qzxf-demo.png in the working directory, found %s" % made
    sheet = os.path.join(check.work, "qzxf-demo.png")
    info = helped(helper, "info", sheet)
    assert info.startswith("736x552x3"), "demo: the sheet decodes as %s, expected 736x552x3" % info
    assert "qzxf-demo.png" in r.stdout.decode(), "demo: stdout does not name the file: %s" % (
        r.stdout.decode())
    # Served in small tiles the card must give the same sheet.
    one = os.path.join(check.work, "one-block.png")
    os.rename(sheet, one)
    check.expect_file("demo in 7x5 tiles", sheet, one, "--block", "7x5")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(check, flag):
    r = check.run(flag)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0 and "usage: qzxf-stretch" in out and err == "", \
        "%s: exit %d, stdout '%s', stderr '%s'" % (flag, r.returncode, out, err)
    assert not os.listdir(check.work), "--help wrote files: %s" % os.listdir(check.work)


@pytest.mark.parametrize("name", EIGHT_BIT + ["wide", "tall", "dot"])
def test_identity(check, helper, data, name):
    # A 1:1 stretch is a copy: the file comes back byte for byte.
    src = os.path.join(data, name + ".png")
    w, h = png_size(helper, src)
    check.expect_file("%s 1:1" % name, check.out, src, src, check.out, w, h)
    check.expect_file("%s 1:1 in 4x3 tiles" % name, check.out, src, src, check.out, w, h,
                      "--block", "4x3")


@pytest.mark.parametrize("name", ["pal", "palt", "rgba16", "g2", "gkey", "adam7"])
def test_formats(check, helper, data, name):
    # Palettes, 16-bit, 2-bit, transparency keys and interlacing keep their format: 1:1 gives
    # the input's pixels (the interlaced one written plainly), and a stretch the plain rule's.
    src = os.path.join(data, name + ".png")
    expect = os.path.join(check.work, "expect.png")
    for size in (png_size(helper, src), (7, 30), (41, 5)):
        helped(helper, "expect", src, expect, size[0], size[1], "--mirror-x")
        check.expect_file("%s to %d %d mirrored" % (name, size[0], size[1]), check.out, expect,
                          src, check.out, size[0], size[1], "--mirror-x")


@pytest.mark.parametrize("name", EIGHT_BIT)
def test_mirror(check, helper, data, name):
    src = os.path.join(data, name + ".png")
    w, h = png_size(helper, src)

    def want(suffix):
        return os.path.join(data, "%s-%s.png" % (name, suffix))

    out = check.out
    check.expect_file(name + " --mirror-x", out, want("mx"), src, out, w, h, "--mirror-x")
    check.expect_file(name + " --mirror-y", out, want("my"), src, out, w, h, "--mirror-y")
    check.expect_file(name + " --mirror-x --mirror-y", out, want("mxy"),
                      "--mirror-y", src, out, "--mirror-x", w, h)
    check.expect_file(name + " mirrored both ways in 5x4 tiles", out, want("mxy"),
                      src, out, w, h, "--mirror-x", "--mirror-y", "--block=5x4")


# Against the plain per-pixel rule of the helper: (input, width, height).
REFERENCE_CASES = [
    ("rgb8", 18, 11), ("rgb8", 74, 46), ("rgb8", 26, 16), ("rgb8", 100, 7), ("rgb8", 1, 1),
    ("rgb8", 3, 300), ("rgba8", 19, 12), ("rgba8", 111, 69), ("g8", 36, 22), ("ga8", 5, 23),
    ("wide", 150, 3), ("wide", 7, 9), ("tall", 5, 100), ("tall", 1, 514), ("dot", 9, 4)]
# The source in tiles, odd tile widths under halving among them, where a tile edge maps back to
# the middle of a destination pixel.
BLOCK_CASES = [("rgb8", 18, 11), ("rgb8", 74, 46), ("rgba8", 26, 16), ("g8", 100, 7),
               ("wide", 150, 3), ("tall", 5, 100)]
BLOCKS = ["1x1", "3x3", "5x7", "16x1", "1x16", "64x64"]
BOTH = ("--mirror-x", "--mirror-y")


def case_id(case):
    return "%s-%dx%d" % case


def expect_stretch(check, helper, data, case, flags, blocks):
    name, w, h = case
    src = os.path.join(data, name + ".png")
    expect = os.path.join(check.work, "expect.png")
    label = " ".join(["%s to %dx%d" % case] + list(flags))
    helped(helper, "expect", src, expect, w, h, *flags)
    if not blocks:
        check.expect_file(label, check.out, expect, src, check.out, w, h, *flags)
    for block in blocks:
        check.expect_file("%s in %s tiles" % (label, block), check.out, expect,
                          src, check.out, w, h, *flags, "--block", block)


@pytest.mark.parametrize("flags", [(), ("--mirror-x",), ("--mirror-y",), BOTH],
                         ids=["plain", "mirror-x", "mirror-y", "both"])
@pytest.mark.parametrize("case", REFERENCE_CASES, ids=case_id)
def test_reference(check, helper, data, case, flags):
    expect_stretch(check, helper, data, case, flags, [])


@pytest.mark.parametrize("flags", [(), BOTH], ids=["plain", "both"])
@pytest.mark.parametrize("case", BLOCK_CASES, ids=case_id)
def test_blocks(check, helper, data, case, flags):
    expect_stretch(check, helper, data, case, flags, BLOCKS)


BAD_INPUTS = ["missing.png", "empty.png", "text.png", "sig-only.png", "truncated.png",
              "no-iend.png", "corrupt.png", "too-wide.png", "too-many.png", "huge.png",
              "no-data.png"]
BAD_SIZES = ["0 10", "10 0", "-5 10", "abc 10", "12.5 10", "2147483648 10", "10 99999999999",
             "+5 10", "0%", "x", "10x10x10", "10xx", "1.2345%", "%", "10 10%",
             "10x10 --fit --fit=1", "50% --fit", "640x --fit", "99999999%"]
BAD_OPTIONS = ["--frobnicate", "-x", "--mirror", "--block", "--block 0x4", "--block 4",
               "--block 4x9999999999", "--block=x", "--help=yes", "--threads", "--threads -1",
               "--threads many", "--max-pixels 0", "--max-pixels 99", "--max-pixels=9x"]


@pytest.mark.parametrize("bad", BAD_INPUTS)
def test_errors_input(check, data, bad):
    check.expect_failure("input " + bad, check.out, None, os.path.join(data, bad), check.out,
                         10, 10)


@pytest.mark.parametrize("size", BAD_SIZES)
def test_errors_size(check, data, size):
    src = os.path.join(data, "rgb8.png")
    check.expect_failure("size " + size, check.out, None, src, check.out, *shlex.split(size))


@pytest.mark.parametrize("usage", BAD_OPTIONS)
def test_errors_option(check, data, usage):
    src = os.path.join(data, "rgb8.png")
    check.expect_failure("option " + usage, check.out, None, src, check.out, 10, 10,
                         *usage.split())


def test_errors_files(check, data):
    src, out, work = os.path.join(data, "rgb8.png"), check.out, check.work
    check.expect_failure("input is a directory", out, None, data, out, 10, 10)
    check.expect_failure("truncated input, existing output", out, b"old contents",
                         os.path.join(data, "truncated.png"), out, 10, 10)
    missing = os.path.join(work, "none", "out.png")
    check.expect_failure("output in a missing directory", missing, None, src, missing, 10, 10)
    # A directory in the way of the output: refused, the directory untouched.
    r = check.run(src, work, 10, 10)
    assert r.returncode == 1 and r.stderr and os.path.isdir(work), \
        "output is a directory: exit %d: %s" % (r.returncode, r.stderr.decode())
    left = glob.glob(work + ".tmp-*")
    for f in left:
        os.remove(f)
    assert not left, "output is a directory: left temporary files behind: %s" % left
    check.expect_failure("two arguments", out, None, src, out)
    check.expect_failure("five arguments", out, None, src, out, 10, 10, 10)
    demo = os.path.join(work, "qzxf-demo.png")
    check.expect_failure("mirror without files", demo, None, "--mirror-x")
    check.expect_failure("unknown option without files", demo, None, "--frobnicate")


# (label, source, arguments after it, exit status, stderr) for the checks that every job makes of
# its image before any work, each in its own words; {src} is the source's path. 'tall' is 2x257
# gray, rgba8 37x23.
SIDE = ("1000000000x: the height comes to 128500000000 pixels, more than the 2147483647 a side "
        "that the library's coordinates allow")
ALPHA = "cannot hold alpha or other samples beyond the colour of PNG 37x23 RGB+alpha 8-bit ({src})"
JOB_CHECKS = [
    ("stretch, a side beyond the library's", "tall", ["r.png", "1000000000x"], 1,
     "{src}: " + SIDE),
    ("Deep Zoom, a side beyond the library's", "tall", ["r.dzi", "1000000000x"], 1,
     "{src}: " + SIDE),
    ("pyramid, a side beyond the library's", "tall", ["r.tif", "1000000000x", "--pyramid"], 1,
     "{src}: " + SIDE),
    ("stretch, wider than a JPEG holds", "rgba8", ["r.jpg", "70000x5"], 1,
     "r.jpg: a JPEG file holds sides of at most 65535 pixels, not 70000x5"),
    ("stretch, alpha to JPEG", "rgba8", ["r.jpg", "5x5"], 1, "r.jpg: a JPEG file " + ALPHA),
    ("Deep Zoom, alpha to JPEG tiles", "rgba8", ["r.dzi", "5x5"], 1, "r.dzi: JPEG tiles " + ALPHA),
    ("stretch, --max-pixels of the result", "rgba8", ["r.png", "2000x1000", "--max-pixels",
                                                      "1000000"], 1,
     "{src}: the result of 2000x1000 pixels is more than --max-pixels 1000000"),
    ("Deep Zoom, --max-pixels of the full level", "rgba8", ["r.dzi", "2000x1000", "--max-pixels",
                                                            "1000000", "--tile-format", "png"], 1,
     "{src}: the full level of 2000x1000 pixels is more than --max-pixels 1000000"),
    ("pyramid, --max-pixels of the full level", "rgba8", ["r.tif", "2000x1000", "--pyramid",
                                                          "--max-pixels", "1000000"], 1,
     "{src}: the full level of 2000x1000 pixels is more than --max-pixels 1000000"),
    ("pyramid, --max-pixels of the source", "rgba8", ["r.tif", "5x5", "--pyramid",
                                                      "--max-pixels", "100"], 1,
     "{src}: the source of 37x23 pixels is more than --max-pixels 100"),
    # A Deep Zoom image's full level is no one JPEG file: wider than one holds is fine.
    ("Deep Zoom, JPEG tiles of a level wider than a JPEG", "g8", [
        "r.dzi", "70000x5", "--tile-size", "16384"], 0, None),
]


@pytest.mark.parametrize("case", JOB_CHECKS, ids=[c[0] for c in JOB_CHECKS])
def test_jobs(check, data, case):
    label, source, args, code, message = case
    src = os.path.join(data, source + ".png")
    r = check.run(src, *args)
    err = r.stderr.decode(errors="replace")
    assert r.returncode == code, "%s: exit %d, expected %d: %s" % (label, r.returncode, code, err)
    if message is None:
        assert sorted(os.listdir(check.work)) == ["r.dzi", "r_files"], label
        return
    assert err == "qzxf-stretch: " + message.format(src=src) + "\n", label
    assert os.listdir(check.work) == [], "%s: left %s" % (label, os.listdir(check.work))
