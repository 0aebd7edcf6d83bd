"""One request's road: a client, a user, a login, the token verified and revoked."""

import os
import secrets

from jose import JWTError

from zunt_core.authentication import AuthenticationDbSettings, init_auth_services, service

# DATABASE_AUTHENTICATION_URL names a PostgreSQL database; AUTH_SECRET_KEY signs the tokens.
os.environ.setdefault("AUTH_SECRET_KEY", secrets.token_urlsafe(32))  # a key of this run only
init_auth_services(AuthenticationDbSettings())  # connects, creates the tables, fills the service slots

clients, users = service.create_client_service, service.create_user_service
login, verify, revoke = service.authenticate_user_service, service.verify_token_service, service.revoke_token_service
assert clients and users and login and verify and revoke  # None before init_auth_services

run = secrets.token_hex(4)
client = clients.create_client(f"shop-{run}")  # client.api_key is shown once: the calling service keeps it
user = users.create_user(client.api_key, f"ada-{run}")  # user.secret (the user's key) likewise
token = login.authenticate_user(client.api_key, user.identifier, user.secret)
print("logged in:", token.token_type, "token until", f"{token.expires_at:%Y-%m-%d}")
print("verified:", verify.verify_token_and_get_user_id(client.api_key, token.token) == user.id)
print("revoked:", revoke.revoke_token(client.api_key, token.token))
try:
    verify.verify_token_and_get_user_id(client.api_key, token.token)
except JWTError as err:
    print("refused:", err)
