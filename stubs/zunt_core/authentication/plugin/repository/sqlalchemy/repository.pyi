"""SQLAlchemy third-party integration repository."""

from typing import Optional as Optional
from uuid import UUID as UUID

from sqlalchemy import orm
from sqlalchemy.orm import Query as Query
from sqlalchemy.orm import Session as Session

from zunt_core.authentication.database import SQLAlchemySQLDataStore as SQLAlchemySQLDataStore
from zunt_core.authentication.plugin.repository.base_repository import BaseRepository as BaseRepository
from zunt_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth as ThirdPartyIntegrationAuth
from zunt_core.authentication.plugin.repository.sqlalchemy.models import (
    DBThirdPartyIntegrationAuth as DBThirdPartyIntegrationAuth,
)

class SqlAlchemyThirdPartyIntegrationRepository(BaseRepository):
    """SQLAlchemy third-party integration repository."""

    db: orm.scoped_session[orm.Session]
    def __init__(self, data_store: SQLAlchemySQLDataStore) -> None: ...
    def has_integration(self, client_id: UUID, user_id: UUID, connector: str) -> bool:
        """Whether the user has an integration for the connector."""

    def get_integration(
        self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The integration of that account, or None."""

    def get_selected_integration(
        self, client_id: UUID, user_id: UUID, connector: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The selected integration of the connector, or None."""

    def get_latest_created_integration(
        self, client_id: UUID, user_id: UUID, connector: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The most recently created integration of the connector, or None."""

    def get_integrations(self, client_id: UUID, user_id: UUID) -> list[ThirdPartyIntegrationAuth]:
        """Every integration of the user."""

    def create_integration(self, integration: ThirdPartyIntegrationAuth) -> ThirdPartyIntegrationAuth:
        """Store a new integration and answer it as stored."""

    def update_integration(self, integration: ThirdPartyIntegrationAuth) -> ThirdPartyIntegrationAuth | None:
        """Change a stored integration; None when it does not exist."""

    def delete_integration(self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str) -> None:
        """Delete the integration of that account."""

    def get_integrations_by_connector(self, connector: str) -> list[ThirdPartyIntegrationAuth]:
        """Every integration of the connector, of every client and user."""

    def delete_integrations(self, integration_ids: list[UUID]) -> None:
        """Delete the integrations with these ids."""

    def _get_integration_base_query(
        self, session: Session, client_id: UUID, user_id: UUID, connector: Optional[str] = None
    ) -> Query[DBThirdPartyIntegrationAuth]: ...
