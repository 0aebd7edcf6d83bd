"""Programs that end while daemon threads are inside the package's calls.

Each pattern is a small program: four daemon threads call one path of the
package in a loop (with the host switching threads as often as it can), and
the main thread sleeps a random 0.05 to 0.6 s and then ends, in one of the
ENDINGS, after printing "ending" and the time (time.monotonic()). Such a
program must exit with the status it chose, as the same
program written in plain Python does: each pattern also has that plain-Python
stand-in, the yardstick of bench/bench_exit_with_daemon_threads.py.

script(name, ending, native=True, **values) gives the program's source, for
`python -c`; values fill the pattern's placeholders (DATABASE_URL for
"authentication"). The programs import helper modules of the tests and the
benchmarks: run them in environment(), which adds HELPER_PATH to sys.path.
failures(stderr) gives the lines of a program's error output that show it
crashed, aborted or had a sanitizer report, whatever status it exited with.
"""

import os
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# Where the programs' helper modules live.
HELPER_PATH = [
    os.path.join(HERE, "zunt_core", "helpers"),  # json_baseline
    os.path.join(HERE, "zunt_core", "logger"),   # regex_pii_reference, ner_services
    os.path.join(ROOT, "bench"),                 # plugin_baseline, auth_baseline
]

# How the main thread ends, and the status the process must then exit with.
ENDINGS = {
    "return": ("pass", 0),
    "sys.exit": ("sys.exit(3)", 3),
    "uncaught error": ("raise RuntimeError('the main thread fails')", 1),
}

_FRAME = """
import random, sys, threading, time
{setup}
work()  # once on the main thread: the path runs, and what it imports is loaded
sys.setswitchinterval(1e-6)


def _loop(work):
    while True:
        work()


for _ in range(4):
    threading.Thread(target=_loop, args=(make_work(),), daemon=True).start()
time.sleep(random.uniform(0.05, 0.6))
print("ending", time.monotonic(), flush=True)
{ending}
"""

# Each pattern: (native set-up, plain-Python set-up). A set-up defines
# make_work(), which gives the callable one thread runs in a loop, and `work`,
# one such callable for the main thread's first run.

_TRACED_COMMON = """
import types
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

trace.set_tracer_provider(TracerProvider())  # spans are recorded, and exported nowhere
targets = types.ModuleType("targets")
sys.modules["targets"] = targets
exec("import asyncio\\ndef pair(a, b):\\n    return [a, b]\\nasync def step(a):\\n    await asyncio.sleep(0)\\n"
     "    return a\\n", vars(targets))


class Text:  # an argument whose text is made by Python code
    def __str__(self):
        return "text"
"""

_TRACED_NATIVE = """
from zunt_core.telemetry.opentelemetry.instrument.functions import ZUNTFunctionsInstrumentor

ZUNTFunctionsInstrumentor().instrument(methods=[targets.pair, targets.step])
"""

_TRACED_STAND_IN = """
import asyncio, functools, importlib

# The libraries that the package's telemetry loads with it, whose teardown is
# part of any such program's exit.
for library in ["fastapi", "wrapt", "sentry_sdk", "sentry_sdk.integrations.opentelemetry",
                "opentelemetry.exporter.otlp.proto.grpc.trace_exporter",
                "opentelemetry.exporter.otlp.proto.http.trace_exporter", "opentelemetry.instrumentation.fastapi",
                "opentelemetry.instrumentation.httpx", "opentelemetry.instrumentation.langchain",
                "opentelemetry.instrumentation.requests"]:
    importlib.import_module(library)

tracer = trace.get_tracer("stand-in")


def traced(fn):
    if asyncio.iscoroutinefunction(fn):
        @functools.wraps(fn)
        async def wrapper(*args, **kwargs):
            with tracer.start_as_current_span(fn.__qualname__) as span:
                for i, a in enumerate(args):
                    span.set_attribute(f"input.args[{i}]", str(a))
                result = await fn(*args, **kwargs)
                span.set_attribute("output", str(result))
                return result
    else:
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            with tracer.start_as_current_span(fn.__qualname__) as span:
                for i, a in enumerate(args):
                    span.set_attribute(f"input.args[{i}]", str(a))
                for k, v in kwargs.items():
                    span.set_attribute(f"input.kwargs.{k}", str(v))
                result = fn(*args, **kwargs)
                span.set_attribute("output", str(result))
                return result
    return wrapper


targets.pair = traced(targets.pair)
targets.step = traced(targets.step)
"""

_FUNCTIONS = """
def make_work():
    return lambda: targets.pair(Text(), b=Text())


work = make_work()
"""

_COROUTINES = """
import asyncio


async def _steps():
    for _ in range(50):
        await targets.step(Text())


def make_work():
    return lambda: asyncio.run(_steps())


work = make_work()
"""

