"""Pretty JSON written atomically: TALQFileSystem.write_json beside the Python way
(json.dumps(indent=2, sort_keys=True), a temporary file, fsync, os.replace).

    .venv/bin/python -m pytest bench/bench_fs.py --benchmark-only --benchmark-columns=median,ops

write_json takes JSON text, so the Python peer is measured twice: from the
document already in Python objects (dumps only) and from the same text
(loads + dumps), which is the same work write_json does.
"""
import json
import os
import tempfile

import pytest

import talq


def make_document(target_bytes=1_000_000):
    records = []
    size = 0
    i = 0
    while size < target_bytes:
        record = {
            "id": i,
            "name": f"service-{i:06d}",
            "healthy": i % 3 != 0,
            "latency_ms": round(0.5 + (i % 997) * 0.731, 3),
            "tags": ["edge", "eu-west", f"shard-{i % 16}"],
            "owner": None,
            "limits": {"cpu": 2.5, "memory": 4096 + i, "burst": i % 5 == 0},
        }
        records.append(record)
        size += len(json.dumps(record, indent=2)) + 4
        i += 1
    return {"version": 3, "records": records, "generated_by": "bench"}


DOC = make_document()
TEXT = json.dumps(DOC, separators=(",", ":"))


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


def python_atomic_write(path, text):
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp_")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def test_talq_write_json(benchmark, workdir):
    fs = talq.TALQFileSystem(str(workdir))
    target = str(workdir / "doc.json")
    benchmark(fs.write_json, target, TEXT)
    with open(target, encoding="utf-8") as f:
        assert f.read() == json.dumps(DOC, indent=2, sort_keys=True, ensure_ascii=False)


def test_python_dumps_and_atomic_write(benchmark, workdir):
    target = str(workdir / "doc.json")
    benchmark(lambda: python_atomic_write(target, json.dumps(DOC, indent=2, sort_keys=True, ensure_ascii=False)))


def test_python_loads_dumps_and_atomic_write(benchmark, workdir):
    target = str(workdir / "doc.json")
    benchmark(lambda: python_atomic_write(
        target, json.dumps(json.loads(TEXT), indent=2, sort_keys=True, ensure_ascii=False)))


def test_talq_read_json(benchmark, workdir):
    fs = talq.TALQFileSystem(str(workdir))
    target = str(workdir / "doc.json")
    fs.write_json(target, TEXT)
    benchmark(fs.read_json, target)


def test_python_read_and_pretty_print(benchmark, workdir):
    target = str(workdir / "doc.json")
    with open(target, "w", encoding="utf-8") as f:
        f.write(json.dumps(DOC, indent=2, sort_keys=True))

    def read():
        with open(target, encoding="utf-8") as f:
            return json.dumps(json.load(f), indent=2, sort_keys=True, ensure_ascii=False)

    benchmark(read)


def test_python_json_load(benchmark, workdir):
    # The parse alone, without the pretty text read_json also returns.
    target = str(workdir / "doc.json")
    with open(target, "w", encoding="utf-8") as f:
        f.write(json.dumps(DOC, indent=2, sort_keys=True))

    def read():
        with open(target, encoding="utf-8") as f:
            return json.load(f)

    benchmark(read)
