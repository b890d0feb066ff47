"""Router adds, settings accessors and enum access, beside plain Python.

    PYTHONPATH=build/<dir> python3 bench/bench_gateway.py

1. 100,000 route adds and one count beside appending (method, path) tuples
   to a list and len(); memory per route (talq: the C++ heap's growth read
   through mallinfo2; Python: tracemalloc).
2. Per call: a settings getter and setter beside a dataclass attribute read
   and write; enum member access beside enum.IntEnum.
Ratios are Python time / talq time (above 1: talq is faster).
"""
import ctypes
import dataclasses
import enum
import timeit
import tracemalloc

import talq

ROUTES = 100_000


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    return libc.mallinfo2().uordblks


@dataclasses.dataclass
class RateLimitConfig:
    requests_per_second: int = 10
    burst_size: int = 20
    window_seconds: int = 60


class BreakerState(enum.IntEnum):
    Closed = 0
    Open = 1
    HalfOpen = 2


def best_ms(fn, repeat=5):
    return min(timeit.repeat(fn, number=1, repeat=repeat)) * 1000


def per_call_ns(stmt, names, number=1_000_000):
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=7)) / number * 1e9


def main():
    paths = [f"/api/v1/items/{i}" for i in range(ROUTES)]

    def talq_adds():
        router = talq.TALQRouter()
        add = router.add_get_route
        for path in paths:
            add(path)
        return router.get_route_count()

    def python_adds():
        routes = []
        append = routes.append
        for path in paths:
            append(("GET", path))
        return len(routes)

    assert talq_adds() == python_adds() == ROUTES
    t, p = best_ms(talq_adds), best_ms(python_adds)
    print(f"{'100,000 adds + count':<28} {t:>9.2f} ms {p:>9.2f} ms {p / t:>7.2f}x")

    before = heap_in_use()
    router = talq.TALQRouter()
    for path in paths:
        router.add_get_route(path)
    talq_bytes = (heap_in_use() - before) / ROUTES
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    routes = [("GET", path) for path in paths]
    python_bytes = (tracemalloc.get_traced_memory()[0] - before) / ROUTES
    tracemalloc.stop()
    print(f"{'bytes per route':<28} {talq_bytes:>12.0f} {python_bytes:>12.0f} {python_bytes / talq_bytes:>7.2f}x"
          "  (Python's paths exist already; talq copies them)")
    del routes, router

    names = {"t": talq.TALQRateLimitConfig(), "p": RateLimitConfig(), "talq": talq, "BreakerState": BreakerState}
    rows = [
        ("getter", "t.get_burst_size()", "p.burst_size"),
        ("setter", "t.set_burst_size(5)", "p.burst_size = 5"),
        ("enum member", "talq.TALQCircuitBreakerState.Open", "BreakerState.Open"),
        ("int(enum member)", "int(talq.TALQCircuitBreakerState.Open)", "int(BreakerState.Open)"),
    ]
    print(f"{'per call':<28} {'talq ns':>12} {'Python ns':>12} {'ratio':>8}")
    for label, ours, peer in rows:
        t, p = per_call_ns(ours, names), per_call_ns(peer, names)
        print(f"{label:<28} {t:>12.1f} {p:>12.1f} {p / t:>7.2f}x")


if __name__ == "__main__":
    main()
