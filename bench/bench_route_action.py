"""Route actions: building TALQRouteAction.DirectResponse and reading _0,
beside a frozen dataclass.

    PYTHONPATH=build/<dir> python3 bench/bench_route_action.py

Ratios are Python time / talq time (above 1: talq is faster).
"""
import dataclasses
import timeit

import talq


@dataclasses.dataclass(frozen=True)
class DirectResponse:
    _0: int
    _1: str


def per_call_ns(stmt, names, number=1_000_000):
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=7)) / number * 1e9


def main():
    names = {"T": talq.TALQRouteAction.DirectResponse, "P": DirectResponse,
             "t": talq.TALQRouteAction.DirectResponse(404, "not found"), "p": DirectResponse(404, "not found")}
    rows = [
        ("DirectResponse(404, text)", 'T(404, "not found")', 'P(404, "not found")'),
        ("read _0", "t._0", "p._0"),
        ("read _1", "t._1", "p._1"),
    ]
    print(f"{'per call':<28} {'talq ns':>10} {'Python ns':>10} {'ratio':>8}")
    for label, ours, peer in rows:
        t, p = per_call_ns(ours, names), per_call_ns(peer, names)
        print(f"{label:<28} {t:>10.1f} {p:>10.1f} {p / t:>7.2f}x")


if __name__ == "__main__":
    main()
