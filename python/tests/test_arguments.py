"""The arguments of qzxform.stretch beyond a shape: scale in its forms and its rounding, the
progress callback (its order, the final 1.0, cancelling, raising), the keywords of other
libraries refused with what to pass instead, PIL images in and out; and stretch_window, equal to
the whole stretch's window on random windows and sources."""

import decimal
import fractions
import threading

import numpy as np
import pytest

import qzxform
from conftest import random_array, reference, same_bytes

F = fractions.Fraction
A = np.arange(7 * 10, dtype=np.uint8).reshape(7, 10)

SCALES = [
    # scale, the shape of A (7x10) it makes: round(side * scale), halves up, at least 1
    (2, (14, 20)),
    (F(1, 2), (4, 5)),            # 3.5 rounds up
    (0.5, (4, 5)),
    (F(3, 4), (5, 8)),            # 5.25 and 7.5
    (F(1, 20), (1, 1)),           # 0.35 and 0.5: at least one pixel, and a half rounds up
    (F(1, 100), (1, 1)),
    (1.25, (9, 13)),              # 8.75 and 12.5
    (decimal.Decimal("0.3"), (2, 3)),
    (np.float32(0.5), (4, 5)),
    (np.int64(3), (21, 30)),
    ((2, 3), (14, 30)),
    ([F(1, 7), 0.1], (1, 1)),
    ((F(10, 7), 1), (10, 10)),
    (7, (49, 70)),                # pixel art, "x7"
]


@pytest.mark.parametrize("scale,shape", SCALES, ids=[repr(s[0]) for s in SCALES])
def test_scale_forms_and_their_rounding(scale, shape):
    got = qzxform.stretch(A, scale=scale)
    assert same_bytes(got, reference(A, shape))
    out = np.zeros(shape, np.uint8)
    assert qzxform.stretch(A, scale=scale, out=out) is out and same_bytes(out, got)


def test_progress_runs_on_the_calling_thread_in_order_and_ends_at_one(rng):
    src = random_array(rng, (50, 40, 3), np.uint8)
    for threads in (1, 2, None):
        seen = []
        got = qzxform.stretch(src, (200, 70), threads=threads,
                              progress=lambda f: seen.append((f, threading.get_ident())))
        assert same_bytes(got, reference(src, (200, 70)))
        fractions_ = [f for f, _ in seen]
        assert fractions_ == sorted(fractions_) and fractions_[-1] == 1.0 and 0 < fractions_[0]
        assert {t for _, t in seen} == {threading.get_ident()}, threads


def test_progress_returning_false_cancels_and_nothing_is_written_past_the_report():
    src = np.arange(64 * 8, dtype=np.uint16).reshape(64, 8)
    for stop_at in (1, 5, 30):
        out = np.full((128, 8), 0xFFFF, np.uint16)
        seen = []

        def progress(f):
            seen.append(f)
            return len(seen) < stop_at

        with pytest.raises(qzxform.Cancelled):
            qzxform.stretch(src, out=out, threads=1, progress=progress)
        done = round(seen[-1] * 128)
        want = reference(src, (128, 8))
        assert np.array_equal(out[:done], want[:done]), stop_at
        assert (out[done:] == 0xFFFF).all(), stop_at
    assert issubclass(qzxform.Cancelled, qzxform.Error)


class Boom(Exception):
    pass


@pytest.mark.parametrize("threads", [1, 3])
def test_an_exception_of_the_progress_callback_comes_out(threads):
    def progress(f):
        raise Boom(f"at {f}")

    out = np.full((100, 4), 7, np.uint8)
    with pytest.raises(Boom, match="at 0.0"):
        qzxform.stretch(np.zeros((10, 4), np.uint8), out=out, threads=threads, progress=progress)
    if threads == 1:
        # One report after the first band, which is all that is written.
        assert (out[-90:] == 7).all()


def test_progress_on_a_window_and_none_or_true_go_on(rng):
    src = random_array(rng, (30, 30), np.uint8)
    seen = []
    got = qzxform.stretch_window(src, (90, 90), (10, 20, 64, 30), progress=lambda f: seen.append(f) or True)
    assert same_bytes(got, reference(src, (90, 90))[10:74, 20:50]) and seen[-1] == 1.0


