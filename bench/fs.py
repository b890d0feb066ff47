"""Pretty JSON written atomically and read back, interleaved:
TALQFileSystem.write_json of a 1 MB document beside the Python way
(json.dumps(indent=2, sort_keys=True), a temporary file, fsync, os.replace),
and TALQFileSystem.read_json beside reading the file and printing it pretty.

write_json takes JSON text, so the Python peer runs twice: from the same text
(loads + dumps, the same work write_json does) and from the document already
in Python objects (dumps only). read_json returns the parsed document's pretty
text, so its peer is json.load plus json.dumps; the parse alone is a second
peer.
"""
import json
import os
import sys
import tempfile

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

from harness import Bench  # noqa: E402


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



def main():
    bench = Bench(__doc__)
    import talq
    doc = make_document(bench.n(1_000_000, 50_000))
    text = json.dumps(doc, separators=(",", ":"))
    with tempfile.TemporaryDirectory() as workdir:
        fs = talq.TALQFileSystem(workdir)
        ours, theirs = os.path.join(workdir, "talq.json"), os.path.join(workdir, "py.json")
        fs.write_json(ours, text)
        with open(ours, encoding="utf-8") as f:
            assert f.read() == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
        pretty = {"indent": 2, "sort_keys": True, "ensure_ascii": False}
        bench.pair("write_json 1 MB", "loads+dumps+atomic write", lambda: fs.write_json(ours, text),
                   lambda: python_atomic_write(theirs, json.dumps(json.loads(text), **pretty)), 20)
        bench.pair("write_json 1 MB", "dumps+atomic write", lambda: fs.write_json(ours, text),
                   lambda: python_atomic_write(theirs, json.dumps(doc, **pretty)), 20)

        def read_pretty():
            with open(theirs, encoding="utf-8") as f:
                return json.dumps(json.load(f), **pretty)

        def read_parse():
            with open(theirs, encoding="utf-8") as f:
                return json.load(f)

        bench.pair("read_json 1 MB", "json.load+dumps", lambda: fs.read_json(ours), read_pretty, 20)
        bench.pair("read_json 1 MB", "json.load alone", lambda: fs.read_json(ours), read_parse, 20)
    bench.done()


if __name__ == "__main__":
    main()
