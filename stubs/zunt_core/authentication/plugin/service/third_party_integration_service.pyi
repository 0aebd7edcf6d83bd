"""Third-party integration service."""

from typing import Optional as Optional
from uuid import UUID as UUID

from zunt_core.authentication.plugin.repository.base_repository import BaseRepository as BaseRepository
from zunt_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth as ThirdPartyIntegrationAuth
from zunt_core.exception.base import NotFoundException as NotFoundException
from zunt_core.exception.base import UserAlreadyExistsException as UserAlreadyExistsException

class ThirdPartyIntegrationService:
    """Users' stored credentials for external connectors."""

    third_party_integration_repository: BaseRepository
    def __init__(self, third_party_integration_repository: BaseRepository) -> None: ...
    def has_integration(self, client_id: UUID, user_id: UUID, connector: str) -> bool:
        """Whether the user has an integration for the connector."""

    def get_integration(
        self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str
    ) -> ThirdPartyIntegrationAuth | None:
        """The integration of that account, or None."""

    def get_specific_or_default_integration(
        self, client_id: UUID, user_id: UUID, connector: str, user_identifier: Optional[str] = None
    ) -> ThirdPartyIntegrationAuth | None:
        """The integration of that account, or the connector's selected one when no account is named."""

    def get_integrations(self, client_id: UUID, user_id: UUID) -> list[ThirdPartyIntegrationAuth]:
        """Every integration of the user."""

    def create_integration(self, integration: ThirdPartyIntegrationAuth) -> ThirdPartyIntegrationAuth:
        """Store a new integration, selected when its connector has none selected yet."""

    def delete_integration(self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str) -> None:
        """Delete an integration; the newest remaining one takes over a deleted selection."""

    def set_selected_integration(self, client_id: UUID, user_id: UUID, connector: str, user_identifier: str) -> None:
        """Make an integration the selected one of its connector."""

    def get_integrations_by_connector(self, connector: str) -> list[ThirdPartyIntegrationAuth]:
        """Every integration of the connector, of every client and user."""

    def delete_integrations(self, integration_ids: list[UUID]) -> None:
        """Delete the integrations with these ids."""
