"""The exact stretch of dask arrays, chunk by chunk.

Each output chunk is one task, which reads only the source chunks that its pixels map to (the
rule is monotonic, so the pixels that read one source chunk are a band of the output chunk) and
stretches each band straight from its source chunk with qzxform.stretch_window, as a window of
the whole stretch: no copy of the source region is assembled, and every chunking gives the
in-memory result pixel for pixel. ``pyramid`` makes every level of a pyramid the same way, each
from the source's own chunks.
"""

from __future__ import annotations

import bisect
import operator
from typing import Any, List, Sequence, Tuple

import numpy as np

from ._qzxform import _window_source, stretch_window

__all__ = ["pyramid", "stretch"]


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
    """One axis of the stretch: the source chunks, and which of them destination indices read."""

    def __init__(self, source: int, destination: int, mirror: bool, chunks: Sequence[int]):
        self.source = source
        self.destination = destination
        self.mirror = mirror
        self.starts = [0]
        for c in chunks:
            self.starts.append(self.starts[-1] + c)

    def span(self, d0: int, d1: int) -> Tuple[int, int]:
        """The source [s0, s1) that destination [d0, d1) reads: the module's one copy of the
        rule, asked on a window one pixel wide."""
        top, _, rows, _ = _window_source(
            (0, 0, self.source, 1), (self.destination, 1), (d0, 0, d1 - d0, 1), False, self.mirror
        )
        return top, top + rows

    def cut(self, edge: int, lo: int, hi: int) -> int:
        """The first destination index in [lo, hi) whose source index lies past `edge` (below it
        when mirrored), or hi: the map is monotonic, so a binary search finds it."""
        while lo < hi:
            mid = (lo + hi) // 2
            s = self.span(mid, mid + 1)[0]
            if (s < edge) if self.mirror else (s >= edge):
                hi = mid
            else:
                lo = mid + 1
        return lo

    def carried(self) -> Tuple[int, ...]:
        """The source's chunks carried through the stretch: chunks of the destination cut where
        the source's are, so that each reads one source chunk (on a reduced axis; an enlarged one
        keeps the source's chunk size, lest its chunks grow by the factor)."""
        if self.destination > self.source:
            return ()
        edges = sorted({self.cut(e, 0, self.destination) for e in self.starts[1:-1]} |
                       {0, self.destination})
        return tuple(b - a for a, b in zip(edges, edges[1:]) if b > a)

    def parts(self, d0: int, d1: int) -> List[Tuple[int, int, int, int, int]]:
        """(chunk, its start, its size, e0, e1) for each source chunk that destination [d0, d1)
        reads, destination [e0, e1) being the indices that read it. The map is monotonic, so
        those are consecutive; a chunk that no index reads (a reduction skipping it) is left out."""
        s0, s1 = self.span(d0, d1)
        first = bisect.bisect_right(self.starts, s0) - 1
        last = bisect.bisect_left(self.starts, s1) - 1
        # The chunks in the order that the destination indices read them (from the source's far
        # end when mirrored), and cuts[n]: the first destination index that reads chunk n of it.
        order = range(last, first - 1, -1) if self.mirror else range(first, last + 1)
        cuts = [d0]
        for k in list(order)[1:]:
            edge = self.starts[k + 1] if self.mirror else self.starts[k]
            cuts.append(self.cut(edge, cuts[-1], d1))
        cuts.append(d1)
        out = []
        for n, k in enumerate(order):
            e0, e1 = cuts[n], cuts[n + 1]
            if e0 < e1:
                out.append((k, self.starts[k], self.starts[k + 1] - self.starts[k], e0, e1))
        return out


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
    row_parts: List[Tuple[int, int, int, int, int]],
    col_parts: List[Tuple[int, int, int, int, int]],
    corner: Tuple[int, int],
    sizes: Tuple[int, int, int, int],
    mirror: Tuple[bool, bool],
    out_shape: Tuple[int, ...],
    dtype: Any,
    threads: int,
) -> np.ndarray:
    """One output chunk, whose top-left pixel is `corner` of the whole result: each part of it
    stretched straight from the one source chunk it reads, as a window of the whole stretch."""
    r0, c0 = corner
    sh, sw, dh, dw = sizes
    pixel = out_shape[2:]
    out = np.empty(out_shape, dtype=dtype)
    for row, (i, rs, rn, e0, e1) in zip(pieces, row_parts):
        for piece, (j, cs, cn, f0, f1) in zip(row, col_parts):
            p = _piece(piece, (rn, cn) + pixel, dtype, (i, j))
            stretch_window(
                p,
                (dh, dw),
                (e0, f0, e1 - e0, f1 - f0),
                source_rect=(-rs, -cs, sh, sw),
                out=out[e0 - r0 : e1 - r0, f0 - c0 : f1 - c0],
                mirror_x=mirror[0],
                mirror_y=mirror[1],
                threads=threads,
            )
    return out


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
    columns in any form that dask accepts; by default a reduced axis is cut where the source's
    chunks meet, so that each output chunk reads one source chunk, and any other axis gets the
    source's chunk size. The trailing axes (the pixel) form one chunk. A NumPy array is taken
    as a dask array of one chunk. ``threads`` is each chunk's thread count, as in
    ``qzxform.stretch``: other than 1, a chunk runs on the module's pool (0: every core), which
    the tasks of a threaded scheduler share.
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
    rows = _Axis(sh, dh, my, array.chunks[0])
    cols = _Axis(sw, dw, mx, array.chunks[1])
    if chunks is None:
        chunks = tuple(a.carried() or size for a, size in zip((rows, cols), array.chunksize[:2]))
    if isinstance(chunks, (tuple, list)) and len(chunks) == 2:
        chunks = tuple(chunks) + (-1,) * len(pixel)
    try:
        out_chunks = da.core.normalize_chunks(chunks, shape=out_shape, dtype=array.dtype)
    except (ValueError, TypeError) as e:
        raise ValueError(f"chunks {chunks!r} do not fit shape {out_shape}: {e}") from None
    if any(len(c) != 1 for c in out_chunks[2:]):
        raise ValueError(f"chunks {chunks!r} must not split the pixel axes {pixel}")

    name = "qzxform-stretch-" + tokenize(array, dh, dw, out_chunks, mx, my)
    tail = (0,) * len(pixel)
    row_parts = []
    r0 = 0
    for rc in out_chunks[0]:
        row_parts.append(rows.parts(r0, r0 + rc) if rc else [])
        r0 += rc
    col_parts = []
    c0 = 0
    for cc in out_chunks[1]:
        col_parts.append(cols.parts(c0, c0 + cc) if cc else [])
        c0 += cc
    dsk = {}
    r0 = 0
    for i, rc in enumerate(out_chunks[0]):
        c0 = 0
        for j, cc in enumerate(out_chunks[1]):
            rp, cp = row_parts[i], col_parts[j]
            pieces = [[(array.name, a[0], b[0]) + tail for b in cp] for a in rp]
            dsk[(name, i, j) + tail] = (
                _chunk, pieces, rp, cp, (r0, c0), (sh, sw, dh, dw), (mx, my),
                (rc, cc) + pixel, array.dtype, threads,
            )
            c0 += cc
        r0 += rc
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[array])
    meta = np.empty((0,) * array.ndim, dtype=array.dtype)
    return da.Array(graph, name, out_chunks, meta=meta)


