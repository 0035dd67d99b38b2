"""The pools that stretch runs on: the module's own (threads=N) and a caller's qzxform.Workers,
against the exact reference; several Python threads on one pool at once; pools after fork; and
the refusal of bad arguments."""

import concurrent.futures
import os
import sys

import numpy as np
import pytest

import qzxform
from conftest import random_array, reference, same_bytes


def random_case(rng):
    pixel = (int(rng.integers(1, 5)),)
    src = random_array(rng, tuple(int(n) for n in rng.integers(1, 500, size=2)) + pixel, np.uint8)
    shape = (int(rng.integers(200, 700)), int(rng.integers(100, 600)))
    return src, shape, bool(rng.integers(2)), bool(rng.integers(2))


def test_every_thread_count_and_pool_writes_the_rule(rng):
    pools = [qzxform.Workers(1), qzxform.Workers(3), qzxform.Workers(8)]
    for _ in range(4):
        src, shape, mx, my = random_case(rng)
        want = reference(src, shape, mx, my)
        for threads in (1, 2, 4, 0, 65536):
            got = qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=threads)
            assert same_bytes(got, want), threads
        for pool in pools:
            for threads in (1, 2, 65536):
                got = qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=threads,
                                      workers=pool)
                assert same_bytes(got, want), (pool, threads)


def test_several_threads_share_one_pool(rng):
    pool = qzxform.Workers(4)
    cases = [random_case(rng) for _ in range(12)]
    wants = [reference(src, shape, mx, my) for src, shape, mx, my in cases]

    def run(k):
        src, shape, mx, my = cases[k]
        workers = pool if k % 2 else None  # the caller's pool, or the module's
        return qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=4, workers=workers)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as ex:
        for k, got in enumerate(ex.map(run, range(len(cases)))):
            assert same_bytes(got, wants[k]), k


def test_workers_threads():
    assert qzxform.Workers(5).threads == 5
    assert qzxform.Workers().threads >= 1
    assert repr(qzxform.Workers(2)) == "qzxform.Workers(threads=2)"


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: qzxform.Workers(-1), ValueError, "threads -1"),
        (lambda: qzxform.Workers(5000), ValueError, "threads 5000"),
        (lambda: qzxform.Workers("2"), TypeError, "threads must be an integer"),
        (lambda: qzxform.stretch(np.zeros((2, 2), np.uint8), (2, 2), workers=3), TypeError,
         "workers must be a qzxform.Workers, not int"),
    ],
)
def test_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_pools_after_fork(rng):
    src, shape, mx, my = random_case(rng)
    want = reference(src, shape, mx, my)
    mine = qzxform.Workers(3)
    # The module's pool exists before the fork, so the child inherits it without its threads.
    assert same_bytes(qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=4), want)
    pid = os.fork()
    if pid == 0:  # the child: a new module pool, and the parent's pool dropped without a join
        code = 1
        try:
            got = qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, threads=4)
            code = 0 if same_bytes(got, want) else 2
            del mine
        finally:
            sys.stdout.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert same_bytes(qzxform.stretch(src, shape, mirror_x=mx, mirror_y=my, workers=mine), want)
