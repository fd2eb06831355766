"""The interpreter's lock is released while the library works: loads and
analyses let other Python threads run, and two loads run at once.

No test measures a speed. Python is told to hand the lock from thread to
thread only when a thread gives it up (a switch interval of 1000 s); a worker
thread then makes the call while this thread waits for the lock. This thread
can run before the worker has finished only if the call gives the lock up
while the library works; a call that held it would let this thread run only
after it returned. A busy machine may wake this thread too late for a short
call (info and axis take microseconds), so each check passes when any of
up to TRIES tries sees it run; a passing check stops at its first success.
"""

import sys
import threading

import pytest

import zerin_profile as zp
from zerin_profile import _native
from conftest import generate

TRIES = 30


@pytest.fixture(name="large", scope="module")
def large_fixture(tmp_path_factory):
    """A profile large enough that each call takes a few milliseconds at least."""
    path = tmp_path_factory.mktemp("gil") / "large.json"
    return generate(path, "--tiles", "64", "--samples", "4096")


@pytest.fixture(name="native", scope="module")
def native_fixture(large):
    """The large profile, loaded."""
    return zp.load(large)._native  # pylint: disable=protected-access


def runs_during(call, meanwhile=lambda: None):
    """Returns whether this thread ran while call(), made in a worker thread,
    was still running; meanwhile() runs in this thread at that moment."""
    ready = threading.Event()
    state = {"done": False}

    def worker():
        ready.set()
        call()
        state["done"] = True

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        ready.wait()
        during = not state["done"]
        if during:
            meanwhile()
        thread.join()
    finally:
        sys.setswitchinterval(previous)
    return during


def query_arguments():
    arguments = _native.QueryArguments()
    arguments.group_by = "phase"
    arguments.sort_by = "phase_cycles"
    arguments.samples = 10
    return arguments


def what_if_arguments():
    arguments = _native.WhatIfArguments()
    arguments.balance = True
    return arguments


def read_not_a_database(path):
    """Reads the large profile as a calibration database, which it is not: the
    whole text is parsed before the reader finds that out."""
    with pytest.raises(zp.ProfileError, match="with a \"database\" member"):
        _native.read_calibration(path.encode())


# Every call into the library: (name, call of the loaded profile and its path).
CALLS = [
    ("load", lambda profile, path: _native.load(path.encode(), path)),
    ("info", lambda profile, path: _native.info(profile, False)),
    ("axis", lambda profile, path: _native.axis(profile, False)),
    ("samples", lambda profile, path: _native.samples(profile, False, 1)),
    ("query", lambda profile, path: _native.query(profile, query_arguments(), 1)),
    ("exchanges", lambda profile, path: _native.exchanges(profile, False, 1)),
    ("exchange_summary", lambda profile, path: _native.exchange_summary(profile, 1)),
    ("phases", lambda profile, path: _native.phases(profile, False, 1)),
    ("calibrate", lambda profile, path: _native.CalibrationAccumulator().add(profile, 1)),
    ("check", lambda profile, path: _native.check(profile, False, 1)),
    ("waits", lambda profile, path: _native.waits(profile, False, 1)),
    ("critical_path", lambda profile, path: _native.critical_path(profile, False, 1)),
    ("what_if", lambda profile, path: _native.what_if(profile, what_if_arguments(), 1)),
    ("trace", lambda profile, path: _native.trace(profile, (path + ".pftrace").encode(),
                                                  _native.TraceArguments(), 1)),
    ("report", lambda profile, path: _native.report(profile, (path + ".html").encode(), False,
                                                    "large", 1)),
    ("diff summary", lambda profile, path: _native.DiffRuns("operation-kernel", False)
     .add(profile, True, 1)),
    ("read_calibration", lambda profile, path: read_not_a_database(path)),
]


@pytest.mark.parametrize("name,call", CALLS, ids=[name for name, _ in CALLS])
def test_other_threads_run_during_the_call(large, native, name, call):
    del name
    assert any(runs_during(lambda: call(native, large)) for _ in range(TRIES))


def test_other_threads_run_while_runs_are_compared(native):
    runs = _native.DiffRuns("operation-kernel", False)
    runs.add(native, True, 1)
    runs.add(native, False, 1)
    assert any(runs_during(lambda: runs.compare(0.02, None, 1)) for _ in range(TRIES))


def test_other_threads_run_while_bytes_are_parsed(large):
    with open(large, "rb") as file:
        contents = file.read()
    assert any(runs_during(lambda: zp.load(contents)) for _ in range(TRIES))


def test_a_second_load_starts_while_the_first_is_loading(large):
    loaded = []
    assert any(
        runs_during(lambda: loaded.append(zp.load(large)), lambda: loaded.append(zp.load(large)))
        for _ in range(TRIES)
    )
    assert len(loaded) >= 2 and len(loaded[0]) == len(loaded[1]) == 64 * 4096


def test_a_call_that_holds_the_lock_is_caught():
    # The check itself: summing a range in C never gives the lock up.
    assert not any(runs_during(lambda: sum(range(3_000_000))) for _ in range(TRIES))
