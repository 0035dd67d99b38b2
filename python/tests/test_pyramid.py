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
    for level in levels:
        graph = dict(level.__dask_graph__())
        # The level's tasks and the source's chunks, one each; nothing of another level.
        assert {k[0] for k in graph} == {level.name, src.name}
        for key in dask.core.flatten(level.__dask_keys__()):
            deps = dask.core.get_dependencies(graph, key)
            assert len(deps) == 1 and {k[0] for k in deps} == {src.name}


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
