"""The service mesh's hot paths (C++, Google Benchmark) beside the Python a
user would otherwise write, in one run:

- a discovery answered from the cache beside a dict with time.time() expiry;
- one loopback TCP health check beside socket.create_connection, both against
  the same listener in a separate process;
- appending a check result to a service's history beside deque(maxlen=100);
- heap per endpoint with health checking on (10,000 endpoints) beside records
  in a dict of lists and one asyncio task per endpoint.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
    cmake --build build/bench --target service_mesh_bench
    python3 bench/service_mesh_compare.py build/bench/service_mesh_bench

Python cannot make a mesh (its configuration has no Python constructor), so
the talq side is measured in C++.
"""
import asyncio
import collections
import dataclasses
import json
import os
import socket
import subprocess
import sys
import time
import timeit
import tracemalloc

ACCEPTOR = """
import socket
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1024)
print(srv.getsockname()[1], flush=True)
while True:
    conn, _ = srv.accept()
    conn.close()
"""


@dataclasses.dataclass
class Endpoint:
    service_name: str
    endpoint: str
    weight: int
    metadata: dict
    healthy: bool
    last_health_check: float


@dataclasses.dataclass
class CheckResult:
    service_name: str
    endpoint: str
    is_healthy: bool
    response_time: float
    status_code: object
    error_message: object
    timestamp: float


def per_call_ns(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e9


def cached_discovery_ns():
    endpoints = [Endpoint("orders", f"10.0.0.{i}:8080", 1, {}, True, time.time()) for i in range(3)]
    cache = {"orders": (endpoints, time.time() + 30)}

    def discover(name="orders"):
        entry = cache.get(name)
        if entry is not None and time.time() < entry[1]:
            return list(entry[0])
        raise LookupError(name)

    return per_call_ns(discover, 200_000)


def tcp_check_ns(port):
    def check():
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.close()

    return per_call_ns(check, 5_000)


def history_append_ns():
    history = collections.deque(maxlen=100)

    def append():
        history.append(CheckResult("unknown", "10.0.0.5:8080", True, 0.0, None, None, time.time()))

    for _ in range(100):
        append()
    return per_call_ns(append, 200_000)


def memory_per_endpoint_bytes():
    count = 10_000

    async def health_loop(endpoint, history):
        while True:
            history.append(CheckResult("unknown", endpoint, True, 0.0, 200, None, time.time()))
            await asyncio.sleep(3600)

    async def main():
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        services, histories, tasks = {}, {}, []
        for i in range(count):
            service = f"svc{i % 100}"
            endpoint = f"http://10.{i // 256}.{i % 256}.1:8080"
            services.setdefault(service, []).append(Endpoint(service, endpoint, 1, {}, False, time.time()))
            history = histories.setdefault(service, collections.deque(maxlen=100))
            tasks.append(asyncio.create_task(health_loop(endpoint, history)))
        await asyncio.sleep(0)  # every task checks once and waits
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return (after - before) / count

    return asyncio.run(main())


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/service_mesh_bench"
    acceptor = subprocess.Popen([sys.executable, "-c", ACCEPTOR], stdout=subprocess.PIPE, text=True)
    try:
        port = int(acceptor.stdout.readline())
        env = dict(os.environ, TALQBENCH_TCP_ENDPOINT=f"127.0.0.1:{port}")
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.2",
                              "--benchmark_repetitions=5"],
                             check=True, capture_output=True, text=True, env=env).stdout
        # Best of the repetitions, as timeit's best of its repeats on the Python side.
        talq = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["name"].split("/")[0]
            if name not in talq or b["real_time"] < talq[name]["real_time"]:
                talq[name] = b
        rows = [
            ("cached discovery", talq["BM_CachedDiscovery"]["real_time"], cached_discovery_ns()),
            ("loopback TCP check", talq["BM_LoopbackTcpCheck"]["real_time"], tcp_check_ns(port)),
            ("history append", talq["BM_ResultHistoryAppend"]["real_time"], history_append_ns()),
        ]
    finally:
        acceptor.kill()
        acceptor.wait()
    print(f"{'per call':<20} {'talq ns':>10} {'Python ns':>10} {'ratio':>8}")
    for name, ours, peer in rows:
        print(f"{name:<20} {ours:>10.0f} {peer:>10.0f} {peer / ours:>7.1f}x")
    ours = talq["BM_MemoryPerEndpoint"]["bytes_per_endpoint"]
    peer = memory_per_endpoint_bytes()
    print(f"{'bytes per endpoint':<20} {ours:>10.0f} {peer:>10.0f} {peer / ours:>7.1f}x")


if __name__ == "__main__":
    main()
