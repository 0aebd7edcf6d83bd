"""The NER handler among threads, hooks, mocks and processes.

The cases that could hang or end the process run each in a fresh interpreter
with a time limit, against a service of this process (ner_services.Hostile);
the script prints one JSON line of what it saw.
"""

import functools
import io
import json
import logging
import socket
import subprocess
import sys
import textwrap
import threading
import time
import unittest.mock

import pytest
import requests
import requests_mock
import responses

from ner_services import head
from sanitizers import UNDER_ASAN
from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

PRELUDE = r"""
import json, logging, os, sys, threading, time
from zunt_core.logger.ner_pii_logger_handler import init_ner_pii_logging_handler

URL, MARK = sys.argv[1], sys.argv[2]


class Capture(logging.Handler):
    # what reached it of the application's own records
    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        if record.name == "app":
            self.seen.append(record.getMessage())


def app_logger():
    # the logger "app" with an enabled NER handler on the service, then a capture
    log = logging.getLogger("app")
    log.setLevel(logging.INFO)
    log.propagate = False
    init_ner_pii_logging_handler("app", URL, "masked", True)
    capture = Capture()
    log.addHandler(capture)
    return log, capture


def root_queue():
    # the root logger at DEBUG, its records put in a queue for a listener
    import logging.handlers, queue
    records = queue.Queue()
    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    root.addHandler(logging.handlers.QueueHandler(records))
    return records


class Behind(logging.Handler):
    # hands the application's own records to an NER handler, then to a capture
    def __init__(self, ner, capture):
        super().__init__()
        self.ner, self.capture = ner, capture

    def handle(self, record):
        if record.name == "app":
            self.ner.handle(record)
            self.capture.handle(record)


def timed(call, *args):
    started = time.monotonic()
    call(*args)
    return time.monotonic() - started


def report(**seen):
    print(json.dumps(seen), flush=True)


def mark(_path=MARK, _open=open, _dump=json.dump, **seen):
    # what code saw that runs while the host finalises (when the module's
    # names and stdout may be gone)
    with _open(_path, "w") as file:
        _dump(seen, file)
"""


def run_case(script, url, folder, limit):
    """Runs the script in a fresh interpreter (what comes before a line
    "# prelude" in it, before the prelude); answers what it reported (with
    what it marked as "marked") and the time from its report to the end of
    the process."""
    marked = folder / "marked.json"
    first, _, body = textwrap.dedent(script).rpartition("# prelude\n")
    process = subprocess.run([sys.executable, "-c", first + PRELUDE + body, url, str(marked)],
                             capture_output=True, text=True, timeout=limit)
    ended = time.time()
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""
    seen = json.loads(process.stdout.splitlines()[-1])
    seen["marked"] = json.loads(marked.read_text()) if marked.exists() else None
    return seen, ended - seen.get("at", ended)


def trickled_head(s, c, pause):
    """A status line and a header that never end, a byte at a time."""
    s.trickle(c, b"HTTP/1.1 200 OK\r\nX-Slow: " + b"y" * 100_000, pause)


def kept_then_trickled(s, c):
    s.masked_answer(c, keep_alive=True)
    s.read_request(c)
    trickled_head(s, c, 0.5)


def masked_then_trickled(s, c):
    if s.current.number == 1:
        s.masked_answer(c)
    else:
        trickled_head(s, c, 0.5)


MASKED_JOHNS = [f"user [MASKED] {i}" for i in range(45)]

# What a log call may wait at most against a service that never answers:
# two deadlines of 3 s (its own, and the one of the record before it that
# held the handler meanwhile), and a little.
TWO_DEADLINES = 2 * 3.0 + 0.5


def late_first_answer(s, c):
    """A service starting cold: its first answer comes after 3.5 s, every
    later one at once."""
    s.masked_answer(c, delay=3.5 if s.current.number == 1 else 0.0)


def all_but_the_first_masked(count, threads=False):
    """What the set-ups against late_first_answer see: the first record to
    reach the service unmasked (its answer came after the deadline; with
    threads, whichever one came first), every other masked, one request
    each."""
    def check(seen, service, after):
        by_number = sorted(seen["seen"], key=lambda m: int(m.split()[-1]))
        unmasked = [m for m in by_number if "[MASKED]" not in m]
        first = int(unmasked[0].split()[-1]) if len(unmasked) == 1 else -1
        return ((threads or first == 0) and 0 <= first < count and len(service.bodies) == count
                and by_number == [unmasked[0] if i == first else MASKED_JOHNS[i] for i in range(count)])
    return check

FOUR_THREADS = """
log, capture = app_logger()
took = []
threads = [threading.Thread(target=lambda i=i: took.append(timed(log.info, "user %s %d", "john", i)))
           for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
report(seen=sorted(capture.seen), took=max(took))
"""

# The logging cookbook's set-up: a queue handler configured with the handlers
# behind it, its listener stopped at exit, while the records still wait in
# the queue. The capture reports once the listener has drained it.
COOKBOOK_QUEUE_AT_EXIT = """
import atexit, logging.config
capture = Capture()
logging.config.dictConfig({
    "version": 1,
    "handlers": {
        "ner": {"()": "zunt_core.logger.ner_pii_logger_handler.NerLoggerHandler", "api_url": URL,
                "api_field": "masked", "pii_ner_process_enabled": True},
        "capture": {"()": lambda: capture},
        "queue": {"class": "logging.handlers.QueueHandler", "handlers": ["ner", "capture"]},
    },
    "loggers": {"app": {"handlers": ["queue"], "level": "INFO", "propagate": False}},
})
ended = {}
atexit.register(lambda: report(seen=capture.seen, at=ended["at"]))  # runs after the listener's stop
listener = logging.getHandlerByName("queue").listener
listener.start()
atexit.register(listener.stop)
for i in range(20):
    logging.getLogger("app").info("user %s %d", "john", i)
ended["at"] = time.time()
"""



