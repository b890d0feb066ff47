"""TALQSchemaValidator.validate_json beside jsonschema and fastjsonschema,
interleaved round by round in one process.

    PYTHONPATH=build/<dir> python3 bench/bench_schema.py [--rounds N] [--message-bench build/bench/queue_bench]

Documents of 1 KB and 100 KB, two shapes each: an object checked for its type
and five required members, and a string checked for type, length bounds and
a pattern; and an object of 6,000 members (100 KB) found last in an enum of
51 objects. The peers read the text with json.loads and then check it with a
prepared Draft 7 validator (jsonschema) or a compiled one (fastjsonschema).
Each round times every contender over the same number of calls, one after
the other; the ratio of a round is peer time / talq time (above 1: talq is
faster) and the report gives the median ratio with its lowest and highest.

With --message-bench (the queue_bench binary of a -DTALQ_BUILD_BENCH=ON build),
the queue's message decode (C++, BM_DecodeMessage) is timed beside json.loads
of the same message text, alternating a pass of each per round.
"""
import argparse
import json
import statistics
import subprocess
import time

import fastjsonschema
import jsonschema

import talq


def object_document(size):
    doc = {"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": True,
           "tags": [f"tag-{i}" for i in range(20)],
           "address": {"street": "12 Example Road", "city": "London", "zip": "NW1 2AB"},
           "scores": [i * 1.5 for i in range(30)], "notes": "x" * 450, "records": []}
    i = 0
    while len(json.dumps(doc)) < size - 120:
        doc["records"].append({"n": i, "label": f"record {i}", "ok": i % 3 == 0, "weight": i / 7})
        i += 1
    if not doc["records"]:
        del doc["records"]
    return json.dumps(doc)


def cases():
    object_schema = {"type": "object", "required": ["id", "name", "email", "tags", "address"]}
    string_schema = {"type": "string", "minLength": 10, "maxLength": 200_000, "pattern": "^[a-z]+$"}
    out = []
    for label, size in (("1 KB", 1000), ("100 KB", 100_000)):
        out.append((f"object {label}", object_schema, object_document(size)))
        out.append((f"string {label}", string_schema, json.dumps("a" * (size - 2))))
    # An enum of many objects against an object of many members: those are
    # put in order once, not once per enum value.
    wide = {f"member {i}": i for i in range(6000)}
    out.append(("enum 100 KB", {"enum": [{"member 0": -i} for i in range(50)] + [wide]}, json.dumps(wide)))
    return out


def timed(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def summary(ratios):
    return f"{statistics.median(ratios):6.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]"


def schema_rounds(rounds):
    print("validate_json: us per call (median), ratio = peer / talq: median [lowest-highest] over rounds")
    print(f"{'document':<15} {'talq us':>9} {'jsonschema us':>14} {'ratio':>22} {'fastjsonschema us':>18} {'ratio':>22}")
    for name, schema, doc in cases():
        validator = talq.validation.TALQSchemaValidator(json.dumps(schema))
        assert str(validator.validate_json(doc)) == "Validation passed"
        draft7 = jsonschema.Draft7Validator(schema)
        compiled = fastjsonschema.compile(schema)
        assert draft7.is_valid(json.loads(doc))
        contenders = [lambda: validator.validate_json(doc), lambda: draft7.is_valid(json.loads(doc)),
                      lambda: compiled(json.loads(doc))]
        number = max(20, int(2_000_000 / len(doc)))
        for fn in contenders:  # warm up
            timed(fn, number // 4 + 1)
        times = [[], [], []]
        for _ in range(rounds):
            for i, fn in enumerate(contenders):
                times[i].append(timed(fn, number))
        t, j, f = (statistics.median(x) for x in times)
        js = [a / b for a, b in zip(times[1], times[0])]
        fs = [a / b for a, b in zip(times[2], times[0])]
        print(f"{name:<15} {t * 1e6:>9.2f} {j * 1e6:>14.2f} {summary(js):>22} {f * 1e6:>18.2f} {summary(fs):>22}")


def message_rounds(binary, rounds):
    # The same message as BM_DecodeMessage decodes: 100 payload bytes, no headers.
    text = json.dumps({"id": "8c1f6c2e-5b0a-4f2e-9a59-3f1d2b7c4e10", "payload": list(b"x" * 100), "headers": {},
                       "timestamp": {"secs_since_epoch": 1_700_000_000, "nanos_since_epoch": 123_456_789},
                       "retry_count": 0, "max_retries": 3}, separators=(",", ":"))
    ratios, talq_us, loads_us = [], [], []
    for _ in range(rounds):
        out = subprocess.run([binary, "--benchmark_filter=BM_DecodeMessage$", "--benchmark_format=json",
                              "--benchmark_min_time=0.3"], check=True, capture_output=True, text=True).stdout
        bench = json.loads(out)["benchmarks"][0]
        t = bench["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[bench["time_unit"]]
        p = timed(lambda: json.loads(text), 50_000) * 1e6
        talq_us.append(t)
        loads_us.append(p)
        ratios.append(p / t)
    print(f"\nmessage decode ({len(text)} bytes): talq {statistics.median(talq_us):.2f} us, "
          f"json.loads {statistics.median(loads_us):.2f} us, ratio {summary(ratios)}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--message-bench")
    args = parser.parse_args()
    schema_rounds(args.rounds)
    if args.message_bench:
        message_rounds(args.message_bench, args.rounds)
