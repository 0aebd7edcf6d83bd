"""A FastAPI service: API-key and token authentication, traced requests, masked logs.

Needs DATABASE_AUTHENTICATION_URL, AUTH_SECRET_KEY and TRACES_ENDPOINT (an OTLP/HTTP
collector's traces URL). Serve `app` with uvicorn; run as a script, it plays one client's
requests through FastAPI's TestClient.
"""

import logging
import secrets
import sys
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager
from typing import Annotated
from uuid import UUID

from fastapi import FastAPI, Header, Request
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from jose import JWTError
from pydantic import BaseModel
from sqlalchemy.exc import DataError, DBAPIError, IntegrityError

from zunt_core import ConfigService
from zunt_core.authentication import AuthenticationDbSettings, init_auth_services, service
from zunt_core.exception import UnauthorizedException, ZuntException
from zunt_core.logger.regex_pii_logger_handler import init_regex_pii_logging_handler
from zunt_core.telemetry import FastAPIConfig, OpenTelemetryConfig, TelemetryConfig, init_telemetry

log = logging.getLogger("shop")


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncGenerator[None, None]:
    # Once per process, before the first request.
    init_auth_services(AuthenticationDbSettings())  # the tables, then the ten service slots
    init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig(
        endpoint=ConfigService.require("TRACES_ENDPOINT"), use_grpc=False,
        attributes={"service.name": "shop-api"},  # resource attributes: on every span of the process
        fastapi_config=FastAPIConfig(app),  # a span per request
    )))
    init_regex_pii_logging_handler("shop", pii_regex_process_enabled=True)
    log.addHandler(logging.StreamHandler(sys.stdout))  # after the masking handler: it prints masked text
    log.setLevel(logging.INFO)
    yield


app = FastAPI(lifespan=lifespan)


def ready[S](slot: S | None) -> S:
    """A service slot, read through its module when a request uses it."""
    if slot is None:
        raise RuntimeError("init_auth_services has not run")
    return slot


def status_of(error: Exception) -> int:
    if isinstance(error, ZuntException):
        return error.status_code
    if isinstance(error, JWTError):  # a bad, expired or revoked token
        return 401
    if isinstance(error, IntegrityError):  # a name or identifier taken
        return 409
    sqlstate = getattr(getattr(error, "orig", None), "sqlstate", None) or ""
    if isinstance(error, DataError) or sqlstate.startswith("54"):  # the caller's text: a NUL, too long
        return 422
    return 503  # the database could not be reached


@app.exception_handler(ZuntException)
@app.exception_handler(JWTError)
@app.exception_handler(DBAPIError)
async def answer_error(request: Request, error: Exception) -> JSONResponse:
    return JSONResponse({"detail": type(error).__name__}, status_code=status_of(error))


ApiKey = Annotated[str, Header(alias="X-API-Key")]  # the calling client's key, on every request
Authorization = Annotated[str, Header()]  # "Bearer " and the access token


def bearer(authorization: str) -> str:
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not token:
        raise UnauthorizedException("A bearer token is required.")
    return token


class Credentials(BaseModel):
    identifier: str
    secret: str  # the user's key


@app.post("/login")
def login(credentials: Credentials, api_key: ApiKey) -> dict[str, str]:
    log.info("login of %s", credentials.identifier)
    token = ready(service.authenticate_user_service).authenticate_user(
        api_key, credentials.identifier, credentials.secret)
    return {"access_token": token.token, "token_type": token.token_type}


@app.get("/me")
def me(api_key: ApiKey, authorization: Authorization) -> dict[str, UUID]:
    return {"user_id": ready(service.verify_token_service).verify_token_and_get_user_id(api_key, bearer(authorization))}


@app.post("/logout")
def logout(api_key: ApiKey, authorization: Authorization) -> dict[str, bool]:
    return {"revoked": ready(service.revoke_token_service).revoke_token(api_key, bearer(authorization))}


if __name__ == "__main__":
    with TestClient(app) as http:  # runs the lifespan
        run = secrets.token_hex(4)  # names unique across runs on one database
        client = ready(service.create_client_service).create_client(f"shop-{run}")
        user = ready(service.create_user_service).create_user(client.api_key, f"ada.{run}@example.com")
        key = {"X-API-Key": client.api_key}
        token = http.post("/login", headers=key, json={"identifier": user.identifier, "secret": user.secret})
        auth = key | {"Authorization": "Bearer " + token.json()["access_token"]}
        print("login", token.status_code, "| me", http.get("/me", headers=auth).status_code)
        print("logout", http.post("/logout", headers=auth).json(), "| me", http.get("/me", headers=auth).json())
        print("another key", http.get("/me", headers=auth | {"X-API-Key": "sk-client-x"}).status_code)
        print("a wrong user key", http.post("/login", headers=key, json={"identifier": "x", "secret": "y"}).status_code)
