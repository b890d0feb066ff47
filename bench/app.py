"""Building a large application beside graphlib ordering the same dependency
graph, interleaved (1,000 modules as a random DAG, a 10,000-module chain,
100,000 modules as a random DAG). The run of the built application has no
peer: its time is printed.
"""
import graphlib
import os
import random
import sys
import tempfile
import time

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

from harness import Bench  # noqa: E402


def random_dag(n, seed=7):
    rng = random.Random(seed)
    graph = {}
    for i in range(n):
        deps = rng.sample(range(i), k=min(i, rng.randint(0, 4))) if i else []
        graph[f"m{i}"] = [f"m{d}" for d in deps]
    return graph


def chain(n):
    return {f"m{i}": ([f"m{i - 1}"] if i else []) for i in range(n)}


def case(bench, talq, name, graph):
    descriptors = []
    for module, deps in graph.items():
        d = talq.TALQPythonServiceModule(module)
        d.dependencies = deps
        descriptors.append(d)

    def build():
        builder = talq.TALQAppBuilder()
        builder.with_modules(descriptors)
        return builder.build()

    bench.pair(f"build, {name}", "graphlib static_order", build,
               lambda: list(graphlib.TopologicalSorter(graph).static_order()), 1)
    runtime = build()
    start = time.perf_counter()
    runtime.run()
    print(f"run, {name}: {(time.perf_counter() - start) * 1000:.2f} ms (talq only)")


def main():
    bench = Bench(__doc__)
    import talq
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        os.environ["TALQ_LOG__LEVEL"] = "error"  # measure the run, not the log file
        case(bench, talq, "1,000 modules, random DAG", random_dag(1000))
        if not bench.smoke:
            case(bench, talq, "10,000-module chain", chain(10000))
            case(bench, talq, "100,000 modules, random DAG", random_dag(100000))
    bench.done()


if __name__ == "__main__":
    main()