def pyramid(
    x: Any, *, min_side: int = 256, mirror_x: bool = False, mirror_y: bool = False
) -> List[Any]:
    """Every level of a pyramid of a dask array of (rows, columns, ...), lazily, the full one
    first: level k's sides are the ceiling of the full ones over 2^k, down to the first level
    whose sides are both at most min_side. Each level is ``stretch`` of x itself, in chunks of x's
    size (at most), whose graph reads x's chunks and never the level above: written level by level (with
    ``to_zarr``, say) they make an exact multiscale. A NumPy array is taken as one chunk."""
    from . import _level_shapes

    import dask.array as da

    if not isinstance(x, da.Array):
        if not isinstance(x, np.ndarray):
            raise TypeError(f"x must be a dask or NumPy array, not {type(x).__name__}")
        x = da.from_array(x, chunks=x.shape)
    if x.ndim < 2:
        raise ValueError(f"x must have at least two axes (rows, columns), not shape {x.shape}")
    if any(np.isnan(s) for s in x.shape):
        raise ValueError(f"x shape {x.shape} must be known (compute its chunk sizes)")
    levels = []
    for shape in _level_shapes(x.shape, min_side):
        level = stretch(x, shape, mirror_x=mirror_x, mirror_y=mirror_y)
        # A reduced level is cut where x's chunks meet (each task reads one chunk of x), which
        # leaves its chunks of uneven sizes; zarr stores only even ones, so the pieces are joined
        # into chunks of x's size (tasks that join small pieces, never reading x again).
        even = tuple(min(c, s) for c, s in zip(x.chunksize[:2], shape)) + x.chunksize[2:]
        if any(len(set(c[:-1])) > 1 or c[-1] > c[0] for c in level.chunks):
            level = level.rechunk(even)
        levels.append(level)
    return levels
