"""Logging handler that masks identity-card numbers, tax numbers, phone numbers and e-mail addresses in log messages with regular expressions."""

import logging as logging
import re as re
from typing import ClassVar

class RegexLoggerHandler(logging.Handler):
    """Logging handler that masks personal data in each record's message with regular expressions.

    When enabled, it replaces the record's message by its formatted, masked text and empties the record's arguments; it writes nothing itself, so the handlers that receive the record after it output the masked text.
    """

    REGEX_KTP: ClassVar[re.Pattern[str]]
    REGEX_NPWP: ClassVar[re.Pattern[str]]
    REGEX_PHONE_NUMBER: ClassVar[list[re.Pattern[str]]]
    REGEX_EMAIL_ADDRESS: ClassVar[re.Pattern[str]]
    pii_regex_process_enabled: bool
    def __init__(self, pii_regex_process_enabled: bool = False) -> None: ...
    def emit(self, record: logging.LogRecord) -> None:
        """Mask the record's formatted message in place (message replaced, arguments emptied) when enabled."""

    def process_message_using_regex(self, message: str) -> str:
        """Mask identity-card numbers, tax numbers, phone numbers and e-mail addresses, in this order."""

    def mask_ktp_number(self, ktp_number: str) -> str:
        """Mask the identity-card (KTP) numbers of a text."""

    def mask_npwp_number(self, npwp_number: str) -> str:
        """Mask the tax (NPWP) numbers of a text."""

    def mask_phone_number(self, phone_number: str) -> str:
        """Mask the phone numbers of a text."""

    def mask_email_address(self, email_address: str) -> str:
        """Mask the e-mail addresses of a text."""

def init_regex_pii_logging_handler(logger_name: str, pii_regex_process_enabled: bool = False) -> None:
    """Attach a new RegexLoggerHandler to the named logger, after its other handlers."""
