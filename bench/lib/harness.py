"""What every benchmark script shares: its options, the interleaved timing of
a talq path beside its Python peer, and the rows it reports.

A script makes one Bench, adds rows with pair() (two Python callables),
cpp_pair() (a Google Benchmark of one of the C++ binaries beside a Python
callable) or figure() (values measured once, e.g. bytes per entry), and
ends with done(), which prints its table and, under bench/run, writes the
rows for the combined table.

Each round times talq and the peer over the same number of operations, one
right after the other, the order swapped every round; the ratio of a round
is peer / talq (time or bytes: above 1, talq is faster or smaller). A row
reports both sides' medians and the median ratio with its lowest and
highest over the rounds.

Options of every script:
  --smoke         a few short rounds, to prove the script still runs
  --cpp-dir DIR   where the C++ benchmark binaries are (default build/cpp,
                  the plain build of scripts/test, TALQ_BUILD_BENCH=ON)
  --rounds N      rounds per row (default 7; 2 with --smoke)
  --rows FILE     write the rows as JSON (bench/run uses it)
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def timed(fn, number):
    """Seconds per call of fn over number calls."""
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def human(value, unit):
    if unit == "s":
        for name in ("s", "ms", "us", "ns"):
            if value >= UNITS[name] or name == "ns":
                return f"{value / UNITS[name]:.3g} {name}"
    if unit == "B":
        return f"{value:.0f} B"
    return f"{value:.3g} {unit}"


class Bench:
    def __init__(self, doc, extra=None):
        parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
        parser.add_argument("--smoke", action="store_true", help="few short rounds, no figures to read")
        parser.add_argument("--cpp-dir", default=os.path.join(ROOT, "build", "cpp"),
                            help="directory of the C++ benchmark binaries (default: build/cpp)")
        parser.add_argument("--rounds", type=int, help="rounds per row (default 7, 2 with --smoke)")
        parser.add_argument("--rows", help="write the rows as JSON to this file")
        if extra:
            extra(parser)
        self.args = parser.parse_args()
        self.smoke = self.args.smoke
        self.rounds = self.args.rounds or (2 if self.smoke else 7)
        self.rows = []
        self.failed = []

    def n(self, full, smoke=None):
        """An operation count: full, or a small one with --smoke."""
        if self.smoke:
            return smoke if smoke is not None else max(1, full // 200)
        return full

    # --- rows -----------------------------------------------------------------

    def _add(self, name, peer, talq_values, peer_values, unit, note=""):
        ratios = [p / t for t, p in zip(talq_values, peer_values) if t > 0]
        row = {"benchmark": name, "peer": peer, "unit": unit,
               "talq": statistics.median(talq_values), "peer_value": statistics.median(peer_values),
               "ratio": statistics.median(ratios) if ratios else None,
               "low": min(ratios) if ratios else None, "high": max(ratios) if ratios else None,
               "rounds": len(ratios), "note": note}
        self.rows.append(row)
        print(format_row(row), flush=True)
        return row

    def skip(self, name, reason, no_server=False):
        """A row that could not be measured. With --smoke only a missing
        server (need_env) is allowed: a missing binary or benchmark, or one
        that gave up, fails the script at done(), so none of them rots."""
        row = {"benchmark": name, "skipped": reason}
        self.rows.append(row)
        print(format_row(row), flush=True)
        if self.smoke and not no_server:
            self.failed.append(name)

    def pair(self, name, peer, talq_fn, peer_fn, number, unit="s", note=""):
        """talq_fn and peer_fn, number calls each per round, interleaved."""
        talq_fn()
        peer_fn()
        number = self.n(number)
        t, p = [], []
        for i in range(self.rounds):
            if i % 2:
                p.append(timed(peer_fn, number))
                t.append(timed(talq_fn, number))
            else:
                t.append(timed(talq_fn, number))
                p.append(timed(peer_fn, number))
        return self._add(name, peer, t, p, unit, note)

    def pair_timers(self, name, peer, talq_timer, peer_timer, unit="s", note=""):
        """Like pair(), for sides that time themselves: each timer(round)
        returns its value for one round."""
        t, p = [], []
        for i in range(self.rounds):
            if i % 2:
                p.append(peer_timer(i))
                t.append(talq_timer(i))
            else:
                t.append(talq_timer(i))
                p.append(peer_timer(i))
        return self._add(name, peer, t, p, unit, note)

    def figure(self, name, peer, talq_value, peer_value, unit="B", note=""):
        """Values measured once or already reduced (lists give one ratio each)."""
        t = talq_value if isinstance(talq_value, list) else [talq_value]
        p = peer_value if isinstance(peer_value, list) else [peer_value]
        return self._add(name, peer, t, p, unit, note)

    # --- C++ ------------------------------------------------------------------

    def binary(self, name):
        path = os.path.join(self.args.cpp_dir, name)
        return path if os.access(path, os.X_OK) else None

    def cpp_run(self, binary, bm, min_time=0.05):
        """One run of the benchmark bm of binary (its name without the
        /iterations: and /real_time suffixes): its result, real_time as
        seconds per iteration in 'seconds'."""
        min_time = 0.01 if self.smoke else min_time
        extra = "(/iterations:[0-9]+)?(/real_time)?"
        pattern = "^" + (extra + "/").join(re.escape(part) for part in bm.split("/")) + extra + "$"
        out = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                              f"--benchmark_min_time={min_time}"],
                             check=True, capture_output=True, text=True, timeout=300).stdout
        for b in json.loads(out or '{"benchmarks": []}')["benchmarks"]:
            if b.get("error_occurred"):
                raise CppSkipped(b.get("error_message", "skipped"))
            b["seconds"] = b["real_time"] * UNITS[b["time_unit"]]
            return b
        raise CppSkipped(f"{os.path.basename(binary)} has no benchmark {bm}")

    def cpp_pair(self, name, peer, binary, bm, peer_seconds, per_iteration=1, min_time=0.05, note=""):
        """The C++ benchmark bm (an exact name) beside peer_seconds(count),
        which does count operations and returns seconds per operation. Each
        round runs bm once, then the peer over as many operations as bm's
        iterations (per_iteration operations each), order swapped every round
        (with --smoke, at most 2,000)."""
        state = {"count": None}

        def talq_timer(_):
            b = self.cpp_run(binary, bm, min_time)
            state["count"] = int(b["iterations"]) * per_iteration
            return b["seconds"] / per_iteration

        def peer_timer(_):
            if state["count"] is None:
                talq_timer(0)
            count = state["count"]
            return peer_seconds(min(count, 2000) if self.smoke else count)

        try:
            return self.pair_timers(name, peer, talq_timer, peer_timer, "s", note)
        except CppSkipped as skipped:
            self.skip(name, str(skipped))

    def cpp_cpp(self, name, peer, binary, talq_bm, peer_bm, min_time=0.05, note=""):
        """Two C++ benchmarks of one binary (talq's and a plain C++ peer's), alternated."""
        return self.pair_timers(name, peer, lambda _: self.cpp_run(binary, talq_bm, min_time)["seconds"],
                                lambda _: self.cpp_run(binary, peer_bm, min_time)["seconds"],
                                "s", note)

    def done(self):
        if self.args.rows:
            with open(self.args.rows, "w") as f:
                json.dump(self.rows, f)
        if self.failed:
            sys.exit("smoke: skipped without a missing server: " + ", ".join(self.failed))


class CppSkipped(Exception):
    pass


def format_row(row, width=44):
    if "skipped" in row:
        return f"{row['benchmark']:<{width}} skipped: {row['skipped']}"
    unit = row["unit"]
    ratio = f"{row['ratio']:.2f}x" if row["ratio"] is not None else "-"
    spread = f"{row['low']:.2f}-{row['high']:.2f}" if row["rounds"] > 1 else "(once)"
    peer = f"{row['peer']} {human(row['peer_value'], unit)}"
    text = f"{row['benchmark']:<{width}} {human(row['talq'], unit):>10}  {peer:<34} {ratio:>8} {spread:>12}"
    return text + (f"  {row['note']}" if row.get("note") else "")


def header(width=44):
    return f"{'benchmark':<{width}} {'talq':>10}  {'peer':<34} {'ratio':>8} {'spread':>12}"


def need_env(bench, name, variable):
    """The value of a TALQTEST_* server variable, or None after a skip row."""
    value = os.environ.get(variable)
    if not value:
        bench.skip(name, f"{variable} is not set (no server)", no_server=True)
    return value


if __name__ == "__main__":
    sys.exit("harness.py is imported by the benchmark scripts; run bench/run")
