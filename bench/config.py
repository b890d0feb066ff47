"""Configuration reads and loads, beside Python doing the same job, interleaved.

1. Reads from Python: TALQConfig.get, get_f64, a missing key and contains
   beside a dict lookup (plus float()) over the same 10,000 keys.
2. Loading a configuration of 10,000 keys from JSON, YAML and TOML files:
   the C++ load (file read, UTF-8 check, parse, flatten into dotted keys,
   config_load_bench) beside json, PyYAML and tomllib plus a flatten function
   in Python, the same files.
"""
import json
import os
import sys
import tempfile
import tomllib

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import yaml  # noqa: E402

from harness import Bench, timed  # noqa: E402

YAML_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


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



def reads(bench):
    import talq
    config = talq.TALQConfig()
    plain = {}
    for s in range(100):
        for k in range(100):
            key, value = f"s{s}.k{k}", f" {s * 100 + k}.25 "
            config.set(key, value)
            plain[key] = value
    key, missing = "s50.k50", "nope"
    for name, ours, peer in (
        ("get(key)", lambda: config.get(key), lambda: plain.get(key)),
        ("get_f64(key)", lambda: config.get_f64(key), lambda: float(plain[key])),
        ("get(missing)", lambda: config.get(missing), lambda: plain.get(missing)),
        ("contains(key)", lambda: config.contains(key), lambda: key in plain),
    ):
        bench.pair(f"TALQConfig.{name}", "dict", ours, peer, 200_000)


def loads(bench):
    binary = bench.binary("config_load_bench")
    if not binary:
        bench.skip("config load (C++)", f"no config_load_bench in {bench.args.cpp_dir}")
        return
    doc = make_document()
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "tqx.json"), "w") as f:
            json.dump(doc, f, indent=2)
        with open(os.path.join(directory, "tqx.yaml"), "w") as f:
            yaml.safe_dump(doc, f, sort_keys=False)
        with open(os.path.join(directory, "tqx.toml"), "w") as f:
            f.write(toml_text(doc))
        os.environ["TALQ_BENCH_CONFIG_DIR"] = directory
        for fmt, (name, label, parse) in PARSERS.items():
            path = os.path.join(directory, name)
            assert len(python_load(path, parse)) == 10_000
            bench.cpp_pair(f"load 10,000 keys, {fmt} (C++)", label + " + flatten", binary,
                           f"BM_Load{fmt.capitalize()}", lambda count, p=path, f=parse: timed(lambda: python_load(p, f), count))


def main():
    bench = Bench(__doc__)
    reads(bench)
    loads(bench)
    bench.done()


if __name__ == "__main__":
    main()