def memory_handler_at_shutdown(records):
    """A MemoryHandler in front of an NER handler, flushed by logging.shutdown
    with `records` records; what reached the handler behind it is marked."""
    return f"""
import logging.handlers
from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler

class Marking(Behind):
    def close(self):  # at logging.shutdown, after the MemoryHandler (made later) has flushed
        mark(seen=self.capture.seen)

log = logging.getLogger("app")
log.setLevel(logging.INFO)
log.propagate = False
behind = Marking(NerLoggerHandler(URL, "masked", True), Capture())  # kept: the MemoryHandler lets go of it
log.addHandler(logging.handlers.MemoryHandler(100, target=behind))
for i in range({records}):
    log.info("user %s %d", "john", i)
report(at=time.time())
"""


# A client installed without its sources (each module compiled under
# another folder, as image builds and freezers leave it), from a folder of
# .pyc files or from a zip archive of them, first on the path: to run before
# the prelude, which imports it.
SOURCELESS_CLIENT = """
import compileall, importlib.util, os, shutil, sys, zipfile
folder = os.path.join(os.path.dirname(sys.argv[2]), "client")
shutil.copytree(os.path.dirname(importlib.util.find_spec("requests").origin), os.path.join(folder, "requests"),
                ignore=shutil.ignore_patterns("__pycache__"))
compileall.compile_dir(folder, ddir="/built/elsewhere", legacy=True, quiet=1)
for root, _, files in os.walk(folder):
    for name in files:
        if name.endswith(".py"):
            os.remove(os.path.join(root, name))
path = folder
if FORM == "zip":
    path = folder + ".zip"
    with zipfile.ZipFile(path, "w") as archive:
        for root, _, files in os.walk(folder):
            for name in files:
                archive.write(os.path.join(root, name), os.path.relpath(os.path.join(root, name), folder))
    shutil.rmtree(folder)
sys.path.insert(0, path)
import requests
assert requests.__file__.startswith(path) and requests.api.post.__code__.co_filename.startswith("/built/elsewhere")
# prelude
log, capture = app_logger()
log.warning("user %s", "john")
report(seen=capture.seen)
"""


# The client wrapped by instrumentation (OpenTelemetry's RequestsInstrumentor
# wraps Session.send with functools.wraps; other agents wrap with wrapt)
# before or after the handler's module is loaded, or that module loaded
# while a test had patched the client: to run before the prelude, which
# imports the module.
WRAPPED_CLIENT = """
import unittest.mock, requests, wrapt
from opentelemetry.instrumentation.requests import RequestsInstrumentor
if WHEN == "before":
    RequestsInstrumentor().instrument()
elif WHEN == "under a patch":
    with unittest.mock.patch.object(requests.Session, "send"):
        import zunt_core.logger.ner_pii_logger_handler
# prelude
if WHEN == "after":
    RequestsInstrumentor().instrument()
elif WHEN == "wrapt":
    for module, name in [("requests.api", "request"), ("requests.sessions", "Session.send"),
                         ("requests.sessions", "Session.request")]:
        wrapt.wrap_function_wrapper(module, name, lambda wrapped, instance, args, kwargs: wrapped(*args, **kwargs))
log, capture = app_logger()
log.warning("user %s", "john")
report(seen=capture.seen)
"""


def redirect_to_itself(s, c):
    """307 to the service's own address under another path: followed, the
    text would be posted a second time."""
    c.sendall(head(b"307 Temporary Redirect", b"Location: " + s.url.encode() + b"/again", b"Content-Length: 0"))


def redirect_not_followed(seen, service, after):
    """What the set-ups against redirect_to_itself see: the text logged as
    it was, after one request."""
    return seen["seen"] == ["user john"] and len(service.bodies) == 1


