"""JSON helper functions for filtering and manipulating JSON data."""

import re as re
from datetime import datetime as datetime
from typing import Any, List

from pydantic import BaseModel as BaseModel

def filter_json(data: Any, fields: List[str]) -> Any:
    """Filter JSON data based on field paths.

    Bare fields keep a whole value; dotted fields keep the leaf they name, under the
    same chain of keys. Lists are filtered item by item.
    """

def convert_keys_to_snake_case(data: Any) -> Any:
    """Recursively convert all dictionary keys from camelCase to snake_case.

    Dicts and lists are rebuilt; any other value is returned as it is.
    """

def get_value(obj: Any, key: str) -> Any:
    """Get value from an object or dict using either attribute or key access.

    Returns None when the key or attribute is missing.
    """

def has_value(obj: Any, key: str) -> bool:
    """Check if an object or dict has a value using either attribute or key access."""

def merge_dicts(d1: dict[Any, Any], d2: dict[Any, Any]) -> dict[Any, Any]:
    """Deep merge two dictionaries.

    Values of d2 win, except where both sides hold a dict: those are merged in turn.
    Neither argument is changed.
    """

def get_value_by_path(data: Any, path: List[str]) -> Any:
    """Get a value from nested data using a path list.

    A list on the way yields the values of its dict items that hold the key; a missing
    key gives None.
    """

def set_value_by_path(target: dict[Any, Any], path: List[str], value: Any) -> None:
    """Set a value in a nested dictionary using a path list.

    Missing intermediate levels are created as new dicts.
    """

def to_dict(obj: Any) -> Any:
    """Convert any object to a dictionary recursively.

    Models are dumped, date-times become ISO text, objects give their attributes and
    anything else not JSON-like gives its text form.
    """

def camel_to_snake_case(text: str) -> str:
    """Convert a camelCase string to snake_case."""
