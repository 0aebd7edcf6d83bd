"""Third-party integration repository interface."""

from abc import ABC, abstractmethod
from abc import abstractmethod as abstractmethod
from uuid import UUID as UUID

from zunt_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth as ThirdPartyIntegrationAuth

class BaseRepository(ABC):
    """Third-party integration repository interface."""

    @abstractmethod
    def has_integration(self, client_id: UUID, user_id: UUID, connector: str) -> bool:
        """Whether the user has an integration for the connector."""

    @abstractmethod
    def get_integration(
        self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The integration of that account, or None."""

    @abstractmethod
    def get_selected_integration(
        self, client_id: UUID, user_id: UUID, connector: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The selected integration of the connector, or None."""

    @abstractmethod
    def get_latest_created_integration(
        self, client_id: UUID, user_id: UUID, connector: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The most recently created integration of the connector, or None."""

    @abstractmethod
    def get_integrations(self, client_id: UUID, user_id: UUID) -> list[ThirdPartyIntegrationAuth]:
        """Every integration of the user."""

    @abstractmethod
    def create_integration(self, integration: ThirdPartyIntegrationAuth) -> ThirdPartyIntegrationAuth:
        """Store a new integration and answer it as stored."""

    @abstractmethod
    def update_integration(self, integration: ThirdPartyIntegrationAuth) -> ThirdPartyIntegrationAuth | None:
        """Change a stored integration; None when it does not exist."""

    @abstractmethod
    def delete_integration(self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str) -> None:
        """Delete the integration of that account."""

    @abstractmethod
    def get_integrations_by_connector(self, connector: str) -> list[ThirdPartyIntegrationAuth]:
        """Every integration of the connector, of every client and user."""

    @abstractmethod
    def delete_integrations(self, integration_ids: list[UUID]) -> None:
        """Delete the integrations with these ids."""
