"""qzxform.dask.stretch: equal to the in-memory stretch for random chunkings of the source and
the result, mirrors included, on the threaded, process and distributed schedulers; each output
chunk reads only the source chunks its pixels map to; bad arguments raise."""

import numpy as np
import pytest

import dask
import dask.array as da

import qzxform
import qzxform.dask as qd
from conftest import random_array, reference, same_bytes


def random_chunks(rng, n):
    """A random split of n into chunks of at least 1."""
    cuts = sorted(set(int(c) for c in rng.integers(1, n, size=rng.integers(0, min(n, 6)))) if n > 1 else [])
    edges = [0] + cuts + [n]
    return tuple(b - a for a, b in zip(edges, edges[1:]))


def random_case(rng):
    dtype = rng.choice([np.uint8, np.int16, np.float32, np.complex128, "V3"])
    pixel = tuple(int(n) for n in rng.integers(1, 4, size=rng.integers(3)))
    sh, sw = (int(n) for n in rng.integers(1, 30, size=2))
    dh, dw = (int(n) for n in rng.integers(1, 45, size=2))
    data = random_array(rng, (sh, sw) + pixel, dtype)
    src = da.from_array(data, chunks=(random_chunks(rng, sh), random_chunks(rng, sw)) + pixel)
    chunks = (random_chunks(rng, dh), random_chunks(rng, dw))
    return data, src, (dh, dw), chunks, bool(rng.integers(2)), bool(rng.integers(2))


def check(result, data, shape, mx, my, **compute):
    assert result.shape == tuple(shape) + data.shape[2:] and result.dtype == data.dtype
    got = result.compute(**compute)
    assert same_bytes(got, qzxform.stretch(data, shape, mirror_x=mx, mirror_y=my))
    assert same_bytes(got, reference(data, shape, mx, my))


def test_random_chunkings_on_the_threaded_scheduler(rng):
    for _ in range(200):
        data, src, shape, chunks, mx, my = random_case(rng)
        result = qd.stretch(src, shape, chunks=chunks, mirror_x=mx, mirror_y=my)
        assert result.chunks[:2] == chunks
        check(result, data, shape, mx, my, scheduler="threads")


def test_chunks_on_the_module_pool_from_several_tasks_at_once(rng):
    # Chunks of a few hundred KB, so that each task's stretch takes several of the pool's threads
    # while the threaded scheduler runs other tasks on the same pool.
    for threads in (0, 3):
        sh, sw = (int(n) for n in rng.integers(200, 700, size=2))
        data = random_array(rng, (sh, sw, 4), np.uint8)
        src = da.from_array(data, chunks=(random_chunks(rng, sh), random_chunks(rng, sw), 4))
        shape = tuple(int(n) for n in rng.integers(500, 900, size=2))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        result = qd.stretch(src, shape, chunks=(300, 400), mirror_x=mx, mirror_y=my,
                            threads=threads)
        check(result, data, shape, mx, my, scheduler="threads")


def test_default_and_dask_style_chunks(rng):
    data = random_array(rng, (37, 23, 3), np.uint8)
    src = da.from_array(data, chunks=(10, 7, 3))
    for chunks, want in [(None, (10, 7)), (8, (8, 8)), ((5, -1), (5, 50)), ({0: 9}, (9, 50))]:
        result = qd.stretch(src, (41, 50), chunks=chunks)
        assert result.chunksize[:2] == want, chunks
        check(result, data, (41, 50), False, False, scheduler="sync")
    # Pixel axes split in the source are joined; a NumPy array is one chunk.
    check(qd.stretch(da.from_array(data, chunks=(5, 5, 1)), (9, 9)), data, (9, 9), False, False)
    check(qd.stretch(data, (9, 31), chunks=4, mirror_x=True), data, (9, 31), True, False)


def test_by_default_each_output_chunk_of_a_reduction_reads_one_source_chunk(rng):
    for _ in range(40):
        sh, sw = (int(n) for n in rng.integers(2, 60, size=2))
        dh, dw = int(rng.integers(1, sh + 1)), int(rng.integers(1, sw + 1))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        data = random_array(rng, (sh, sw), np.uint8)
        src = da.from_array(data, chunks=(random_chunks(rng, sh), random_chunks(rng, sw)))
        result = qd.stretch(src, (dh, dw), mirror_x=mx, mirror_y=my)
        graph = dict(result.__dask_graph__())
        for key in dask.core.flatten(result.__dask_keys__()):
            assert len(dask.core.get_dependencies(graph, key)) == 1, (key, src.chunks, result.chunks)
        check(result, data, (dh, dw), mx, my, scheduler="sync")


def test_each_output_chunk_reads_only_the_source_chunks_its_pixels_map_to(rng):
    # Source chunks of one pixel (the source keys of an output chunk are the pixels it takes) and
    # random ones (the chunks that hold them).
    for case in range(60):
        sh, sw = (int(n) for n in rng.integers(1, 12, size=2))
        dh, dw = (int(n) for n in rng.integers(1, 16, size=2))
        mx, my = bool(rng.integers(2)), bool(rng.integers(2))
        src_chunks = (1, 1) if case % 2 else (random_chunks(rng, sh), random_chunks(rng, sw))
        src = da.from_array(np.zeros((sh, sw), np.uint8), chunks=src_chunks)
        row_of = np.repeat(np.arange(len(src.chunks[0])), src.chunks[0])
        col_of = np.repeat(np.arange(len(src.chunks[1])), src.chunks[1])
        rc, cc = random_chunks(rng, dh), random_chunks(rng, dw)
        result = qd.stretch(src, (dh, dw), chunks=(rc, cc), mirror_x=mx, mirror_y=my)
        graph = dict(result.__dask_graph__())
        rows = reference(np.arange(sh)[:, None].repeat(sw, 1), (dh, dw), mx, my)
        cols = reference(np.arange(sw)[None, :].repeat(sh, 0), (dh, dw), mx, my)
        r0 = 0
        for i, h in enumerate(rc):
            c0 = 0
            for j, w in enumerate(cc):
                r = rows[r0:r0 + h, c0:c0 + w]
                c = cols[r0:r0 + h, c0:c0 + w]
                want = {(a, b) for a in np.unique(row_of[r]) for b in np.unique(col_of[c])}
                deps = dask.core.get_dependencies(graph, (result.name, i, j))
                assert {k[1:] for k in deps} == want, (i, j)
                c0 += w
            r0 += h