# case: (what the service does, the script, a check of what it reported, the
# service and how long the process took from its report to its end, the time
# limit in seconds)
CASES = {
    # A service whose first answer comes late: the record after it asks again
    # with its own deadline, whatever the set-up, at exit too.
    "a late first answer, three warning() calls one after the other": (
        late_first_answer,
        """
        log, capture = app_logger()
        for i in range(3):
            log.warning("user %s %d", "john", i)
        report(seen=capture.seen)
        """,
        all_but_the_first_masked(3),
        30,
    ),
    "a late first answer, a QueueListener with 20 records queued": (
        late_first_answer,
        """
        import logging.handlers, queue
        from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler
        records, capture = queue.Queue(), Capture()
        log = logging.getLogger("app")
        log.setLevel(logging.INFO)
        log.propagate = False
        log.addHandler(logging.handlers.QueueHandler(records))
        for i in range(20):
            log.info("user %s %d", "john", i)
        listener = logging.handlers.QueueListener(records, NerLoggerHandler(URL, "masked", True), capture)
        listener.start()
        listener.stop()
        report(seen=capture.seen)
        """,
        all_but_the_first_masked(20),
        30,
    ),
    "a late first answer, dictConfig's queue_handler before NER and file handlers, 8 threads": (
        late_first_answer,
        """
        import logging.config
        capture = Capture()
        logging.config.dictConfig({
            "version": 1,
            "handlers": {
                "ner": {"()": "zunt_core.logger.ner_pii_logger_handler.NerLoggerHandler", "api_url": URL,
                        "api_field": "masked", "pii_ner_process_enabled": True},
                "file": {"class": "logging.FileHandler", "filename": MARK + ".log"},
                "capture": {"()": lambda: capture},
                "queue": {"class": "logging.handlers.QueueHandler", "handlers": ["ner", "file", "capture"]},
            },
            "loggers": {"app": {"handlers": ["queue"], "level": "INFO", "propagate": False}},
        })
        listener = logging.getHandlerByName("queue").listener
        listener.start()

        def work(k):
            for i in range(5):
                logging.getLogger("app").info("user %s %d", "john", 5 * k + i)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(1, 9)]
        for t in threads:
            t.start()
        work(0)
        for t in threads:
            t.join()
        listener.stop()
        logging.getHandlerByName("file").close()
        with open(MARK + ".log") as file:
            written = file.read().splitlines()
        report(seen=capture.seen, written=sorted(written) == sorted(capture.seen))
        """,
        lambda seen, service, after: seen["written"] and all_but_the_first_masked(45, threads=True)(seen, service,
                                                                                                   after),
        30,
    ),
    "a late first answer, four threads logging at once": (
        late_first_answer,
        FOUR_THREADS,
        all_but_the_first_masked(4, threads=True),
        30,
    ),
    "a late first answer, the cookbook's queue_handler drained at exit": (
        late_first_answer,
        COOKBOOK_QUEUE_AT_EXIT,
        all_but_the_first_masked(20),
        30,
    ),
    "a late first answer, a MemoryHandler flushed by logging.shutdown": (
        late_first_answer,
        memory_handler_at_shutdown(20),
        lambda seen, service, after: all_but_the_first_masked(20)(seen["marked"], service, after),
        30,
    ),
    "a late first answer, an exit function logging 3 records": (
        late_first_answer,
        """
        import atexit
        log, capture = app_logger()

        def last_words():
            for i in range(3):
                log.info("user %s %d", "john", i)
            report(seen=capture.seen)

        atexit.register(last_words)
        """,
        all_but_the_first_masked(3),
        30,
    ),
    "a client without sources, from .pyc files compiled elsewhere: a redirect is not followed": (
        redirect_to_itself,
        'FORM = "pyc"\n' + SOURCELESS_CLIENT,
        redirect_not_followed,
        30,
    ),
    "a client without sources, from a zip archive: a redirect is not followed": (
        redirect_to_itself,
        'FORM = "zip"\n' + SOURCELESS_CLIENT,
        redirect_not_followed,
        30,
    ),
    "RequestsInstrumentor on before the handler's module is loaded: a redirect is not followed": (
        redirect_to_itself,
        'WHEN = "before"\n' + WRAPPED_CLIENT,
        redirect_not_followed,
        30,
    ),
    "RequestsInstrumentor on after the handler's module is loaded: a redirect is not followed": (
        redirect_to_itself,
        'WHEN = "after"\n' + WRAPPED_CLIENT,
        redirect_not_followed,
        30,
    ),
    "the handler's module loaded while Session.send was patched: a redirect is not followed": (
        redirect_to_itself,
        'WHEN = "under a patch"\n' + WRAPPED_CLIENT,
        redirect_not_followed,
        30,
    ),
    "the client's functions wrapped with wrapt: a redirect is not followed": (
        redirect_to_itself,
        'WHEN = "wrapt"\n' + WRAPPED_CLIENT,
        redirect_not_followed,
        30,
    ),
    "two root handlers at DEBUG, four threads logging at once": (
        lambda s, c: s.masked_answer(c),
        """
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
        for _ in range(2):
            init_ner_pii_logging_handler("", URL, "masked", True)
        capture = Capture()
        logging.getLogger().addHandler(capture)

        def work(i):
            for j in range(10):
                logging.getLogger("app").info("user %s %d", "john", 10 * i + j)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report(seen=sorted(capture.seen, key=lambda m: int(m.split()[-1])))
        """,
        lambda seen, service, after: seen["seen"] == MASKED_JOHNS[:40] and len(service.bodies) == 80,
        60,
    ),
    "four threads against a 2.5 s service: one request at a time, all masked": (
        lambda s, c: s.masked_answer(c, delay=2.5),
        FOUR_THREADS,
        lambda seen, service, after: (seen["seen"] == MASKED_JOHNS[:4] and service.most_in_play == 1
                                      and seen["took"] < 4 * 3 + 1),
        60,
    ),
    "four threads against a service that never answers: each back within two deadlines": (
        lambda s, c: s.until_closed(c),
        FOUR_THREADS,
        lambda seen, service, after: (seen["seen"] == [f"user john {i}" for i in range(4)]
                                      and len(service.bodies) == 2 and seen["took"] < TWO_DEADLINES),
        60,
    ),
    "30 calls against an answer that never ends, and more after a pause: two threads and connections": (
        lambda s, c: trickled_head(s, c, 0.5),
        """
        log, capture = app_logger()
        took, threads = [], 0
        for i in range(40):
            if i == 30:
                time.sleep(3.1)  # the service may be asked again: both threads still held, it is not
            took.append(timed(log.info, "user %s %d", "john", i))
            threads = max(threads, threading.active_count())
        report(seen=capture.seen, took=max(took), threads=threads, at=time.time())
        """,
        lambda seen, service, after: (seen["seen"] == [f"user john {i}" for i in range(40)]
                                      and seen["took"] < 3.5 and seen["threads"] <= 1 + 2
                                      and service.connections == len(service.bodies) == 2 and after < 1.0),
        150,
    ),
    "requests.post bound to a Session's post, a kept connection that trickles": (
        kept_then_trickled,
        """
        import requests
        requests.post = requests.Session().post
        log, capture = app_logger()
        took = [timed(log.info, "user %s", "john") for _ in range(2)]
        report(seen=capture.seen, took=took)
        """,
        lambda seen, service, after: (seen["seen"] == ["user [MASKED]", "user john"] and seen["took"][1] < 3.5
                                      and service.connections == 1),
        30,
    ),
    "sockets of a socket.socket subclass": (
        lambda s, c: trickled_head(s, c, 0.5),
        """
        import socket
        class Own(socket.socket):
            pass
        socket.socket = Own
        log, capture = app_logger()
        report(seen=capture.seen, took=timed(log.info, "user %s", "john"))
        """,
        lambda seen, service, after: seen["seen"] == ["user john"] and seen["took"] < 3.5,
        30,
    ),
    "an audit hook that refuses new hooks and class changes": (
        masked_then_trickled,
        """
        def harden(event, args):
            if event == "sys.addaudithook":
                raise RuntimeError("no more audit hooks")
            if event == "object.__setattr__" and args[1] == "__class__":
                raise RuntimeError("no class changes")
        sys.addaudithook(harden)
        log, capture = app_logger()
        took = [timed(log.info, "user %s", "john") for _ in range(2)]
        report(seen=capture.seen, took=took[1])
        """,
        lambda seen, service, after: seen["seen"] == ["user [MASKED]", "user john"] and seen["took"] < 3.5,
        30,
    ),
    "audit events and a non-blocking socket of other code during an exchange": (
        lambda s, c: s.masked_answer(c),
        """
        import socket
        made = []

        class Other(logging.Handler):
            def emit(self, record):
                sys.audit("socket.__new__")
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    ours.setblocking(False)
                    try:
                        ours.recv(1)
                    except OSError as e:
                        made.append(type(e).__name__)

        client = logging.getLogger("urllib3")
        client.setLevel(logging.DEBUG)
        client.addHandler(Other())
        log, capture = app_logger()
        log.info("user %s", "john")
        report(seen=capture.seen, errors=sorted(set(made)))
        """,
        lambda seen, service, after: seen["seen"] == ["user [MASKED]"] and seen["errors"] == ["BlockingIOError"],
        30,
    ),
    "the process ends while an exchange is held, also when the host ends its thread": (
        lambda s, c: trickled_head(s, c, 0.02),
        """
        log, capture = app_logger()
        took = timed(log.info, "user %s", "john")

        class SlowToGo:  # keeps the host's finalisation going while the exchange gets bytes
            def __del__(self, sleep=time.sleep, mark=mark, timed=timed, log=log, capture=capture):
                # a record now goes on at once: no thread starts any more
                mark(took=timed(log.info, "user %s", "john"), seen=capture.seen)
                sleep(0.3)

        # in a module of its own, which the host clears once it finalises
        holder = type(sys)("holder")
        sys.modules["holder"] = holder
        holder.keep = SlowToGo()
        del holder
        report(seen=capture.seen, took=took, at=time.time())
        """,
        lambda seen, service, after: (seen["seen"] == ["user john"] and seen["took"] < 3.5 and after < 1.3
                                      and seen["marked"]["seen"] == ["user john"] * 2
                                      and seen["marked"]["took"] < 0.1),
        30,
    ),
    "an interrupt of the wait reaches the caller; the next record does not wait for that exchange": (
        lambda s, c: s.masked_answer(c, delay=1.0 if s.current.number == 1 else 0.0),
        """
        import signal
        log, capture = app_logger()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            log.info("user %s %d", "john", 0)
        except KeyboardInterrupt:
            interrupted = time.monotonic() - started
        took = timed(log.info, "user %s %d", "john", 1)
        report(seen=capture.seen, interrupted=interrupted, took=took)
        """,
        lambda seen, service, after: (seen["seen"] == ["user [MASKED] 1"] and seen["interrupted"] < 0.6
                                      and seen["took"] < 0.5 and len(service.bodies) == 2
                                      and service.most_in_play == 2),
        30,
    ),
    "a signal handler's error during the wait: out of process_message_using_ner, to handleError": (
        lambda s, c: s.masked_answer(c, delay=1.0),
        """
        import signal
        from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler

        class Deadline(Exception):  # an application bounds its job's time
            pass

        def on_alarm(signum, frame):
            raise Deadline("the job's time is up")

        class Reporting(NerLoggerHandler):
            def handleError(self, record):
                reported.append(type(sys.exc_info()[1]).__name__)

        signal.signal(signal.SIGALRM, on_alarm)
        raised, reported = [], []
        handler = Reporting(URL, "masked", True)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            handler.process_message_using_ner("user john")
        except Deadline as e:
            raised.append(type(e).__name__)
        log = logging.getLogger("app")
        log.propagate = False
        log.addHandler(handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        took = timed(log.warning, "user %s", "john")
        report(raised=raised, reported=reported, took=took)
        """,
        lambda seen, service, after: (seen["raised"] == seen["reported"] == ["Deadline"] and seen["took"] < 0.6),
        30,
    ),
    "greenlets: another greenlet's record is masked while one waits for its exchange": (
        lambda s, c: s.masked_answer(c, delay=1.0 if s.current.number == 1 else 0.0),
        """
        from gevent import monkey
        monkey.patch_all()
        # prelude
        import gevent
        seen = []

        class Both(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())

        for name in ("app.slow", "app.quick"):
            init_ner_pii_logging_handler(name, URL, "masked", True)
            logging.getLogger(name).addHandler(Both())
            logging.getLogger(name).setLevel(logging.INFO)
        slow = gevent.spawn(logging.getLogger("app.slow").info, "user %s %d", "john", 0)
        gevent.sleep(0.3)
        quick = gevent.spawn(logging.getLogger("app.quick").info, "user %s %d", "john", 1)
        gevent.joinall([slow, quick])
        report(seen=seen)
        """,
        lambda seen, service, after: seen["seen"] == ["user [MASKED] 1", "user [MASKED] 0"],
        30,
    ),
    "greenlets: a native thread's record never pins the thread that the greenlets run on": (
        lambda s, c: s.masked_answer(c),
        """
        from gevent import monkey
        monkey.patch_all()
        # prelude
        import gevent
        real_sleep = monkey.get_original("time", "sleep")
        log, capture = app_logger()
        log.info("user %s %d", "john", 0)  # the handler's thread: a greenlet of this one
        this, samples = threading.get_native_id(), []

        def sample():  # on a native thread of its own
            for _ in range(2000):
                samples.append(len(os.sched_getaffinity(this)))
                real_sleep(0.0005)

        def busy():  # a greenlet's work that does not yield for a second
            until = time.perf_counter() + 1.0
            while time.perf_counter() < until:
                pass

        monkey.get_original("_thread", "start_new_thread")(sample, ())
        native = gevent.get_hub().threadpool.spawn(log.info, "user %s %d", "john", 1)
        gevent.spawn(busy)
        native.get(timeout=15)
        while len(samples) < 2000:
            real_sleep(0.05)
        report(seen=capture.seen, pinned=samples.count(1), cpus=len(os.sched_getaffinity(0)))
        """,
        lambda seen, service, after: seen["seen"] == MASKED_JOHNS[:2] and seen["pinned"] == 0,
        30,
    ),
    "a child made by os.fork() while another thread's exchange runs": (
        lambda s, c: s.masked_answer(c, delay=1.0 if s.current.number == 1 else 0.0),
        """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        log, capture = app_logger()
        held = threading.Thread(target=log.info, args=("user %s %d", "john", 0))
        held.start()
        time.sleep(0.3)  # its exchange holds the handler's lock and turn
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            log.info("user %s %d", "john", 1)
            os.write(write, json.dumps(capture.seen[-1]).encode())
            os._exit(0)
        os.close(write)
        in_child = json.loads(os.read(read, 1000))
        os.waitpid(child, 0)
        held.join()
        log.info("user %s %d", "john", 2)
        report(child=in_child, parent=capture.seen)
        """,
        lambda seen, service, after: (seen["child"] == "user [MASKED] 1"
                                      and seen["parent"] == ["user [MASKED] 0", "user [MASKED] 2"]),
        30,
    ),
    "a queue to a listener: the exchange's debug lines come back through it and make no request": (
        lambda s, c: s.masked_answer(c),
        """
        import logging.handlers
        from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler
        records = root_queue()
        capture, lines = Capture(), []

        class Lines(logging.Handler):
            def emit(self, record):
                lines.append(record.threadName)

        listener = logging.handlers.QueueListener(records, NerLoggerHandler(URL, "masked", True), capture, Lines())
        listener.start()
        logging.getLogger("app").info("user %s", "john")
        time.sleep(1.0)  # long enough for many rounds, were the debug lines to make requests
        listener.stop()
        report(seen=capture.seen, exchange_lines=lines.count("zunt_core NER exchange"))
        """,
        lambda seen, service, after: (seen["seen"] == ["user [MASKED]"] and len(service.bodies) == 1
                                      and seen["exchange_lines"] > 0),
        30,
    ),
    "a MemoryHandler in front: with the client's loggers at INFO masked, at DEBUG given up at the deadline": (
        lambda s, c: s.masked_answer(c),
        """
        import logging.handlers
        from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler
        root = logging.getLogger()
        root.setLevel(logging.DEBUG)
        root.addHandler(logging.handlers.MemoryHandler(1, target=NerLoggerHandler(URL, "masked", True)))
        capture = Capture()
        root.addHandler(capture)
        logging.getLogger("urllib3").setLevel(logging.INFO)
        quiet = timed(logging.getLogger("app").info, "user %s %d", "john", 0)
        logging.getLogger("urllib3").setLevel(logging.DEBUG)
        waits = timed(logging.getLogger("app").info, "user %s %d", "john", 1)
        report(seen=capture.seen, quiet=quiet, waits=waits)
        """,
        lambda seen, service, after: (seen["seen"] == ["user [MASKED] 0", "user john 1"] and seen["quiet"] < 2
                                      and 2.9 < seen["waits"] < 3.5),
        30,
    ),
    "the main thread ends while daemon threads log against a service that never answers": (
        lambda s, c: s.until_closed(c),
        """
        log, capture = app_logger()

        def work():
            while True:
                log.info("user %s", "john")

        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.5)
        report(at=time.time())
        """,
        lambda seen, service, after: after < TWO_DEADLINES + 1.0,
        60,
    ),
    "at exit, a queue listener stopped by atexit: every record masked": (
        lambda s, c: s.masked_answer(c),
        COOKBOOK_QUEUE_AT_EXIT,
        lambda seen, service, after: (seen["seen"] == MASKED_JOHNS[:20] and len(service.bodies) == 20
                                      and after < 2.0),
        30,
    ),
    "at exit, a queue listener stopped by atexit against a service that never answers: out within two deadlines": (
        lambda s, c: s.until_closed(c),
        COOKBOOK_QUEUE_AT_EXIT,
        lambda seen, service, after: (seen["seen"] == [f"user john {i}" for i in range(20)]
                                      and len(service.bodies) == 2 and after < TWO_DEADLINES + 1.0),
        60,
    ),
    "at exit, a MemoryHandler flushed by logging.shutdown: every record masked": (
        lambda s, c: s.masked_answer(c),
        memory_handler_at_shutdown(5),
        lambda seen, service, after: seen["marked"]["seen"] == MASKED_JOHNS[:5] and after < 2.0,
        30,
    ),
    "a MemoryHandler's flush of 100 records at DEBUG: two deadlines, not one per record": (
        lambda s, c: s.masked_answer(c),
        """
        import logging.handlers
        from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler
        capture = Capture()
        root = logging.getLogger()
        root.setLevel(logging.DEBUG)
        root.addHandler(logging.handlers.MemoryHandler(200, target=Behind(NerLoggerHandler(URL, "masked", True), capture)))
        log = logging.getLogger("app")
        for i in range(100):
            log.info("user %s %d", "john", i)
        report(seen=capture.seen, took=timed(log.error, "user %s %d", "john", 100))
        """,
        lambda seen, service, after: (seen["seen"] == [f"user john {i}" for i in range(101)]
                                      and 2.9 < seen["took"] < TWO_DEADLINES),
        60,
    ),
    "after the main thread, 300 records through a queue: their exchanges' debug lines make no request": (
        lambda s, c: s.masked_answer(c),
        """
        import logging.handlers
        from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler
        records = root_queue()
        capture = Capture()
        logging.handlers.QueueListener(records, NerLoggerHandler(URL, "masked", True), capture).start()

        def late():
            time.sleep(0.3)  # past the end of the main thread
            for i in range(300):  # the debug lines of each exchange queue up behind all of them
                logging.getLogger("app").info("user %s %d", "john", i)
            while len(capture.seen) < 300:
                time.sleep(0.05)
            time.sleep(1.5)  # long enough for many rounds, were the debug lines to make requests
            report(seen=capture.seen)

        threading.Thread(target=late).start()
        """,
        lambda seen, service, after: (seen["seen"] == [f"user [MASKED] {i}" for i in range(300)]
                                      and len(service.bodies) == 300),
        60,
    ),
    "after the main thread, four threads the host waits for, a service that never answers: two deadlines": (
        lambda s, c: s.until_closed(c),
        """
        log, capture = app_logger()
        took = []

        def one(i):
            time.sleep(0.3)  # past the end of the main thread
            took.append(timed(log.info, "user %s %d", "john", i))
            if len(took) == 4:
                report(seen=sorted(capture.seen), took=max(took))

        for i in range(4):
            threading.Thread(target=one, args=(i,)).start()
        """,
        lambda seen, service, after: (seen["seen"] == [f"user john {i}" for i in range(4)]
                                      and seen["took"] < TWO_DEADLINES),
        60,
    ),
    "at exit, an answer late once: the records after it masked again": (
        lambda s, c: s.masked_answer(c, delay=3.3 if s.current.number == 1 else 0.0),
        """
        import atexit
        log, capture = app_logger()

        def last_words():
            for i in range(5):
                log.info("user %s %d", "john", i)
                time.sleep(0.5)
            report(seen=capture.seen)

        atexit.register(last_words)
        """,
        lambda seen, service, after: seen["seen"] == ["user john 0"] + MASKED_JOHNS[1:5],
        60,
    ),
    "the main thread ends while a thread the host waits for still logs: still masked": (
        lambda s, c: s.masked_answer(c),
        """
        log, capture = app_logger()

        def work():
            time.sleep(0.3)  # past the end of the main thread
            log.info("user %s", "john")
            report(seen=capture.seen)

        threading.Thread(target=work).start()
        """,
        lambda seen, service, after: seen["seen"] == ["user [MASKED]"],
        30,
    ),
    "an instrumented HTTP client records the request under the caller's span": (
        lambda s, c: s.masked_answer(c),
        """
        from opentelemetry import trace
        from opentelemetry.instrumentation.requests import RequestsInstrumentor
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        exported = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exported))
        trace.set_tracer_provider(provider)
        RequestsInstrumentor().instrument()
        log, capture = app_logger()
        with trace.get_tracer("app").start_as_current_span("handling") as span:
            log.info("user %s", "john")
            caller = span.get_span_context().span_id
        spans = {s.name: s for s in exported.get_finished_spans()}
        report(seen=capture.seen, names=sorted(spans),
               under_caller=spans["POST"].parent is not None and spans["POST"].parent.span_id == caller)
        """,
        lambda seen, service, after: (seen["seen"] == ["user [MASKED]"] and seen["names"] == ["POST", "handling"]
                                      and seen["under_caller"]),
        30,
    ),
}


