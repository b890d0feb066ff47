"""Cost of `import talq` in a fresh interpreter, beside `import json`.

Two views, each the median over fresh processes:
  - the interpreter's own import timer (-X importtime): the module's load
    and initialisation alone, free of process start-up noise;
  - wall time of `python -c "import X"` over a bare `python -c pass`.
"""
import statistics
import subprocess
import sys
import time

RUNS = 30


def wall(code: str) -> float:
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e3


def import_timer(module: str) -> float:
    samples = []
    for _ in range(RUNS):
        out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"],
                             check=True, capture_output=True, text=True).stderr
        for line in out.splitlines():
            parts = [p.strip() for p in line.split("|")]
            if len(parts) == 3 and parts[2] == module:
                samples.append(int(parts[1]) / 1e3)  # cumulative, microseconds
    return statistics.median(samples)


if __name__ == "__main__":
    bare = wall("pass")
    print(f"import timer: json {import_timer('json'):6.2f} ms   talq {import_timer('talq'):6.2f} ms")
    print(f"wall time:    bare interpreter {bare:7.2f} ms   "
          f"json +{wall('import json') - bare:6.2f} ms   talq +{wall('import talq') - bare:6.2f} ms")
