"""A process ends as its program chose while daemon threads are inside the
package's calls (the programs: daemon_exit_patterns.py): the host ends such
threads once it finalises, and no frame of the package may then crash or
abort the process, keep it from ending, or do what a sanitizer reports."""

import subprocess
import sys

import pytest

import daemon_exit_patterns as patterns

# Each pattern's program, once with each ending. On a package whose frames
# ran their cleanups when the host ended their thread, most of these crashed.
RUNS = list(patterns.ENDINGS)
TIME_LIMIT = 60


@pytest.fixture(scope="module")
def database_url(pg_server):
    name = pg_server.create_database(prefix="zunt_exit")
    yield pg_server.url_for(name)
    pg_server.drop_database(name)


@pytest.mark.parametrize("name", list(patterns.PATTERNS))
def test_the_process_ends_as_its_program_chose(name, request):
    values = {"DATABASE_URL": request.getfixturevalue("database_url")} if name == "authentication" else {}
    env = patterns.environment()
    for ending in RUNS:
        out = subprocess.run([sys.executable, "-c", patterns.script(name, ending, **values)],
                             capture_output=True, text=True, timeout=TIME_LIMIT, env=env)
        assert "ending" in out.stdout, out.stderr  # the program ran to its end
        expected = patterns.ENDINGS[ending][1]
        assert out.returncode == expected, f"{ending}: exit status {out.returncode}\n{out.stderr}"
        assert not patterns.failures(out.stderr), f"{ending}:\n{out.stderr}"
