"""The service mesh's hot paths (C++, service_mesh_bench) beside the Python a
user would otherwise write, interleaved round by round:

- a discovery answered from the cache beside a dict with time.time() expiry;
- one loopback TCP health check beside socket.create_connection, both against
  the same listener in a separate process;
- appending a check result to a service's history beside deque(maxlen=100);
- heap per endpoint with health checking on (10,000 endpoints) beside records
  in a dict of lists and one asyncio task per endpoint.

Python cannot make a mesh (its configuration has no Python constructor), so
the talq side is measured in C++.
"""
import os
import sys

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import asyncio  # noqa: E402
import collections  # noqa: E402
import dataclasses  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402

from harness import Bench, timed  # noqa: E402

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


def cached_discovery():
    endpoints = [Endpoint("orders", f"10.0.0.{i}:8080", 1, {}, True, time.time()) for i in range(3)]
    cache = {"orders": (endpoints, time.time() + 30)}

    def discover(name="orders"):
        entry = cache.get(name)
        if entry is not None and time.time() < entry[1]:
            return list(entry[0])
        raise LookupError(name)
    return discover


def tcp_check(port):
    def check():
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.close()
    return check


def history_append():
    history = collections.deque(maxlen=100)

    def append():
        history.append(CheckResult("unknown", "10.0.0.5:8080", True, 0.0, None, None, time.time()))

    for _ in range(100):
        append()
    return append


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
    bench = Bench(__doc__)
    binary = bench.binary("service_mesh_bench")
    if not binary:
        bench.skip("service mesh (C++)", f"no service_mesh_bench in {bench.args.cpp_dir}")
        return bench.done()
    acceptor = subprocess.Popen([sys.executable, "-c", ACCEPTOR], stdout=subprocess.PIPE, text=True)
    try:
        port = int(acceptor.stdout.readline())
        os.environ["TALQBENCH_TCP_ENDPOINT"] = f"127.0.0.1:{port}"
        for name, bm, peer, fn in (
            ("cached discovery (C++)", "BM_CachedDiscovery", "dict + expiry", cached_discovery()),
            ("loopback TCP check (C++)", "BM_LoopbackTcpCheck", "socket.create_connection", tcp_check(port)),
            ("history append (C++)", "BM_ResultHistoryAppend", "deque(maxlen=100)", history_append()),
        ):
            bench.cpp_pair(name, peer, binary, bm, lambda count, fn=fn: timed(fn, count))
    finally:
        acceptor.kill()
        acceptor.wait()
    ours = bench.cpp_run(binary, "BM_MemoryPerEndpoint")["bytes_per_endpoint"]
    bench.figure("bytes per endpoint (10,000, checks on)", "dicts + asyncio tasks", ours, memory_per_endpoint_bytes())
    bench.done()


if __name__ == "__main__":
    main()
