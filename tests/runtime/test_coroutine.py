"""The C++ coroutine object, driven by the host's event loop."""

import asyncio
import collections.abc
import contextvars
import gc
import inspect
import sys
import traceback
import types
import warnings
import weakref

import pytest

import _zunt_runtime_test as rt


def test_recognised_as_coroutine_function_and_coroutine():
    assert inspect.iscoroutinefunction(rt.sleep_then)
    assert asyncio.iscoroutinefunction(rt.sleep_then)
    coro = rt.sleep_then(1)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    coro.close()


def test_runs_under_asyncio_run():
    assert asyncio.run(rt.sleep_then("value", 3)) == "value"
    assert asyncio.run(rt.sleep_then(7, 0)) == 7


def test_nothing_runs_until_awaited():
    calls = []

    async def record():
        calls.append(1)
        return "r"

    coro = rt.await_it(record())
    assert calls == []
    assert asyncio.run(coro) == ("done", "r")
    assert calls == [1]


def test_suspends_and_interleaves_with_other_tasks():
    order = []

    async def ticker():
        for i in range(3):
            order.append(f"tick{i}")
            await asyncio.sleep(0)

    async def main():
        async def native():
            result = await rt.sleep_then("n", 3)
            order.append("native done")
            return result

        return await asyncio.gather(native(), ticker())

    assert asyncio.run(main()) == ["n", None]
    # The native coroutine finishes only after the ticker ran between its sleeps.
    assert order.index("native done") > order.index("tick1")