# A greenlet switch copies a slice of the C stack to the heap, with the red
# zones that AddressSanitizer puts around the variables of every instrumented
# frame on it, and AddressSanitizer reports that copy as a stack-buffer
# underflow: under it, the gevent case cannot run.
@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.skipif(UNDER_ASAN and case.startswith("greenlets:"),
                                                reason="AddressSanitizer cannot follow greenlet's stack switching"))
    for case in CASES])
def test_in_a_fresh_interpreter(hostile, tmp_path, case):
    play, script, check, limit = CASES[case]
    service = hostile()
    service.play = play
    seen, after = run_case(script, service.url, tmp_path, limit)
    assert check(seen, service, after), (seen, service.bodies[:3], service.connections, service.most_in_play, after)


# --- in this process -----------------------------------------------------------

def test_the_handlers_lock_is_the_frameworks_for_other_threads(service):
    handler = NerLoggerHandler(service.url, "masked", True)
    lock = handler.lock
    assert lock.acquire() and lock.acquire(timeout=1)  # re-entrant, as the framework's
    elsewhere = []
    t = threading.Thread(target=lambda: elsewhere.append(lock.acquire(timeout=0.1)))
    t.start()
    t.join()
    lock.release()
    lock.release()
    assert elsewhere == [False]
    with lock:
        assert lock._is_owned()
    assert not lock._is_owned()
    handler.createLock()  # a lock made anew is wrapped anew at the next exchange
    assert type(handler.lock) is not type(lock)
    assert handler.process_message_using_ner("john") == "[PERSON]"
    assert type(handler.lock) is type(lock)


