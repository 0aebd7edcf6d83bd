"""Logging handler that has an outside named-entity-recognition service mask personal data in log messages."""

import logging as logging

import requests as requests

class NerLoggerHandler(logging.Handler):
    """Logging handler that has an outside NER masking service mask each record's message.

    When enabled, it sends the record's formatted message to the service (HTTP POST of a JSON body with "text" and "entities", 3-second time-out) and replaces the message by the text the service returns under `api_field`, emptying the record's arguments; it writes nothing itself. When the service cannot be reached, times out, answers with an error status or with an answer that is no JSON object, the message goes on unmasked.
    """

    api_url: str
    api_field: str
    pii_ner_process_enabled: bool
    def __init__(self, api_url: str, api_field: str, pii_ner_process_enabled: bool = False) -> None: ...
    def emit(self, record: logging.LogRecord) -> None:
        """Have the record's formatted message masked by the service, in place (message replaced, arguments emptied), when enabled and given a service address."""

    def process_message_using_ner(self, message: str) -> str:
        """Send one message to the masking service and return the text to log: the answer's `api_field` member, or the message itself when the member is missing or the request fails."""

def init_ner_pii_logging_handler(
    logger_name: str, api_url: str, api_field: str, pii_ner_process_enabled: bool = False
) -> None:
    """Attach a new NerLoggerHandler to the named logger, after its other handlers."""
