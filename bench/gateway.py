"""Gateway objects from Python beside plain Python, interleaved.

1. 100,000 route adds and one count beside appending (method, path) tuples
   to a list and len(); memory per route (talq: the C++ heap's growth read
   through mallinfo2; Python: tracemalloc; Python's paths exist already,
   talq copies them).
2. Per call: a settings getter and setter beside a dataclass attribute read
   and write; enum member access beside enum.IntEnum; building
   TALQRouteAction.DirectResponse and reading its fields beside a frozen
   dataclass.
"""
import ctypes
import dataclasses
import enum
import os
import sys
import tracemalloc

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

from harness import Bench  # noqa: E402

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


@dataclasses.dataclass(frozen=True)
class DirectResponse:
    _0: int
    _1: str


def main():
    bench = Bench(__doc__)
    import talq
    routes_count = bench.n(ROUTES, 5_000)
    paths = [f"/api/v1/items/{i}" for i in range(routes_count)]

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

    assert talq_adds() == python_adds() == routes_count
    bench.pair(f"{routes_count:,} route adds + count", "list of tuples", talq_adds, python_adds, 1)

    before = heap_in_use()
    router = talq.TALQRouter()
    for path in paths:
        router.add_get_route(path)
    talq_bytes = (heap_in_use() - before) / routes_count
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    routes = [("GET", path) for path in paths]
    python_bytes = (tracemalloc.get_traced_memory()[0] - before) / routes_count
    tracemalloc.stop()
    bench.figure("bytes per route", "list of tuples", talq_bytes, python_bytes,
                 note="Python's paths exist already; talq copies them")
    del routes, router

    t, p = talq.TALQRateLimitConfig(), RateLimitConfig()
    T, P = talq.TALQRouteAction.DirectResponse, DirectResponse
    ta, pa = T(404, "not found"), P(404, "not found")

    def setter():
        p.burst_size = 5

    state = talq.TALQCircuitBreakerState
    for label, peer, ours, theirs in (
        ("settings getter", "dataclass", t.get_burst_size, lambda: p.burst_size),
        ("settings setter", "dataclass", lambda: t.set_burst_size(5), setter),
        ("enum member", "IntEnum", lambda: state.Open, lambda: BreakerState.Open),
        ("int(enum member)", "IntEnum", lambda: int(state.Open), lambda: int(BreakerState.Open)),
        ("DirectResponse(404, text)", "frozen dataclass", lambda: T(404, "not found"), lambda: P(404, "not found")),
        ("DirectResponse read _0", "frozen dataclass", lambda: ta._0, lambda: pa._0),
        ("DirectResponse read _1", "frozen dataclass", lambda: ta._1, lambda: pa._1),
    ):
        bench.pair(label, peer, ours, theirs, 500_000)
    bench.done()


if __name__ == "__main__":
    main()
