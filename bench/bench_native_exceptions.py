"""Times calls whose errors are C++ exceptions inside the package: raised in
native code, caught there, raised again to the caller. Every throw unwinds
native frames through the module's personality routine, so this is where a
change to the way frames are unwound would show.

Run by hand, with each build to compare (an installed wheel per venv):
    .venv/bin/python bench/bench_native_exceptions.py [--repeat R]

Prints the best time per call (over R rounds) of:
- ConfigService.require_as("X", int) on a value that is no integer: the
  host's ValueError caught in native code and raised again from it;
- a call of a native function with an argument missing (the TypeError raised
  in native code);
- a traced function that raises (the error passes the span's frames, is
  recorded and raised again);
- ConfigService.get_int on a set integer (no error at all), for scale.
"""

import argparse
import os
import sys
import timeit
import types

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

from zunt_core import ConfigService
from zunt_core.telemetry.opentelemetry.instrument.functions import ZUNTFunctionsInstrumentor


def raising_calls():
    os.environ["BENCH_NOT_AN_INT"] = "abc"
    os.environ["BENCH_INT"] = "42"
    trace.set_tracer_provider(TracerProvider())
    targets = types.ModuleType("bench_targets")
    sys.modules["bench_targets"] = targets
    exec("def fail(x):\n    raise KeyError(x)\n", vars(targets))
    ZUNTFunctionsInstrumentor().instrument(methods=[targets.fail])

    def require_as():
        try:
            ConfigService.require_as("BENCH_NOT_AN_INT", int)
        except ValueError:
            pass

    def missing_argument():
        try:
            ConfigService.get_int()  # type: ignore[call-overload]
        except TypeError:
            pass

    def traced_failure():
        try:
            targets.fail(1)
        except KeyError:
            pass

    return {
        "require_as, ValueError caught and raised again": require_as,
        "native call with an argument missing": missing_argument,
        "traced function that raises": traced_failure,
        "get_int, no error": lambda: ConfigService.get_int("BENCH_INT"),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--number", type=int, default=20_000)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, {sys.modules['zunt_core'].__file__}")
    for label, fn in raising_calls().items():
        best = min(timeit.repeat(fn, number=args.number, repeat=args.repeat)) / args.number
        print(f"  {label:50} {best * 1e6:8.3f} µs")


if __name__ == "__main__":
    main()
