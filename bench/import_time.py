"""Cost of `import talq` in a fresh interpreter beside `import json`,
alternating the two each round (a ratio below 1: talq takes longer):
  - the interpreter's own import timer (-X importtime): the module's load
    and initialisation alone, free of process start-up noise;
  - wall time of `python -c "import X"` less a bare `python -c pass`.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

from harness import Bench  # noqa: E402


def wall(code, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def import_timer(module):
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"],
                         check=True, capture_output=True, text=True).stderr
    for line in out.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 3 and parts[2] == module:
            return int(parts[1]) / 1e6  # cumulative, microseconds
    raise RuntimeError(f"no import time for {module}")


def main():
    bench = Bench(__doc__)
    if not bench.args.rounds:
        bench.rounds = 3 if bench.smoke else 15
    bench.pair_timers("import (interpreter's import timer)", "import json", lambda _: import_timer("talq"),
                      lambda _: import_timer("json"))
    bare = wall("pass", 5)
    bench.pair_timers("import (wall, less a bare interpreter)", "import json",
                      lambda _: max(wall("import talq", 3) - bare, 1e-6), lambda _: max(wall("import json", 3) - bare, 1e-6))
    bench.done()


if __name__ == "__main__":
    main()
