"""Configuration reads and loads, beside Python doing the same job.

    PYTHONPATH=build/<dir> .venv/bin/python bench/bench_config.py [--cpp build/<dir>/config_load_bench]

1. Reads from Python: TALQConfig.get and get_f64 beside a dict lookup and a
   dict lookup plus float().
2. Loading a configuration of 10,000 keys from JSON, YAML and TOML files:
   the C++ load (file read, UTF-8 check, parse, flatten into dotted keys),
   measured by the Google Benchmark binary config_load_bench (build with
   -DTALQ_BUILD_BENCH=ON), beside json, PyYAML and tomllib plus a flatten
   function in Python. Ratios are Python time / talq time (above 1: talq is
   faster).
Build the extension and the binary in Release mode for meaningful numbers.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import timeit
import tomllib

import yaml

import talq

YAML_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def per_call_ns(stmt, names, number=500000):
    """Best of 7 runs of a statement, in ns per execution (no lambda around it)."""
    best = min(timeit.repeat(stmt, globals=names, number=number, repeat=7))
    return best / number * 1e9


def make_document(sections=100, keys=100):
    doc = {}
    for s in range(sections):
        section = {}
        for k in range(keys):
            kind = (s * keys + k) % 4
            if kind == 0:
                value = s * 1000 + k
            elif kind == 1:
                value = (s * keys + k) / 7.0
            elif kind == 2:
                value = f"value-{s}-{k}"
            else:
                value = bool(k % 2)
            section[f"k{k}"] = value
        doc[f"s{s}"] = section
    return doc


def toml_text(doc):
    lines = []
    for name, section in doc.items():
        lines.append(f"[{name}]")
        for key, value in section.items():
            if isinstance(value, bool):
                lines.append(f"{key} = {'true' if value else 'false'}")
            elif isinstance(value, str):
                lines.append(f'{key} = "{value}"')
            else:
                lines.append(f"{key} = {value!r}")
    return "\n".join(lines) + "\n"


def flatten(node, prefix, out):
    if isinstance(node, dict):
        for key in node:
            flatten(node[key], f"{prefix}.{key}" if prefix else str(key), out)
    elif isinstance(node, list):
        for i, child in enumerate(node):
            flatten(child, f"{prefix}.{i}", out)
    elif node is None:
        out[prefix] = ""
    elif isinstance(node, bool):
        out[prefix] = "true" if node else "false"
    else:
        out[prefix] = str(node)
    return out


def python_load(path, parse):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    return flatten(parse(text), "", {})


PARSERS = {
    "json": ("tqx.json", "json", json.loads),
    "yaml": ("tqx.yaml", f"PyYAML ({YAML_LOADER.__name__})", lambda t: yaml.load(t, Loader=YAML_LOADER)),
    "toml": ("tqx.toml", "tomllib", tomllib.loads),
}


def bench_reads():
    config = talq.TALQConfig()
    plain = {}
    for s in range(100):
        for k in range(100):
            key, value = f"s{s}.k{k}", f" {s * 100 + k}.25 "
            config.set(key, value)
            plain[key] = value
    names = {"config": config, "plain": plain, "key": "s50.k50", "missing": "nope"}
    rows = [
        ("config.get(key)", "plain.get(key)"),
        ("config.get_f64(key)", "float(plain[key])"),
        ("config.get(missing)", "plain.get(missing)"),
        ("config.contains(key)", "key in plain"),
    ]
    rows = [(a, per_call_ns(a, names), b, per_call_ns(b, names)) for a, b in rows]
    print("Reads from Python (ns per call, best of 7; config is a TALQConfig, plain a dict, 10,000 keys each)")
    print(f"  {'talq':28} {'ns':>8}   {'Python':22} {'ns':>8}   talq/Python")
    for name, ns, peer, peer_ns in rows:
        print(f"  {name:28} {ns:8.1f}   {peer:22} {peer_ns:8.1f}   {ns / peer_ns:6.2f}x")


def run_cpp(binary, directory):
    env = dict(os.environ, TALQ_BENCH_CONFIG_DIR=directory)
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    results = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[entry["time_unit"]]
        results[entry["run_name"]] = (entry["real_time"] * scale, entry.get("keys"))
    return results


def bench_loads(binary):
    doc = make_document()
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "tqx.json"), "w") as f:
            json.dump(doc, f, indent=2)
        with open(os.path.join(directory, "tqx.yaml"), "w") as f:
            yaml.safe_dump(doc, f, sort_keys=False)
        with open(os.path.join(directory, "tqx.toml"), "w") as f:
            f.write(toml_text(doc))

        cpp = run_cpp(binary, directory) if binary else {}
        print("\nLoading 10,000 keys (ms per load; C++ median of 5, Python best of 5)")
        print(f"  {'format':6} {'talq C++':>10} {'keys':>6}   {'Python peer':32} {'ms':>9} {'keys':>6}   Python/talq")
        for fmt, (name, label, parse) in PARSERS.items():
            path = os.path.join(directory, name)
            keys = len(python_load(path, parse))
            py_s = min(timeit.repeat(lambda: python_load(path, parse), number=3, repeat=5)) / 3
            run = f"BM_Load{fmt.capitalize()}"
            if run in cpp:
                cpp_s, cpp_keys = cpp[run]
                print(f"  {fmt:6} {cpp_s * 1e3:10.2f} {int(cpp_keys):6}   {label + ' + flatten':32} "
                      f"{py_s * 1e3:9.2f} {keys:6}   {py_s / cpp_s:6.2f}x")
            else:
                print(f"  {fmt:6} {'(no C++ binary)':>17}   {label + ' + flatten':32} {py_s * 1e3:9.2f} {keys:6}")
        for run in ("BM_ConfigGetF64", "BM_ManagerGet"):
            if run in cpp:
                print(f"  C++ {run}: {cpp[run][0] * 1e9:.1f} ns")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpp", help="path of the config_load_bench binary")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, talq from {talq.__file__}")
    bench_reads()
    bench_loads(args.cpp)


if __name__ == "__main__":
    main()
