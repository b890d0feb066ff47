"""Device paths measured in C++ (Python cannot fill a controller's registry)
beside the Python a user would write otherwise, in one run:

- find_suitable_device over 10^3, 10^4, 10^5 devices beside max(..., key=...)
  over dataclasses with the same filter and score;
- perform_health_checks over 10^4 devices beside a loop of random.random()
  draws, the same score and status rule over dataclasses;
- get_all_devices of 10^5 devices beside copy.copy of each dataclass;
- heap per device for 10^5 devices (malloc in use, C++) beside tracemalloc.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
    cmake --build build/bench --target device_bench
    python3 bench/device_compare.py build/bench/device_bench
"""
import copy
import json
import random
import subprocess
import sys
import timeit
import tracemalloc
import uuid

from device_peers import Capabilities, Device, dynamic_score, meets

def filled(count):
    devices = []
    for i in range(count):
        caps = Capabilities(compute_units=1000 + i % 97, memory_gb=8.0 + i % 13)
        if i == count // 2:
            caps.memory_gb = 64.0
        devices.append(Device(str(uuid.uuid4()), f"gpu-{i}", "GPU", capabilities=caps, location="bench"))
    return devices


def score(caps):
    total = 10000 + (caps.compute_units or 0)
    total += int((caps.memory_gb or 0) * 10) + int((caps.storage_gb or 0) * 5) + int((caps.bandwidth_gbps or 0) * 20)
    return total


def find(devices, need):
    candidates = [d for d in devices if d.status == "Available" and d.allocation_id is None and meets(d.capabilities, need)]
    return max(candidates, key=lambda d: score(d.capabilities), default=None)


def health_checks(devices):
    out = []
    rnd = random.random
    for d in devices:
        m = d.metrics
        m.cpu, m.memory, m.temperature = rnd() * 100, rnd() * 100, 30 + rnd() * 50
        if rnd() < 0.01:
            m.errors += 1
        m.throughput = random.getrandbits(64) % 1000
        m.latency, m.iops, m.battery, m.response = rnd() * 200, int(rnd() * 500), rnd() * 100, rnd() * 150
        m.uptime += 30
        s = dynamic_score(d, m)
        if s < 20:
            d.status = "Error"
        elif s < 50:
            d.status = "Maintenance"
        elif s < 70:
            d.status = "Degraded"
        out.append((d.id, s))
    return out


def best_ms(fn, repeat=5, number=1):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1000


def python_bytes_per_device(count):
    tracemalloc.start()
    devices = filled(count)
    used = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del devices
    return used / count


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/device_bench"
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         check=True, capture_output=True, text=True).stdout
    runs = {b["name"]: b for b in json.loads(out)["benchmarks"]}

    def talq_ms(name):
        run = runs[name]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[run["time_unit"]]
        return run["real_time"] * scale

    print(f"{'operation':<36} {'talq ms':>10} {'Python ms':>10} {'ratio':>8}")
    need = Capabilities(compute_units=1000, memory_gb=4.0)
    for n in (1000, 10000, 100000):
        devices = filled(n)
        py = best_ms(lambda: find(devices, need))
        t = talq_ms(f"BM_FindSuitableDevice/{n}")
        print(f"{'find_suitable_device ' + str(n):<36} {t:>10.3f} {py:>10.3f} {py / t:>7.1f}x")
    devices = filled(10000)
    py = best_ms(lambda: health_checks(devices))
    t = talq_ms("BM_PerformHealthChecks/10000")
    print(f"{'perform_health_checks 10000':<36} {t:>10.3f} {py:>10.3f} {py / t:>7.1f}x")
    devices = filled(100000)
    py = best_ms(lambda: [copy.copy(d) for d in devices], repeat=3)
    t = talq_ms("BM_GetAllDevices/100000")
    print(f"{'get_all_devices 100000':<36} {t:>10.3f} {py:>10.3f} {py / t:>7.1f}x")
    talq_bytes = runs["BM_RegistryMemory/100000/iterations:1"]["bytes_per_device"]
    py_bytes = python_bytes_per_device(100000)
    print(f"{'bytes per device (100000)':<36} {talq_bytes:>10.0f} {py_bytes:>10.0f} {py_bytes / talq_bytes:>7.1f}x")


if __name__ == "__main__":
    main()