_JSON = """
import collections.abc


class Key:  # a key hashed and compared by Python code
    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name

    def __str__(self):
        return self.name


class Record(collections.abc.Mapping):  # a mapping of Python code
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def make_work():
    def work():
        tree = {"userId": 7, "userProfile": {"firstName": "Ada", "tags": [Key("a"), Key("b")]},
                Key("k"): {"x": 1}, "items": [{"itemName": Key("n"), "itemCount": 2}] * 5}
        merged = helpers.merge_dicts(tree, {"userProfile": {"lastName": "L"}, Key("k"): {"y": 2}})
        snake = helpers.convert_keys_to_snake_case({"userProfile": merged["userProfile"], "items": tree["items"]})
        helpers.filter_json(snake, ["user_profile.first_name", "items.item_name"])
        helpers.get_value_by_path(merged, ["userProfile", "firstName"])
        helpers.set_value_by_path(merged, ["a", "b", "c"], Key("v"))
        helpers.to_dict(Record(name=Key("r"), nested=Record(x=1)))
    return work


work = make_work()
"""

_PLUGIN = """
import itertools


class Service:
    pass


class Handler(framework.PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Service: Service()}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.ready = str(plugin)


manager = framework.PluginManager(handlers=[Handler()], env_file="/nonexistent/.env")
numbers = itertools.count()


def make_work():
    def work():
        i = next(numbers)
        namespace = {"name": f"plugin{i}", "description": "d", "version": "1", "__annotations__": {"service": Service}}
        manager.register_plugin(framework.Plugin.for_handler(Handler)(type(f"Plugin{i}", (framework.Plugin,), namespace)))
    return work


work = make_work()
"""

_AUTH_NATIVE = """
import itertools, uuid
from zunt_core.authentication import AuthenticationDbSettings, init_auth_services
from zunt_core.authentication import service as auth

init_auth_services(AuthenticationDbSettings(database_authentication_url={DATABASE_URL!r},
                                            auth_secret_key="exit-key"))
run = uuid.uuid4().hex[:8]
client = auth.create_client_service.create_client(f"exit-client-{{run}}")
user = auth.create_user_service.create_user(client.api_key, f"exit-user-{{run}}")
token = auth.authenticate_user_service.authenticate_user(client.api_key, user.identifier, user.secret)
numbers = itertools.count()


def make_work():
    def work():
        auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
        auth.create_client_service.create_client(f"exit-client-{{run}}-{{next(numbers)}}")
        auth.authenticate_user_service.authenticate_user(client.api_key, user.identifier, user.secret)
    return work


work = make_work()
"""

_AUTH_STAND_IN = """
import itertools, uuid
import auth_baseline as floor
from zunt_core.authentication import AuthenticationDbSettings, init_auth_services
from zunt_core.authentication import service as auth
from zunt_core.authentication.database import DatabaseAdapter
from zunt_core.authentication.user.helper.helper import UserHelper

init_auth_services(AuthenticationDbSettings(database_authentication_url={DATABASE_URL!r},
                                            auth_secret_key="exit-key"))
engine = DatabaseAdapter.engine
run = uuid.uuid4().hex[:8]
client = auth.create_client_service.create_client(f"exit-client-{{run}}")
user = auth.create_user_service.create_user(client.api_key, f"exit-user-{{run}}")
key = UserHelper().to_user(user.secret)
token = floor.login_floor(engine, client.id, user.id, user.identifier, key.secret, "exit-key")
numbers = itertools.count()


def make_work():
    def work():
        floor.verify_floor(engine, client.id, token, "exit-key")
        with engine.begin() as connection:
            connection.exec_driver_sql("INSERT INTO clients (id, name, secret, is_active, created_at) "
                                       "VALUES (%(id)s, %(name)s, %(secret)s, true, now())",
                                       {{"id": uuid.uuid4(), "name": f"exit-client-{{run}}-{{next(numbers)}}",
                                        "secret": uuid.uuid4().hex}})
        floor.login_floor(engine, client.id, user.id, user.identifier, key.secret, "exit-key")
    return work


work = make_work()
"""

_NER_SERVICE = """
import logging
from ner_services import NerService

url = NerService().url  # a fast masking service, on 127.0.0.1
"""

_NER_NATIVE = """
from zunt_core.logger.ner_pii_logger_handler import NerLoggerHandler
"""

_NER_STAND_IN = """
import requests


class NerLoggerHandler(logging.Handler):
    def __init__(self, api_url, api_field, pii_ner_process_enabled=False):
        super().__init__()
        self.api_url, self.api_field, self.pii_ner_process_enabled = api_url, api_field, pii_ner_process_enabled

    def emit(self, record):
        if not self.pii_ner_process_enabled or not self.api_url:
            return
        message = record.getMessage()
        try:
            answer = requests.post(self.api_url, json={"text": message, "entities": ["EMAIL_ADDRESS"]}, timeout=3)
            answer.raise_for_status()
            record.msg = answer.json().get(self.api_field, message)
        except requests.exceptions.RequestException:
            record.msg = message
        record.args = ()
"""

