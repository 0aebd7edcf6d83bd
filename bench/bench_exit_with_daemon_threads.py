"""Runs each program of tests/daemon_exit_patterns.py many times, on every
Python there is, with the package and with its plain-Python stand-in, and
prints how the processes ended and how long they took.

Run by hand:
    .venv/bin/python bench/bench_exit_with_daemon_threads.py [--runs N] [--jobs J] [--pattern NAME]... [--python PATH]...

Each Python needs the package and its test extra installed (scripts/test.sh
leaves such venvs in build/test-venvs/); without --python, the .venv and
every build/test-venvs/* are taken. The "authentication" pattern needs
PostgreSQL: the server that ZUNT_BENCH_DATABASE_URL names (a URL to a
database of it, for a role that may create databases), else a throwaway
cluster made and removed here.

For each pattern and Python: the runs that exited with the status the
program chose (0, 3 or 1, by turns) and whose error output shows no crash or
sanitizer report, the others by outcome (such a report, a signal, another
status, a hang past the time limit), and the median and slowest time from
the end of the main thread's sleep to the end of the process, beside the
same figures of the stand-in. With --jobs J, J programs run at once (each
still times its own exit; on a machine with fewer cores than J + 4 threads
the exits take longer for both kinds alike).
"""

import argparse
import collections
import concurrent.futures
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import daemon_exit_patterns as patterns  # noqa: E402
import pgcluster  # noqa: E402

TIME_LIMIT = 60.0


def pythons(given):
    if given:
        return [os.path.abspath(p) for p in given]  # the programs run in another folder
    found = [os.path.join(ROOT, ".venv", "bin", "python")]
    found += sorted(glob.glob(os.path.join(ROOT, "build", "test-venvs", "*", "bin", "python")))
    return [p for p in found if os.path.exists(p)]


def version(python):
    return subprocess.run([python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def outcome(returncode):
    if returncode is None:
        return "hang"
    if returncode < 0:
        return signal.Signals(-returncode).name
    return f"status {returncode}"


def run_once(python, name, ending, native, values):
    source = patterns.script(name, ending, native, **values)
    env = patterns.environment()
    proc = subprocess.Popen([python, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=tempfile.gettempdir())
    try:
        out, err = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return "hang", None, ""
    ended = time.monotonic()
    marks = [line for line in out.splitlines() if line.startswith("ending ")]
    took = ended - float(marks[-1].split()[1]) if marks else None
    expected = patterns.ENDINGS[ending][1]
    if not marks:
        return "failed before its end", None, err
    if patterns.failures(err):
        return "crash or sanitizer report", took, err
    return ("ok" if proc.returncode == expected else outcome(proc.returncode)), took, err


def database(stack):
    named = os.environ.get("ZUNT_BENCH_DATABASE_URL")
    import psycopg
    from sqlalchemy.engine import make_url
    if named:
        server = make_url(named)
    else:
        directory = tempfile.mkdtemp(prefix="zunt-pg-exit-")
        server = make_url(pgcluster.start(directory))
        stack.append(lambda: (pgcluster.stop(directory), shutil.rmtree(directory, ignore_errors=True)))
    admin = dict(host=server.host, port=server.port, user=server.username, password=server.password,
                 dbname=server.database or "postgres", autocommit=True)
    name = f"zunt_exit_{uuid.uuid4().hex[:10]}"
    with psycopg.connect(**admin) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')

    def drop():
        with psycopg.connect(**admin) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    stack.insert(0, drop)
    return server.set(database=name).render_as_string(hide_password=False)


def summary(results):
    counts = collections.Counter(r[0] for r in results)
    text = f"{counts.pop('ok', 0)}/{len(results)} ok"
    if counts:
        text += " (" + ", ".join(f"{n} {what}" for what, n in counts.most_common()) + ")"
    times = sorted(r[1] for r in results if r[1] is not None)
    if times:
        text += f", exit {statistics.median(times):.2f} s median, {times[-1]:.2f} s slowest"
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--pattern", action="append", choices=list(patterns.PATTERNS))
    parser.add_argument("--python", action="append")
    parser.add_argument("--no-stand-in", action="store_true", help="run only the package's programs")
    args = parser.parse_args()
    names = args.pattern or list(patterns.PATTERNS)
    cleanup = []
    try:
        values = {"DATABASE_URL": database(cleanup)} if "authentication" in names else {}
        endings = list(patterns.ENDINGS)
        for python in pythons(args.python):
            print(f"\nPython {version(python)} ({python}), {args.runs} runs per pattern")
            for name in names:
                kinds = [True] if args.no_stand_in else [True, False]
                line = []
                for native in kinds:
                    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
                        results = list(pool.map(
                            lambda i: run_once(python, name, endings[i % len(endings)], native, values),
                            range(args.runs)))
                    for result in results:
                        if result[0] != "ok" and result[2]:
                            shown = patterns.failures(result[2])[:1] or result[2].strip().splitlines()[-1:]
                            sys.stderr.write(f"  {name}: {result[0]}: {shown}\n")
                    line.append(("package: " if native else "stand-in: ") + summary(results))
                print(f"  {name:22} " + " | ".join(line), flush=True)
    finally:
        for step in cleanup:
            step()


if __name__ == "__main__":
    main()
