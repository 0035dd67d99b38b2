"""PIL images for qzxform.stretch: an image's pixels as an array, and the result's array made a
PIL image of the same mode, with the source's palette and info. PIL is never imported here.
"""

import sys
from typing import Any, Callable, Optional, Tuple

import numpy as np


def split(obj: Any) -> Optional[Tuple[np.ndarray, Callable[[np.ndarray], Any]]]:
    """(pixels, rebuild) for a PIL image, None for anything else."""
    # An image exists only once PIL.Image is imported; until then nothing is one.
    Image = sys.modules.get("PIL.Image")
    if Image is None or not isinstance(obj, Image.Image):
        return None
    image = obj

    def rebuild(a: np.ndarray) -> Any:
        # fromarray picks the mode from the dtype and the pixel; where several modes share them
        # (P and L) the source's raw layout is the result's.
        new = Image.fromarray(a)
        if new.mode != image.mode:
            a = np.ascontiguousarray(a)
            new = Image.frombuffer(image.mode, (a.shape[1], a.shape[0]), a, "raw", image.mode, 0, 1)
        if image.palette is not None and image.mode in ("P", "PA"):
            mode = image.palette.mode
            new.putpalette(image.getpalette(mode), mode)
        new.info.update(image.info)
        return new

    return np.asarray(image), rebuild
