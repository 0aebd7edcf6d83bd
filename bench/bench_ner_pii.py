"""Times zunt_core.logger.ner_pii_logger_handler against a masking service on 127.0.0.1.

Run by hand: .venv/bin/python bench/bench_ner_pii.py [--records N] [--repeat R]
Prints, in one process, what code that never logs through the handler pays
before and after the first exchange (nothing of the handler may stay behind
to slow it down), what a log call pays for a disabled handler against a
plain logging.Handler, then the time of one masked record, the exchange
included, beside the same handler written in plain Python
(bench/ner_baseline.py: requests.post on the logging thread). The service
runs in a process of its own, so that its work does not share this
process's interpreter. Rounds of N records of each handler are paired, each
first in turn; the best and the median of R rounds are shown, as wall-clock
time and as this process's CPU time per record, and the median of the
pairs' ratios, which a busy machine disturbs the least.
"""

import argparse
import copy
import json
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ner_baseline  # noqa: E402  (beside this file)
from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler  # noqa: E402


class Service(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        text = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["text"]
        body = json.dumps({"masked": text.replace("john@example.com", "jo******om")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def best(statement, number, scope, repeat=7):
    """Best time of one run of the statement, in ns."""
    return min(timeit.repeat(statement, globals=scope, number=number, repeat=repeat)) / number * 1e9


def outside_costs(path):
    quiet = logging.getLogger("bench.ner.quiet")
    quiet.addHandler(logging.NullHandler())
    quiet.propagate = False
    tree = {"user": {"id": 7, "roles": ["a", "b"], "profile": {"name": "Ada", "tags": list(range(10))}}}
    scope = {"x": object(), "sys": sys, "copy": copy, "tree": tree, "open": open, "path": path, "quiet": quiet}
    return {
        "id()": best("id(x)", 1_000_000, scope),
        "sys._getframe()": best("sys._getframe()", 1_000_000, scope),
        "copy.deepcopy(tree)": best("copy.deepcopy(tree)", 20_000, scope),
        "open() and close": best("open(path).close()", 20_000, scope),
        "log call to a NullHandler": best("quiet.warning('x %s', 1)", 100_000, scope),
    }


class Plain(logging.Handler):
    def emit(self, record):
        pass


def disabled_costs():
    plain = logging.getLogger("bench.ner.plain")
    plain.propagate = False
    plain.addHandler(Plain())
    disabled = logging.getLogger("bench.ner.disabled")
    disabled.propagate = False
    disabled.addHandler(NerLoggerHandler("http://127.0.0.1:9/mask", "masked", False))
    scope = {"plain": plain, "disabled": disabled}
    return {
        "log call, a handler that does nothing": best("plain.warning('x %s', 1)", 100_000, scope),
        "log call, disabled NER handler": best("disabled.warning('x %s', 1)", 100_000, scope),
    }


def masked_records(loggers, records, repeat):
    """Per handler, (wall, cpu) seconds per record of each round; the rounds
    of the handlers are run in pairs."""
    rounds = {name: [] for name in loggers}
    names = list(loggers)
    for r in range(repeat):
        for name in names[r % len(names):] + names[:r % len(names)]:
            logger = loggers[name]
            wall, cpu = time.perf_counter(), time.process_time()
            for i in range(records):
                logger.warning("user %s logged in from %d", "john@example.com", i)
            rounds[name].append(((time.perf_counter() - wall) / records, (time.process_time() - cpu) / records))
    return rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=150)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/mask"
        with tempfile.NamedTemporaryFile() as file:
            before = outside_costs(file.name)
            package = logging.getLogger("bench.ner")
            package.propagate = False
            package.addHandler(NerLoggerHandler(url, "masked", True))
            package.warning("user %s", "john@example.com")
            after = outside_costs(file.name)
        print(f"{'':28} {'before':>10} {'after':>10}  (the first exchange)")
        for name in before:
            print(f"{name:28} {before[name]:8.0f}ns {after[name]:8.0f}ns  {after[name] / before[name]:.2f}x")
        for name, ns in disabled_costs().items():
            print(f"{name:38} {ns:8.0f}ns")

        plain = logging.getLogger("bench.ner.python")
        plain.propagate = False
        plain.addHandler(ner_baseline.NerLoggerHandler(url, "masked", True))
        plain.warning("user %s", "john@example.com")
        assert package.handlers[0].process_message_using_ner("john@example.com") == "jo******om"
        rounds = masked_records({"zunt_core": package, "plain Python": plain}, args.records, args.repeat)
        print(f"one masked record, exchange included ({args.repeat} rounds of {args.records} records, "
              f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}):")
        print(f"{'':14} {'wall best':>10} {'median':>10} {'cpu best':>10} {'median':>10}")
        summary = {}
        for name, times in rounds.items():
            walls, cpus = [t[0] * 1e3 for t in times], [t[1] * 1e3 for t in times]
            summary[name] = (min(walls), statistics.median(walls), min(cpus), statistics.median(cpus))
            print(f"{name:14} " + " ".join(f"{v:8.3f}ms" for v in summary[name]))
        ratio = [p / b for p, b in zip(summary["zunt_core"], summary["plain Python"])]
        print(f"{'ratio':14} " + " ".join(f"{v:9.2f}x" for v in ratio))
        pairs = list(zip(rounds["zunt_core"], rounds["plain Python"]))
        wall = statistics.median(p[0] / b[0] for p, b in pairs)
        cpu = statistics.median(p[1] / b[1] for p, b in pairs)
        print(f"median of the {len(pairs)} paired rounds' ratios: wall {wall:.3f}x, cpu {cpu:.3f}x")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
