"""The examples, the typed user programs and the code of the README and docs/ run as shown.

Each program runs in a fresh interpreter from an empty working directory (the
plugin manager loads the nearest .env file), without the variables it reads,
with the servers it needs: a database of its own, a trace collector, a masking
service.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The trace collector of the telemetry tests and the masking service of the logger tests.
sys.path.insert(0, str(ROOT / "tests" / "zunt_core" / "telemetry"))
sys.path.insert(0, str(ROOT / "tests" / "zunt_core" / "logger"))
from ner_services import NerService  # noqa: E402
from telemetry_servers import start_otlp_http  # noqa: E402

PROGRAMS = sorted(ROOT.glob("examples/*.py")) + sorted(ROOT.glob("tests/typecheck/*.py"))
DOCUMENTS = [ROOT / "README.md", *sorted(ROOT.glob("docs/*.md"))]
# Variables the programs read; a value left in the caller's environment would change their output.
PROGRAM_VARIABLES = ("EXAMPLE_", "WELCOME_", "REMINDER_", "USER_PROGRAM_", "DATABASE_AUTHENTICATION_URL", "AUTH_",
                     "SHOP_", "TRACES_", "MASKING_")

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
KEY_TEXT = "[A-Za-z0-9_-]"

# Exact texts, or compiled patterns for output that holds values made by the run.
EXPECTED_OUTPUT = {
    "examples/main_job.py": re.compile(
        re.escape(
            "200 {'user': 'grace', 'page_size': 50}\n"
            "404 NotFoundException User bob not found\n"
            "config error: Environment variable EXAMPLE_KNOWN_USERS cannot be converted to int"
            " | caused by: ValueError(\"invalid literal for int() with base 10: 'ada, grace ,linus'\")\n"
        )
        + rf"client example-client-[0-9a-f]{{8}} registered; its API key \(shown once\): "
        rf"sk-client-{KEY_TEXT}{{48}}\.{KEY_TEXT}+\.{KEY_TEXT}{{43}}\n"
        rf"user ada-[0-9a-f]{{8}} created; the user key \(shown once\): "
        rf"sk-user-{KEY_TEXT}{{48}}\.{KEY_TEXT}+\.{KEY_TEXT}{{43}}\n"
        rf"logged in: Bearer token {UUID}, expires \d{{4}}-\d\d-\d\d \d\d:\d\d\n"
        rf"token verified: it belongs to user {UUID}\n"
        r"token revoked: True\n"
        r"verified again: refused with JWTError: Token has been revoked\.\n"
        + re.escape(
            "log: INFO example.refunds: refund sent to bu******om, phone +62 ******7890, NIK 32******01\n"
            "span handle_request {'input.args[0]': 'ada', 'output': \"{'user': 'ada', 'page_size': 50}\"}"
            " from zunt-example\n"
        )
    ),
    "examples/first_program.py": re.compile(
        r"logged in: Bearer token until \d{4}-\d\d-\d\d\n"
        r"verified: True\nrevoked: True\nrefused: Token has been revoked\.\n"),
    "examples/plugins.py": "initialized welcome\nHello, Ada!\nTrue\n",
    "examples/configuration.py": (
        "50\n['IDR', 'USD']\nTrue\nbandung\nEnvironment variable SHOP_CURRENCIES cannot be converted to int\n"),
    "examples/json_helpers.py": (
        "{'user_id': 7, 'profile': {'first_name': 'Ada', 'last_name': 'Lovelace'}}\n"
        "{'user_id': 7, 'profile': {'first_name': 'Ada'}}\n"
        "Lovelace\n"
        "{'a': {'x': 1, 'y': 2}, 'b': 1}\n"),
    "examples/fastapi_service.py": (
        "login of ad******om\n"
        "login 200 | me 200\n"
        "logout {'revoked': True} | me {'detail': 'JWTError'}\n"
        "another key 404\n"
        "login of x\n"
        "a wrong user key 401\n"),
    "examples/tracing_functions.py": (
        "7.5 7.5\n"
        "fetch_prices {'input.args[0]': '[1, 2]', 'output': '[2.5, 5.0]'}\n"
        "Basket.total {'input.args[0]': '[2.5, 5.0]', 'output': '7.5'}\n"
        "checkout {'input.args[0]': '[1, 2]', 'output': '7.5'}\n"
        "fetch_prices {'input.args[0]': '[3]', 'output': '[7.5]'}\n"
        "Basket.total {'input.args[0]': '[7.5]', 'output': '7.5'}\n"),
    "examples/masking_logs.py": (
        "shop.orders: refund to bu******om, phone +62 ******7890\n"
        "shop.support: ticket from [PERSON] about order 17\n"
        "shop: not masked: budi.santoso@example.com\n"),
    "tests/typecheck/user_program.py": "ok\n",
    "tests/typecheck/auth_program.py": "ok\n",
}


# Programs that start the authentication component get a database of their own.
NEEDS_DATABASE = {"examples/main_job.py", "examples/first_program.py", "examples/fastapi_service.py",
                  "tests/typecheck/auth_program.py"}
# Programs that export traces to the collector TRACES_ENDPOINT names: the service name their spans
# carry, and names of spans the collector must receive.
NEEDS_COLLECTOR = {
    "examples/fastapi_service.py": ("shop-api", {"POST /login", "GET /me", "POST /logout"}),
    "examples/tracing_functions.py": ("shop-worker", {"checkout", "fetch_prices", "Basket.total"}),
}
# Programs that send log messages to the masking service MASKING_URL names.
NEEDS_MASKING_SERVICE = {"examples/masking_logs.py"}


@pytest.fixture
def collector():
    collector, stop = start_otlp_http()
    yield collector
    stop()


@pytest.fixture
def masking_service():
    service = NerService()
    yield service
    service.close()


@pytest.mark.parametrize("program", PROGRAMS, ids=lambda p: str(p.relative_to(ROOT)))
def test_program_runs(program, tmp_path, request):
    name = str(program.relative_to(ROOT))
    env = {k: v for k, v in os.environ.items() if not k.startswith(PROGRAM_VARIABLES)}
    database = None
    if name in NEEDS_DATABASE:
        server = request.getfixturevalue("pg_server")
        database = server.create_database(prefix="zunt_example")
        env["DATABASE_AUTHENTICATION_URL"] = server.url_for(database)
        env["AUTH_SECRET_KEY"] = "signing-key-of-the-examples-test"
    if name in NEEDS_COLLECTOR:
        env["TRACES_ENDPOINT"] = request.getfixturevalue("collector").endpoint
    if name in NEEDS_MASKING_SERVICE:
        env["MASKING_URL"] = request.getfixturevalue("masking_service").url
    try:
        out = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=env, capture_output=True, text=True)
    finally:
        if database is not None:
            server.drop_database(database)
    assert out.returncode == 0, out.stderr
    if name in NEEDS_COLLECTOR:
        # The process flushes its spans when it exits.
        service_name, span_names = NEEDS_COLLECTOR[name]
        spans = request.getfixturevalue("collector").spans
        assert {s["resource"]["service.name"] for s in spans} == {service_name}
        assert span_names <= {s["name"] for s in spans}
    assert name in EXPECTED_OUTPUT, f"add the output of {name} to EXPECTED_OUTPUT"
    expected = EXPECTED_OUTPUT[name]
    if isinstance(expected, re.Pattern):
        assert expected.fullmatch(out.stdout), out.stdout
    else:
        assert out.stdout == expected


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_python_in_the_documents_is_an_example(document):
    """Every python block of the README and of docs/ is the whole text of an example, so CI runs and
    type-checks it."""
    blocks = re.findall(r"^```python\n(.*?)^```$", document.read_text(), re.S | re.M)
    examples = {p.read_text() for p in ROOT.glob("examples/*.py")}
    for block in blocks:
        assert block in examples, block.splitlines()[0]


def test_every_example_is_shown_or_named_in_the_documents():
    text = "".join(d.read_text() for d in DOCUMENTS)
    for example in ROOT.glob("examples/*.py"):
        assert f"examples/{example.name}" in text or example.read_text() in text, example.name
