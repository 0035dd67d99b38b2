"""qzxform.stretch against the exact reference on random arrays, views, mirrors and thread
counts, and its refusal of every bad argument."""

import numpy as np
import pytest

import qzxform
from qzxform._qzxform import _how_read, _how_written
from conftest import random_array, raw, reference, same_bytes

DTYPES = [
    np.bool_, np.uint8, np.int8, np.uint16, np.int16, np.int32, np.uint32, np.int64, np.float16,
    np.float32, np.float64, np.complex64, np.complex128, "M8[ns]", ">i4", "S5", "V3",
    np.dtype([("a", "u1"), ("b", "<f4")]),                 # packed structure, 5 bytes
    np.dtype([("a", "u1"), ("b", "<f4")], align=True),     # padded structure, 8 bytes
]


def random_view(rng, rows, cols, pixel, dtype):
    """An array of (rows, cols) + pixel, as one of many kinds of view of a larger array."""
    kind = rng.integers(7)
    if kind == 0:  # plain C order
        return random_array(rng, (rows, cols) + pixel, dtype), "C order"
    if kind == 1:  # Fortran order
        return np.asfortranarray(random_array(rng, (rows, cols) + pixel, dtype)), "Fortran"
    if kind == 2:  # transposed
        return random_array(rng, (cols, rows) + pixel, dtype).swapaxes(0, 1), "transposed"
    # A slice of a larger array with steps and signs on the rows and columns.
    ry, rx = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sy = -ry if rng.integers(2) else ry
    sx = -rx if kind in (4, 6) and rng.integers(2) else rx
    if kind == 5:
        sx = 1
    big = random_array(rng, (rows * ry + 3, cols * rx + 3) + pixel, dtype)
    y0, x0 = int(rng.integers(0, 3)), int(rng.integers(0, 3))
    ys = slice(y0, y0 + rows * ry, ry) if sy > 0 else slice(y0 + rows * ry - 1, None if y0 == 0 else y0 - 1, sy)
    xs = slice(x0, x0 + cols * rx, rx) if sx > 0 else slice(x0 + cols * rx - 1, None if x0 == 0 else x0 - 1, sx)
    v = big[ys, xs]
    if kind == 6 and pixel:  # pixels not packed: a step inside the pixel
        wide = random_array(rng, v.shape[:2] + pixel[:-1] + (pixel[-1] * 2,), dtype)
        v = wide[..., ::2]
    assert v.shape[:2] == (rows, cols), (v.shape, rows, cols)
    return v, f"slice steps ({sy}, {sx})"


def random_out(rng, shape, pixel, dtype):
    kind = rng.integers(5)
    if kind == 0:
        return None, "new"
    full = tuple(shape) + pixel
    if kind == 1:
        return np.empty(full, dtype), "C order"
    if kind == 2:
        return np.asfortranarray(np.empty(full, dtype)), "Fortran"
    big = np.zeros((shape[0] + 5, shape[1] * 2 + 5) + pixel, dtype)
    if kind == 3:
        return big[2:2 + shape[0], 3:3 + shape[1]], "slice of a larger array"
    return big[2 + shape[0] - 1:1 if shape[0] > 1 else None:-1, 3:3 + 2 * shape[1]:2][: shape[0]], "reversed rows, column step 2"


def test_random_arrays_views_and_outs(rng):
    for case in range(400):
        dtype = DTYPES[rng.integers(len(DTYPES))]
        pixel = tuple(int(n) for n in rng.integers(1, 4, size=rng.integers(3)))
        rows, cols = (int(n) for n in rng.integers(1, 24, size=2))
        shape = tuple(int(n) for n in rng.integers(1, 40, size=2))
        src, how = random_view(rng, rows, cols, pixel, dtype)
        out, out_how = random_out(rng, shape, pixel, dtype)
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        threads = int(rng.choice([1, 1, 2, 3, 0]))
        want = reference(raw(src), shape, mx, my)  # bytes of each element, padding too
        args = dict(mirror_x=mx, mirror_y=my, threads=threads)
        if out is None:
            got = qzxform.stretch(src, shape, **args)
        else:
            got = qzxform.stretch(src, shape if rng.integers(2) else None, out=out, **args)
            assert got is out
        assert got.shape == want.shape[:-1] and got.dtype == src.dtype
        assert np.array_equal(raw(got), want), (case, np.dtype(dtype), pixel, (rows, cols), shape, how, out_how, mx, my, threads)