def test_the_process_scheduler(rng):
    cases = [random_case(rng) for _ in range(8)]
    results = [qd.stretch(src, shape, chunks=chunks, mirror_x=mx, mirror_y=my)
               for data, src, shape, chunks, mx, my in cases]
    got = dask.compute(*results, scheduler="processes", num_workers=2)
    for (data, _, shape, _, mx, my), g in zip(cases, got):
        assert same_bytes(g, reference(data, shape, mx, my))


# Closed after its one test, so that the tests after it run on dask's own schedulers alone.
@pytest.fixture
def client():
    import distributed
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def test_a_local_cluster_of_two_worker_processes(rng, client):
    assert len(client.scheduler_info()["workers"]) == 2
    for _ in range(20):
        data, src, shape, chunks, mx, my = random_case(rng)
        result = qd.stretch(src, shape, chunks=chunks, mirror_x=mx, mirror_y=my)
        got = client.compute(result).result()
        assert same_bytes(got, reference(data, shape, mx, my))


def test_empty_chunks_and_any_sequence_as_shape(rng):
    data = random_array(rng, (5, 6, 2), np.int16)
    for src_chunks in [((0, 5), (6,)), ((2, 0, 3), (3, 0, 3)), ((5, 0), (0, 6, 0))]:
        src = da.from_array(data, chunks=src_chunks + ((2,),))
        for out_chunks in [None, ((0, 7), (4, 0)), ((3, 0, 4), (0, 2, 0, 2))]:
            result = qd.stretch(src, (7, 4), chunks=out_chunks, mirror_y=True)
            check(result, data, (7, 4), False, True, scheduler="sync")
    for shape in [[7, 4], np.array([7, 4]), range(7, 3, -3)]:
        check(qd.stretch(da.from_array(data, chunks=2), shape), data, tuple(shape), False, False)


# map_blocks that break the promise of their chunks: one row short, one column long, another
# dtype. The one-piece and the many-piece gathering both refuse them.
LIARS = [
    (lambda x: x[:-1], "has shape (1, 3, 2)"),
    (lambda x: np.concatenate([x, x[:, :1]], axis=1), "has shape (2, 4, 2)"),
    (lambda x: x.astype(np.int32), "has shape (2, 3, 2) and dtype int32"),
]


@pytest.mark.parametrize("lie,text", LIARS, ids=[t for _, t in LIARS])
@pytest.mark.parametrize("shape", [(2, 2), (8, 9)], ids=["one piece", "many pieces"])
def test_chunks_unlike_their_declared_shape_are_refused(lie, text, shape):
    src = da.zeros((6, 9, 2), np.int16, chunks=(2, 3, 2)).map_blocks(lie, dtype=np.int16)
    with pytest.raises(ValueError) as e:
        qd.stretch(src, shape, chunks=shape).compute(scheduler="sync")
    assert "source chunk (0, 0) " + text in str(e.value) and "declares (2, 3, 2)" in str(e.value)


S = da.zeros((4, 5, 3), np.uint8, chunks=2)
BAD = [
    (lambda: qd.stretch([[1]], (1, 1)), TypeError, "array must be a dask or NumPy array"),
    (lambda: qd.stretch(da.zeros(5), (1, 1)), ValueError, "at least two axes"),
    (lambda: qd.stretch(da.from_array(np.zeros((2, 2), object), chunks=1), (1, 1)), TypeError, "object references"),
    (lambda: qd.stretch(da.zeros((0, 2)), (1, 1)), ValueError, "no pixels"),
    (lambda: qd.stretch(S, 3), TypeError, "shape must be a sequence of two integers"),
    (lambda: qd.stretch(S, "ab"), TypeError, "shape must be a sequence of two integers"),
    (lambda: qd.stretch(S, (3,)), ValueError, "shape must have two entries"),
    (lambda: qd.stretch(S, (0, 3)), ValueError, "shape[0] (rows) 0"),
    (lambda: qd.stretch(S, (3, 2.5)), TypeError, "shape[1] (columns) must be an integer"),
    (lambda: qd.stretch(S, (3, 3), mirror_x=1), TypeError, "mirror_x must be a bool"),
    (lambda: qd.stretch(S, (3, 3), mirror_y="no"), TypeError, "mirror_y must be a bool"),
    (lambda: qd.stretch(S, (3, 3), chunks=(2, 2, 1)), ValueError, "must not split the pixel axes"),
    (lambda: qd.stretch(S, (3, 3), chunks=((1, 1), 3)), ValueError, "chunks"),
    (lambda: qd.stretch(S, (3, 3), chunks="many"), ValueError, "chunks"),
    (lambda: qd.stretch(S, (3, 3), threads=-1), ValueError, "threads -1"),
    (lambda: qd.stretch(S, (3, 3), threads=70000), ValueError, "threads 70000"),
    (lambda: qd.stretch(S, (3, 3), threads=2.0), TypeError, "threads must be an integer"),
]


@pytest.mark.parametrize("call,error,text", BAD, ids=[b[2] for b in BAD])
def test_bad_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)
