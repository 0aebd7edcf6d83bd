"""No secret of the component in an error report.

An error tracker records the local variables of every frame of an error's
traceback and of the errors of its cause and context chain; the database
toolkit keeps a failed statement's values there and in the error's `params`.
A program in a fresh interpreter (Sentry is process-wide) starts Sentry as an
application does, with a transport that keeps the events, runs each writing
service into a failure and reports, per error, the secrets in play (generated
client and user secrets, user key hashes, access tokens, stored credentials,
keys, the signing key) found in the Sentry event, in the traceback formatted
with `capture_locals=True`, and in the attributes of the error and its chain.
The frames of the program itself, the caller's, are left out of the search:
they keep their variables.
"""

import json

import pytest
from sqlalchemy.engine import make_url
from sqlalchemy.exc import IntegrityError

from fresh import run_fresh


def walk_tb(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


PROGRAM = r'''
import json
import secrets
import traceback
import uuid

import psycopg
import sentry_sdk
from sentry_sdk.transport import Transport
from sqlalchemy.engine import make_url

from zunt_core.authentication import AuthenticationDbSettings, init_auth_services, service
from zunt_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from zunt_core.authentication.user.repository.models import User
from zunt_core.telemetry import SentryConfig, TelemetryConfig, init_telemetry

events = []


class KeepEvents(Transport):
    def capture_envelope(self, envelope):
        events.extend(item.payload.json for item in envelope.items if item.type == "event")


# Sentry with its defaults, which record every frame's variables.
init_telemetry(TelemetryConfig(sentry_config=SentryConfig(dsn="http://public@127.0.0.1:9/42", transport=KeepEvents)))
# A statement that waits for a lock gives up soon: a failure of the database's, not of the caller's.
url = make_url(URL).update_query_dict({"options": "-c lock_timeout=200"}).render_as_string(hide_password=False)
init_auth_services(AuthenticationDbSettings(database_authentication_url=url, auth_secret_key=SIGNING_KEY))

shown = [SIGNING_KEY]  # every secret in play, as the services make them


def record(obj, name, part=lambda made: made):
    make = getattr(obj, name)

    def recording(*args):
        made = make(*args)
        shown.append(part(made))
        return made

    setattr(obj, name, recording)


record(service.create_client_service.client_helper, "generate_secret")
record(service.create_user_service.user_helper, "generate_secret")
record(service.create_user_service.hash_service, "hash", lambda hashed: hashed.rsplit("$", 2)[1])  # the salt
record(service.create_token_service, "_create_access_token", lambda signed: signed[0])

client = service.create_client_service.create_client("client")
other = service.create_client_service.create_client("other client")
user = service.create_user_service.create_user(client.api_key, "user")
token = service.authenticate_user_service.authenticate_user(client.api_key, "user", user.secret)
shown += [client.api_key, other.api_key, user.secret]
integrations = service.third_party_integration_service


def integration(nul=False, **fields):
    credential = "zunt-credential-" + secrets.token_urlsafe(16)
    shown.append(credential)
    return ThirdPartyIntegrationAuth(**{
        "client_id": client.id, "user_id": user.id, "connector": "mail", "user_identifier": "user@example.org",
        "auth_string": credential + "\0" * nul, "auth_scopes": ["read"], "selected": False} | fields)


integrations.create_integration(integration())
LONG = secrets.token_hex(3000)  # past the size of an index row


def locked(table, call):
    """call() with the table locked by another transaction."""
    with psycopg.connect(make_url(URL).set(drivername="postgresql").render_as_string(hide_password=False)) as conn:
        conn.execute(f"LOCK TABLE {table} IN EXCLUSIVE MODE")
        call()


CASES = {
    "create_client: a name another client has": lambda: service.create_client_service.create_client("client"),
    "create_client: NUL in the name": lambda: service.create_client_service.create_client("cli\0ent"),
    "create_client: an over-long name": lambda: service.create_client_service.create_client(LONG),
    "create_client: the table locked": lambda: locked(
        "clients", lambda: service.create_client_service.create_client("locked out")),
    "create_user: the identifier of another client's user": lambda: service.create_user_service.create_user(
        other.api_key, "user"),
    "create_user: an over-long identifier": lambda: service.create_user_service.create_user(client.api_key, LONG),
    "create_token: a user of no user": lambda: service.create_token_service.create_token(
        User(id=uuid.uuid4(), identifier="nobody", secret_preview="", is_active=True, client_id=client.id)),
    "authenticate_user: the table locked": lambda: locked(
        "tokens", lambda: service.authenticate_user_service.authenticate_user(client.api_key, "user", user.secret)),
    "revoke_token: the table locked": lambda: locked(
        "tokens", lambda: service.revoke_token_service.revoke_token(client.api_key, token.token)),
    "create_integration: the id of no user": lambda: integrations.create_integration(
        integration(user_id=uuid.uuid4())),
    "create_integration: NUL in the credential": lambda: integrations.create_integration(
        integration(nul=True, user_identifier="other")),
    "create_integration: an over-long identifier": lambda: integrations.create_integration(
        integration(user_identifier=LONG)),
    "delete_integration: NUL in the identifier": lambda: integrations.delete_integration(
        client.id, user.id, "mail", "user\0"),
    "set_selected_integration: NUL in the connector": lambda: integrations.set_selected_integration(
        client.id, user.id, "ma\0il", "user@example.org"),
    "delete_integrations: ids that are no UUIDs": lambda: integrations.delete_integrations(["not-a-uuid"]),
}


def start_on(url):
    settings = AuthenticationDbSettings()
    settings.database_authentication_url = url
    init_auth_services(settings)


DB_PASSWORD = "zunt-db-password-" + secrets.token_urlsafe(16)
shown.append(DB_PASSWORD)
START_CASES = {
    "init_auth_services: the database unreachable": lambda: start_on(
        f"postgresql+psycopg://nobody:{DB_PASSWORD}@127.0.0.1:9/none?connect_timeout=2"),
}


def chain(error):
    found, pending = [], [error]
    while pending:
        e = pending.pop()
        if e is not None and not any(e is f for f in found):
            found.append(e)
            pending += [e.__cause__, e.__context__]
    return found


def attributes(error):
    """The texts of the attributes of the error and of the errors of its chain."""
    for e in chain(error):
        yield repr(e.args) + repr(vars(e))
        diag = getattr(e, "diag", None)
        if diag is not None:
            yield repr({name: getattr(diag, name) for name in dir(diag) if not name.startswith("_")})


def summaries(te):
    while te is not None:
        yield te
        yield from summaries(te.__cause__)
        te = te.__context__


def secrets_in(text):
    return [secret[:24] for secret in shown if secret in text]


def report(error, caller_variable):
    sentry_sdk.capture_exception(error)
    [event] = events
    events.clear()
    caller_kept, library_frames = {}, []
    for exception in event["exception"]["values"]:
        for frame in exception["stacktrace"]["frames"]:
            if frame.get("module") == "__main__":
                caller_kept.setdefault("sentry", caller_variable in json.dumps(frame.pop("vars", {})))
            else:
                library_frames.append([frame.get("module"), frame.get("lineno"), bool(frame.get("vars"))])
    te = traceback.TracebackException.from_exception(error, capture_locals=True)
    for summary in summaries(te):
        for frame in summary.stack:
            if frame.filename == "<string>":
                caller_kept.setdefault("capture_locals", caller_variable in repr(frame.locals))
                frame.locals = None
    return {
        "type": type(error).__module__ + "." + type(error).__qualname__,
        "message": str(error),
        "statement": error.statement,
        "params": error.params,
        "sqlstate": getattr(error.orig, "sqlstate", None),
        "caller_kept": caller_kept,
        "library_frames": library_frames,
        "shown": {"sentry": secrets_in(json.dumps(event)), "capture_locals": secrets_in("".join(te.format())),
                  "attributes": secrets_in("".join(attributes(error)))},
    }


def run(call):
    caller_variable = "kept-variable-of-the-caller"
    try:
        call()
    except Exception as error:
        return report(error, caller_variable)


print(json.dumps({what: run(call) for what, call in (CASES | START_CASES).items()}, default=repr))
print("ok")
'''

SIGNING_KEY = "zunt-test-signing-key-7f3c9e1b-Qx8"

# (case, the error's type). The failures a caller can cause, and the
# database's own (a lock it waits for too long), of every writing service.
CASES = [
    ("create_client: a name another client has", "IntegrityError"),
    ("create_client: NUL in the name", "DataError"),
    ("create_client: an over-long name", "OperationalError"),
    ("create_client: the table locked", "OperationalError"),
    ("create_user: the identifier of another client's user", "IntegrityError"),
    ("create_user: an over-long identifier", "OperationalError"),
    ("create_token: a user of no user", "IntegrityError"),
    ("authenticate_user: the table locked", "OperationalError"),
    ("revoke_token: the table locked", "OperationalError"),
    ("create_integration: the id of no user", "IntegrityError"),
    ("create_integration: NUL in the credential", "DataError"),
    ("create_integration: an over-long identifier", "OperationalError"),
    ("delete_integration: NUL in the identifier", "DataError"),
    ("set_selected_integration: NUL in the connector", "DataError"),
    ("delete_integrations: ids that are no UUIDs", "DataError"),
]


@pytest.fixture(scope="module")
def reports(database_url):
    # The module's database; the component that the last test starts on it
    # in this process makes names of its own.
    url = make_url(database_url).render_as_string(hide_password=False)
    return json.loads(run_fresh(f"URL = {url!r}\nSIGNING_KEY = {SIGNING_KEY!r}\n" + PROGRAM, timeout=300))


@pytest.mark.parametrize("where", ["sentry", "capture_locals", "attributes"])
@pytest.mark.parametrize("case, error_type", CASES, ids=[case for case, _ in CASES])
def test_no_secret_in_the_error_report(reports, case, error_type, where):
    report = reports[case]
    assert report is not None, "no error"
    assert report["type"] == "sqlalchemy.exc." + error_type
    assert report["shown"][where] == []
    assert report["caller_kept"].get(where, True), "the caller's frame lost its variables"


@pytest.mark.parametrize("case, error_type", CASES, ids=[case for case, _ in CASES])
def test_the_error_keeps_its_message_statement_and_frames(reports, case, error_type):
    report = reports[case]
    # The parameters' names stay, their values do not; the message says they are hidden, as before.
    assert report["params"] and set(report["params"].values()) == {None}
    assert f"\n[SQL: {report['statement']}]\n[SQL parameters hidden due to hide_parameters=True]\n" in report["message"]
    # The frames below the service, with their line numbers, without their variables.
    frames = report["library_frames"]
    assert {module.split(".")[0] for module, _, _ in frames} == {"sqlalchemy", "psycopg"}
    assert all(isinstance(line, int) and not variables for _, line, variables in frames)


@pytest.mark.parametrize(
    "case, statement",
    [("create_client: the table locked", "INSERT INTO clients "),
     ("authenticate_user: the table locked", "INSERT INTO tokens "),
     ("revoke_token: the table locked", "UPDATE tokens SET is_revoked")],
)
def test_a_failure_of_the_database_keeps_what_a_developer_needs(reports, case, statement):
    report = reports[case]
    assert report["sqlstate"] == "55P03" and "canceling statement due to lock timeout" in report["message"]
    assert report["statement"].startswith(statement)


# The driver's error keeps the failed connection (its public `pgconn`, with
# the connection's parameters) for a developer to inspect; no error report
# records it.
@pytest.mark.parametrize("where", ["sentry", "capture_locals"])
def test_no_database_password_in_the_report_of_a_failed_start(reports, where):
    report = reports["init_auth_services: the database unreachable"]
    assert report is not None, "no error"
    assert report["type"] == "sqlalchemy.exc.OperationalError" and "connection failed" in report["message"]
    assert report["shown"][where] == []
    assert report["caller_kept"].get(where, True), "the caller's frame lost its variables"


def test_the_error_the_caller_is_handling_stays_the_callers(auth):
    """Only what arose below the call is cleared: the caller's frames, and
    the error it was handling (the end of the new error's context chain),
    keep their variables."""
    name = auth.new_client().name

    def fail():
        own_variable = "the caller's"  # noqa: F841
        raise LookupError("the caller's error")

    handled = []
    try:
        fail()
    except LookupError as error:
        handled.append(error)
        caller_variable = "kept"  # noqa: F841
        with pytest.raises(IntegrityError) as info:
            auth.create_client_service.create_client(name)
    chain, error = [], info.value
    while error is not None:
        chain.append(error)
        error = error.__context__
    assert chain[-1] is handled[0] and len(chain) == 3
    [fail_frame] = [tb.tb_frame for tb in walk_tb(handled[0].__traceback__) if tb.tb_frame.f_code is fail.__code__]
    assert dict(fail_frame.f_locals) == {"own_variable": "the caller's"}
    caller, *below = walk_tb(info.value.__traceback__)
    assert caller.tb_frame.f_locals["caller_variable"] == "kept"
    assert below and all(dict(tb.tb_frame.f_locals) == {} for error in chain[:-1] for tb in walk_tb(error.__traceback__)
                         if tb is not caller)
