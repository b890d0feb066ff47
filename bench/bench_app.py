"""Build and run of large applications beside graphlib ordering the same graph.

    .venv/bin/python bench/bench_app.py
Reports milliseconds per build, per run, and for graphlib.TopologicalSorter
(static_order) on the same dependency graph, with the ratio.
"""
import graphlib
import os
import random
import statistics
import tempfile
import time

import talq


def random_dag(n, seed=7):
    rng = random.Random(seed)
    graph = {}
    for i in range(n):
        deps = rng.sample(range(i), k=min(i, rng.randint(0, 4))) if i else []
        graph[f"m{i}"] = [f"m{d}" for d in deps]
    return graph


def chain(n):
    return {f"m{i}": ([f"m{i - 1}"] if i else []) for i in range(n)}


def timed(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e3


def bench(name, graph, repeat):
    descriptors = []
    for module, deps in graph.items():
        d = talq.TALQPythonServiceModule(module)
        d.dependencies = deps
        descriptors.append(d)

    def build():
        builder = talq.TALQAppBuilder()
        builder.with_modules(descriptors)
        return builder.build()

    build_ms = timed(build, repeat)
    runtime = build()
    run_ms = timed(runtime.run, repeat)
    graphlib_ms = timed(lambda: list(graphlib.TopologicalSorter(graph).static_order()), repeat)
    print(f"{name:28s} build {build_ms:8.2f} ms   run {run_ms:8.2f} ms   "
          f"graphlib order {graphlib_ms:8.2f} ms   build/graphlib {build_ms / graphlib_ms:5.2f}x")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        os.environ["TALQ_LOG__LEVEL"] = "error"  # measure the run, not the log file
        bench("1,000 modules, random DAG", random_dag(1000), 9)
        bench("10,000-module chain", chain(10000), 5)
        bench("100,000 modules, random DAG", random_dag(100000), 3)
