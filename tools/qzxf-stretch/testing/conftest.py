# tools/qzxf-stretch/testing/conftest.py
#
# The fixtures of the tool's pytest suite: the program under test (--program; --helper, the
# qzxf-testpng that writes basics_test.py's files), whether it was built with AddressSanitizer
# (--sanitized: no address-space bounds, peaks not compared), one seed for every random input
# (--seed N, printed so that a failure can be rerun), a fresh work directory per test, and
# `tool`, which runs one group of cases against the harness modules' shared tally and prints
# the tally table.
#
#   /usr/bin/python3 -m pytest tools/qzxf-stretch/testing --program .../qzxf-stretch \
#       --helper .../qzxf-testpng [--seed N] [--sanitized]
import os
import random
import sys

import pytest

# The modules that hold the state of a group of cases: each reads PROGRAM, WORK and SANITIZED
# and reports through FAILURES and TABLE, set here for every test (photo_test.py and
# pyramid_test.py run and report through format_test.py's).
HARNESSES = ("cli_test", "format_test", "deep_zoom_test")


def pytest_addoption(parser):
    parser.addoption("--program", help="the qzxf-stretch under test")
    parser.addoption("--helper", help="qzxf-testpng, which writes basics_test.py's files")
    parser.addoption("--seed", type=int, default=None, help="the seed of the random inputs")
    parser.addoption("--sanitized", action="store_true",
                     help="the program is built with AddressSanitizer")


def pytest_configure(config):
    if config.getoption("seed") is None:
        config.option.seed = random.SystemRandom().randrange(1 << 30)


def pytest_report_header(config):
    return "seed %d (rerun with --seed %d)" % (config.option.seed, config.option.seed)


@pytest.fixture(scope="session")
def seed(request):
    return request.config.option.seed


@pytest.fixture(scope="session")
def sanitized(request):
    return request.config.getoption("sanitized")


@pytest.fixture(scope="session")
def program(request):
    p = request.config.getoption("program")
    if not p:
        pytest.fail("--program PATH (the qzxf-stretch under test) is needed")
    p = os.path.abspath(p)
    if not os.access(p, os.X_OK):
        pytest.fail("%s is not an executable program" % p)
    return p


@pytest.fixture
def work(tmp_path):
    """A fresh, empty work directory for one test."""
    return str(tmp_path)


class Tool:
    """Runs a group of cases, a function of the seed, with the harnesses set to this test."""

    def __init__(self, program, work, sanitized, seed):
        self.program, self.work, self.sanitized, self.seed = program, work, sanitized, seed
        self.failures, self.table = [], {}
        for name in HARNESSES:
            m = sys.modules.get(name)
            if m is not None:
                m.PROGRAM, m.WORK, m.SANITIZED = program, work, sanitized
                m.FAILURES, m.TABLE = self.failures, self.table

    def __call__(self, group, *args):
        print("seed %d (rerun with --seed %d)" % (self.seed, self.seed))
        group(self.seed, *args)
        print("\n%-45s %5s %5s" % (group.__name__, "pass", "fail"))
        for row, (good, bad) in self.table.items():
            print("%-45s %5d %5d" % (row, good, bad))
        assert not self.failures, "%d case(s) failed (seed %d):\n%s" % (
            len(self.failures), self.seed, "\n".join(self.failures))
        assert self.table, "no case was tried"


@pytest.fixture
def tool(program, work, sanitized, seed):
    return Tool(program, work, sanitized, seed)
