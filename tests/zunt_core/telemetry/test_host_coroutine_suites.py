"""The interpreter's own tests of coroutines and of asynchronous context
managers, with every `async def` of them traced, or every other one
(host_suites.py): no test that passes untraced and with the instrumentor's
wrapper pair written by hand fails with the instrumentor, but for the
documented difference. Each run is a fresh interpreter."""

import importlib.util
import json
import pathlib
import re
import subprocess
import sys

import pytest

RUNNER = pathlib.Path(__file__).with_name("host_suites.py")

# An assertRaisesRegex that failed on the error's text.
TEXT_MISMATCH = re.compile(r'FAIL AssertionError: "(.*)" does not match "(.*)"$')


# The documented difference: an untraced coroutine that awaits a traced one
# is off the stack while the traced one is thrown into (the host calls the
# awaited object's throw() from no frame of its own).
THROWN_INTO_UNDER_AN_UNTRACED_AWAITER = {"test.test_coroutines.CoroutineTest.test_stack_in_coroutine_throw"}


def outcomes(module, tracing, share):
    done = subprocess.run([sys.executable, str(RUNNER), module, tracing, share], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def passes(outcome):
    """Whether a test's outcome is a pass. A failed match of an error's text
    that matches once the toolkit's coroutine type is named as the host's
    ('zunt_core.coroutine' for 'coroutine') counts as one."""
    if outcome in ("ok", "skipped"):
        return True
    mismatch = TEXT_MISMATCH.match(outcome)
    return bool(mismatch) and re.search(mismatch[1], mismatch[2].replace("zunt_core.coroutine", "coroutine")) is not None


@pytest.mark.parametrize("share", ["all", "odd", "even"])
@pytest.mark.parametrize("module", ["test.test_coroutines", "test.test_contextlib_async"])
def test_the_hosts_own_tests_pass_traced_where_they_pass_traced_by_hand(module, share):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"this interpreter has no {module}")
    untraced, by_hand, traced = (outcomes(module, tracing, share)
                                 for tracing in ("untraced", "by hand", "instrumentor"))
    assert len(untraced) > 30 and set(untraced) == set(by_hand) == set(traced)
    held = {test for test in untraced if passes(untraced[test]) and passes(by_hand[test])}
    failing = {test: traced[test] for test in held if not passes(traced[test])}
    documented = THROWN_INTO_UNDER_AN_UNTRACED_AWAITER if share != "all" else set()
    assert set(failing) <= documented, failing
    assert len(held) >= len(untraced) - 5
