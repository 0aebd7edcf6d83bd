"""Personal data masked in log messages before the handlers after the masking one write them.

Needs MASKING_URL, a masking service that answers {"masked": text} (see docs/logging.md).
"""

import logging
import sys

from zunt_core import ConfigService
from zunt_core.logger.ner_pii_logger_handler import init_ner_pii_logging_handler
from zunt_core.logger.regex_pii_logger_handler import init_regex_pii_logging_handler

# Masking handlers write nothing: they rewrite the record for the handlers after them,
# here the root logger's, which the records of every named logger reach afterwards.
logging.basicConfig(stream=sys.stdout, format="%(name)s: %(message)s")

init_regex_pii_logging_handler("shop.orders", pii_regex_process_enabled=True)  # without the flag: masks nothing
init_ner_pii_logging_handler("shop.support", ConfigService.require("MASKING_URL"), "masked",
                             pii_ner_process_enabled=True)

logging.getLogger("shop.orders").warning("refund to %s, phone %s", "budi.santoso@example.com", "+62 812-3456-7890")
logging.getLogger("shop.support").warning("ticket from john about order 17")
logging.getLogger("shop").warning("not masked: %s", "budi.santoso@example.com")  # no masking handler here