class Stop(BaseException):
    """What a mock of the client may raise that is no Exception."""


@pytest.mark.parametrize("failure, raised", [
    (unittest.mock.patch("threading.Thread.start", side_effect=RuntimeError("can't start new thread")), None),
    (unittest.mock.patch("requests.post", side_effect=Stop), Stop),
], ids=["the exchange's thread cannot start", "the client raises what is no Exception"])
def test_the_turn_is_given_back_whatever_ends_the_exchange(service, make_logger, make_capture, failure, raised):
    logger = make_logger()
    init_ner_pii_logging_handler(logger.name, service.url, "masked", True)
    logger.addHandler(capture := make_capture())
    with failure:
        if raised is None:
            logger.info("user %s", "john")
            assert capture.seen[-1]["msg"] == "user john"
        else:  # it reaches the code that logged, as from a request on its own thread
            with pytest.raises(raised):
                logger.info("user %s", "john")
    started = time.monotonic()
    logger.info("user %s", "john")
    assert capture.seen[-1]["msg"] == "user [PERSON]"
    assert time.monotonic() - started < 2.5  # no turn left held, which would cost the whole 3 s


def test_sockets_of_other_code_are_left_alone(service, make_logger, make_capture):
    """Sockets that other code makes while an exchange runs, on the exchange's
    thread or any other, keep their class, time-out and blocking mode."""
    made = {}

    class MakesSockets(logging.Handler):
        def emit(self, record):
            if "here" in made:
                return
            made["here"] = socket.socket()
            made["here"].settimeout(7.0)
            made["non-blocking"], made["peer"] = socket.socketpair()
            made["non-blocking"].setblocking(False)
            try:
                made["non-blocking"].recv(1)
            except OSError as e:
                made["error"] = type(e)
            t = threading.Thread(target=lambda: made.setdefault("there", socket.socket()))
            t.start()
            t.join()

    client = logging.getLogger("urllib3")
    level = client.level
    client.setLevel(logging.DEBUG)
    client.addHandler(spy := MakesSockets())
    try:
        logger = make_logger()
        init_ner_pii_logging_handler(logger.name, service.url, "masked", True)
        logger.addHandler(capture := make_capture())
        logger.info("user %s", "john")
    finally:
        client.removeHandler(spy)
        client.setLevel(level)
    assert capture.seen[0]["msg"] == "user [PERSON]"
    assert made["error"] is BlockingIOError
    assert (made["non-blocking"].gettimeout(), made["here"].gettimeout()) == (0.0, 7.0)
    for name in ("here", "non-blocking", "peer", "there"):
        assert type(made[name]) is socket.socket
        made[name].close()