FOREIGN = [
    # keyword, what the message must say
    ("fx", "pass scale=(fy, fx)"),
    ("fy", "pass scale=(fy, fx)"),
    ("dsize", "pass shape=(height, width), rows first"),
    ("size", "Pillow's (width, height): pass shape=(height, width)"),
    ("interpolation", "nearest neighbour"),
    ("resample", "nearest neighbour"),
    ("dst", "it takes src, shape, scale, out, mirror_x, mirror_y, threads, workers, progress"),
    ("x" * 500, "takes no argument " + "x" * 40 + "..."),
]


@pytest.mark.parametrize("function", ["stretch", "stretch_window"])
@pytest.mark.parametrize("keyword,text", FOREIGN, ids=[f[0][:20] for f in FOREIGN])
def test_foreign_keywords_are_refused_briefly_naming_them(function, keyword, text):
    big = np.zeros((300, 400, 3), np.uint8)
    call = getattr(qzxform, function)
    args = (big, (10, 10)) if function == "stretch" else (big, (10, 10), (0, 0, 1, 1))
    with pytest.raises(TypeError) as e:
        call(*args, **{keyword: 1})
    message = str(e.value)
    assert message.startswith(function + "() takes no argument " + keyword[:40])
    assert len(message) <= 300 and "[" not in message and "array" not in message
    if function == "stretch_window":
        text = text.replace("src, shape, scale,", "src, whole_shape, window, source_rect,")
    assert text in message


BAD = [
    (lambda: qzxform.stretch(A, (2, 2), scale=2), TypeError, "give shape or scale, not both"),
    (lambda: qzxform.stretch(A, scale=0), ValueError, "scale 0 must be positive"),
    (lambda: qzxform.stretch(A, scale=-0.5), ValueError, "scale -0.5 must be positive"),
    (lambda: qzxform.stretch(A, scale=float("nan")), ValueError, "scale nan is not a finite number"),
    (lambda: qzxform.stretch(A, scale=float("inf")), ValueError, "scale inf is not a finite number"),
    (lambda: qzxform.stretch(A, scale=True), TypeError, "scale must be a number or a fractions.Fraction, not bool"),
    (lambda: qzxform.stretch(A, scale="2"), TypeError, "scale must be a number"),
    (lambda: qzxform.stretch(A, scale=(1, 2, 3)), ValueError, "scale must be one number or a pair (rows, columns), not 3 numbers"),
    (lambda: qzxform.stretch(A, scale=(1, None)), TypeError, "scale[1] (columns) must be a number"),
    (lambda: qzxform.stretch(A, scale=2**40), ValueError, "scale 1099511627776 makes 7696581394432 rows, more than 2147483647"),
    (lambda: qzxform.stretch(A, scale=2, out=np.zeros((7, 10), np.uint8)), ValueError, "scale makes shape (14, 20), which differs from out shape (7, 10)"),
    (lambda: qzxform.stretch(A, (2, 2), progress=3), TypeError, "progress must be a callable taking the fraction done, not int"),
    (lambda: qzxform.stretch(A, (2, 2), threads=-2), ValueError, "threads -2 lies outside"),
]


@pytest.mark.parametrize("call,error,text", BAD, ids=[b[2] for b in BAD])
def test_bad_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


def test_threads_none_one_and_many_write_the_same(rng):
    src = random_array(rng, (300, 500, 4), np.uint8)
    want = reference(src, (700, 333))
    for threads in (None, 0, 1, 2, 5):
        assert same_bytes(qzxform.stretch(src, (700, 333), threads=threads), want), threads


