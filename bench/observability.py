"""Observability: the tracer and the metrics export beside their Python peers.

- Start and end of a child span from Python (2,000 pairs under one root on a
  fresh tracer per round; time per pair): talq's tracer beside a dict tracer
  with uuid4 ids (bench/lib/dict_tracer.py) and beside the OpenTelemetry SDK
  (ratio sampler at 1.0, so every span is recorded), once with the span made
  current as talq does and once plain.
- export_traces of 200 traces of 10 ended spans with three attributes: talq
  beside the dict tracer building the same dicts.
- Memory held per 100,000 ended spans (tracers keep every ended span), each
  case in a fresh interpreter: talq's native memory (growth of malloc's bytes
  in use) beside the dict tracer (tracemalloc); bytes per span.
- Text export of 10,000 metrics (metrics_export_bench, C++: a registry is
  filled by native code only) beside prometheus_client's generate_latest for
  as many series. Its histogram writes 15 buckets plus _count and _sum per
  metric, talq's nine summary lines.
"""
import ctypes
import gc
import os
import subprocess
import sys
import tracemalloc

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")
sys.path[0] = LIB

from dict_tracer import DictTracer  # noqa: E402
from harness import Bench, timed  # noqa: E402

import prometheus_client  # noqa: E402
from prometheus_client import CollectorRegistry, Counter, Histogram, Gauge  # noqa: E402

PAIRS = 2_000
METRICS = 10_000
SAMPLES = 10


def prometheus_registry(kind):
    prometheus_client.disable_created_metrics()
    registry = CollectorRegistry()
    for i in range(METRICS):
        name = f"talq_bench_metric_{i}"
        if kind == "counter":
            Counter(name, "A benchmark metric", registry=registry).inc(i * 3)
        elif kind == "gauge":
            Gauge(name, "A benchmark metric", registry=registry).set((i % 97) * 1.25)
        else:
            h = Histogram(name, "A benchmark metric", registry=registry)
            for s in range(SAMPLES):
                h.observe((i % 97) * 1.25 + s * 0.5)
    return registry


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


SPANS = 100_000
ATTRIBUTES = [("http.method", "GET"), ("http.route", "/users/{id}")]
CASES = [("1 trace, no attributes", 1, 0), ("10,000 traces of 10 spans", 10_000, 0),
         ("1 trace, 2 attributes", 1, 2)]


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def malloc_in_use():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_case(tracer_name, traces, attribute_count):
    from dict_tracer import DictTracer
    import talq

    python_side = tracer_name == "dict"
    tracer = DictTracer() if python_side else talq.TALQTracer(1.0)
    attributes = ATTRIBUTES[:attribute_count]
    gc.collect()
    before_rss, before_malloc = rss(), malloc_in_use()
    if python_side:
        tracemalloc.start()
    for _ in range(traces):
        tracer.start_trace("root")
        for _ in range(SPANS // traces):
            span = tracer.start_span_from_context("operation", "Internal")
            for key, value in attributes:
                tracer.span_set_attribute(span, key, value)
            tracer.end_span(span, "Ok")
    gc.collect()
    heap = tracemalloc.get_traced_memory()[0] if python_side else malloc_in_use() - before_malloc
    print(heap, rss() - before_rss)



MEMORY_CHILD = "import sys; sys.path.insert(0, sys.argv[1]); import observability; " \
    "observability.run_case(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))"


def memory_case(name, traces, attribute_count):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.path.dirname(os.path.abspath(__file__)), name,
                          str(traces), str(attribute_count)], check=True, capture_output=True, text=True,
                         cwd=LIB).stdout
    return int(out.split()[0]) / SPANS


def tracer_pairs(bench):
    import talq
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.sampling import TraceIdRatioBased

    def pairs(make):
        def run(_):
            tracer = make()
            tracer.start_trace("root")
            start, end = tracer.start_span_from_context, tracer.end_span
            return timed(lambda: end(start("op", "Internal"), "Ok"), bench.n(PAIRS, 200))
        return run

    def otel(current):
        def run(_):
            tracer = TracerProvider(sampler=TraceIdRatioBased(1.0)).get_tracer("bench")
            if current:
                tracer.start_span("root")

                def once():
                    with tracer.start_as_current_span("op"):
                        pass
            else:
                def once():
                    tracer.start_span("op").end()
            return timed(once, bench.n(PAIRS, 200))
        return run

    talq_pairs = pairs(lambda: talq.TALQTracer(1.0))
    bench.pair_timers("span start+end", "dict tracer", talq_pairs, pairs(DictTracer))
    bench.pair_timers("span start+end", "OTel SDK, current span", talq_pairs, otel(True))
    bench.pair_timers("span start+end", "OTel SDK, plain span", talq_pairs, otel(False))
    ours, theirs = filled(talq.TALQTracer(1.0)), filled(DictTracer())
    assert sum(len(s) for s in ours.export_traces().values()) == EXPORT_TRACES * EXPORT_SPANS
    bench.pair("export_traces 2,000 spans", "dict tracer", ours.export_traces, theirs.export_traces, 50)
    cases = CASES[:1] if bench.smoke else CASES
    for label, traces, attribute_count in cases:
        bench.figure(f"bytes per ended span, {label}", "dict tracer", memory_case("talq", traces, attribute_count),
                     memory_case("dict", traces, attribute_count))


def metrics_pairs(bench):
    binary = bench.binary("metrics_export_bench")
    if not binary:
        bench.skip("metrics export (C++)", f"no metrics_export_bench in {bench.args.cpp_dir}")
        return
    from prometheus_client import generate_latest
    kinds = (("counter", "BM_ExportCounters"), ("gauge", "BM_ExportGauges"), ("histogram", "BM_ExportHistograms"))
    for kind, bm in kinds[:1] if bench.smoke else kinds:
        registry = prometheus_registry(kind)
        bench.cpp_pair(f"export 10,000 {kind} metrics (C++)", "prometheus_client", binary, bm,
                       lambda count, r=registry: timed(lambda: generate_latest(r), count))


def main():
    bench = Bench(__doc__)
    tracer_pairs(bench)
    metrics_pairs(bench)
    bench.done()


if __name__ == "__main__":
    main()
