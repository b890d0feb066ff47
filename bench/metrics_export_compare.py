"""Text export of 10,000 metrics: talq's registry (C++, Google Benchmark) beside
prometheus_client's generate_latest for the same number of series, in one run.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
    cmake --build build/bench --target metrics_export_bench
    python3 bench/metrics_export_compare.py build/bench/metrics_export_bench

From Python a registry cannot be filled (metrics are added by native code only),
so the talq side is measured in C++. prometheus_client's histogram writes its
default 15 buckets plus _count and _sum per metric, talq's nine summary lines.
"""
import json
import subprocess
import sys
import timeit

import prometheus_client
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest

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


def time_ms(fn, repeat=5):
    runs = timeit.repeat(fn, number=1, repeat=repeat)
    return min(runs) * 1000


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/metrics_export_bench"
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    talq_ms = {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    rows = [("counter", "BM_ExportCounters"), ("gauge", "BM_ExportGauges"), ("histogram", "BM_ExportHistograms")]
    print(f"{'10,000 metrics':<12} {'talq ms':>10} {'prometheus_client ms':>22} {'ratio':>8}")
    for kind, bench in rows:
        registry = prometheus_registry(kind)
        prom_ms = time_ms(lambda: generate_latest(registry))
        print(f"{kind:<12} {talq_ms[bench]:>10.3f} {prom_ms:>22.3f} {prom_ms / talq_ms[bench]:>7.1f}x")


if __name__ == "__main__":
    main()