def mocked_response(url):
    response = unittest.mock.MagicMock()
    response.json.return_value = {"masked": "user [MOCKED]"}
    return unittest.mock.patch("requests.post", return_value=response)


def responses_library(url):
    mock = responses.RequestsMock()
    mock.add(responses.POST, url, json={"masked": "user [MOCKED]"})
    return mock


def requests_mock_library(url):
    mock = requests_mock.Mocker()
    mock.post(url, json={"masked": "user [MOCKED]"})
    return mock


def in_memory_response(request, **kwargs):
    """What a transport double answers: a Response read from a body in memory."""
    response = requests.Response()
    response.status_code, response.raw, response.request = 200, io.BytesIO(b'{"masked": "user [MOCKED]"}'), request
    return response


def patched_adapter_send(url):
    return unittest.mock.patch.object(requests.adapters.HTTPAdapter, "send", autospec=True,
                                      side_effect=lambda adapter, request, **kwargs: in_memory_response(request))


def adapter_in_the_clients_place(url):
    class Adapter(requests.adapters.HTTPAdapter):
        def send(self, request, **kwargs):
            return in_memory_response(request)

    return unittest.mock.patch("requests.sessions.HTTPAdapter", Adapter)


@pytest.mark.parametrize("mocking", [mocked_response, responses_library, requests_mock_library, patched_adapter_send,
                                     adapter_in_the_clients_place],
                         ids=["unittest.mock", "responses", "requests-mock", "HTTPAdapter.send patched",
                              "an HTTPAdapter subclass in the client's place"])
