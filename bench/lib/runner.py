"""Runs the benchmark scripts of bench/ one after the other, each in its own
interpreter (the extension from --cpp-dir on its path), and prints one table
of their rows: benchmark, talq's median, the peer's, the median ratio
(peer / talq: above 1, talq is faster or smaller) and its spread over the
rounds (lowest-highest).

    bench/run                    every benchmark, full rounds
    bench/run --smoke            a few short rounds each, figures not to be read;
                                 fails when a script fails
    bench/run --only cache,queue some of them
    bench/run --cpp-dir DIR      the build tree with the extension and the
                                 C++ benchmark binaries (default build/cpp)

Benchmarks needing a server (TALQTEST_REDIS_URL, TALQTEST_AMQP_URL) print a
skipped row when it is not set.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from harness import ROOT, format_row, header

SCRIPTS = ["app", "auth", "cache", "config", "device", "error", "fs", "gateway", "import_time", "log",
           "observability", "protocol", "queue", "service_mesh", "validation"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--cpp-dir", default=os.path.join(ROOT, "build", "cpp"))
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--only", help="comma-separated names among: " + ", ".join(SCRIPTS))
    args = parser.parse_args()
    names = args.only.split(",") if args.only else SCRIPTS
    unknown = [n for n in names if n not in SCRIPTS]
    if unknown:
        parser.error(f"unknown benchmark {', '.join(unknown)}")
    cpp_dir = os.path.abspath(args.cpp_dir)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([cpp_dir] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    rows, failed = [], []
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            out = os.path.join(tmp, name + ".json")
            command = [sys.executable, os.path.join(ROOT, "bench", name + ".py"), "--cpp-dir", cpp_dir, "--rows", out]
            if args.smoke:
                command.append("--smoke")
            if args.rounds:
                command += ["--rounds", str(args.rounds)]
            print(f"== {name}", flush=True)
            script_started = time.monotonic()
            try:
                code = subprocess.run(command, env=env, timeout=120 if args.smoke else 1800).returncode
            except subprocess.TimeoutExpired:
                code = "timed out"
            print(f"== {name}: {time.monotonic() - script_started:.1f} s", flush=True)
            if code != 0 or not os.path.exists(out):
                failed.append(name)
                rows.append({"benchmark": name, "skipped": f"FAILED ({code})"})
                continue
            with open(out) as f:
                rows += [dict(r, benchmark=f"{name}: {r['benchmark']}") for r in json.load(f)]
    width = max([44] + [len(r["benchmark"]) for r in rows])
    print()
    print(header(width))
    for row in rows:
        print(format_row(row, width))
    print(f"\n{len(rows)} rows in {time.monotonic() - started:.0f} s" + (" (smoke: figures not meaningful)"
                                                                        if args.smoke else ""))
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
