"""What the services raise for input a caller can get wrong while the database is up: a NUL in a
text, a text past the index's row limit, a user of no stored row, an id that is no UUID. The
errors are the database's, through SQLAlchemy, and the component goes on serving afterwards."""

import logging
import secrets
import uuid

import pytest
from sqlalchemy.exc import DataError, IntegrityError, OperationalError, ProgrammingError

from zunt_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from zunt_core.authentication.user.repository.models import User
from zunt_core.exception import InvalidClientException, UnauthorizedException


@pytest.fixture(scope="module")
def client(auth):
    return auth.new_client()


@pytest.fixture(scope="module")
def user(auth, client):
    return auth.new_user(client)


def integration(client, user, **fields):
    values = dict(id=uuid.uuid4(), client_id=client.id, user_id=user.id, connector="mail",
                  user_identifier=secrets.token_hex(4), selected=False, auth_string="s", auth_scopes=[])
    return ThirdPartyIntegrationAuth(**(values | fields))


def incompressible(length):
    """Text that PostgreSQL cannot compress below its index's row limit of 2,704 bytes."""
    return secrets.token_urlsafe(length)[:length]


CASES = [
    # (what, call, error raised)
    ("a NUL in a client name", lambda a, c, u: a.create_client_service.create_client("shop\0"), DataError),
    ("a NUL in a user identifier", lambda a, c, u: a.create_user_service.create_user(c.api_key, "ada\0"), DataError),
    ("a NUL in an identifier looked up",
     lambda a, c, u: a.get_user_service.get_user_by_identifier(c.api_key, "ada\0"), DataError),
    ("a NUL in a connector", lambda a, c, u: a.third_party_integration_service.has_integration(c.id, u.id, "m\0"),
     DataError),
    ("a NUL in stored credentials",
     lambda a, c, u: a.third_party_integration_service.create_integration(integration(c, u, auth_scopes=["r\0"])),
     DataError),
    ("a client name past the row limit",
     lambda a, c, u: a.create_client_service.create_client(incompressible(2800)), OperationalError),
    ("a user identifier past the row limit",
     lambda a, c, u: a.create_user_service.create_user(c.api_key, incompressible(2800)), OperationalError),
    ("an integration's connector past the row limit",
     lambda a, c, u: a.third_party_integration_service.create_integration(
         integration(c, u, connector=incompressible(2800))), OperationalError),
    ("a token for a user of no stored row",
     lambda a, c, u: a.create_token_service.create_token(
         User(id=uuid.uuid4(), identifier="ghost", secret_preview="x", is_active=True, client_id=c.id)),
     IntegrityError),
    ("a user id that is no UUID", lambda a, c, u: a.get_user_service.get_user(c.api_key, "ada"), DataError),
    ("a client id that is no UUID", lambda a, c, u: a.get_user_service.get_user_by_client_id("shop", u.id),
     DataError),
    ("a client id that is a number", lambda a, c, u: a.get_user_service.get_user_by_client_id(12, u.id),
     ProgrammingError),
    ("integration ids that are no UUID", lambda a, c, u: a.third_party_integration_service.delete_integrations(["x"]),
     DataError),
]


@pytest.mark.parametrize("call, error", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_the_database_refuses_the_input(auth, client, user, call, error):
    with pytest.raises(error) as info:
        call(auth, client, user)
    assert type(info.value) is error
    if error is OperationalError:  # a limit of the database, not a connection failure
        assert info.value.orig.sqlstate == "54000"
    # The next operation runs as usual.
    assert auth.get_user_service.get_user(client.api_key, user.id).id == user.id


def test_where_the_input_does_not_reach_the_database(auth, client, user, caplog):
    # A long text only looked up is not stored: no index entry, no limit.
    assert auth.get_user_service.get_user_by_identifier(client.api_key, incompressible(2800)) is None
    # The login compares the identifier in Python, after finding the user by the id in the user key.
    with pytest.raises(UnauthorizedException, match=r"^Identifier or password is incorrect\.$"):
        auth.authenticate_user_service.authenticate_user(client.api_key, user.identifier + "\0", user.secret)
    # The client look-up by id logs the database's refusal and finds no client.
    caplog.set_level(logging.ERROR)
    for client_id in ("shop", 12):
        with pytest.raises(InvalidClientException, match=r"^Client not found\.$"):
            auth.client_aware_service.get_client_by_id(client_id)
    assert [r.getMessage()[:19] for r in caplog.records] == ["An error occurred: "] * 2
