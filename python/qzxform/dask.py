"""The exact stretch of dask arrays, chunk by chunk.

Each output chunk is one task. Its source region is exactly the rows and columns that the
chunk's first and last pixel centres map to (the rule is monotonic, so every pixel between maps
between them), found with the same exact factor as the library's tables; the task gathers that
region from the source chunks it overlaps and stretches it with the whole stretch's transform
applied to the chunk's window, so every chunking gives the in-memory result pixel for pixel.
"""

from __future__ import annotations

import bisect
import operator
from typing import Any, List, Sequence, Tuple

import numpy as np

from ._qzxform import Factor, Rounding, _stretch_window

__all__ = ["stretch"]


def _size(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    v = operator.index(value)
    if not 1 <= v <= 2**31 - 1:
        raise ValueError(f"{name} {v} must lie in [1, 2147483647]")
    return v


def _flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


class _Axis:
    """One axis of the stretch: source index of each destination index, and the source chunks."""

    def __init__(self, source: int, destination: int, mirror: bool, chunks: Sequence[int]):
        self.source = source
        self.mirror = mirror
        # Destination coordinates to source ones, counted from the far edge when mirrored: the
        # engine's own transform, exact for every size (no offset).
        self.factor = Factor((0, destination), (0, -source if mirror else source))
        self.starts = [0]
        for c in chunks:
            self.starts.append(self.starts[-1] + c)

    def index(self, d: int) -> int:
        s = self.factor.forward(d, Rounding.CENTER)
        return s + self.source if self.mirror else s

    def region(self, d0: int, d1: int) -> Tuple[int, int, List[int]]:
        """Source [s0, s1) that destination [d0, d1) reads, and the source chunks it overlaps."""
        a, b = self.index(d0), self.index(d1 - 1)
        s0, s1 = min(a, b), max(a, b) + 1
        first = bisect.bisect_right(self.starts, s0) - 1
        last = bisect.bisect_left(self.starts, s1) - 1
        return s0, s1, list(range(first, last + 1))


def _piece(piece: Any, declared: Tuple[int, ...], dtype: Any, where: Tuple[int, int]) -> np.ndarray:
    """A source chunk as computed, refused unless it has the shape and dtype that its array
    declares: a chunk that is shorter would leave bytes of the result unwritten."""
    p = np.asarray(piece)
    if p.shape != declared or p.dtype != dtype:
        raise ValueError(
            f"source chunk {where} has shape {p.shape} and dtype {p.dtype}; "
            f"its dask array declares {declared} and {np.dtype(dtype)}"
        )
    return p


def _chunk(
    pieces: List[List[Any]],
    row_chunks: List[Tuple[int, int, int]],
    col_chunks: List[Tuple[int, int, int]],
    region: Tuple[int, int, int, int],
    window: Tuple[int, int, int, int],
    sizes: Tuple[int, int, int, int],
    mirror: Tuple[bool, bool],
    dtype: Any,
    pixel: Tuple[int, ...],
    threads: int,
) -> np.ndarray:
    """One output chunk: window (rows r0..r1, columns c0..c1) from region (s0..s1, t0..t1).
    row_chunks and col_chunks are the (index, start, size) of the source chunks it reads."""
    s0, s1, t0, t1 = region
    r0, r1, c0, c1 = window
    if len(pieces) == 1 and len(pieces[0]) == 1:
        (i, rs, rn), (j, cs, cn) = row_chunks[0], col_chunks[0]
        p = _piece(pieces[0][0], (rn, cn) + pixel, dtype, (i, j))
        src = p[s0 - rs : s1 - rs, t0 - cs : t1 - cs]
    else:
        src = np.empty((s1 - s0, t1 - t0) + pixel, dtype=dtype)
        for row, (i, rs, rn) in zip(pieces, row_chunks):
            for piece, (j, cs, cn) in zip(row, col_chunks):
                p = _piece(piece, (rn, cn) + pixel, dtype, (i, j))
                a, b = max(s0, rs), min(s1, rs + p.shape[0])
                c, d = max(t0, cs), min(t1, cs + p.shape[1])
                src[a - s0 : b - s0, c - t0 : d - t0] = p[a - rs : b - rs, c - cs : d - cs]
    out = np.empty((r1 - r0, c1 - c0) + pixel, dtype=dtype)
    sh, sw, dh, dw = sizes
    return _stretch_window(
        src, s0, t0, sh, sw, out, r0, c0, dh, dw, mirror[0], mirror[1], threads
    )


def stretch(
    array: Any,
    shape: Sequence[int],
    *,
    chunks: Any = None,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: int = 1,
) -> Any:
    """Stretch a dask array of (rows, columns, ...) onto shape (rows, columns), lazily.

    Equals ``qzxform.stretch(array.compute(), shape, mirror_x=..., mirror_y=...)`` for every
    chunking of the source and the result. ``chunks`` is the result's chunking of rows and
    columns in any form that dask accepts (the source's chunk size by default); the trailing
    axes (the pixel) form one chunk. A NumPy array is taken as a dask array of one chunk.
    ``threads`` is each chunk's thread count, as in ``qzxform.stretch``: other than 1, a chunk
    runs on the module's pool (0: every core), which the tasks of a threaded scheduler share.
    """
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    if not isinstance(array, da.Array):
        if not isinstance(array, np.ndarray):
            raise TypeError(f"array must be a dask or NumPy array, not {type(array).__name__}")
        array = da.from_array(array, chunks=array.shape)
    if array.ndim < 2:
        raise ValueError(
            f"array must have at least two axes (rows, columns), not shape {array.shape}"
        )
    if array.dtype.hasobject:
        raise TypeError(
            f"array has dtype {array.dtype}, whose elements are object references, "
            "not plain bytes"
        )
    if any(np.isnan(s) for s in array.shape):
        raise ValueError(f"array shape {array.shape} must be known (compute its chunk sizes)")
    if array.shape[0] < 1 or array.shape[1] < 1 or array.dtype.itemsize * int(
        np.prod(array.shape[2:], dtype=np.int64)
    ) < 1:
        raise ValueError(f"array of shape {array.shape} has no pixels to sample")
    if isinstance(shape, (str, bytes)) or not isinstance(shape, (Sequence, np.ndarray)):
        raise TypeError(
            f"shape must be a sequence of two integers (rows, columns), not {type(shape).__name__}"
        )
    if len(shape) != 2:
        raise ValueError(f"shape must have two entries (rows, columns), not {len(shape)}")
    dh, dw = _size(shape[0], "shape[0] (rows)"), _size(shape[1], "shape[1] (columns)")
    mx, my = _flag(mirror_x, "mirror_x"), _flag(mirror_y, "mirror_y")
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}")
    if not 0 <= threads <= 1 << 16:
        raise ValueError(f"threads {threads} must be 0 (every core) to {1 << 16}")
    threads = int(threads)
    sh, sw = (_size(s, n) for s, n in zip(array.shape[:2], ("array rows", "array columns")))

    pixel = tuple(int(s) for s in array.shape[2:])
    if any(len(c) != 1 for c in array.chunks[2:]):
        array = array.rechunk({k: -1 for k in range(2, array.ndim)})
    out_shape = (dh, dw) + pixel
    if chunks is None:
        chunks = array.chunksize[:2]
    if isinstance(chunks, (tuple, list)) and len(chunks) == 2:
        chunks = tuple(chunks) + (-1,) * len(pixel)
    try:
        out_chunks = da.core.normalize_chunks(chunks, shape=out_shape, dtype=array.dtype)
    except (ValueError, TypeError) as e:
        raise ValueError(f"chunks {chunks!r} do not fit shape {out_shape}: {e}") from None
    if any(len(c) != 1 for c in out_chunks[2:]):
        raise ValueError(f"chunks {chunks!r} must not split the pixel axes {pixel}")

    rows = _Axis(sh, dh, my, array.chunks[0])
    cols = _Axis(sw, dw, mx, array.chunks[1])
    name = "qzxform-stretch-" + tokenize(array, dh, dw, out_chunks, mx, my)
    tail = (0,) * len(pixel)
    dsk = {}
    r0 = 0
    for i, rc in enumerate(out_chunks[0]):
        c0 = 0
        for j, cc in enumerate(out_chunks[1]):
            if rc == 0 or cc == 0:  # an empty output chunk reads nothing
                dsk[(name, i, j) + tail] = (np.empty, (rc, cc) + pixel, array.dtype)
                c0 += cc
                continue
            s0, s1, row_chunks = rows.region(r0, r0 + rc)
            t0, t1, col_chunks = cols.region(c0, c0 + cc)
            pieces = [[(array.name, a, b) + tail for b in col_chunks] for a in row_chunks]
            dsk[(name, i, j) + tail] = (
                _chunk,
                pieces,
                [(a, rows.starts[a], rows.starts[a + 1] - rows.starts[a]) for a in row_chunks],
                [(b, cols.starts[b], cols.starts[b + 1] - cols.starts[b]) for b in col_chunks],
                (s0, s1, t0, t1),
                (r0, r0 + rc, c0, c0 + cc),
                (sh, sw, dh, dw),
                (mx, my),
                array.dtype,
                pixel,
                threads,
            )
            c0 += cc
        r0 += rc
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[array])
    meta = np.empty((0,) * array.ndim, dtype=array.dtype)
    return da.Array(graph, name, out_chunks, meta=meta)