def test_cancellation_is_forwarded_to_the_awaited_object():
    async def main():
        task = asyncio.ensure_future(rt.await_it(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True


def test_error_of_the_awaited_object_reaches_the_body():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(rt.await_it(fut, True))
        await asyncio.sleep(0)
        fut.set_exception(LookupError("gone"))
        return await task

    kind, exc = asyncio.run(main())
    assert kind == "caught" and isinstance(exc, LookupError)


@types.coroutine
def manual():
    """An awaitable that yields twice and records what it is sent and thrown."""
    log = []
    try:
        log.append((yield "first"))
        log.append((yield "second"))
    except ValueError as exc:
        log.append(("thrown", str(exc)))
        raise
    finally:
        log.append("closed")
        manual.log = log
    return "end"


def test_send_and_throw_are_delegated():
    coro = rt.await_it(manual())
    assert coro.send(None) == "first"
    assert coro.send("a") == "second"
    with pytest.raises(StopIteration) as info:
        coro.send("b")
    assert info.value.value == ("done", "end")
    assert manual.log == ["a", "b", "closed"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    coro = rt.await_it(manual())
    coro.send(None)
    with pytest.raises(ValueError, match="boom"):
        coro.throw(ValueError("boom"))
    assert manual.log == [("thrown", "boom"), "closed"]

    coro = rt.await_it(manual(), True)
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.throw(ValueError("boom"))
    assert info.value.value[0] == "caught"


def test_close_closes_the_awaited_object():
    coro = rt.await_it(manual())
    coro.send(None)
    coro.close()
    assert manual.log == ["closed"]
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_just_started_coroutine_refuses_a_value():
    coro = rt.sleep_then(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()


def test_awaiting_a_non_awaitable_raises_type_error():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(rt.await_it(5))


VAR = contextvars.ContextVar("VAR", default="outside")


def test_enter_and_leave_wrap_each_stretch_of_work():
    log = []
    seen = []

    @types.coroutine
    def steps():
        seen.append(VAR.get())
        yield "one"
        seen.append(VAR.get())
        yield "two"
        seen.append(VAR.get())
        return "end"

    coro = rt.hooked(steps(), log, VAR, "inside")
    assert log == []
    assert coro.send(None) == "one"
    assert VAR.get() == "outside"
    assert coro.send(None) == "two"
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == ("done", "end")
    assert seen == ["inside", "inside", "inside"]
    assert log == ["enter", "leave"] * 3
    assert VAR.get() == "outside"


def test_state_set_on_enter_is_invisible_to_interleaving_tasks():
    observed = []

    async def inner():
        for _ in range(3):
            observed.append(("traced", VAR.get()))
            await asyncio.sleep(0)
        return "r"

    async def other():
        for _ in range(3):
            observed.append(("other", VAR.get()))
            await asyncio.sleep(0)

    async def main():
        return await asyncio.gather(rt.hooked(inner(), [], VAR, "inside"), other())

    assert asyncio.run(main())[0] == ("done", "r")
    assert {value for who, value in observed if who == "traced"} == {"inside"}
    assert {value for who, value in observed if who == "other"} == {"outside"}


def test_throw_runs_inside_enter_and_leave():
    log = []
    coro = rt.hooked(manual(), log, VAR, "inside")
    coro.send(None)
    with pytest.raises(ValueError):
        coro.throw(ValueError("boom"))
    assert log == ["enter", "leave", "enter", "leave"]
    assert VAR.get() == "outside"


@pytest.mark.parametrize("resume, context", [
    (lambda coro: coro.send("a"), "None"),
    (lambda coro: coro.throw(ValueError("thrown")), "ValueError('thrown')"),
], ids=["send", "throw"])
def test_an_error_of_enter_is_thrown_in_where_the_coroutine_waits(resume, context):
    log = []
    coro = rt.hooked(manual(), log, VAR, "fail on second enter")
    assert coro.send(None) == "first"
    with pytest.raises(LookupError, match="^enter refused$") as info:
        resume(coro)
    assert repr(info.value.__context__) == context  # what the stretch threw is not lost
    assert manual.log == ["closed"]  # raised at the generator's yield, which ends it
    assert log == ["enter", "leave", "enter refused"]  # no leave() after the enter() that raised
    assert VAR.get() == "outside"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_close_while_waiting_closes_the_awaited_object_then_the_body():
    log = []
    coro = rt.hooked(manual(), log, VAR, "inside")
    coro.send(None)
    coro.close()
    assert manual.log == ["closed"]
    assert log == ["enter", "leave", "enter", ("close", "inside"), "leave"]
    coro.close()  # closing again does nothing
    assert len(log) == 5


def test_close_before_start_does_not_run_the_body():
    log = []
    awaited = manual()
    coro = rt.hooked(awaited, log, VAR, "inside")
    coro.close()
    assert log == []
    awaited.close()


def test_error_of_the_body_close_comes_out_of_close():
    coro = rt.hooked(manual(), [], VAR, "fail on close")
    coro.send(None)
    with pytest.raises(LookupError, match="close failed"):
        coro.close()


def test_an_error_of_the_body_close_when_dropped_is_unraisable_with_a_traceback(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    coro = rt.hooked(manual(), [], VAR, "fail on close")
    coro.send(None)
    del coro  # closed by its finaliser: the error can reach no caller
    (report,) = reported
    assert report.exc_type is LookupError and str(report.exc_value) == "close failed"
    assert report.exc_traceback is not None and report.exc_traceback.tb_frame is not None


async def host_fails_on_close():
    try:
        await manual()
    finally:
        raise LookupError("close failed")


@pytest.mark.parametrize(
    "make", [lambda: rt.hooked(manual(), [], VAR, "fail on close"), host_fails_on_close], ids=["toolkit", "host"]
)
def test_weak_references_die_before_the_finaliser_that_revives_the_coroutine(monkeypatch, make):
    revived = []  # the coroutine, kept alive by the report of its finaliser's error
    monkeypatch.setattr("sys.unraisablehook", lambda report: revived.append(report.object))
    coro = make()
    coro.send(None)
    reports_when_dead = []
    ref = weakref.ref(coro, lambda _: reports_when_dead.append(len(revived)))
    del coro
    assert reports_when_dead == [0] and ref() is None
    (coro,) = revived
    assert inspect.getcoroutinestate(coro) == "CORO_CLOSED"
    assert weakref.ref(coro)() is coro


def test_dropped_while_waiting_is_closed():
    log = []
    coro = rt.hooked(manual(), log, VAR, "inside")
    coro.send(None)
    del coro
    assert ("close", "inside") in log
    assert manual.log == ["closed"]


def test_dropped_in_a_cycle_is_closed_by_the_collector():
    log = []
    box = []
    coro = rt.hooked(manual(), log, VAR, box)
    coro.send(None)
    box.append(coro)  # a cycle: the coroutine holds the box that holds it
    del coro, box
    gc.collect()
    assert [entry[0] for entry in log if isinstance(entry, tuple)] == ["close"]
    assert manual.log == ["closed"]


def test_host_coroutines_are_awaited_directly():
    async def inner():
        await asyncio.sleep(0)
        return 5

    coro = inner()
    assert asyncio.run(rt.await_it(coro)) == ("done", 5)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(rt.await_it(coro))


# One awaiter, and what the host's introspection sees


async def host_awaits_manual():
    return await manual()


@pytest.mark.parametrize("make", [lambda: rt.await_it(manual()), host_awaits_manual], ids=["toolkit", "host"])
@pytest.mark.parametrize("second", ["await", "toolkit await"])
def test_a_waiting_coroutine_refuses_a_second_awaiter(make, second):
    coro = make()
    assert coro.send(None) == "first"

    async def awaits():
        return await coro

    awaiter = awaits() if second == "await" else rt.await_it(coro)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        awaiter.send(None)
    assert coro.send("a") == "second"  # its own awaiter still drives it
    with pytest.raises(StopIteration):
        coro.send("b")
    assert manual.log == ["a", "b", "closed"]


async def sleeps_once():
    await asyncio.sleep(0)
    return "slept"


@types.coroutine
def yields_once():
    yield "step"
    return "yielded"


class PlainAwaitable:
    """Awaitable through an iterator that is no coroutine and has no frame."""

    def __await__(self):
        return iter(["step"])


def plain_awaitable():
    return PlainAwaitable()


def described(obj):
    """A coroutine's qualified name, another object's type name."""
    return None if obj is None else getattr(obj, "__qualname__", type(obj).__name__)


# A wrapper suspended on what it awaits: (make it, the code of the frame it
# shows, that frame's line after the code's first, what cr_await is, cr_code).
SUSPENDED_WRAPPERS = [
    ("host coroutine", lambda: rt.wrap_call(sleeps_once), sleeps_once, 1, "sleep", sleeps_once),
    ("generator", lambda: rt.wrap_call(yields_once), yields_once, 2, None, yields_once),
    ("no frame to show", lambda: rt.wrap_call(plain_awaitable), plain_awaitable, 0, "list_iterator", plain_awaitable),
    ("wrapper of a wrapper", lambda: rt.wrap_call(rt.wrap_call, sleeps_once), sleeps_once, 1, "sleep", None),
]


@pytest.mark.parametrize(
    "make, frame_of, line, awaited, code_of",
    [case[1:] for case in SUSPENDED_WRAPPERS],
    ids=[case[0] for case in SUSPENDED_WRAPPERS],
)
def test_a_wrapper_shows_what_it_awaits(make, frame_of, line, awaited, code_of):
    coro = make()
    coro.send(None)
    assert (coro.cr_running, coro.cr_suspended, inspect.getcoroutinestate(coro)) == (False, True, "CORO_SUSPENDED")
    frame = coro.cr_frame
    assert frame.f_code is frame_of.__code__ and frame.f_back is None
    assert frame.f_lineno == frame_of.__code__.co_firstlineno + line
    assert described(coro.cr_await) == awaited
    assert coro.cr_code is (None if code_of is None else code_of.__code__)
    coro.close()
    closed = (coro.cr_frame, coro.cr_await, coro.cr_suspended, inspect.getcoroutinestate(coro))
    assert closed == (None, None, False, "CORO_CLOSED")
    assert coro.cr_code is (None if code_of is None else code_of.__code__)


def test_a_wrapper_not_started_shows_a_frame_of_the_code_at_its_first_line():
    coro = rt.wrap_call(sleeps_once)
    frame = coro.cr_frame
    assert inspect.getcoroutinestate(coro) == "CORO_CREATED" and coro.cr_frame is frame
    code = sleeps_once.__code__
    assert (frame.f_code, frame.f_lineno, frame.f_back, frame.f_locals) == (code, code.co_firstlineno, None, {})
    assert frame.f_globals is globals()
    where = f"file {code.co_filename!r}, line {code.co_firstlineno}, code sleeps_once"
    assert repr(frame) == f"<frame of a coroutine not started, {where}>"
    coro.close()
    assert coro.cr_frame is None and coro.cr_code is code


def closure():
    value = "closed over"

    async def returns_it():
        return value

    return returns_it


async def with_cell():
    value = "in a cell"

    def inner():
        return value

    return inner()


class Owner:
    async def method(self=None):
        return __class__  # a free variable of the method's code


# Code that makes a coroutine, with and without a prologue before it does so
# (free variables copied, cells made).
NOT_STARTED = [
    ("plain", sleeps_once),
    ("closure", closure()),
    ("cell variables", with_cell),
    ("free __class__", Owner.method),
    ("generator-based", yields_once),
]


@pytest.mark.parametrize("function", [case[1] for case in NOT_STARTED], ids=[case[0] for case in NOT_STARTED])
def test_a_wrapper_not_started_answers_inspect_as_the_frame_of_the_coroutine_not_started(function):
    host, wrapper = function(), rt.wrap_call(function)
    seen = []
    for frame in (getattr(host, "cr_frame", None) or host.gi_frame, wrapper.cr_frame):
        info = inspect.getframeinfo(frame)
        seen.append((info, info.positions, frame.f_lasti, inspect.isframe(frame), hasattr(frame, "__module__")))
    assert seen[1] == seen[0]
    host.close()
    wrapper.close()


class CodeOnly:
    """A callable with the code and globals of a function, but no
    __builtins__ of its own."""

    def __init__(self, globals_):
        self.__code__, self.__globals__ = sleeps_once.__code__, globals_

    def __call__(self):
        return sleeps_once()


OWN_BUILTINS = types.ModuleType("own_builtins")

# Globals of a function, and so the builtins its frames run with.
GLOBALS = [
    ("a module's", lambda: globals()),
    ("a dict of their own", lambda: {"__builtins__": {"len": len}}),
    ("a module of their own", lambda: {"__builtins__": OWN_BUILTINS}),
    ("none named", dict),
]


@pytest.mark.parametrize("make_globals", [case[1] for case in GLOBALS], ids=[case[0] for case in GLOBALS])
def test_a_wrapper_not_started_shows_the_builtins_the_function_runs_with(make_globals):
    globals_ = make_globals()
    function = types.FunctionType(sleeps_once.__code__, globals_)
    host, wrapper, code_only = function(), rt.wrap_call(function), rt.wrap_call(CodeOnly(globals_))
    assert wrapper.cr_frame.f_builtins is host.cr_frame.f_builtins
    # Without __builtins__, those the host takes for a function of the same globals.
    assert code_only.cr_frame.f_builtins is function.__builtins__
    for coro in (host, wrapper, code_only):
        coro.close()


# What a user or a debugger may do with the tracing attributes of a frame.
TRACE_STEPS = [
    "frame.f_trace = len",
    "frame.f_trace = 'not callable'",
    "frame.f_trace = None",
    "frame.f_trace = len",
    "del frame.f_trace",
    "del frame.f_trace",
    "frame.f_trace_lines = False",
    "frame.f_trace_lines = 0",
    "frame.f_trace_lines = None",
    "del frame.f_trace_lines",
    "frame.f_trace_opcodes = True",
    "frame.f_trace_opcodes = 1",
    "frame.f_builtins = {}",
    "del frame.f_builtins",
]


def tracing_through(frame):
    """The tracing attributes of `frame` through TRACE_STEPS, with the error
    of each step that fails."""
    seen = [(None, None, frame.f_trace, frame.f_trace_lines, frame.f_trace_opcodes)]
    for step in TRACE_STEPS:
        try:
            exec(step, {"frame": frame})
            error = None
        except (TypeError, AttributeError) as raised:
            error = type(raised)
        seen.append((step, error, frame.f_trace, frame.f_trace_lines, frame.f_trace_opcodes))
    return seen


def test_a_wrapper_not_started_traces_as_the_frame_of_the_coroutine_not_started():
    host, wrapper = sleeps_once(), rt.wrap_call(sleeps_once)
    assert tracing_through(wrapper.cr_frame) == tracing_through(host.cr_frame)
    # The host's frame crashes on this one.
    with pytest.raises(TypeError, match="^can't delete numeric/char attribute$"):
        del wrapper.cr_frame.f_trace_opcodes
    assert dir(wrapper.cr_frame) == dir(host.cr_frame)
    assert [name for name in dir(wrapper.cr_frame) if not hasattr(wrapper.cr_frame, name)] == []
    host.close()
    wrapper.close()


def test_a_cycle_through_f_trace_of_a_wrapper_not_started_is_collected():
    coro = rt.wrap_call(sleeps_once)
    coro.cr_frame.f_trace = coro  # any object is taken
    dead = weakref.ref(coro)
    with pytest.warns(RuntimeWarning, match="^coroutine 'wrap_call' was never awaited$"):
        del coro
        gc.collect()
    assert dead() is None


@pytest.mark.parametrize("make", [lambda: rt.wrap_call(sleeps_once), sleeps_once], ids=["toolkit", "host"])
def test_clear_before_start_reports_the_warning_as_unraisable_when_warnings_are_errors(monkeypatch, make):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    coro = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert coro.cr_frame.clear() is None
    (report,) = reported
    assert report.exc_type is RuntimeWarning and report.object is coro
    assert str(report.exc_value) == f"coroutine '{coro.__qualname__}' was never awaited"
    assert inspect.getcoroutinestate(coro) == "CORO_CREATED"  # and usable
    assert asyncio.run(coro) == "slept"


def test_a_wrapper_of_code_that_makes_no_coroutine_shows_a_frame_that_ran_no_instruction():
    coro = rt.wrap_call(plain_awaitable)
    frame = coro.cr_frame
    code = plain_awaitable.__code__
    assert frame.f_lasti == -1
    assert inspect.getframeinfo(frame)[:3] == (code.co_filename, code.co_firstlineno, "plain_awaitable")
    coro.close()


def made_here(origin_depth, function, *args):
    """function(*args), made while the host tracks the origin of coroutines
    `origin_depth` frames deep."""
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(origin_depth)
    try:
        return function(*args)
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)


@pytest.mark.parametrize("origin_depth", [0, 2, 1000], ids=["not tracked", "cut", "the whole stack"])
def test_cr_origin_is_where_it_was_made_as_for_a_host_coroutine(origin_depth):
    native, host = [made_here(origin_depth, *call) for call in [(rt.sleep_then, 1), (sleeps_once,)]]
    assert native.cr_origin == host.cr_origin
    assert (native.cr_origin is None) == (origin_depth == 0)
    native.close()
    host.close()


def test_a_coroutine_for_no_function_shows_only_what_it_awaits():
    awaited = manual()
    coro = rt.await_it(awaited)
    assert (coro.cr_frame, coro.cr_code, coro.cr_await) == (None, None, None)
    coro.send(None)
    assert coro.cr_await is awaited and coro.cr_suspended
    assert (coro.cr_frame, coro.cr_code) == (None, None)
    coro.close()
    assert coro.cr_await is None and not coro.cr_suspended


# The protocol driven by hand, against the host's coroutine of the same
# wrapper: throw() in each state, with each form of its arguments.


@types.coroutine
def steps_once():
    yield "step"
    return "stepped"


@types.coroutine
def fails_at_once():
    raise LookupError("failed")
    yield  # a generator


async def host_wrap_call(fn):
    return await fn()


def raised(action):
    """What action() gives: its value, or the repr of the error it raised
    (StopIteration's value), with the warnings it gave and the state it left."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", action())
        except StopIteration as stop:
            result = ("StopIteration", stop.value)
        except BaseException as error:
            result = (type(error).__name__, repr(error))
    return result, [(w.category.__name__, str(w.message)) for w in caught]


def drive(coro, state):
    """Brings `coro` (which awaits steps_once or fails_at_once) into `state`."""
    if state == "not started":
        return
    if state == "failed":
        with pytest.raises(LookupError):
            coro.send(None)
        return
    coro.send(None)
    if state == "finished":
        with pytest.raises(StopIteration):
            coro.send(None)
    elif state == "closed":
        coro.close()


STATES = ["not started", "suspended", "finished", "failed", "closed"]

THROWS = [
    ("an error", lambda: (ValueError("v"),)),
    ("a class", lambda: (ValueError,)),
    ("type, value, traceback", lambda: (ValueError, ValueError("x"), None)),
    ("a value that is no traceback", lambda: (ValueError, None, 5)),
    ("a tuple of arguments", lambda: (ValueError, (1, 2))),
    ("a value of another class", lambda: (KeyError, ValueError("x"))),
    ("an instance with a value", lambda: (ValueError("a"), "b")),
    ("no exception", lambda: (1,)),
    ("GeneratorExit", lambda: (GeneratorExit,)),
    ("no arguments", lambda: ()),
    ("four arguments", lambda: (ValueError, None, None, None)),
]


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("make_args", [case[1] for case in THROWS], ids=[case[0] for case in THROWS])
def test_throw_answers_as_the_host_coroutine(state, make_args):
    awaited = fails_at_once if state == "failed" else steps_once
    seen = []
    for coro in (rt.wrap_call(awaited), host_wrap_call(awaited)):
        drive(coro, state)
        args = make_args()
        seen.append((raised(lambda: coro.throw(*args)), inspect.getcoroutinestate(coro)))
        coro.close()
    assert seen[0] == seen[1]


class Delegating:
    """An awaitable whose __await__ delegates to a coroutine's own."""

    def __init__(self, make):
        self.make = make

    def __await__(self):
        value = yield from self.make().__await__()
        return ("delegated", value)


async def slept_value():
    await asyncio.sleep(0)
    return 7


@types.coroutine
def yielding_from(make):
    """A generator-based coroutine that delegates to a coroutine with `yield from`."""
    value = yield from make()
    return ("delegated", value)


@pytest.mark.parametrize("delegating", [Delegating, yielding_from], ids=["its __await__()", "yield from"])
@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("make", [lambda: rt.wrap_call(slept_value), slept_value], ids=["toolkit", "host"])
def test_await_answers_an_iterator_to_delegate_to(loop, make, delegating):
    runner = pytest.importorskip("uvloop").run if loop == "uvloop" else asyncio.run

    async def main():
        return await delegating(make)

    assert runner(main()) == ("delegated", 7)
    coro = make()
    awaiting = coro.__await__()
    assert iter(awaiting) is awaiting and awaiting is not coro
    with pytest.raises(TypeError, match="object is not iterable"):
        iter(coro)
    awaiting.close()
    assert inspect.getcoroutinestate(coro) == "CORO_CLOSED"


@pytest.mark.parametrize("make", [lambda: rt.wrap_call(slept_value), slept_value], ids=["toolkit", "host"])
def test_never_awaited_warns_where_it_was_made_and_names_it_as_the_source(make):
    coro = made_here(3, make)
    qualname = coro.__qualname__
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        source = weakref.ref(coro)
        del coro
        gc.collect()
    (warning,) = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    lines = str(warning.message).splitlines()
    assert lines[0] == f"coroutine '{qualname}' was never awaited"
    assert lines[1] == "Coroutine created at (most recent call last)"
    assert any("test_never_awaited_warns_where_it_was_made" in line for line in lines)
    assert warning.source is not None and source() is None


# What a coroutine awaits, taken as the host's `await` takes it: the
# __await__ of the awaitable's type, whose result must be an iterator and no
# coroutine.


class AwaitRaisesAttributeError:
    def __await__(self):
        raise AttributeError("inside __await__")


class AwaitReturnsNoIterator:
    def __await__(self):
        return 5


class AwaitOnTheInstanceOnly:
    def __init__(self):
        self.__await__ = lambda: iter(["step"])


class AwaitSetOnTheClass:
    pass


AwaitSetOnTheClass.__await__ = lambda self: iter(["step"])


class AwaitReturns:
    """An awaitable whose __await__ returns what `make` makes."""

    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


AWAITED = [
    ("no awaitable", lambda: 5),
    ("__await__ raises AttributeError", AwaitRaisesAttributeError),
    ("__await__ returns no iterator", AwaitReturnsNoIterator),
    ("__await__ on the instance only", AwaitOnTheInstanceOnly),
    ("__await__ set on the class", AwaitSetOnTheClass),
    ("__await__ returns an iterator", lambda: AwaitReturns(lambda: iter(["step"]))),
    ("__await__ returns a host coroutine", lambda: AwaitReturns(sleeps_once)),
    ("__await__ returns a toolkit coroutine", lambda: AwaitReturns(lambda: rt.wrap_call(sleeps_once))),
    ("__await__ returns a generator-based coroutine", lambda: AwaitReturns(yields_once)),
    ("a generator-based coroutine", yields_once),
    ("a plain generator", lambda: (step for step in ["step"])),
]


def driven(coro):
    """What driving `coro` by hand gives: what it yields, then its result or
    its error. Coroutines it leaves unawaited are collected quietly."""
    steps = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            while True:
                steps.append(coro.send(None))
        except StopIteration as stop:
            outcome = ("returned", steps, stop.value)
        except Exception as error:
            outcome = (type(error).__name__, steps, str(error))
        gc.collect()
    return outcome


@pytest.mark.parametrize("make", [case[1] for case in AWAITED], ids=[case[0] for case in AWAITED])
def test_what_a_coroutine_awaits_is_taken_as_the_hosts_await_takes_it(make):
    assert driven(rt.wrap_call(make)) == driven(host_wrap_call(make))


def plain_generator_yielding_from(coro):
    yield from coro


def host_names(value):
    """`value` with the toolkit's coroutine type named as the host's."""
    if isinstance(value, str):
        return value.replace("zunt_core.coroutine", "coroutine")
    if isinstance(value, (list, tuple)):
        return type(value)(host_names(item) for item in value)
    return value


# What only the host's `await` and `yield from` may do with a coroutine: the
# coroutine is no iterator to anything else.
NOT_ITERATOR = [
    ("next()", next),
    ("iter()", iter),
    ("list()", list),
    ("a for loop", lambda coro: [step for step in coro]),
    ("yield from in a plain generator", lambda coro: list(plain_generator_yielding_from(coro))),
    ("__next__", lambda coro: coro.__next__),
    ("__iter__", lambda coro: coro.__iter__),
    ("dir()", lambda coro: sorted({"__next__", "__iter__"} & set(dir(coro)))),
    ("awaited through another object's __await__", lambda coro: host_wrap_call(lambda: AwaitReturns(lambda: coro)).send(None)),
    ("next() after its __await__()", lambda coro: (coro.__await__(), next(coro))),
    ("awaited through another object's __await__ after its __await__()",
     lambda coro: (coro.__await__(), host_wrap_call(lambda: AwaitReturns(lambda: coro)).send(None))),
]


@pytest.mark.parametrize("operation", [case[1] for case in NOT_ITERATOR], ids=[case[0] for case in NOT_ITERATOR])
def test_a_coroutine_is_no_iterator_outside_the_hosts_await(operation):
    seen = []
    for coro in (rt.wrap_call(sleeps_once), sleeps_once()):
        outcome, caught = raised(lambda: operation(coro))
        seen.append((outcome, caught, inspect.getcoroutinestate(coro)))
        coro.close()
    assert host_names(seen[0]) == seen[1]
    assert seen[1][0][0] in ("TypeError", "AttributeError", "returned")


@types.coroutine
def stack_names():
    """Yields the names of the frames on the stack, when sent to and when thrown into."""
    try:
        yield [frame.name for frame in traceback.extract_stack()]
    except ZeroDivisionError:
        yield [frame.name for frame in traceback.extract_stack()]


async def awaits_it(make):
    return await make()


# Two levels of coroutines over a generator, the levels of the host's or
# wrappers that stand for them (which add no frame), with the frames of the
# chain that a throw runs. A coroutine of the host's that awaits a wrapper is
# the documented difference: the host calls the wrapper's throw() with that
# coroutine's frame off the stack, as it calls the throw() of any awaited
# object that is not a coroutine or generator of its own.
CHAIN = ["awaits_it", "awaits_it", "stack_names"]
STACKS = [
    ("host", lambda: awaits_it(lambda: awaits_it(stack_names)), CHAIN),
    ("toolkit", lambda: rt.wrap_call(awaits_it, lambda: rt.wrap_call(awaits_it, stack_names)), CHAIN),
    ("toolkit over host", lambda: rt.wrap_call(awaits_it, lambda: awaits_it(stack_names)), CHAIN),
    ("host over toolkit", lambda: awaits_it(lambda: rt.wrap_call(awaits_it, stack_names)), CHAIN[1:]),
]


@pytest.mark.parametrize("make, thrown_through", [case[1:] for case in STACKS], ids=[case[0] for case in STACKS])
def test_a_throw_runs_the_frames_of_the_chain_as_a_send_does(make, thrown_through):
    coro = make()
    sent = coro.send(None)
    assert sent[-3:] == CHAIN
    assert coro.throw(ZeroDivisionError) == sent[:-3] + thrown_through
    coro.close()
