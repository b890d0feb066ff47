"""Memory held by a tracer per 100,000 ended spans (tracers keep every ended span).

    PYTHONPATH=build/<dir> python3 bench/tracer_memory.py

Each case runs in a fresh interpreter. talq's spans live in native memory,
measured as the growth of malloc's bytes in use (mallinfo2); the dict tracer of
bench_tracer.py is measured with tracemalloc. The growth of the resident set is
shown for both. Each trace's root span stays open (one per trace).
"""
import ctypes
import gc
import os
import subprocess
import sys
import tracemalloc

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
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_tracer import DictTracer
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


def main():
    if len(sys.argv) == 4:
        run_case(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
        return
    print(f"{'per 100,000 ended spans':<40} {'heap MiB':>9} {'RSS MiB':>9} {'bytes/span':>11}")
    for label, traces, attribute_count in CASES:
        for name in ["talq", "dict"]:
            out = subprocess.run([sys.executable, __file__, name, str(traces), str(attribute_count)],
                                 check=True, capture_output=True, text=True).stdout
            heap, grown = map(int, out.split())
            shown = "talq" if name == "talq" else "dict+uuid4"
            print(f"{shown + ', ' + label:<40} {heap / 2**20:9.1f} {grown / 2**20:9.1f} {heap / SPANS:11.0f}")


if __name__ == "__main__":
    main()
