# Type stubs of the extension module qzxform._qzxform: the stretch of NumPy arrays and PIL images
# (whole or a window of it), the exact factor, its rounding modes and the library's errors.
import decimal
import enum
import fractions
from typing import Any, Callable, Optional, Sequence, Tuple, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

_A = TypeVar("_A", bound=np.ndarray)
# A PIL.Image.Image (the last overload, for what is no array-like): Pillow is not needed to
# type-check callers that do not use it.
_PILImage = Any

__version__: str

class Error(Exception): ...
class ArgumentError(Error, ValueError): ...
class BadParamsError(ArgumentError): ...
class ZeroDivideError(ArgumentError, ZeroDivisionError): ...
class BadNumberError(ArgumentError): ...
class FormatMismatchError(ArgumentError): ...
class BadFormatError(ArgumentError): ...
class IntegerOverflowError(Error, OverflowError): ...
class CastOverflowError(IntegerOverflowError): ...
class NegationOverflowError(IntegerOverflowError): ...
class AddOverflowError(IntegerOverflowError): ...
class TileError(Error, RuntimeError): ...

class Rounding(enum.IntEnum):
    NEAREST = 16
    CENTER = 32
    OUTWARD = 48
    OUTWARD_ORDERED = 64

class Factor:
    def __init__(self, source: Tuple[int, int], destination: Tuple[int, int]) -> None: ...
    @staticmethod
    def from_scale(scale: float, offset: float) -> Factor: ...
    @property
    def anum(self) -> int: ...
    @property
    def bnum(self) -> int: ...
    @property
    def den(self) -> int: ...
    @property
    def scale(self) -> float: ...
    @property
    def offset(self) -> float: ...
    @overload
    def forward(self, x: int, rounding: Union[Rounding, int]) -> int: ...
    @overload
    def forward(self, x: float) -> float: ...
    @overload
    def backward(self, x: int, rounding: Union[Rounding, int]) -> int: ...
    @overload
    def backward(self, x: float) -> float: ...
    @overload
    def forward_range(
        self, range: Tuple[int, int], rounding: Union[Rounding, int]
    ) -> Tuple[int, int]: ...
    @overload
    def forward_range(self, range: Tuple[float, float]) -> Tuple[float, float]: ...
    @overload
    def backward_range(
        self, range: Tuple[int, int], rounding: Union[Rounding, int]
    ) -> Tuple[int, int]: ...
    @overload
    def backward_range(self, range: Tuple[float, float]) -> Tuple[float, float]: ...
    def inverse(self) -> Factor: ...
    def shift(self, n: int) -> bool: ...
    def __mul__(self, other: Factor) -> Factor: ...
    def __imul__(self, other: Factor) -> Factor: ...
    def __rtruediv__(self, n: int) -> Factor: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __copy__(self) -> Factor: ...
    def __deepcopy__(self, memo: object) -> Factor: ...
    __hash__: None  # type: ignore[assignment]

class Workers:
    def __init__(self, threads: int = 0) -> None: ...
    @property
    def threads(self) -> int: ...

_Number = Union[int, float, fractions.Fraction, decimal.Decimal, np.number]
Scale = Union[_Number, Tuple[_Number, _Number], Sequence[_Number]]
Progress = Callable[[float], Optional[bool]]

class Cancelled(Error): ...

@overload
def stretch(
    src: npt.ArrayLike,
    shape: Optional[Sequence[int]] = None,
    *,
    scale: Optional[Scale] = None,
    out: None = None,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: Optional[int] = None,
    workers: Optional[Workers] = None,
    progress: Optional[Progress] = None,
) -> np.ndarray: ...
@overload
def stretch(
    src: Union[npt.ArrayLike, _PILImage],
    shape: Optional[Sequence[int]] = None,
    *,
    scale: Optional[Scale] = None,
    out: _A,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: Optional[int] = None,
    workers: Optional[Workers] = None,
    progress: Optional[Progress] = None,
) -> _A: ...
@overload
def stretch(
    src: _PILImage,
    shape: Optional[Sequence[int]] = None,
    *,
    scale: Optional[Scale] = None,
    out: None = None,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: Optional[int] = None,
    workers: Optional[Workers] = None,
    progress: Optional[Progress] = None,
) -> _PILImage: ...
@overload
def stretch_window(
    src: npt.ArrayLike,
    whole_shape: Sequence[int],
    window: Sequence[int],
    *,
    source_rect: Optional[Sequence[int]] = None,
    out: None = None,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: Optional[int] = None,
    workers: Optional[Workers] = None,
    progress: Optional[Progress] = None,
) -> np.ndarray: ...
@overload
def stretch_window(
    src: Union[npt.ArrayLike, _PILImage],
    whole_shape: Sequence[int],
    window: Sequence[int],
    *,
    source_rect: Optional[Sequence[int]] = None,
    out: _A,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: Optional[int] = None,
    workers: Optional[Workers] = None,
    progress: Optional[Progress] = None,
) -> _A: ...
@overload
def stretch_window(
    src: _PILImage,
    whole_shape: Sequence[int],
    window: Sequence[int],
    *,
    source_rect: Optional[Sequence[int]] = None,
    out: None = None,
    mirror_x: bool = False,
    mirror_y: bool = False,
    threads: Optional[int] = None,
    workers: Optional[Workers] = None,
    progress: Optional[Progress] = None,
) -> _PILImage: ...
def _window_source(
    source_rect: Sequence[int],
    whole_shape: Sequence[int],
    window: Sequence[int],
    mirror_x: bool = False,
    mirror_y: bool = False,
) -> Tuple[int, int, int, int]: ...
def _how_read(a: np.ndarray) -> str: ...
def _how_written(a: np.ndarray) -> str: ...
