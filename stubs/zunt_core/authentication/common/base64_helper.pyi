"""Base64 helper."""

import base64 as base64
from typing import Any

def encode_base64(to_encode: Any) -> str:
    """Encode base64.

    The text form of the value, as UTF-8, in URL-safe base64 without "=".
    """

def decode_base64(to_decode: str) -> str:
    """Decode base64.

    URL-safe base64 text, with or without "=", back to its UTF-8 text.
    """