def test_an_applications_mocks_of_the_service_are_used(make_logger, make_capture, mocking):
    url = "http://masking.invalid/mask"
    logger = make_logger()
    init_ner_pii_logging_handler(logger.name, url, "masked", True)
    logger.addHandler(capture := make_capture())
    with mocking(url):
        logger.info("user %s", "john")
    assert (capture.seen[0]["msg"], capture.seen[0]["args"]) == ("user [MOCKED]", ())


class Answer:
    """A test's answer: what the handler reads of one, and nothing more."""

    def __init__(self, body, status=200):
        self.body, self.status = body, status

    def raise_for_status(self):
        if self.status >= 400:
            raise requests.HTTPError(f"{self.status}")

    def json(self):
        return self.body


def answered(answer):
    """A stand-in for requests.post with the call's own parameters."""
    def post(url, json=None, timeout=None):
        assert timeout == 3 and json["text"] == "user john"
        return answer() if callable(answer) else answer
    return post


def mock_answer(**spec):
    response = unittest.mock.Mock(**spec)
    response.json.return_value = {"masked": "user [MOCKED]"}
    return response


def content_answer(content, status=200):
    response = requests.Response()
    response.status_code, response._content = status, content
    return response


def raw_answer(body):
    """A Response read from a raw body in memory, as a test may build one."""
    response = requests.Response()
    response.status_code, response.raw = 200, io.BytesIO(body)
    return response


class Guarded(Answer):
    """An answer that refuses every name but the two the handler reads."""

    def __getattr__(self, name):
        raise RuntimeError(f"{name} is not part of this answer")


def like_the_client(answer):
    """A narrow stand-in that claims the client's signature (functools.wraps)."""
    @functools.wraps(requests.post)
    def post(url, json=None, timeout=None):
        return answered(answer)(url, json=json, timeout=timeout)
    return post


MOCKED = Answer({"masked": "user [MOCKED]"})


