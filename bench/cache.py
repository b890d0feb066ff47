"""The cache beside the Python caches a user would pick, interleaved.

1. TALQCacheManager (memory backend; stores each value as JSON text): set,
   get of a hit and get of a miss with 100-byte and 10-KiB text values,
   beside a dict with json.dumps/json.loads and cachetools.TTLCache with
   json (a time-to-live of an hour); set and get of JSON text (json.dumps of
   a list of small records, about 1, 10 and 100 KiB: a quote every six
   bytes, each escaped when stored) beside a dict with json.dumps/json.loads.
2. cache_memory_bench (C++): the memory backend's get and set from 1 to 8
   threads beside one std::mutex over one std::unordered_map; heap bytes per
   entry at a million entries (16-byte keys, 32-byte values) beside that map
   and beside a Python dict of json.dumps'ed values (tracemalloc, the key
   and value objects counted).
3. With TALQTEST_REDIS_URL: TALQRedisCache set and get of 3-byte values
   (cache_redis_bench, C++) beside redis-py and beside redis-benchmark -c 1
   (the server's own C client, as many requests per round), plus the bare
   client's GET and the fallback to memory when nothing listens.
"""
import json
import os
import subprocess
import sys
import tracemalloc

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import cachetools  # noqa: E402

from harness import Bench, need_env, timed  # noqa: E402


def python_side(bench, talq):
    for size in (100, 10 * 1024):
        value = "v" * size
        manager = talq.TALQCacheManager()
        plain = {}
        ttl = cachetools.TTLCache(maxsize=1 << 20, ttl=3600)
        for i in range(1000):
            key = f"key:{i}"
            manager.set(key, value, 3600)
            plain[key] = json.dumps(value)
            ttl[key] = json.dumps(value)
        dumps, loads = json.dumps, json.loads
        number = 100_000 if size < 1000 else 20_000
        cases = [
            ("set", lambda: manager.set("key:5", value, 3600),
             lambda: plain.__setitem__("key:5", dumps(value)), lambda: ttl.__setitem__("key:5", dumps(value))),
            ("get hit", lambda: manager.get("key:5"), lambda: loads(plain["key:5"]), lambda: loads(ttl["key:5"])),
            ("get miss", lambda: manager.get("absent"), lambda: plain.get("absent"), lambda: ttl.get("absent")),
        ]
        for operation, ours, with_dict, with_ttl in cases:
            bench.pair(f"{operation} ({size} B)", "dict+json", ours, with_dict, number)
            bench.pair(f"{operation} ({size} B)", "TTLCache+json", ours, with_ttl, number)


def json_text_side(bench, talq):
    for records in (10, 100, 1000):
        value = json.dumps([{"id": i, "name": f"user {i}", "email": f"user{i}@example.com", "active": i % 2 == 0,
                             "score": i * 1.5, "tags": ["a", "b"]} for i in range(records)])
        manager = talq.TALQCacheManager()
        plain = {}
        manager.set("key:5", value, 3600)
        plain["key:5"] = json.dumps(value)
        dumps, loads = json.dumps, json.loads
        number = 200_000 // records
        size = f"{len(value) / 1024:.0f} KiB"
        bench.pair(f"set JSON text ({size})", "dict+json", lambda: manager.set("key:5", value, 3600),
                   lambda: plain.__setitem__("key:5", dumps(value)), number)
        bench.pair(f"get JSON text ({size})", "dict+json", lambda: manager.get("key:5"),
                   lambda: loads(plain["key:5"]), number)


def dict_json_bytes_per_entry(count):
    value = "v" * 32
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    d = {}
    for i in range(count):
        d[f"session:{10_000_000 + i:08d}"] = json.dumps(value)
    used = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del d
    return used / count


def memory_cpp(bench, binary):
    for threads in (1, 2, 4, 8):
        for op in ("Get", "Set"):
            bench.cpp_cpp(f"memory {op.lower()}, {threads} thread{'s' if threads > 1 else ''} (C++)", "mutex+unordered_map", binary,
                          f"BM_MemoryCache{op}/threads:{threads}", f"BM_MutexMap{op}/threads:{threads}")
    ours = bench.cpp_run(binary, "BM_MemoryCacheBytesPerEntry")["bytes_per_entry"]
    mapped = bench.cpp_run(binary, "BM_UnorderedMapBytesPerEntry")["bytes_per_entry"]
    bench.figure("bytes per entry at 1M (16 B key, 32 B value)", "unordered_map", ours, mapped)
    count = bench.n(1_000_000, 100_000)
    bench.figure(f"bytes per entry at 1M (16 B key, 32 B value)", "dict+json", ours, dict_json_bytes_per_entry(count),
                 note="" if count == 1_000_000 else f"dict at {count:,}")


def redis_side(bench, binary, url):
    import redis
    # Every client works on the URL's own database (and password), never on
    # database 0 of whatever server the URL names.
    client = redis.Redis.from_url(url)
    options = client.connection_pool.connection_kwargs
    host, port, db = options.get("host", "127.0.0.1"), str(options.get("port", 6379)), str(options.get("db", 0))
    password = options.get("password")
    client.set("key:__rand_int__", "xxx")

    def redis_py(call):
        return lambda count: timed(call, count)

    def redis_benchmark(test):
        def run(count):
            # The password goes through the environment, never the command line.
            env = dict(os.environ, REDISCLI_AUTH=password) if password else None
            out = subprocess.run(["redis-benchmark", "-h", host, "-p", port, "--dbnum", db, "-c", "1",
                                  "-n", str(max(count, 10)), "-t", test, "--csv"],
                                 check=True, capture_output=True, text=True, env=env, timeout=120).stdout
            fields = [f.strip('"') for f in out.splitlines()[1].split(",")]
            return 1 / float(fields[1])
        return run

    bench.cpp_pair("Redis SET", "redis-py", binary, "BM_RedisCacheSet",
                   redis_py(lambda: client.set("key:__rand_int__", "xxx")))
    bench.cpp_pair("Redis GET", "redis-py", binary, "BM_RedisCacheGet", redis_py(lambda: client.get("key:__rand_int__")))
    bench.cpp_pair("Redis SET", "redis-benchmark", binary, "BM_RedisCacheSet", redis_benchmark("set"))
    bench.cpp_pair("Redis GET", "redis-benchmark", binary, "BM_RedisCacheGet", redis_benchmark("get"))
    bench.cpp_pair("Redis GET, bare client", "redis-benchmark", binary, "BM_RedisConnectionGet", redis_benchmark("get"))
    if bench.smoke:
        return
    fallback = bench.cpp_run(binary, "BM_ModuleFallbackOnClosedPort")["seconds"]
    print(f"cache module fallback to memory on a closed port: {fallback * 1000:.0f} ms (talq only)")


def main():
    bench = Bench(__doc__)
    import talq
    python_side(bench, talq)
    json_text_side(bench, talq)
    binary = bench.binary("cache_memory_bench")
    if binary:
        memory_cpp(bench, binary)
    else:
        bench.skip("memory backend (C++)", f"no cache_memory_bench in {bench.args.cpp_dir}")
    url = need_env(bench, "Redis SET / GET", "TALQTEST_REDIS_URL")
    binary = bench.binary("cache_redis_bench")
    if url and binary:
        redis_side(bench, binary, url)
    elif url:
        bench.skip("Redis SET / GET", f"no cache_redis_bench in {bench.args.cpp_dir}")
    bench.done()


if __name__ == "__main__":
    main()
