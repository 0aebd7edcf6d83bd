"""Tracing chosen functions: each call made through its module or class runs in a span.

Needs TRACES_ENDPOINT, an OTLP/HTTP collector's traces URL. The spans also go to an
in-memory exporter here, to show what each one carries.
"""

import asyncio

from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from zunt_core import ConfigService
from zunt_core.telemetry import OpenTelemetryConfig, TelemetryConfig, init_telemetry
from zunt_core.telemetry.opentelemetry.instrument.functions import ZUNTFunctionsInstrumentor


class Basket:
    def total(self, prices: list[float]) -> float:
        return round(sum(prices), 2)


async def fetch_prices(item_ids: list[int]) -> list[float]:
    await asyncio.sleep(0)
    return [2.5 * i for i in item_ids]


async def checkout(item_ids: list[int]) -> float:
    prices = await fetch_prices(item_ids)  # looked up in the module at each call: traced
    return Basket().total(prices)  # looked up on the class: traced


kept = checkout  # a reference taken before instrument() keeps calling the untraced function

init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig(
    endpoint=ConfigService.require("TRACES_ENDPOINT"), use_grpc=False,
    attributes={"service.name": "shop-worker"}, use_httpx=False, use_requests=False,
)))
shown = InMemorySpanExporter()
assert OpenTelemetryConfig.provider is not None  # made by init_telemetry
OpenTelemetryConfig.provider.add_span_processor(SimpleSpanProcessor(shown))

ZUNTFunctionsInstrumentor().instrument(methods=[fetch_prices, Basket.total, checkout])
print(asyncio.run(checkout([1, 2])), asyncio.run(kept([3])))
for span in shown.get_finished_spans():
    print(span.name, dict(span.attributes or {}))
