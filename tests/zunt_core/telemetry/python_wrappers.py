"""The instrumentor's wrapper pair written as plain Python, over wrapt: what
bench/bench_tracing.py times the instrumentor against, and what
host_suites.py runs the interpreter's own tests through beside it."""

from opentelemetry import trace

TRACER_NAME = "zunt_core.telemetry.opentelemetry.instrument.functions"


def python_wrappers():
    """The instrumentor's wrapper pair, written in Python: the span's name,
    inputs, output and exception recorded by helpers the wrappers reach
    through their closure."""

    def get_trace_name(instance, wrapped):
        if instance is None:
            return wrapped.__qualname__
        cls = instance if isinstance(instance, type) else instance.__class__
        return f"{cls.__name__}.{wrapped.__name__}"

    def store_input_on_span(span, args, kwargs):
        for index, arg in enumerate(args):
            span.set_attribute(f"input.args[{index}]", str(arg))
        for key, value in kwargs.items():
            span.set_attribute(f"input.kwargs.{key}", str(value))

    def store_output_on_span(span, result):
        span.set_attribute("output", str(result))

    def store_exception_on_span(span, exception):
        span.record_exception(exception)
        span.set_status(trace.Status(trace.StatusCode.ERROR, str(exception)))

    def trace_sync_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(TRACER_NAME)
        span_name = get_trace_name(instance, wrapped)
        with tracer.start_as_current_span(span_name) as span:
            try:
                store_input_on_span(span, args, kwargs)
                result = wrapped(*args, **kwargs)
                store_output_on_span(span, result)
                return result
            except Exception as e:
                store_exception_on_span(span, e)
                raise

    async def trace_async_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(TRACER_NAME)
        span_name = get_trace_name(instance, wrapped)
        with tracer.start_as_current_span(span_name) as span:
            try:
                store_input_on_span(span, args, kwargs)
                result = await wrapped(*args, **kwargs)
                store_output_on_span(span, result)
                return result
            except Exception as e:
                store_exception_on_span(span, e)
                raise

    return trace_sync_method, trace_async_method