def test_windows_equal_the_whole_stretch_from_the_whole_source_or_a_piece(rng):
    for case in range(300):
        sh, sw = (int(n) for n in rng.integers(1, 40, size=2))
        dh, dw = (int(n) for n in rng.integers(1, 90, size=2))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        pixel = tuple(int(n) for n in rng.integers(1, 4, size=rng.integers(2)))
        src = random_array(rng, (sh, sw) + pixel, rng.choice([np.uint8, np.int32, "V3"]))
        whole = reference(src, (dh, dw), mx, my)
        top, left = int(rng.integers(dh)), int(rng.integers(dw))
        rows, cols = int(rng.integers(1, dh - top + 1)), int(rng.integers(1, dw - left + 1))
        window = (top, left, rows, cols)
        want = whole[top:top + rows, left:left + cols]
        got = qzxform.stretch_window(src, (dh, dw), window, mirror_x=mx, mirror_y=my,
                                     threads=int(rng.choice([1, 2])))
        assert same_bytes(got, want), (case, src.shape, (dh, dw), window, mx, my)
        # From the piece of the source that the window reads, with a margin, at its place.
        t, l, r, c = qzxform._window_source((0, 0, sh, sw), (dh, dw), window, mx, my)
        assert 0 <= t and t + r <= sh and 0 <= l and l + c <= sw
        t0, l0 = int(rng.integers(0, t + 1)), int(rng.integers(0, l + 1))
        piece = src[t0:t + r + int(rng.integers(0, 2)), l0:l + c + int(rng.integers(0, 2))]
        out = np.zeros(want.shape, want.dtype)
        assert qzxform.stretch_window(piece, (dh, dw), window, source_rect=(-t0, -l0, sh, sw),
                                      out=out, mirror_x=mx, mirror_y=my) is out
        assert same_bytes(out, want), (case, "piece", (t0, l0), window)
        # A piece without the first or the last row or column that the window reads is refused.
        for dt, db, dl, dr in [(1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)]:
            if r - dt - db >= 1 and c - dl - dr >= 1:
                short = src[t + dt:t + r - db, l + dl:l + c - dr]
                with pytest.raises(ValueError, match="the window reads rows"):
                    qzxform.stretch_window(short, (dh, dw), window, mirror_x=mx, mirror_y=my,
                                           source_rect=(-t - dt, -l - dl, sh, sw))


def test_windows_that_tile_the_whole_give_the_whole(rng):
    src = random_array(rng, (37, 53, 2), np.uint16)
    for mx, my in [(False, False), (True, False), (False, True), (True, True)]:
        whole = qzxform.stretch(src, (101, 64), mirror_x=mx, mirror_y=my)
        out = np.zeros_like(whole)
        for top in range(0, 101, 17):
            for left in range(0, 64, 11):
                rows, cols = min(17, 101 - top), min(11, 64 - left)
                qzxform.stretch_window(src, (101, 64), (top, left, rows, cols), mirror_x=mx,
                                       mirror_y=my, out=out[top:top + rows, left:left + cols])
        assert same_bytes(out, whole), (mx, my)


PIL = pytest.importorskip("PIL.Image", reason="Pillow (python3-pil) is not installed")


def pil_image(mode, rng):
    h, w = 9, 13
    if mode == "P":
        image = PIL.fromarray(rng.integers(0, 16, (h, w), dtype=np.uint8), "L").convert("P")
        image.putpalette([int(v) for v in rng.integers(0, 256, 16 * 3)])
        image.info["transparency"] = 3
        return image
    if mode == "I;16":
        return PIL.fromarray(rng.integers(0, 65536, (h, w), dtype=np.uint16))
    channels = {"L": 1, "RGB": 3, "RGBA": 4, "LA": 2}[mode]
    a = rng.integers(0, 256, (h, w, channels), dtype=np.uint8)
    return PIL.fromarray(a[..., 0] if channels == 1 else a, mode)


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "P", "I;16", "LA"])
def test_a_pil_image_gives_a_pil_image_of_its_mode_palette_and_info(mode, rng):
    image = pil_image(mode, rng)
    image.info["comment"] = b"kept"
    got = qzxform.stretch(image, (20, 7), mirror_x=True)
    assert isinstance(got, PIL.Image) and got.mode == image.mode and got.size == (7, 20)
    assert same_bytes(np.asarray(got), reference(np.asarray(image), (20, 7), True))
    assert got.getpalette() == image.getpalette() and got.info == image.info
    window = qzxform.stretch_window(image, (20, 7), (3, 2, 5, 4), mirror_x=True)
    assert window.mode == image.mode and same_bytes(np.asarray(window), np.asarray(got)[3:8, 2:6])
    # Into an array of one's own: that array.
    out = np.zeros(np.asarray(got).shape, np.asarray(got).dtype)
    assert qzxform.stretch(image, out=out, mirror_x=True) is out and same_bytes(out, np.asarray(got))
