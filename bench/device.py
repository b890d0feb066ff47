"""Device control beside the Python a user would write otherwise, interleaved.

From Python:
- dynamic_health_score and meets_requirements beside the same functions over dataclasses;
- an allocate/release cycle on the controller beside a dict-based allocator;
- discover_system_devices and a discover_devices pass beside psutil reading the same facts
  (CPUs, memory, NIC speeds, disks), the latter with a dict registry;
- allocation texts beside datetime.isoformat(), weight texts beside repr(float).
In C++ (device_bench; Python cannot fill a controller's registry):
- find_suitable_device over 10^3, 10^4, 10^5 devices beside max(..., key=...)
  over dataclasses with the same filter and score;
- perform_health_checks over 10^4 devices beside a loop of random.random()
  draws, the same score and status rule over dataclasses;
- get_all_devices of 10^5 devices beside copy.copy of each dataclass;
- heap per device for 10^5 devices (malloc in use) beside tracemalloc.
"""
import copy
import datetime
import os
import random
import sys
import tracemalloc
import uuid

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import psutil  # noqa: E402

from device_peers import Capabilities, Device, Metrics, dynamic_score, meets  # noqa: E402
from harness import Bench, timed  # noqa: E402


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


def python_bytes_per_device(count):
    tracemalloc.start()
    devices = filled(count)
    used = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del devices
    return used / count


class DictAllocator:
    def __init__(self, ids):
        self.devices = {i: {"status": "Available", "allocation": None} for i in ids}
        self.allocations = {}

    def allocate(self, device_id, allocation_id):
        device = self.devices.get(device_id)
        if device is None:
            raise KeyError(device_id)
        if allocation_id in self.allocations or device["status"] != "Available" or device["allocation"]:
            raise RuntimeError("Device not available")
        device["status"], device["allocation"] = "Busy", allocation_id
        self.allocations[allocation_id] = device_id

    def release(self, allocation_id):
        device = self.devices[self.allocations.pop(allocation_id)]
        device["allocation"] = None
        if device["status"] == "Busy":
            device["status"] = "Available"


def psutil_facts():
    return {
        "cpu": (psutil.cpu_count(logical=False), psutil.cpu_count()),
        "memory": psutil.virtual_memory().total,
        "nics": {name: s.speed for name, s in psutil.net_if_stats().items() if name != "lo"},
        "disks": list(psutil.disk_io_counters(perdisk=True)),
    }



def python_pairs(bench):
    import talq
    from talq import (TALQDevice, TALQDeviceCapabilities, TALQDeviceControlConfig, TALQDeviceController,
                      TALQDeviceHealthMetrics, TALQDeviceStatus, TALQDeviceType, TALQResourceAllocation,
                      TALQResourceRequest, TALQResourceWeights)
    assert talq
    device = TALQDevice("d", TALQDeviceType.CPU)
    device.set_status(TALQDeviceStatus.Available)
    metrics = TALQDeviceHealthMetrics()
    py_device, py_metrics = Device("id", "d", "CPU"), Metrics()
    bench.pair("dynamic_health_score", "dataclasses", lambda: device.dynamic_health_score(metrics),
               lambda: dynamic_score(py_device, py_metrics), 100_000)
    offer = TALQDeviceCapabilities().with_compute_units(8).with_memory_gb(16).with_custom_capability("a", "x")
    need = TALQDeviceCapabilities().with_compute_units(4).with_memory_gb(8).with_custom_capability("a", "x")
    py_offer, py_need = Capabilities(8, 16.0, custom={"a": "x"}), Capabilities(4, 8.0, custom={"a": "x"})
    bench.pair("meets_requirements", "dataclasses", lambda: offer.meets_requirements(need),
               lambda: meets(py_offer, py_need), 100_000)

    controller = TALQDeviceController()
    controller.discover_system_devices(TALQDeviceControlConfig())
    device_id = controller.get_devices_by_type(TALQDeviceType.CPU)[0].id()
    allocate, release = controller.allocate_device, controller.release_device_by_allocation
    py_id = str(uuid.uuid4())
    allocator = DictAllocator([py_id])

    def cycle():
        allocate(device_id, "job")
        release("job")

    def py_cycle():
        allocator.allocate(py_id, "job")
        allocator.release("job")
    bench.pair("allocate + release", "dict allocator", cycle, py_cycle, 50_000)

    config = TALQDeviceControlConfig()
    bench.pair("discover_system_devices", "psutil facts",
               lambda: TALQDeviceController().discover_system_devices(config), psutil_facts, 200)
    registry = {}

    def discover():
        facts = psutil_facts()
        names = [f"CPU-{facts['cpu'][0]}-cores-{facts['cpu'][1]}-threads", f"Memory-{facts['memory'] >> 30}GB"]
        names += [f"Network-{n}" for n in facts["nics"]] + [f"Storage-{d}" for d in facts["disks"]]
        for name in names:
            if name not in registry:
                registry[name] = {"id": str(uuid.uuid4()), "status": "Available"}
        return len(registry)
    passing = TALQDeviceController()
    bench.pair("discover_devices pass", "psutil + dict registry", passing.discover_devices, discover, 200)

    request = TALQResourceRequest("r", TALQDeviceType.GPU, TALQDeviceCapabilities())
    allocation = TALQResourceAllocation("a", "d", "n", request)
    start = datetime.datetime.now(datetime.timezone.utc)
    expires = start + datetime.timedelta(seconds=60)
    bench.pair("allocation texts", "isoformat", lambda: (allocation.allocated_at(), allocation.expires_at()),
               lambda: (start.isoformat(), expires.isoformat()), 100_000)
    weights = TALQResourceWeights(0.5, 2, 1e-7, 123.456)
    values = (0.5, 2.0, 1e-7, 123.456)
    bench.pair("weights text", "repr(float)", weights.__str__,
               lambda: "TALQResourceWeights(compute: %r, memory: %r, storage: %r, bandwidth: %r)" % values, 100_000)


def cpp_pairs(bench, binary):
    need = Capabilities(compute_units=1000, memory_gb=4.0)
    for n in (1000,) if bench.smoke else (1000, 10000, 100000):
        devices = filled(n)
        bench.cpp_pair(f"find_suitable_device {n} (C++)", "max() over dataclasses", binary,
                       f"BM_FindSuitableDevice/{n}", lambda count, d=devices: timed(lambda: find(d, need), count))
    devices = filled(10000)
    bench.cpp_pair("perform_health_checks 10000 (C++)", "loop over dataclasses", binary,
                   "BM_PerformHealthChecks/10000", lambda count: timed(lambda: health_checks(devices), count))
    if bench.smoke:
        return
    devices = filled(100000)
    bench.cpp_pair("get_all_devices 100000 (C++)", "copy.copy each", binary, "BM_GetAllDevices/100000",
                   lambda count: timed(lambda: [copy.copy(d) for d in devices], count))
    talq_bytes = bench.cpp_run(binary, "BM_RegistryMemory/100000")["bytes_per_device"]
    bench.figure("bytes per device (100000)", "dataclasses", talq_bytes, python_bytes_per_device(100000))


def main():
    bench = Bench(__doc__)
    python_pairs(bench)
    binary = bench.binary("device_bench")
    if binary:
        cpp_pairs(bench, binary)
    else:
        bench.skip("device registry (C++)", f"no device_bench in {bench.args.cpp_dir}")
    bench.done()


if __name__ == "__main__":
    main()
