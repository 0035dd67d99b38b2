"""Exact raster image geometry for NumPy arrays.

``stretch`` resamples an array by the exact point-sampling rule: each pixel of the result
receives the source pixel that contains the image of its centre. ``Factor`` is the exact
one-dimensional map behind it, ``Rounding`` its rounding modes, and the exception classes are the
library's errors. ``qzxform.dask`` stretches dask arrays chunk by chunk. ``stretch(...,
threads=N)`` runs on a pool of threads that the module makes on first use and keeps;
``Workers`` is a pool of one's own, passed as ``stretch(..., workers=pool)``.

    >>> import numpy as np, qzxform
    >>> qzxform.stretch(np.arange(4, dtype=np.uint8).reshape(1, 4), (1, 2))
    array([[1, 3]], dtype=uint8)
"""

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
    "Workers",
    "ZeroDivideError",
    "__version__",
    "stretch",
    "stretch_window",
]
