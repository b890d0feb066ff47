"""Two builds of talq side by side: the same calls timed in each, round by round.

    python3 bench/tools/build_compare.py BEFORE_DIR AFTER_DIR [--rounds 7] [--cpp]

Each DIR is a CMake build directory holding the talq extension (and, with
--cpp, the queue_bench and device_bench binaries, -DTALQ_BUILD_BENCH=ON).
One extension cannot be loaded twice in one interpreter, so each round runs
one child interpreter per build, the order alternating round by round; each
child times every case (best of five repeats). The figure per case is the
median over the rounds of before / after (above 1: the after build is
faster), with the lowest and highest round's ratio. A no-op method call is
timed too, so a case can be read as a multiple of it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit

CASES = [
    # name, setup, statement, calls per repeat
    ("no-op call (TALQCacheConfig().default_ttl_secs)", "c = talq.TALQCacheConfig()", "c.default_ttl_secs", 200_000),
    ("cache get hit, 100 B", "m = talq.TALQCacheManager(); m.set('k', 'v' * 100, 3600)", "m.get('k')", 200_000),
    ("cache get hit, 10 KB", "m = talq.TALQCacheManager(); m.set('k', 'v' * 10240, 3600)", "m.get('k')", 20_000),
    ("cache set, 100 B", "m = talq.TALQCacheManager(); v = 'v' * 100", "m.set('k', v, 3600)", 200_000),
    ("cache set, 10 KB", "m = talq.TALQCacheManager(); v = 'v' * 10240", "m.set('k', v, 3600)", 20_000),
    ("route add (100,000 per repeat)",
     "paths = [f'/api/v1/items/{i}' for i in range(100_000)]",
     "r = talq.TALQRouter()\nadd = r.add_get_route\nfor p in paths: add(p)", 1),
    ("TALQGateway()", "", "talq.TALQGateway()", 20_000),
    ("add_tag, 40,000 new tags",
     "tags = [f'tag-{i}' for i in range(40_000)]",
     "d = talq.TALQDevice('d', talq.TALQDeviceType.CPU)\nadd = d.add_tag\nfor t in tags: add(t)", 1),
    ("has_tag with 40,000 tags",
     "d = talq.TALQDevice('d', talq.TALQDeviceType.CPU)\nfor i in range(40_000): d.add_tag(f'tag-{i}')",
     "d.has_tag('tag-39999')", 2_000),
]

CPP = [
    # binary, filter
    ("queue_bench", "BM_MemorySendReceiveAck|BM_MemoryAckNewestFirst"),
    ("device_bench", "BM_PerformHealthChecks"),
]


def child(names):
    import talq  # noqa: F401 (the statements use it)
    out = {}
    for name, setup, stmt, number in CASES:
        if names and name not in names:
            continue
        scope = {"talq": talq}
        exec(setup, scope)
        best = min(timeit.repeat(stmt, globals=scope, number=number, repeat=5))
        out[name] = best / number * 1e9
    json.dump(out, sys.stdout)


def run_python(build):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    done = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def run_cpp(build):
    out = {}
    for binary, pattern in CPP:
        path = os.path.join(build, binary)
        if not os.path.exists(path):
            continue
        done = subprocess.run([path, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                              capture_output=True, text=True, check=True)
        for entry in json.loads(done.stdout)["benchmarks"]:
            name = entry["name"]
            per_item = entry.get("items_per_second")
            # Per-ack time where the benchmark counts items, else per iteration.
            ns = 1e9 / per_item if per_item else entry["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
            out[f"C++ {name}" + (" (per item)" if per_item else "")] = ns
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpp", action="store_true", help="also the C++ benchmarks of both builds")
    args = parser.parse_args()

    times = {"before": [], "after": []}
    for round_number in range(args.rounds):
        order = [("before", args.before), ("after", args.after)]
        if round_number % 2:
            order.reverse()
        for label, build in order:
            figures = run_python(build)
            if args.cpp:
                figures.update(run_cpp(build))
            times[label].append(figures)

    print(f"{'case':<52} {'before ns':>12} {'after ns':>12} {'ratio':>7} {'spread':>13}")
    for name in times["after"][0]:
        before = [r[name] for r in times["before"] if name in r]
        after = [r[name] for r in times["after"]]
        if len(before) != len(after):
            continue
        ratios = [b / a for b, a in zip(before, after)]
        print(f"{name:<52} {statistics.median(before):12.1f} {statistics.median(after):12.1f} "
              f"{statistics.median(ratios):6.2f}x {min(ratios):5.2f}-{max(ratios):<5.2f}x")


if __name__ == "__main__":
    main()