def test_threads_on_larger_images(rng):
    # Enough rows that every thread gets bands of its own.
    for _ in range(6):
        src = random_array(rng, tuple(int(n) for n in rng.integers(50, 400, size=2)) + (3,), np.uint8)
        shape = tuple(int(n) for n in rng.integers(50, 600, size=2))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        want = reference(src, shape, mx, my)
        for threads in (1, 4, 0):
            assert same_bytes(qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=threads), want)


def test_a_mirror_is_the_flip_of_the_plain_stretch_not_the_stretch_of_a_flip():
    src = np.arange(4 * 6, dtype=np.uint8).reshape(4, 6)
    plain = qzxform.stretch(src, (4, 3))  # a halving: every centre falls on a border
    assert same_bytes(qzxform.stretch(src, (4, 3), mirror_x=True), plain[:, ::-1])
    assert same_bytes(qzxform.stretch(src, (2, 3), mirror_y=True), qzxform.stretch(src, (2, 3))[::-1])
    assert not same_bytes(qzxform.stretch(src[:, ::-1], (4, 3)), plain[:, ::-1])
    # NumPy's bools, as a mask's element gives them, mean what Python's do.
    assert same_bytes(qzxform.stretch(src, (4, 3), mirror_x=np.True_, mirror_y=np.False_), plain[:, ::-1])


def test_src_sharing_memory_with_out():
    # The source is read as it was before the call, as if copied first.
    for shape in [(6, 4), (12, 8), (6, 8)]:
        big = np.arange(16 * 16, dtype=np.int32).reshape(16, 16)
        src = big[:6, :8]
        want = reference(src.copy(), shape)
        got = qzxform.stretch(src, out=big[3:3 + shape[0], 2:2 + shape[1]])
        assert same_bytes(got, want)


