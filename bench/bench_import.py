"""Time added by `import talq` over a bare interpreter start-up (fresh processes)."""
import statistics
import subprocess
import sys
import time

RUNS = 30


def run(code: str) -> float:
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


if __name__ == "__main__":
    bare = run("pass")
    with_talq = run("import talq")
    with_json = run("import json")
    print(f"bare interpreter      {bare * 1e3:7.2f} ms")
    print(f"import json           {with_json * 1e3:7.2f} ms  (+{(with_json - bare) * 1e3:.2f} ms)")
    print(f"import talq           {with_talq * 1e3:7.2f} ms  (+{(with_talq - bare) * 1e3:.2f} ms)")
