"""Calls run on a thread of a lane and waited for until a deadline: their
threads (named, reused, at most the lane's capacity, ended when idle), the
caller's context, what a call given up comes to, and where no thread runs."""

import contextvars
import os
import threading
import time
import unittest.mock

import pytest

import _zunt_runtime_test as rt

NAME = "test lane"
var = contextvars.ContextVar("var", default="unset")


def lane(capacity=2, idle=3.0):
    return rt.lane(NAME, capacity, idle)


def where():
    return threading.current_thread().name, threading.get_ident(), var.get(), rt.on_lane_thread(NAME)


def test_a_call_runs_on_a_named_thread_in_a_copy_of_the_callers_context_and_the_thread_is_reused():
    lanes = lane()
    var.set("caller's")
    first = rt.call_within(lanes, where, 3.0)
    second = rt.call_within(lanes, where, 3.0)
    assert first[0] == second[0] == "in time"
    assert first[1][0] == NAME and first[1][2:] == ("caller's", True)
    assert first[1][1] == second[1][1] != threading.get_ident()  # one thread, reused
    assert not rt.on_lane_thread(NAME)  # the caller's own thread


def test_errors_of_the_call_are_its_own():
    assert rt.call_within(lane(), lambda: 1 / 0, 3.0)[0] == "in time"


def test_a_call_that_outlasts_its_deadline_is_given_up_and_ends_unwaited():
    ended = threading.Event()
    seen = []
    started = time.monotonic()
    assert rt.call_within(lane(), lambda: time.sleep(0.6) or "late answer", 0.2,
                          lambda result: seen.append(result) or ended.set()) == ("given up", None)
    assert 0.2 <= time.monotonic() - started < 0.5
    assert ended.wait(3) and seen == ["late answer"]


def test_calls_given_up_hold_at_most_the_lanes_capacity():
    lanes, release = rt.lane("test lane of two", 2, 3.0), threading.Event()
    ran = []
    for _ in range(2):
        assert rt.call_within(lanes, lambda: ran.append(1) or release.wait(10), 0.1)[0] == "given up"
    started = time.monotonic()
    # both places held: the third waits for one until its deadline, and never runs
    assert rt.call_within(lanes, lambda: ran.append(3), 0.3) == ("given up", None)
    assert time.monotonic() - started >= 0.3 and ran == [1, 1]
    release.set()
    assert rt.call_within(lanes, lambda: ran.append(4) or "ok", 3.0) == ("in time", "ok")
    assert len([t for t in threading.enumerate() if t.name == "test lane of two"]) <= 2


def test_a_call_handed_back_by_a_thread_that_ends_is_waited_for_no_longer():
    real_lock, dying = threading.Lock, []

    class DyingLock:
        """A lock of the threading module (the lane's gates are then its
        locks), whose wait on the lane's thread raises once woken while
        `dying` is set: the thread ends with a call posted to it."""

        def __init__(self):
            self.lock = real_lock()

        def acquire(self, blocking=True, timeout=-1):
            got = self.lock.acquire(blocking, timeout)
            if got and dying and threading.current_thread().name == NAME:
                raise RuntimeError("the thread ends")
            return got

        def release(self):
            self.lock.release()

        def __enter__(self):
            return self.acquire()

        def __exit__(self, *exc_info):
            self.release()

    with unittest.mock.patch("threading.Lock", DyingLock):
        lanes = lane()
        assert rt.call_within(lanes, lambda: None, 3.0)[0] == "in time"  # its thread now idle
        dying.append(True)
        started = time.monotonic()
        assert rt.call_within(lanes, lambda: "ran", 3.0) == ("given up", None)
        assert time.monotonic() - started < 1.0
        dying.clear()
        assert rt.call_within(lanes, lambda: "ran", 3.0) == ("in time", "ran")  # its place given back


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 3,
                    reason="pins threads to CPUs on Linux, with three CPUs or more")
def test_the_hand_over_on_the_callers_cpu_leaves_cpus_that_others_set():
    """For a call the caller and the lane's thread are each kept on the
    caller's CPU, then get back the CPUs they had just before; a set that
    someone else gave them meanwhile (taskset -p) stays."""
    lanes, caller = lane(), threading.get_native_id()
    every = os.sched_getaffinity(0)
    two, other = set(sorted(every)[:2]), set(sorted(every)[1:3])
    worker = rt.call_within(lanes, threading.get_native_id, 3.0)[1]
    try:
        os.sched_setaffinity(0, two)
        os.sched_setaffinity(worker, two)  # the idle thread confined since it started
        how, (worker_cpus, caller_cpus) = rt.call_within(
            lanes, lambda: (os.sched_getaffinity(0), os.sched_getaffinity(caller)), 3.0)
        assert how == "in time" and worker_cpus == two and len(caller_cpus) == 1
        assert os.sched_getaffinity(0) == os.sched_getaffinity(worker) == two
        # the caller's CPUs changed while it waits
        assert rt.call_within(lanes, lambda: os.sched_setaffinity(caller, other), 3.0)[0] == "in time"
        assert os.sched_getaffinity(0) == other and os.sched_getaffinity(worker) == two
    finally:
        os.sched_setaffinity(0, every)
        os.sched_setaffinity(worker, every)


def test_callers_waiting_for_a_place_each_get_one_as_it_is_freed():
    """Callers that find every place held wait on a gate that a place freed
    opens, not polling: an application's stub of time.sleep is never called
    for them (with one, polling would spin)."""
    lanes, release = rt.lane("test lane of one", 1, 3.0), threading.Event()
    assert rt.call_within(lanes, lambda: release.wait(10), 0.1)[0] == "given up"  # its one place held
    results, polled, real_sleep = [], [], time.sleep
    waiting = [threading.Thread(target=lambda i=i: results.append(rt.call_within(lanes, lambda: i, 3.0)))
               for i in range(3)]

    def sleep(seconds):
        if threading.current_thread() in waiting:
            polled.append(seconds)
        real_sleep(seconds)

    with unittest.mock.patch("time.sleep", sleep):
        for t in waiting:
            t.start()
        threading.Timer(0.3, release.set).start()
        for t in waiting:
            t.join()
    assert sorted(results) == [("in time", i) for i in range(3)] and polled == []


def test_idle_threads_end():
    lanes = rt.lane("short-lived lane", 2, 0.2)
    assert rt.call_within(lanes, lambda: None, 3.0)[0] == "in time"
    until = time.monotonic() + 5
    while any(t.name == "short-lived lane" for t in threading.enumerate()):
        assert time.monotonic() < until
        time.sleep(0.05)


def test_where_no_thread_runs_the_caller_makes_the_call_itself_under_the_lanes_name():
    with unittest.mock.patch("sys.is_finalizing", return_value=True):
        lanes = lane()  # reads the host's sys.is_finalizing as it is bound now
    own = threading.current_thread().name
    how, (name, ident, _, marked) = rt.call_within(lanes, where, 3.0)
    assert (how, name, ident, marked) == ("in time", NAME, threading.get_ident(), True)
    assert threading.current_thread().name == own


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with threads running
def test_a_forks_child_has_threads_of_its_own():
    lanes, release = lane(capacity=1), threading.Event()
    assert rt.call_within(lanes, lambda: release.wait(10), 0.1)[0] == "given up"  # the parent's one place held
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        how, _ = rt.call_within(lanes, where, 3.0)
        os.write(write, how.encode())
        os._exit(0)
    os.close(write)
    assert os.read(read, 100) == b"in time"
    os.waitpid(child, 0)
    release.set()
