"""The NER masking handler written in plain Python, as the package's handler
is described: one requests.post per record on the logging thread, its
answer read through raise_for_status() and json(), any request error
leaving the message as it is. What bench/bench_ner_pii.py times the
package's handler against, and what the comparison programs run in its
place (the module names the same two public names)."""

import logging

import requests


class NerLoggerHandler(logging.Handler):
    def __init__(self, api_url, api_field, pii_ner_process_enabled=False):
        super().__init__()
        self.api_url = api_url
        self.api_field = api_field
        self.pii_ner_process_enabled = pii_ner_process_enabled

    def process_message_using_ner(self, message):
        payload = {"text": message, "entities": ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]}
        try:
            response = requests.post(self.api_url, json=payload, timeout=3)
            response.raise_for_status()
            return response.json().get(self.api_field, message)
        except requests.exceptions.RequestException:
            return message

    def emit(self, record):
        if not self.pii_ner_process_enabled:
            return
        if not self.api_url:
            return
        record.msg = self.process_message_using_ner(record.getMessage())
        record.args = ()


def init_ner_pii_logging_handler(logger_name, api_url, api_field, pii_ner_process_enabled=False):
    handler = NerLoggerHandler(api_url, api_field, pii_ner_process_enabled)
    logging.getLogger(logger_name).addHandler(handler)
