"""The Redis cache backend beside redis-benchmark and redis-py on one server.

    TALQTEST_REDIS_URL=redis://127.0.0.1:PORT/0 .venv/bin/python bench/bench_cache_redis.py \
        --cpp build/<dir>/cache_redis_bench

Three clients do the same single-connection round trips against the server
in TALQTEST_REDIS_URL, one request at a time (3-byte values):
- redis-benchmark -c 1 -t get,set (the server's own C client);
- TALQRedisCache set/get from C++ (cache_redis_bench, built with
  -DTALQ_BUILD_BENCH=ON), plus the bare client layer's GET;
- redis-py with the hiredis parser.
Ratios are the other's time / talq's time (above 1: talq is faster); the
target is at least 1/1.1 against redis-benchmark. cache_redis_bench also
reports how long the cache module takes to fall back to memory when nothing
listens on the Redis port.
"""
import argparse
import json
import os
import subprocess
import time

import redis


def server():
    url = os.environ.get("TALQTEST_REDIS_URL")
    if not url:
        raise SystemExit("TALQTEST_REDIS_URL is not set")
    address = url.split("://", 1)[1].split("/", 1)[0]
    host, port = address.rsplit(":", 1)
    return url, host, int(port)


def redis_benchmark_us(host, port, requests):
    """Microseconds per request of redis-benchmark -c 1, by test name."""
    out = subprocess.run(
        ["redis-benchmark", "-h", host, "-p", str(port), "-c", "1", "-n", str(requests), "-t", "get,set", "--csv"],
        check=True, capture_output=True, text=True,
    ).stdout
    result = {}
    for line in out.splitlines()[1:]:
        fields = [f.strip('"') for f in line.split(",")]
        result[fields[0]] = 1e6 / float(fields[1])
    return result


def redis_py_us(host, port, requests):
    client = redis.Redis(host=host, port=port)
    client.set("key:__rand_int__", "xxx")
    result = {}
    for name, call in (("SET", lambda: client.set("key:__rand_int__", "xxx")),
                       ("GET", lambda: client.get("key:__rand_int__"))):
        start = time.perf_counter()
        for _ in range(requests):
            call()
        result[name] = (time.perf_counter() - start) / requests * 1e6
    return result


def talq_us(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    result = {}
    for run in json.loads(out)["benchmarks"]:
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
        result[run["name"].split("/")[0]] = run["real_time"] * unit
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpp", required=True, help="path of the cache_redis_bench binary")
    parser.add_argument("--requests", type=int, default=100000)
    args = parser.parse_args()
    url, host, port = server()
    import redis.utils

    print(f"server {host}:{port}; redis-py {redis.__version__}, hiredis parser: {redis.utils.HIREDIS_AVAILABLE}")
    benchmark = redis_benchmark_us(host, port, args.requests)
    ours = talq_us(args.cpp)
    python = redis_py_us(host, port, args.requests // 5)
    print(f"{'operation':<10} {'talq us':>8} {'redis-benchmark':>16} {'ratio':>6} {'redis-py':>9} {'ratio':>6}")
    for name, key in (("SET", "BM_RedisCacheSet"), ("GET", "BM_RedisCacheGet")):
        print(f"{name:<10} {ours[key]:8.1f} {benchmark[name]:16.1f} {benchmark[name] / ours[key]:6.2f} "
              f"{python[name]:9.1f} {python[name] / ours[key]:6.2f}")
    print(f"bare client GET: {ours['BM_RedisConnectionGet']:.1f} us")
    print(f"cache module fallback on a closed port: {ours['BM_ModuleFallbackOnClosedPort'] / 1000:.0f} ms")


if __name__ == "__main__":
    main()
