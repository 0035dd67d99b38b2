"""Shared fixtures of the Python tests: a seeded random generator whose seed is printed (pytest
shows it when a test fails; QZXF_SEED=N repeats a run), and the exact reference stretch."""

import os
import random

import numpy as np
import pytest


@pytest.fixture
def rng():
    seed = int(os.environ.get("QZXF_SEED", random.SystemRandom().randrange(2**32)))
    print(f"seed {seed} (QZXF_SEED={seed} repeats it)")
    return np.random.default_rng(seed)


def source_indices(source, destination, mirror):
    """The source index of each destination index, from integer arithmetic alone: the pixel
    under the centre (2x + 1) / 2 scaled by source / destination, the far edge first when
    mirrored (so a mirrored stretch is the flip of the plain one)."""
    x = np.arange(destination, dtype=np.int64)
    num, den = (2 * x + 1) * source, 2 * destination
    if mirror:
        return source - (-((-num) // den))  # source - ceil(num / den)
    return num // den


def reference(src, shape, mirror_x=False, mirror_y=False):
    rows = source_indices(src.shape[0], shape[0], mirror_y)
    cols = source_indices(src.shape[1], shape[1], mirror_x)
    return src[rows][:, cols]


class _Bytes:
    def __init__(self, a):
        self.__array_interface__ = {
            "shape": a.shape + (a.dtype.itemsize,),
            "typestr": "|u1",
            "data": (a.__array_interface__["data"][0], False),
            "strides": a.strides + (1,),
            "version": 3,
        }
        self.base = a  # keeps a alive


def raw(a):
    """The bytes of every element of a, padding included, as a uint8 view of a."""
    return np.asarray(_Bytes(a))


def same_bytes(a, b):
    """Equal shape, dtype and bytes (NaNs, non-canonical bools and padding included)."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(raw(a), raw(b))


def random_array(rng, shape, dtype):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    return rng.integers(0, 256, size=n, dtype=np.uint8).view(dtype).reshape(shape)