def test_the_gil_is_released_while_pixels_move():
    import sys
    import threading
    import time

    # The counting thread needs the GIL for every step. With forced switches turned off, the only
    # way it can step while this thread is inside a call is that the call let the GIL go. A call
    # that holds it never lets a step in, however often it is tried; one that lets it go does so
    # the first time the counting thread gets a core while a call runs.
    src = np.zeros((1000, 1000, 4), np.uint8)
    steps = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            steps[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    t = threading.Thread(target=count)
    t.start()
    try:
        stepped = False
        for _ in range(500):
            before = steps[0]
            qzxform.stretch(src, (1000, 1000), threads=1)
            if steps[0] != before:
                stepped = True
                break
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    assert stepped


class _ArrayOnly:
    """Neither an ndarray nor a sequence: NumPy converts it through __array__."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None):
        return self.a


def test_array_likes_and_any_sequence_of_two_integers_as_shape(rng):
    data = random_array(rng, (5, 7, 3), np.uint8)
    shapes = [(4, 9), [4, 9], np.array([4, 9]), np.array([4, 9], np.uint16), range(4, 10, 5),
              np.empty((4, 9)).shape, (np.int8(4), np.uint64(9))]
    for src in [data.tolist(), memoryview(data), _ArrayOnly(data), data[..., 0].tolist()]:
        want = reference(np.asarray(src), (4, 9))
        for shape in shapes:
            got = qzxform.stretch(src, shape)
            assert same_bytes(got, want), (type(src).__name__, shape)


def test_views_keep_every_byte(rng):
    # Views read in place, and views copied by NumPy's copy seen as raw bytes: padding of aligned
    # structures, NaN payloads and non-canonical bools come out as they went in.
    for dtype in [np.dtype([("a", "u1"), ("b", "<f8")], align=True), np.float64, np.bool_]:
        data = random_array(rng, (6, 10, 2), dtype)
        for view in [data[:, ::2], data[:, ::-1], data.swapaxes(0, 1), data[..., ::-1]]:
            # The reference indexes the bytes, since NumPy's indexing may drop padding.
            got = qzxform.stretch(view, (7, 3))
            assert got.dtype == dtype and np.array_equal(raw(got), reference(raw(view), (7, 3)))
            out = np.zeros((3, 14, 2), dtype)[:, ::2]
            qzxform.stretch(view, out=out)
            assert np.array_equal(raw(out), reference(raw(view), (3, 7))), (dtype, view.strides)


FIELDS = np.dtype([("a", "u1"), ("b", "<u2"), ("c", "u1", (2,))])  # packed, 6 bytes


def _interleaved_rows(b):
    # Each row starts one byte after the last: rows that share bytes, which no plane can be.
    return np.lib.stride_tricks.as_strided(b.reshape(-1), shape=b.shape[:2], strides=(1, 1), writeable=False)


def _planar(b):
    # The same pixels stored plane after plane (channels first), seen channels last.
    return np.ascontiguousarray(np.moveaxis(b, -1, 0)).transpose(1, 2, 0)


E = "in place, by element"
# Views of an array b of (rows, columns) + pixel: how stretch takes each as src and as out. The
# library's image walks pixels a pitch apart and rows a stride apart, so most views need no copy;
# a pixel whose bytes are not packed moves as one plane per element (up to 16 of them), and a
# destination's backward columns are written as the mirrored stretch.
VIEWS = [
    ("channel of interleaved pixels", (3,), np.uint8, lambda b: b[..., 1], "in place", "in place"),
    ("column step 2", (3,), np.uint8, lambda b: b[:, ::2], "in place", "in place"),
    ("channel at column step 3", (3,), np.uint8, lambda b: b[:, ::3, 2], "in place", "in place"),
    ("rows back by 2, columns by 3", (2, 2), np.int16, lambda b: b[::-2, ::3], "in place", "in place"),
    ("int32 channel of 4", (4,), np.int32, lambda b: b[..., 2], "in place", "in place"),
    ("one column", (3,), np.uint8, lambda b: b[:, -1:], "in place", "in place"),
    ("one row, column step 2", (3,), np.uint8, lambda b: b[-1:, ::2], "in place", "in place"),
    ("field of a structure", (), FIELDS, lambda b: b["b"], "in place", "in place"),
    ("sub-array field", (), FIELDS, lambda b: b["c"], "in place", "in place"),
    ("columns reversed", (3,), np.uint8, lambda b: b[:, ::-1], "copied", "in place, mirrored"),
    ("both reversed, a channel", (3,), np.float32, lambda b: b[::-1, ::-1, 0], "copied", "in place, mirrored"),
    ("pixel reversed", (3,), np.uint8, lambda b: b[..., ::-1], E, E),
    ("pixel stepped", (4,), np.uint16, lambda b: b[..., ::2], E, E),
    ("pixel axes swapped", (2, 3), "V3", lambda b: b.swapaxes(2, 3), E, E),
    ("pixel reversed, columns reversed", (4,), np.uint8, lambda b: b[:, ::-1, ::-1], "copied", E + ", mirrored"),
    ("planar (channels first)", (3,), np.int16, _planar, E, E),
    ("16 elements reversed", (16,), np.uint8, lambda b: b[..., ::-1], E, E),
    ("17 elements reversed", (17,), np.uint8, lambda b: b[..., ::-1], "copied", "copied"),
    ("transposed", (3,), np.uint8, lambda b: b.swapaxes(0, 1), "copied", "copied"),
    ("Fortran order", (2,), np.float64, np.asfortranarray, "copied", "copied"),
    ("rows broadcast", (3,), np.uint8, lambda b: np.broadcast_to(b[:1], b.shape), "copied", None),
    ("columns broadcast", (), np.uint8, lambda b: np.broadcast_to(b[:, :1], b.shape), "copied", None),
    ("pixel broadcast", (3,), np.uint8, lambda b: np.broadcast_to(b[..., :1], b.shape), E, None),
    ("interleaved rows", (), np.uint8, _interleaved_rows, "copied", None),
]


@pytest.mark.parametrize("name,pixel,dtype,view,read,written", VIEWS, ids=[v[0] for v in VIEWS])
def test_views_read_and_written_in_place_where_a_pitch_can_say_so(rng, name, pixel, dtype, view, read, written):
    for case in range(30):
        # At least two rows and columns, so that each view is what its name says.
        rows, cols = (int(n) for n in rng.integers(2, 30, size=2))
        shape = tuple(int(n) for n in rng.integers(2, 40, size=2))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        threads = int(rng.choice([1, 3]))
        src = view(random_array(rng, (rows, cols) + pixel, dtype))
        assert _how_read(src) == read
        want = reference(raw(src), shape, mx, my)
        got = qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=threads)
        assert np.array_equal(raw(got), want), (case, rows, cols, shape, mx, my)
        if written is None:
            continue
        # Into the same kind of view of a random array: out's pixels receive the result, and
        # every other byte of the array stays as it was.
        dst_base = random_array(rng, shape + pixel, dtype)
        out = view(dst_base)
        assert _how_written(out) == written
        src = random_array(rng, (rows, cols) + out.shape[2:], out.dtype)
        want = reference(raw(src), out.shape[:2], mx, my)
        expected = dst_base.copy()
        raw(view(expected))[...] = want
        assert qzxform.stretch(src, out=out, mirror_x=mx, mirror_y=my, threads=threads) is out
        assert np.array_equal(raw(out), want), (case, rows, cols, out.shape, mx, my)
        assert np.array_equal(raw(dst_base), raw(expected)), (case, "bytes outside out changed")


SHARED = [
    ("channel into the next", lambda b: b[..., 0], lambda b: b[..., 1]),
    ("even columns into odd", lambda b: b[:, ::2], lambda b: b[:, 1::2]),
    ("whole into its reversed columns", lambda b: b, lambda b: b[:, ::-1]),
    ("reversed into itself", lambda b: b[::-1, ::-1], lambda b: b),
    ("a channel into its reversed rows", lambda b: b[..., 2], lambda b: b[::-1, :, 2]),
]


@pytest.mark.parametrize("name,src_view,out_view", SHARED, ids=[s[0] for s in SHARED])
def test_views_sharing_memory_read_the_source_as_before_the_call(rng, name, src_view, out_view):
    for case in range(20):
        rows, cols = int(rng.integers(1, 20)), 2 * int(rng.integers(1, 10))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        b = random_array(rng, (rows, cols, 3), np.uint8)
        src, out = src_view(b), out_view(b)
        want = reference(src.copy(), out.shape[:2], mx, my)
        qzxform.stretch(src, out=out, mirror_x=mx, mirror_y=my)
        assert same_bytes(out, want), (case, rows, cols, mx, my)


@pytest.mark.parametrize("name,want", [
    ("stretch", "stretch(src: numpy.typing.ArrayLike, shape: Optional[Sequence[int]] = None, *,"),
    ("stretch_window", "stretch_window(src: numpy.typing.ArrayLike, whole_shape: Sequence[int], window: Sequence[int], *,"),
    ("Factor.__init__", "__init__(self, source: Tuple[int, int], destination: Tuple[int, int])"),
    ("Factor.from_scale", "from_scale(scale: float, offset: float) -> Factor"),
    ("Factor.forward", "forward(self, x: int | float, rounding: Optional[Rounding] = None)"),
    ("Factor.backward", "backward(self, x: int | float, rounding: Optional[Rounding] = None)"),
    ("Factor.forward_range", "forward_range(self, range: Tuple[int | float, int | float],"),
    ("Factor.backward_range", "backward_range(self, range: Tuple[int | float, int | float],"),
    ("Factor.shift", "shift(self, n: int) -> bool"),
])
def test_help_shows_the_argument_types(name, want):
    f = qzxform
    for part in name.split("."):
        f = getattr(f, part)
    first = f.__doc__.splitlines()[0]
    assert first.startswith(want) and "object" not in first and " -> " in first


A = np.zeros((4, 5, 3), np.uint8)
RO = np.zeros((2, 2, 3), np.uint8)


def window(**changes):
    """stretch_window on a valid 2x3 -> 4x6 call with `changes`."""
    args = dict(src=np.zeros((2, 3), np.uint8), whole_shape=(4, 6), window=(0, 0, 4, 6))
    return qzxform.stretch_window(**{**args, **changes})


RO.flags.writeable = False
BAD = [
    (lambda: qzxform.stretch([[1, 2], [3]], (1, 1)), ValueError, "src list is not an array: "),
    (lambda: qzxform.stretch([[None, 2]], (1, 1)), TypeError, "src has dtype object"),
    (lambda: qzxform.stretch(object(), (1, 1)), ValueError, "src must have at least two axes"),
    (lambda: qzxform.stretch(np.zeros(5), (1, 1)), ValueError, "src must have at least two axes"),
    (lambda: qzxform.stretch(np.zeros((2, 2), object), (1, 1)), TypeError, "src has dtype object"),
    (lambda: qzxform.stretch(np.zeros((2, 2), [("a", "u1"), ("o", "O")]), (1, 1)), TypeError, "object references"),
    (lambda: qzxform.stretch(np.zeros((0, 3)), (1, 1)), ValueError, "src shape (0, 3) must have 1 to"),
    (lambda: qzxform.stretch(np.zeros((3, 0)), (1, 1)), ValueError, "columns"),
    (lambda: qzxform.stretch(np.zeros((3, 3, 0)), (1, 1)), ValueError, "src has empty pixels"),
    (lambda: qzxform.stretch(A), TypeError, "shape is needed"),
    (lambda: qzxform.stretch(A, (0, 3)), ValueError, "shape[0] (rows) 0"),
    (lambda: qzxform.stretch(A, (3, -1)), ValueError, "shape[1] (columns) -1"),
    (lambda: qzxform.stretch(A, (2**31, 3)), ValueError, "shape[0] (rows) 2147483648"),
    (lambda: qzxform.stretch(A, (3,)), ValueError, "shape must have two entries"),
    (lambda: qzxform.stretch(A, (3, 3, 3)), ValueError, "shape must have two entries"),
    (lambda: qzxform.stretch(A, (2.0, 3)), TypeError, "shape[0] (rows) must be an integer, not float"),
    (lambda: qzxform.stretch(A, (True, 3)), TypeError, "shape[0] (rows) must be an integer, not bool"),
    (lambda: qzxform.stretch(A, "ab"), TypeError, "shape must be a sequence of two integers"),
    (lambda: qzxform.stretch(A, b"ab"), TypeError, "shape must be a sequence of two integers"),
    (lambda: qzxform.stretch(A, 3), TypeError, "shape must be a sequence of two integers"),
    (lambda: qzxform.stretch(A, {2: 2}), TypeError, "shape must be a sequence of two integers"),
    (lambda: qzxform.stretch(A, np.array([2.0, 3.0])), TypeError, "shape[0] (rows) must be an integer"),
    (lambda: qzxform.stretch(A, (2, 2), threads=-1), ValueError, "threads -1"),
    (lambda: qzxform.stretch(A, (2, 2), threads=1.5), TypeError, "threads must be an integer"),
    (lambda: qzxform.stretch(A, (2, 2), threads="2"), TypeError, "threads must be an integer"),
    (lambda: qzxform.stretch(A, (2, 2), mirror_x=1), TypeError, "mirror_x must be a bool, not int"),
    (lambda: qzxform.stretch(A, (2, 2), mirror_y=None), TypeError, "mirror_y must be a bool"),
    (lambda: qzxform.stretch(A, out=[[0]]), TypeError, "out must be a numpy.ndarray"),
    (lambda: qzxform.stretch(A, out=np.zeros(3, np.uint8)), ValueError, "out must have at least two axes"),
    (lambda: qzxform.stretch(A, out=np.zeros((2, 2, 3), np.int8)), TypeError, "out has dtype int8, src uint8"),
    (lambda: qzxform.stretch(A, out=np.zeros((2, 2, 4), np.uint8)), ValueError, "out shape (2, 2, 4) must have the trailing axes"),
    (lambda: qzxform.stretch(A, out=np.zeros((2, 2), np.uint8)), ValueError, "trailing axes"),
    (lambda: qzxform.stretch(A, out=RO), ValueError, "out is read-only"),
    (lambda: qzxform.stretch(A, (3, 2), out=np.zeros((2, 2, 3), np.uint8)), ValueError, "shape (3, 2) differs from out shape (2, 2, 3)"),
    (lambda: qzxform.stretch(A, out=np.zeros((0, 2, 3), np.uint8)), ValueError, "out shape (0, 2, 3)"),
    (lambda: qzxform.stretch(A, (2, 2), True), TypeError, "stretch() takes at most 2 positional arguments (src, shape), not 3"),
    (lambda: qzxform.stretch(A, (2, 2), shape=(2, 2)), TypeError, "stretch() got shape twice"),
    (lambda: qzxform.stretch(shape=(2, 2)), TypeError, "src is needed"),
    (lambda: window(window=(-1, 0, 1, 1)), ValueError, "window[0] (top) -1 lies outside [0, 2147483647]"),
    (lambda: window(window=(0, 0, 1, 0)), ValueError, "window[3] (columns) 0 lies outside [1, 2147483647]"),
    (lambda: window(window=(1, 0, 4, 6)), ValueError, "window rows [1, 5) and columns [0, 6) do not lie inside whole_shape (4, 6)"),
    # Offsets and sizes add in 64 bits: no wrap turns a window far outside into one inside.
    (lambda: window(window=(2**31 - 1, 0, 2**31 - 1, 1)), ValueError, "window rows [2147483647, 4294967294)"),
    (lambda: window(source_rect=(2**31 - 1, 0, 2**31 - 1, 3)), ValueError, "source_rect rows [2147483647, 4294967294) and columns [0, 3) reach beyond 2147483647"),
    (lambda: window(source_rect=(-2**31 - 1, 0, 2, 3)), ValueError, "source_rect[0] (top) -2147483649 lies outside [-2147483648, 2147483647]"),
    (lambda: window(source_rect=(1, 0, 2, 3)), ValueError, "the window reads rows [1, 3) and columns [0, 3) of src, which has shape (2, 3)"),
    (lambda: window(whole_shape=(4,)), ValueError, "whole_shape must have two entries"),
    (lambda: window(window=(0, 0, 4)), ValueError, "window must have four entries (top, left, rows, columns), not 3"),
    (lambda: window(window="abcd"), TypeError, "window must be a sequence of four integers"),
    (lambda: window(out=np.zeros((4, 5), np.uint8)), ValueError, "out shape (4, 5) must start with the window's (4, 6)"),
    (lambda: window(tile=(0, 0)), TypeError, "stretch_window() takes no argument tile; it takes src, whole_shape, window,"),
]


@pytest.mark.parametrize("call,error,text", BAD, ids=[b[2] for b in BAD])
def test_bad_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)
