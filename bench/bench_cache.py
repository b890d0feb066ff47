"""TALQCacheManager (memory backend) beside the Python caches a user would pick.

    .venv/bin/python bench/bench_cache.py [--cpp build/<dir>/cache_memory_bench]

1. set, get of a hit and get of a miss, with 100-byte and 10-kilobyte text
   values, through TALQCacheManager (which stores each value as a JSON
   string), beside a dict with json.dumps/json.loads and beside
   cachetools.TTLCache with json (the same encoding, a time-to-live of an
   hour). Ratios are Python time / talq time (above 1: talq is faster); the
   target is 3 against cachetools plus json.
2. With --cpp, the memory backend from 1 to 8 C++ threads beside one mutex
   over std::unordered_map, and heap bytes per entry at a million entries
   (Google Benchmark binary cache_memory_bench, -DTALQ_BUILD_BENCH=ON).
Build the extension and the binary in Release mode for meaningful numbers.
"""
import argparse
import json
import subprocess
import timeit

import cachetools

import talq


def per_call_ns(stmt, names, number=200000):
    """Best of 7 runs of a statement, in ns per execution."""
    best = min(timeit.repeat(stmt, globals=names, number=number, repeat=7))
    return best / number * 1e9


def python_side(size):
    value = "v" * size
    manager = talq.TALQCacheManager()
    plain = {}
    ttl = cachetools.TTLCache(maxsize=1 << 20, ttl=3600)
    for i in range(1000):
        key = f"key:{i}"
        manager.set(key, value, 3600)
        plain[key] = json.dumps(value)
        ttl[key] = json.dumps(value)
    names = {
        "manager": manager, "plain": plain, "ttl": ttl, "json": json, "value": value,
        "dumps": json.dumps, "loads": json.loads,
    }
    rows = []
    for operation, talq_stmt, dict_stmt, ttl_stmt in (
        ("set", "manager.set('key:5', value, 3600)", "plain['key:5'] = dumps(value)",
         "ttl['key:5'] = dumps(value)"),
        ("get hit", "manager.get('key:5')", "loads(plain['key:5'])", "loads(ttl['key:5'])"),
        ("get miss", "manager.get('absent')", "plain.get('absent')", "ttl.get('absent')"),
    ):
        number = 200000 if size < 1000 else 20000
        talq_ns = per_call_ns(talq_stmt, names, number)
        dict_ns = per_call_ns(dict_stmt, names, number)
        ttl_ns = per_call_ns(ttl_stmt, names, number)
        rows.append((f"{operation} ({size} B)", talq_ns, dict_ns, ttl_ns))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpp", help="path of the cache_memory_bench binary")
    args = parser.parse_args()

    print(f"{'operation':<18} {'talq ns':>9} {'dict+json':>10} {'ratio':>6} {'TTLCache+json':>14} {'ratio':>6}")
    for size in (100, 10 * 1024):
        for name, talq_ns, dict_ns, ttl_ns in python_side(size):
            print(f"{name:<18} {talq_ns:9.0f} {dict_ns:10.0f} {dict_ns / talq_ns:6.2f} {ttl_ns:14.0f} "
                  f"{ttl_ns / talq_ns:6.2f}")
    if args.cpp:
        print()
        subprocess.run([args.cpp], check=True)


if __name__ == "__main__":
    main()
