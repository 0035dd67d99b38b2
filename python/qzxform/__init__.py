"""Exact raster image geometry for NumPy arrays and PIL images.

``stretch`` resizes an array by exact nearest-neighbour point sampling: each pixel of the result
receives the source pixel that contains the image of its centre, onto a shape or by a scale.
``stretch_window`` gives any window of such a stretch exactly (for tiles), and ``pyramid`` every
level of a pyramid, each an exact stretch of the full image. ``Factor`` is the exact
one-dimensional map behind it, ``Rounding`` its rounding modes, and the exception classes are the
library's errors. ``qzxform.dask`` stretches dask arrays chunk by chunk. A call runs on a pool of
threads that the module makes on first use and keeps; ``Workers`` is a pool of one's own, passed
as ``stretch(..., workers=pool)``.

    >>> import numpy as np, qzxform
    >>> qzxform.stretch(np.arange(4, dtype=np.uint8).reshape(1, 4), (1, 2))
    array([[1, 3]], dtype=uint8)
"""

import operator
from typing import Any, List, Tuple

import numpy as np

from ._qzxform import (
    AddOverflowError,
    ArgumentError,
    BadFormatError,
    BadNumberError,
    BadParamsError,
    Cancelled,
    CastOverflowError,
    Error,
    Factor,
    FormatMismatchError,
    IntegerOverflowError,
    NegationOverflowError,
    Rounding,
    TileError,
    Workers,
    ZeroDivideError,
    __version__,
    _window_source,
    stretch,
    stretch_window,
)

__all__ = [
    "AddOverflowError",
    "ArgumentError",
    "BadFormatError",
    "BadNumberError",
    "BadParamsError",
    "Cancelled",
    "CastOverflowError",
    "Error",
    "Factor",
    "FormatMismatchError",
    "IntegerOverflowError",
    "NegationOverflowError",
    "Rounding",
    "TileError",
    "Workers",
    "ZeroDivideError",
    "__version__",
    "stretch",
    "pyramid",
    "stretch_window",
]


def _level_shapes(shape: Tuple[int, ...], min_side: Any) -> List[Tuple[int, int]]:
    """(rows, columns) of each level of a pyramid of an image of `shape`: level k's sides the
    ceiling of the full ones over 2^k, down to the first level whose sides are both at most
    min_side."""
    if isinstance(min_side, bool) or not hasattr(min_side, "__index__"):
        raise TypeError(f"min_side must be an integer, not {type(min_side).__name__}")
    least = operator.index(min_side)
    if least < 1:
        raise ValueError(f"min_side {least} must be at least 1")
    rows, cols = int(shape[0]), int(shape[1])
    levels = [(rows, cols)]
    k = 0
    while max(levels[-1]) > least:
        k += 1
        levels.append((-(-rows >> k), -(-cols >> k)))
    return levels


def pyramid(
    a: Any, *, min_side: int = 256, mirror_x: bool = False, mirror_y: bool = False
) -> List[Any]:
    """Every level of a pyramid of a (rows, columns, ...) array, the full one first: level k's
    sides are the ceiling of the full ones over 2^k, down to the first level whose sides are both
    at most min_side. Each level is the exact stretch of the full array (never of the level
    above), so a class map keeps its pixels at every level; each is a new array."""
    src = a if isinstance(a, np.ndarray) else np.asarray(a)
    if src.ndim < 2:
        raise ValueError(f"a must have at least two axes (rows, columns), not shape {src.shape}")
    return [stretch(src, shape, mirror_x=mirror_x, mirror_y=mirror_y)
            for shape in _level_shapes(src.shape, min_side)]
