"""Start and end of a child span from Python: talq's tracer beside a pure-Python
dict tracer using uuid.uuid4() and beside the OpenTelemetry SDK tracer with a
ratio sampler (rate 1.0, so every span is recorded).

    .venv/bin/python -m pytest bench/bench_tracer.py --benchmark-only --benchmark-columns=min,median,ops

Each round is 2,000 start/end pairs under one root trace, on a fresh tracer
(talq and the dict tracer keep every ended span; a fresh tracer per round keeps
memory flat). Times are per round: divide by 2,000 for one pair.

test_export_traces turns 200 traces of 10 ended spans (three attributes each)
into the dicts of export_traces: talq beside the dict tracer building the same
dicts in Python. Divide by 2,000 for one span.
"""
import threading
import time
import uuid

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.sampling import TraceIdRatioBased

import talq

PAIRS = 2_000
ROUNDS = 60


class DictTracer:
    """The same bookkeeping in plain Python: dict spans, uuid4 ids, a thread-local context."""

    def __init__(self):
        self.spans = {}
        self.active = {}
        self.local = threading.local()

    def start_trace(self, name):
        trace_id, span_id = str(uuid.uuid4()), str(uuid.uuid4())
        self.active[span_id] = self._span(trace_id, span_id, None, name, "Server")
        self.spans[trace_id] = []
        self.local.ctx = (trace_id, span_id)
        return trace_id

    def start_span_from_context(self, name, kind):
        ctx = getattr(self.local, "ctx", None)
        if ctx is None or ctx[0] is None or ctx[0] not in self.spans:
            return None
        trace_id, parent = ctx
        span_id = str(uuid.uuid4())
        self.active[span_id] = self._span(trace_id, span_id, parent, name, kind)
        self.local.ctx = (trace_id, span_id)
        return span_id

    def end_span(self, span_id, status):
        span = self.active.pop(span_id, None)
        if span is None:
            return
        span["end_time"] = time.time_ns() // 1000
        span["status"] = status
        trace = self.spans.get(span["trace_id"])
        if trace is not None:
            trace.append(span)
        parent = span["parent_span_id"]
        if parent is None:
            self.local.ctx = (None, None)
        elif parent in self.active:
            self.local.ctx = (span["trace_id"], parent)

    def span_set_attribute(self, span_id, key, value):
        span = self.active.get(span_id)
        if span is None:
            raise RuntimeError("Failed to set attribute: Span not found")
        span["attributes"][key] = value

    def export_traces(self):
        return {trace_id: [export_span(s) for s in spans] for trace_id, spans in self.spans.items()}

    @staticmethod
    def _span(trace_id, span_id, parent, name, kind):
        return {"trace_id": trace_id, "span_id": span_id, "parent_span_id": parent, "name": name,
                "kind": kind, "start_time": time.time_ns() // 1000, "end_time": None,
                "attributes": {}, "events": [], "status": "Unset"}


def export_span(span):
    out = {"trace_id": span["trace_id"], "span_id": span["span_id"]}
    if span["parent_span_id"] is not None:
        out["parent_span_id"] = span["parent_span_id"]
    out["name"] = span["name"]
    out["kind"] = span["kind"]
    out["start_time"] = span["start_time"]
    out["end_time"] = span["end_time"]
    out["attributes"] = dict(span["attributes"])
    out["events"] = len(span["events"])
    out["status"] = span["status"]
    return out


def run_pairs(tracer):
    start, end = tracer.start_span_from_context, tracer.end_span
    for _ in range(PAIRS):
        end(start("op", "Internal"), "Ok")


def fresh(make):
    def setup():
        tracer = make()
        tracer.start_trace("root")
        return (tracer,), {}
    return setup


def test_talq_tracer(benchmark):
    benchmark.pedantic(run_pairs, setup=fresh(lambda: talq.TALQTracer(1.0)), rounds=ROUNDS)


def test_python_dict_tracer(benchmark):
    benchmark.pedantic(run_pairs, setup=fresh(DictTracer), rounds=ROUNDS)


def otel_tracer():
    return TracerProvider(sampler=TraceIdRatioBased(1.0)).get_tracer("bench")


def test_otel_sdk_current_span(benchmark):
    # The same semantics as talq's: the new span becomes current and its end restores the parent.
    def run(tracer, root):
        for _ in range(PAIRS):
            with tracer.start_as_current_span("op"):
                pass

    def setup():
        tracer = otel_tracer()
        return (tracer, tracer.start_span("root")), {}

    benchmark.pedantic(run, setup=setup, rounds=ROUNDS)


def test_otel_sdk_plain_span(benchmark):
    # The SDK's cheapest road: start and end a span without touching the context.
    def run(tracer):
        for _ in range(PAIRS):
            tracer.start_span("op").end()

    benchmark.pedantic(run, setup=lambda: ((otel_tracer(),), {}), rounds=ROUNDS)



EXPORT_TRACES = 200
EXPORT_SPANS = 10


def filled(tracer):
    """200 traces of 10 ended child spans with three attributes each (the roots stay open)."""
    for t in range(EXPORT_TRACES):
        tracer.start_trace(f"request-{t}")
        for i in range(EXPORT_SPANS):
            span = tracer.start_span_from_context(f"step-{i}", "Internal")
            for key in ("http.method", "http.route", "peer.service"):
                tracer.span_set_attribute(span, key, f"{key}-{i}")
            tracer.end_span(span, "Ok")
    return tracer


@pytest.mark.parametrize("make", [lambda: talq.TALQTracer(1.0), DictTracer], ids=["talq", "python_dicts"])
def test_export_traces(benchmark, make):
    tracer = filled(make())
    result = benchmark(tracer.export_traces)
    assert sum(len(spans) for spans in result.values()) == EXPORT_TRACES * EXPORT_SPANS