@pytest.mark.parametrize("post, expected", [
    (answered(MOCKED), "user [MOCKED]"),
    (lambda *args, **kwargs: MOCKED, "user [MOCKED]"),
    (answered(lambda: mock_answer()), "user [MOCKED]"),
    (answered(lambda: mock_answer(spec=requests.Response)), "user [MOCKED]"),
    (answered(lambda: content_answer(b'{"masked": "user [MOCKED]"}')), "user [MOCKED]"),
    (answered(lambda: raw_answer(b'{"masked": "user [MOCKED]"}')), "user [MOCKED]"),
    (answered(Guarded({"masked": "user [MOCKED]"})), "user [MOCKED]"),
    (unittest.mock.MagicMock(side_effect=answered(MOCKED)), "user [MOCKED]"),
    (unittest.mock.Mock(wraps=answered(MOCKED)), "user [MOCKED]"),
    (unittest.mock.create_autospec(requests.post, side_effect=answered(MOCKED)), "user [MOCKED]"),
    (like_the_client(MOCKED), "user [MOCKED]"),
    (answered(Answer({"masked": "user [MOCKED]"}, status=503)), "user john"),
    (answered(lambda: content_answer(b'{"masked": "user [MOCKED]"}', status=500)), "user john"),
    (answered(lambda: content_answer(b'{"masked": "' + b"x" * (1 << 21) + b'"}')), "x" * (1 << 21)),
    (answered(Answer(["not", "an", "object"])), "user john"),
], ids=["a function with the call's parameters", "any keywords", "Mock()", "Mock(spec=requests.Response)",
        "a requests.Response with its content set", "a requests.Response with a raw body in memory",
        "an answer whose other attributes raise", "MagicMock(side_effect=...)", "Mock(wraps=...)",
        "create_autospec(requests.post, side_effect=...)", "a stand-in decorated with functools.wraps(requests.post)",
        "an error status", "a Response with an error status", "held content of any size (the application's own)",
        "an answer that is no object"])
def test_an_applications_stand_ins_for_the_client_are_used(make_logger, make_capture, post, expected):
    logger = make_logger()
    init_ner_pii_logging_handler(logger.name, "http://masking.invalid/mask", "masked", True)
    logger.addHandler(capture := make_capture())
    with unittest.mock.patch("requests.post", post):
        logger.info("user %s", "john")
    assert (capture.seen[0]["msg"], capture.seen[0]["args"]) == (expected, ())


DOUBLED_URL = "http://masking.invalid/mask"
DOUBLED_BODY = {"text": "user john", "entities": ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]}


@pytest.mark.parametrize("patching, expected", [
    (lambda: unittest.mock.patch("requests.post"), unittest.mock.call(DOUBLED_URL, json=DOUBLED_BODY, timeout=3)),
    (lambda: unittest.mock.patch("requests.post", autospec=True),
     unittest.mock.call(DOUBLED_URL, json=DOUBLED_BODY, timeout=3)),
    (lambda: unittest.mock.patch("requests.api.request"),
     unittest.mock.call("post", DOUBLED_URL, data=None, json=DOUBLED_BODY, timeout=3)),
    (lambda: unittest.mock.patch("requests.sessions.Session.request"),
     unittest.mock.call(method="post", url=DOUBLED_URL, data=None, json=DOUBLED_BODY, timeout=3)),
], ids=["patch", "patch(autospec=True)", "requests.api.request patched", "Session.request patched"])
def test_a_test_double_sees_the_call_it_expects(patching, expected):
    """An application's test of its logging asserts the request as it would
    write it, wherever its double sits above the transport."""
    with patching() as double:
        double.return_value.json.return_value = {"masked": "x"}
        assert NerLoggerHandler(DOUBLED_URL, "masked", True).process_message_using_ner("user john") == "x"
    assert double.call_args_list == [expected]
    assert double.return_value.mock_calls == [unittest.mock.call.raise_for_status(), unittest.mock.call.json()]
    assert requests.post is not double


def test_a_stand_in_bound_where_the_client_keeps_its_function_too(make_logger, make_capture):
    """A test double put in place of requests.post and requests.api.post
    alike is still an application's stand-in: it gets the plain call."""
    logger = make_logger()
    init_ner_pii_logging_handler(logger.name, "http://masking.invalid/mask", "masked", True)
    logger.addHandler(capture := make_capture())
    post = answered(MOCKED)
    with unittest.mock.patch("requests.post", post), unittest.mock.patch("requests.api.post", post):
        logger.info("user %s", "john")
    assert capture.seen[0]["msg"] == "user [MOCKED]"


def test_the_clients_own_post_keeps_its_call_when_its_module_binds_another(hostile, make_logger, make_capture):
    """requests.post still the client's own function, whatever requests.api
    binds: no redirect followed, nothing sent elsewhere."""
    service, elsewhere = hostile(), hostile()
    service.play = lambda s, c: c.sendall(
        head(b"307 Temporary Redirect", b"Location: " + elsewhere.url.encode(), b"Content-Length: 0"))
    elsewhere.play = lambda s, c: s.masked_answer(c)
    logger = make_logger()
    init_ner_pii_logging_handler(logger.name, service.url, "masked", True)
    logger.addHandler(capture := make_capture())
    with unittest.mock.patch("requests.api.post", unittest.mock.MagicMock()):
        logger.info("user %s", "john")
    assert capture.seen[0]["msg"] == "user john"
    assert (len(service.bodies), elsewhere.bodies) == (1, [])


def test_handlers_without_a_lock_keep_turns_of_their_own(hostile, service):
    """An exchange given up by one such handler costs another nothing."""
    class Lockless(NerLoggerHandler):
        def createLock(self):
            self.lock = None

    silent = hostile()
    silent.play = lambda s, c: s.until_closed(c)
    stalled, healthy = Lockless(silent.url, "masked", True), Lockless(service.url, "masked", True)
    assert stalled.process_message_using_ner("user john") == "user john"  # given up; its exchange may run on
    assert healthy.process_message_using_ner("user john") == "user [PERSON]"
