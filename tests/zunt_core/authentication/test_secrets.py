"""No secret in log records or error texts by the library's doing.

Every failing path of the services runs with the root logger capturing
everything; each error that comes out is searched whole (its text, its
arguments, its cause and context, at any depth) for the signing key, the
client secrets and keys, the user keys and the access tokens in play.
"""

import base64
import logging
import time

import pytest
from jose import jwt

from zunt_core.authentication.client.helper.helper import ClientHelper

UNUSABLE_KEY = "The access token could not be signed or checked with the configured key."


def texts_of(error, seen=None):
    """Every text an error shows: str and repr of it and of its arguments, down its cause and context."""
    seen = set() if seen is None else seen
    if error is None or id(error) in seen:
        return
    seen.add(id(error))
    yield str(error)
    yield repr(error)
    for arg in getattr(error, "args", ()):
        if isinstance(arg, BaseException):
            yield from texts_of(arg, seen)
        else:
            yield str(arg)
            yield repr(arg)
    if isinstance(error, BaseException):
        yield from texts_of(error.__cause__, seen)
        yield from texts_of(error.__context__, seen)


def assert_shows_none(texts, secrets):
    for text in texts:
        for secret in secrets:
            assert secret not in text, f"{secret!r} shown in {text[:200]!r}"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG)
    caplog.set_level(logging.WARNING, logger="sqlalchemy")  # the toolkit's own echo of statements, not ours
    return caplog


@pytest.fixture(scope="module")
def scene(auth):
    client = auth.new_client()
    other = auth.new_client()
    user = auth.new_user(client)
    token = auth.login(client, user)
    secrets = [auth.settings.auth_secret_key, client.api_key, ClientHelper().to_client(client.api_key).secret,
               other.api_key, ClientHelper().to_client(other.api_key).secret, user.secret,
               user.secret.rsplit(".", 1)[1], token.token, token.token.rsplit(".", 1)[1]]
    return client, other, user, token, secrets


def failing_calls(auth, client, other, user, token):
    """(what, call) for each refused request."""
    wrong_secret = ClientHelper().build_api_key(ClientHelper().to_client(client.api_key).model_copy(
        update={"secret": ClientHelper().generate_secret()}))
    head, secret = user.secret.rsplit(".", 1)
    user_key_wrong_secret = head + "." + ("y" if secret[0] == "x" else "x") + secret[1:]
    expired = jwt.encode(jwt.get_unverified_claims(token.token) | {"exp": int(time.time()) - 10},
                         auth.settings.auth_secret_key, algorithm="HS256")
    verify = auth.verify_token_service.verify_token_and_get_user_id
    revoke = auth.revoke_token_service.revoke_token
    login = auth.authenticate_user_service.authenticate_user
    return [
        ("client key with a wrong secret", lambda: verify(wrong_secret, token.token)),
        ("client key cut short", lambda: revoke(client.api_key.rsplit(".", 1)[0], token.token)),
        ("client key with a garbled id", lambda: verify("sk-client-@@@@" + client.api_key[14:], token.token)),
        ("user key with a wrong secret", lambda: login(client.api_key, user.identifier, user_key_wrong_secret)),
        ("wrong identifier", lambda: login(client.api_key, user.identifier + "x", user.secret)),
        ("user key of another client", lambda: login(other.api_key, user.identifier, user.secret)),
        ("garbled user key", lambda: login(client.api_key, user.identifier, user.secret.replace(".", "!", 1))),
        ("token of another client", lambda: verify(other.api_key, token.token)),
        ("tampered token", lambda: verify(client.api_key, token.token[:-4] + ("BBBB" if token.token.endswith("AAAA") else "AAAA"))),
        ("expired token", lambda: revoke(client.api_key, expired)),
        ("token signed with another key", lambda: verify(client.api_key, jwt.encode({"sub": "x"}, "k"))),
        ("duplicate user", lambda: auth.create_user_service.create_user(client.api_key, user.identifier)),
        ("token that is no text", lambda: verify(client.api_key, token.token + "\udc80")),
        ("token that is no text, revoked", lambda: revoke(client.api_key, "\ud800" + token.token)),
    ]


