"""Runs one of the interpreter's own test modules with every coroutine
function and asynchronous generator function of it traced, and prints the
outcome of each test as JSON: {test id: "ok" | "skipped" | "FAIL ..." |
"ERROR ..."}.

    python host_suites.py MODULE TRACING [SHARE]

MODULE is a module of the interpreter's test package (test.test_coroutines);
TRACING is "untraced", "by hand" (the instrumentor's wrapper pair written as
plain Python, python_wrappers.py) or "instrumentor" (the pair that
ZUNTFunctionsInstrumentor makes); SHARE is "all" (the default), or "odd" or
"even" for every other `async def`: the first, third, ... of the source, or
the second, fourth, ..., so that traced and untraced coroutines await one
another.

Each traced `async def` of the module, nested ones included, gets the
wrapper that the instrumentor would choose for it (the asynchronous one for
a coroutine function, the synchronous one for an asynchronous generator
function), through the same wrapping facility (a wrapt FunctionWrapper). The
module's checks that a coroutine is exactly the host's own type
(types.CoroutineType) are left out: a traced coroutine is not one, as the
README says.
"""

import ast
import importlib.util
import inspect
import json
import sys
import unittest

import wrapt
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

from python_wrappers import python_wrappers


def tracing_decorator(tracing):
    if tracing == "untraced":
        return lambda function: function
    if tracing == "instrumentor":
        from zunt_core.telemetry.opentelemetry.instrument.functions import ZUNTFunctionsInstrumentor

        sync_wrapper, async_wrapper = ZUNTFunctionsInstrumentor()._create_trace_wrapper_method()
    else:
        sync_wrapper, async_wrapper = python_wrappers()

    def traced(function):
        wrapper = async_wrapper if inspect.iscoroutinefunction(function) else sync_wrapper
        return wrapt.FunctionWrapper(function, wrapper)

    return traced


class Traced(ast.NodeTransformer):
    """Decorates the `async def`s of `share` (innermost) and leaves out the
    checks of the host's exact coroutine type."""

    def __init__(self, share):
        super().__init__()
        self.share = share
        self.seen = 0

    def visit_AsyncFunctionDef(self, node):
        self.seen += 1
        traced = self.share == "all" or self.seen % 2 == (1 if self.share == "odd" else 0)
        self.generic_visit(node)
        if traced:
            node.decorator_list.append(ast.copy_location(ast.Name("__traced__", ast.Load()), node))
        return node

    def visit_Assert(self, node):
        return ast.copy_location(ast.Pass(), node) if "CoroutineType" in ast.unparse(node.test) else node

    def visit_Expr(self, node):
        text = ast.unparse(node)
        if "assertIsInstance" in text and "CoroutineType" in text:
            return ast.copy_location(ast.Pass(), node)
        return self.generic_visit(node)


def load(name, tracing, share):
    spec = importlib.util.find_spec(name)
    with open(spec.origin, encoding="utf-8") as source:
        tree = ast.fix_missing_locations(Traced(share).visit(ast.parse(source.read(), spec.origin)))
    module = importlib.util.module_from_spec(spec)
    module.__traced__ = tracing_decorator(tracing)
    sys.modules[name] = module
    exec(compile(tree, spec.origin, "exec"), vars(module))
    return module


class Outcomes(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.outcomes = {}

    def _last_line(self, test, err):
        return self._exc_info_to_string(err, test).strip().splitlines()[-1]

    def addSuccess(self, test):
        self.outcomes.setdefault(test.id(), "ok")

    def addFailure(self, test, err):
        self.outcomes[test.id()] = "FAIL " + self._last_line(test, err)

    def addError(self, test, err):
        self.outcomes[test.id()] = "ERROR " + self._last_line(test, err)

    def addSkip(self, test, reason):
        self.outcomes[test.id()] = "skipped"

    def addExpectedFailure(self, test, err):
        self.outcomes[test.id()] = "ok"

    def addUnexpectedSuccess(self, test):
        self.outcomes[test.id()] = "FAIL unexpected success"

    def addSubTest(self, test, subtest, err):
        if err is not None:
            kind = "FAIL" if issubclass(err[0], test.failureException) else "ERROR"
            self.outcomes[test.id()] = kind + " " + self._last_line(test, err)


def main():
    name, tracing, share = (sys.argv[1:] + ["all"])[:3]
    if share not in ("all", "odd", "even"):
        sys.exit(f"SHARE is all, odd or even, not {share!r}")
    trace.set_tracer_provider(TracerProvider())
    suite = unittest.defaultTestLoader.loadTestsFromModule(load(name, tracing, share))
    outcomes = Outcomes()
    suite.run(outcomes)
    print(json.dumps(outcomes.outcomes))


if __name__ == "__main__":
    main()
