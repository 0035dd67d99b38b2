"""qzxform.pyramid and qzxform.dask.pyramid: the level sizes (the ceiling of the full sides over
2^k, down to the first level within min_side), every level the exact stretch of the full image,
mirrors included, and each dask level's graph reading only the source's chunks."""

import numpy as np
import pytest

import dask
import dask.array as da

import qzxform
import qzxform.dask as qd
from conftest import random_array, reference, same_bytes

LEVELS = [
    # full shape, min_side, the levels' shapes
    ((1000, 600), 256, [(1000, 600), (500, 300), (250, 150)]),
    ((1001, 3), 256, [(1001, 3), (501, 2), (251, 1)]),
    ((256, 256), 256, [(256, 256)]),
    ((257, 1), 256, [(257, 1), (129, 1)]),
    ((1, 1), 1, [(1, 1)]),
    ((5, 7), 1, [(5, 7), (3, 4), (2, 2), (1, 1)]),
    ((37, 20), 10, [(37, 20), (19, 10), (10, 5)]),
]


@pytest.mark.parametrize("shape,min_side,want", LEVELS, ids=[str(c[:2]) for c in LEVELS])
def test_level_shapes_and_pixels(rng, shape, min_side, want):
    a = random_array(rng, shape + (2,), np.uint16)
    for mx, my in [(False, False), (True, True), (True, False)]:
        levels = qzxform.pyramid(a, min_side=min_side, mirror_x=mx, mirror_y=my)
        assert [l.shape[:2] for l in levels] == want
        for level in levels:
            assert same_bytes(level, reference(a, level.shape[:2], mx, my))
        chunks = (shape[0] // 4 + 1, shape[1] // 3 + 1, 2)
        lazy = qd.pyramid(da.from_array(a, chunks=chunks), min_side=min_side, mirror_x=mx, mirror_y=my)
        assert [l.shape[:2] for l in lazy] == want
        for level, got in zip(levels, dask.compute(*lazy, scheduler="threads")):
            assert same_bytes(got, level)


def test_each_dask_level_reads_only_the_source_chunks():
    src = da.from_array(np.zeros((300, 200), np.uint8), chunks=(64, 50))
    levels = qd.pyramid(src, min_side=32)
    names = {level.name for level in levels}
    for level in levels:
        graph = dict(level.__dask_graph__())
        # Nothing of another level; every task that reads a chunk reads x's.
        assert not (names - {level.name}) & {k[0] for k in graph}
        leaves = {k for k in graph if not dask.core.get_dependencies(graph, k)}
        assert {k[0] for k in leaves} == {src.name}
        # Chunks of x's size at most, even but for the last, as zarr stores them.
        for c, full in zip(level.chunks, (64, 50)):
            assert len(set(c[:-1])) <= 1 and c[-1] <= c[0] <= full


BAD = [
    (lambda: qzxform.pyramid(np.zeros((4, 4)), min_side=0), ValueError, "min_side 0 must be at least 1"),
    (lambda: qzxform.pyramid(np.zeros((4, 4)), min_side=2.0), TypeError, "min_side must be an integer, not float"),
    (lambda: qzxform.pyramid(np.zeros(4)), ValueError, "a must have at least two axes"),
    (lambda: qd.pyramid([[1]]), TypeError, "x must be a dask or NumPy array"),
    (lambda: qd.pyramid(da.zeros(5)), ValueError, "x must have at least two axes"),
    (lambda: qd.pyramid(da.zeros((4, 4)), min_side=True), TypeError, "min_side must be an integer, not bool"),
]


@pytest.mark.parametrize("call,error,text", BAD, ids=[b[2] for b in BAD])
def test_bad_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


def test_levels_written_to_zarr_are_the_exact_multiscale(tmp_path):
    # As an OME-Zarr writer would: each level stored on its own with to_zarr, read back equal to
    # the in-memory stretch of the full array.
    zarr = pytest.importorskip("zarr", reason="zarr is missing (Debian: python3-zarr)")
    a = random_array(np.random.default_rng(7), (700, 500, 3), np.uint8)
    lazy = qd.pyramid(da.from_array(a, chunks=(128, 96, 3)), min_side=64)
    for k, level in enumerate(lazy):
        level.to_zarr(str(tmp_path / str(k)))
        stored = zarr.open(str(tmp_path / str(k)), mode="r")[...]
        assert same_bytes(stored, qzxform.stretch(a, level.shape[:2]))