def test_a_token_that_is_no_text_is_refused_by_the_token_library(auth, scene):
    client, _, _, token, _ = scene
    for call in (auth.verify_token_service.verify_token_and_get_user_id, auth.revoke_token_service.revoke_token):
        with pytest.raises(jwt.JWTError) as info:
            call(client.api_key, token.token[:-1] + "\ud800")
        assert type(info.value) is jwt.JWTError and info.value.__cause__ is None
    assert auth.sql("SELECT is_revoked FROM tokens WHERE id = %s", (token.id,)) == [(False,)]


def test_refused_requests_show_no_secret(auth, scene, logs):
    client, other, user, token, secrets = scene
    for what, call in failing_calls(auth, client, other, user, token):
        with pytest.raises(Exception) as info:
            call()
        assert_shows_none(texts_of(info.value), secrets)
    assert_shows_none((r.getMessage() for r in logs.records), secrets)


def test_a_revoked_token_is_refused_without_showing_it(auth, scene, logs):
    client, other, user, _, secrets = scene
    token = auth.login(client, user)
    auth.revoke_token_service.revoke_token(client.api_key, token.token)
    with pytest.raises(Exception) as info:
        auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
    assert_shows_none(texts_of(info.value), secrets + [token.token, token.token.rsplit(".", 1)[1]])
    assert_shows_none((r.getMessage() for r in logs.records), secrets)


def pem(label, der):
    return f"-----BEGIN {label}-----\n" + base64.b64encode(der).decode() + f"\n-----END {label}-----\n"


MATERIAL = b"KEYMATERIAL-91c2"
OCTETS = b"\x04" + bytes([len(MATERIAL)]) + MATERIAL


@pytest.mark.parametrize(
    "algorithm, key, shown",
    [
        ("RS256", "zunt-not-a-pem-key-5d1e", ["zunt-not-a-pem-key-5d1e"]),
        ("ES256", "zunt-not-a-pem-key-5d1e", ["zunt-not-a-pem-key-5d1e"]),
        ("RS512", "-----BEGIN PRIVATE KEY-----\nzunt+not+base64+5d1e\n-----END PRIVATE KEY-----\n", ["zunt+not"]),
        # Key parsers report what they read: the key's decoded content must not come out either.
        ("RS256", pem("RSA PRIVATE KEY", b"\x30" + bytes([len(OCTETS)]) + OCTETS), ["KEYMATERIAL", "4b45594d41"]),
        ("ES256", pem("EC PRIVATE KEY", b"\x30" + bytes([len(OCTETS) + 3]) + b"\x02\x01\x01" + OCTETS),
         ["KEYMATERIAL", "4b45594d41"]),
        ("HS256", pem("PUBLIC KEY", b"\x30" + bytes([len(OCTETS)]) + OCTETS), ["KEYMATERIAL", "4b45594d41"]),
        ("HS256", "ssh-rsa AAAAzunt5d1e", ["AAAAzunt5d1e"]),
    ],
)
def test_an_unusable_signing_key_never_shows(auth, scene, logs, monkeypatch, algorithm, key, shown):
    client, _, user, token, secrets = scene
    monkeypatch.setattr(auth.settings, "auth_algorithm", algorithm)
    monkeypatch.setattr(auth.settings, "auth_secret_key", key)
    rows = auth.sql("SELECT count(*) FROM tokens")[0][0]
    calls = [
        lambda: auth.login(client, user),
        lambda: auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token),
        lambda: auth.revoke_token_service.revoke_token(client.api_key, token.token),
    ]
    for call in calls:
        with pytest.raises(Exception) as info:
            call()
        assert_shows_none(texts_of(info.value), [key, *shown, *secrets])
    assert auth.sql("SELECT count(*) FROM tokens")[0][0] == rows
    assert auth.sql("SELECT is_revoked FROM tokens WHERE id = %s", (token.id,)) == [(False,)]
    assert_shows_none((r.getMessage() for r in logs.records), [key, *shown])


def test_an_unusable_key_gives_the_fixed_error_without_a_chain(auth, scene, monkeypatch):
    client, _, user, _, _ = scene
    monkeypatch.setattr(auth.settings, "auth_algorithm", "RS256")
    monkeypatch.setattr(auth.settings, "auth_secret_key", "zunt-not-a-pem-key-5d1e")
    with pytest.raises(jwt.JWTError) as info:
        auth.login(client, user)
    error = info.value
    assert type(error) is jwt.JWTError and str(error) == UNUSABLE_KEY
    assert error.__cause__ is None and (error.__context__ is None or error.__suppress_context__)
