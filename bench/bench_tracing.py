"""Times the cost per call of a function traced by ZUNTFunctionsInstrumentor
against the same work written by hand in Python: get the tracer from the
global provider, start the span, set the same attributes from str(), call the
function, set the output. Both run on one SDK tracer provider whose span
processor hands each ended span to an exporter that drops it, so the SDK's
span work is in both and the difference is the wrapper's own.

Three baselines in Python: the same instrumentor written in Python (wrapt
puts a wrapper in each function's place, and the wrapper reaches its helpers
for the span's name, inputs, output and exception through its closure); and
two lean wrappers written by hand, without wrapt or helpers: one starts the
span exactly as a plain `with tracer.start_as_current_span(name)` does, one
also switches off the SDK's own exception recording and status setting as
the instrumentor does.
Runs are interleaved, each variant first in turn; the best and the median of
--repeat runs are shown. Times are the process's CPU time
(time.process_time), so that other processes on a busy machine count less.

--provider noop leaves the API's own provider in place (no SDK): every span
is a non-recording one, so the wrapper's own work weighs the most.
--loop uvloop runs the coroutines on uvloop's event loop.

Run by hand:  python bench/bench_tracing.py [--calls 20000] [--repeat 7] [--provider sdk|noop]
                                            [--loop asyncio|uvloop] [--profile]
"""

import argparse
import asyncio
import cProfile
import os
import pstats
import statistics
import sys
import time
import types

import wrapt
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

from zunt_core.telemetry.opentelemetry.instrument.functions import ZUNTFunctionsInstrumentor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "zunt_core",
                                "telemetry"))
from python_wrappers import python_wrappers  # noqa: E402

TRACER_NAME = "zunt_core.telemetry.opentelemetry.instrument.functions"


class DropExporter(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS


def work(a, b, scale=1):
    return (a + b) * scale


async def awork(a, b, scale=1):
    await asyncio.sleep(0)
    return (a + b) * scale


def by_hand(fn, **span_options):
    """The tracing of one function, written by hand."""
    name = fn.__qualname__

    def wrapper(*args, **kwargs):
        tracer = trace.get_tracer(TRACER_NAME)
        with tracer.start_as_current_span(name, **span_options) as span:
            for index, arg in enumerate(args):
                span.set_attribute(f"input.args[{index}]", str(arg))
            for key, value in kwargs.items():
                span.set_attribute(f"input.kwargs.{key}", str(value))
            result = fn(*args, **kwargs)
            span.set_attribute("output", str(result))
            return result

    return wrapper


def by_hand_async(fn, **span_options):
    name = fn.__qualname__

    async def wrapper(*args, **kwargs):
        tracer = trace.get_tracer(TRACER_NAME)
        with tracer.start_as_current_span(name, **span_options) as span:
            for index, arg in enumerate(args):
                span.set_attribute(f"input.args[{index}]", str(arg))
            for key, value in kwargs.items():
                span.set_attribute(f"input.kwargs.{key}", str(value))
            result = await fn(*args, **kwargs)
            span.set_attribute("output", str(result))
            return result

    return wrapper


def module_of(name):
    """A module holding its own copies of the two functions."""
    module = types.ModuleType(name)
    module.work = types.FunctionType(work.__code__, work.__globals__, "work", work.__defaults__)
    module.awork = types.FunctionType(awork.__code__, awork.__globals__, "awork", awork.__defaults__)
    module.work.__module__ = module.awork.__module__ = name
    sys.modules[name] = module
    return module


def make_targets():
    """Modules holding the same functions: one traced by the instrumentor,
    one by the same instrumentor written in Python, two by hand."""
    native = module_of("bench_native")
    ZUNTFunctionsInstrumentor().instrument(methods=[native.work, native.awork])
    python = module_of("bench_python")
    sync_wrapper, async_wrapper = python_wrappers()
    wrapt.wrap_function_wrapper("bench_python", "work", sync_wrapper)
    wrapt.wrap_function_wrapper("bench_python", "awork", async_wrapper)
    quiet = {"record_exception": False, "set_status_on_exception": False}
    return {
        "instrumentor": (native.work, native.awork),
        "in Python, with wrapt": (python.work, python.awork),
        "by hand": (by_hand(work), by_hand_async(awork)),
        "by hand, quiet span": (by_hand(work, **quiet), by_hand_async(awork, **quiet)),
    }


def sync_loop(fn, calls):
    def run():
        for i in range(calls):
            fn(i, 2, scale=3)

    return run


def run_loop(coroutine, loop):
    if loop == "uvloop":
        import uvloop

        return uvloop.run(coroutine)
    return asyncio.run(coroutine)


def async_loop(fn, calls, loop="asyncio"):
    async def many():
        for i in range(calls):
            await fn(i, 2, scale=3)

    return lambda: run_loop(many(), loop)


def run_times(loops, repeat):
    """The CPU time of each of `repeat` runs of each loop."""
    times = {name: [] for name in loops}
    order = list(loops)
    for turn in range(repeat):
        # Each variant runs first in turn, so that none always meets the
        # state (collector, caches) that another left.
        for name in order[turn % len(order):] + order[: turn % len(order)]:
            run = loops[name]
            t0 = time.process_time()
            run()
            times[name].append(time.process_time() - t0)
    return times


def report(title, times, calls):
    best = {name: min(runs) for name, runs in times.items()}
    median = {name: statistics.median(runs) for name, runs in times.items()}
    print(f"\n{title}, {calls} calls, µs of CPU time per call (best run, median run)")
    for name in times:
        ratio = ""
        if name != "instrumentor":
            ratio = (f"   instrumentor costs {best['instrumentor'] / best[name]:4.2f}x this"
                     f" ({median['instrumentor'] / median[name]:4.2f}x by medians)")
        print(f"  {name:22}{best[name] / calls * 1e6:9.2f}{median[name] / calls * 1e6:9.2f}{ratio}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--provider", choices=["sdk", "noop"], default="sdk")
    parser.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()

    if args.provider == "sdk":
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(DropExporter()))
        trace.set_tracer_provider(provider)
    targets = make_targets()
    for sync_fn, async_fn in targets.values():
        assert sync_fn(1, 2, scale=3) == 9 and run_loop(async_fn(1, 2, scale=3), args.loop) == 9
    print(f"provider: {args.provider}, event loop: {args.loop}, Python {sys.version.split()[0]}")

    sync = run_times({n: sync_loop(f[0], args.calls) for n, f in targets.items()}, args.repeat)
    report("synchronous function", sync, args.calls)
    async_calls = args.calls // 4
    asynchronous = run_times({n: async_loop(f[1], async_calls, args.loop) for n, f in targets.items()}, args.repeat)
    report("coroutine function (each call awaits one suspension)", asynchronous, async_calls)

    floor = min(run_times({"instrumentor": sync_loop(work, args.calls)}, args.repeat)["instrumentor"])
    print(f"\nthe function alone, untraced: {floor / args.calls * 1e6:.2f} µs per call")

    if args.profile:
        fn = targets["instrumentor"][0]
        prof = cProfile.Profile()
        prof.enable()
        sync_loop(fn, args.calls)()
        prof.disable()
        print("\n--- profile: instrumentor, synchronous ---")
        pstats.Stats(prof).sort_stats("tottime").print_stats(12)


if __name__ == "__main__":
    main()
