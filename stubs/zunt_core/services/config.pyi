"""Configuration service for accessing environment variables."""

import os as os
from typing import Optional, Type, TypeVar, overload
from typing import cast as cast

U = TypeVar("U")

# Each getter with a default answers that default's type when one is given,
# and an optional value when it is not.
class ConfigService:
    """Service for accessing environment variables with type conversion."""

    @overload
    @staticmethod
    def get_string(key: str, default: None = None) -> Optional[str]:
        """Get a string value from the environment, or the default when it is not set."""

    @overload
    @staticmethod
    def get_string(key: str, default: str) -> str:
        """Get a string value from the environment, or the default when it is not set."""

    @overload
    @staticmethod
    def get_int(key: str, default: None = None) -> Optional[int]:
        """Get an integer value from the environment, or the default when it is not set or not an integer."""

    @overload
    @staticmethod
    def get_int(key: str, default: int) -> int:
        """Get an integer value from the environment, or the default when it is not set or not an integer."""

    @overload
    @staticmethod
    def get_float(key: str, default: None = None) -> Optional[float]:
        """Get a float value from the environment, or the default when it is not set or not a number."""

    @overload
    @staticmethod
    def get_float(key: str, default: float) -> float:
        """Get a float value from the environment, or the default when it is not set or not a number."""

    @overload
    @staticmethod
    def get_bool(key: str, default: None = None) -> Optional[bool]:
        """Get a boolean value from the environment (true/yes/1/on or false/no/0/off), or the default."""

    @overload
    @staticmethod
    def get_bool(key: str, default: bool) -> bool:
        """Get a boolean value from the environment (true/yes/1/on or false/no/0/off), or the default."""

    @overload
    @staticmethod
    def get_list(key: str, separator: str = ",", default: None = None) -> Optional[list[str]]:
        """Get a list of stripped strings split on the separator, or the default when it is not set."""

    @overload
    @staticmethod
    def get_list(key: str, separator: str, default: list[str]) -> list[str]:
        """Get a list of stripped strings split on the separator, or the default when it is not set."""

    @overload
    @staticmethod
    def get_list(key: str, separator: str = ",", *, default: list[str]) -> list[str]:
        """Get a list of stripped strings split on the separator, or the default when it is not set."""

    @staticmethod
    def require(key: str) -> str:
        """Get a required string value; raises ValueError when it is not set."""

    @staticmethod
    def require_as(key: str, type_: Type[U]) -> U:
        """Get a required value converted to the given type; raises ValueError when it is not set or cannot be converted."""