_NER = """
names = iter(range(1000))


def make_work():  # a logger and a handler of its own for each thread
    logger = logging.getLogger(f"exit.ner.{next(names)}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(NerLoggerHandler(url, "masked", pii_ner_process_enabled=True))
    return lambda: logger.info("write to %s", "ada@example.com")


work = make_work()
"""

_REGEX = """
import logging

logger = logging.getLogger("exit.regex")
logger.propagate = False
logger.setLevel(logging.INFO)
logger.addHandler(RegexLoggerHandler(pii_regex_process_enabled=True))


def make_work():
    return lambda: logger.info("KTP %s, NPWP 01.234.567.8-901.234, phone 081234567890, mail %s",
                               "3201234567890001", "ada@example.com")


work = make_work()
"""

_CONFIG = """
import os

os.environ.update(EXIT_TEXT="text", EXIT_INT="42", EXIT_FLOAT="2.5", EXIT_BOOL="yes", EXIT_LIST="a, b ,c")


def make_work():
    def work():
        config.get_string("EXIT_TEXT")
        config.get_int("EXIT_INT")
        config.get_float("EXIT_FLOAT")
        config.get_bool("EXIT_BOOL")
        config.get_list("EXIT_LIST")
        config.get_string("EXIT_MISSING", default="d")
    return work


work = make_work()
"""

_CONFIG_STAND_IN = """
import os


class config:
    get_string = staticmethod(lambda key, default=None: os.environ.get(key, default))
    get_int = staticmethod(lambda key, default=None: int(os.environ[key]) if key in os.environ else default)
    get_float = staticmethod(lambda key, default=None: float(os.environ[key]) if key in os.environ else default)
    get_bool = staticmethod(lambda key, default=None: os.environ[key].lower() in ("true", "1", "yes", "y", "t", "on")
                            if key in os.environ else default)
    get_list = staticmethod(lambda key, separator=",", default=None: [s.strip() for s in os.environ[key].split(separator)]
                            if key in os.environ else default)
"""

PATTERNS = {
    "traced functions": (_TRACED_COMMON + _TRACED_NATIVE + _FUNCTIONS, _TRACED_COMMON + _TRACED_STAND_IN + _FUNCTIONS),
    "traced coroutines": (_TRACED_COMMON + _TRACED_NATIVE + _COROUTINES,
                          _TRACED_COMMON + _TRACED_STAND_IN + _COROUTINES),
    "JSON helpers": ("from zunt_core.helpers import json as helpers\n" + _JSON, "import json_baseline as helpers\n" + _JSON),
    "plugin registration": ("import zunt_core as framework\n" + _PLUGIN, "import plugin_baseline as framework\n" + _PLUGIN),
    "authentication": (_AUTH_NATIVE, _AUTH_STAND_IN),
    "NER handlers": (_NER_SERVICE + _NER_NATIVE + _NER, _NER_SERVICE + _NER_STAND_IN + _NER),
    "regex handler": ("from zunt_core.logger.regex_pii_logger_handler import RegexLoggerHandler\n" + _REGEX,
                      "from regex_pii_reference import RegexLoggerHandler\n" + _REGEX),
    "configuration": ("from zunt_core import ConfigService as config\n" + _CONFIG, _CONFIG_STAND_IN + _CONFIG),
}


# What a program's error output shows when the process crashed or aborted
# (the host's fatal error, the C++ runtime's terminate), or when a sanitizer
# found a fault (AddressSanitizer's report, UBSan's "runtime error:" lines):
# an AddressSanitizer report ends the process with status 1, the status of
# the "uncaught error" ending.
FAILURE_MARKS = ("Fatal Python error", "terminate called", "AddressSanitizer", "runtime error:")


def failures(stderr):
    """The lines of a program's error output that show a crash, an abort or a
    sanitizer's report."""
    return [line for line in stderr.splitlines() if any(mark in line for mark in FAILURE_MARKS)]


def environment():
    """The environment to run the programs in: this process's, with the
    helper modules added to the path after what it holds (a build of the
    package put ahead of the installed one stays ahead)."""
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path + HELPER_PATH))


def script(name, ending, native=True, **values):
    """The program of pattern `name` that ends by `ending` (a key of ENDINGS)."""
    setup = PATTERNS[name][0 if native else 1]
    if "{DATABASE_URL" in setup:
        setup = setup.format(**values)
    return _FRAME.format(setup=textwrap.dedent(setup), ending=ENDINGS[ending][0])
