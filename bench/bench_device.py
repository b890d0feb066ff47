"""Device control from Python beside the Python a user would write otherwise.

    python3 -m pytest bench/bench_device.py --benchmark-only --benchmark-columns=median,ops

- dynamic_health_score and meets_requirements beside the same functions over dataclasses;
- an allocate/release cycle on the controller beside a dict-based allocator;
- discover_system_devices and a discover_devices pass beside psutil reading the same facts
  (CPUs, memory, NIC speeds, disks), the latter with a dict registry;
- allocation texts beside datetime.isoformat(), weight texts beside repr(float).
The registry-sized paths (matching over 10^5 devices, health checks over 10^4) are in
bench/device_compare.py, since Python cannot fill a registry.
"""
import datetime
import uuid
import psutil
import pytest

import talq
from device_peers import Capabilities, Device, Metrics, dynamic_score, meets
from talq import (TALQDevice, TALQDeviceCapabilities, TALQDeviceControlConfig, TALQDeviceController,
                  TALQDeviceHealthMetrics, TALQDeviceStatus, TALQDeviceType, TALQResourceAllocation,
                  TALQResourceRequest, TALQResourceWeights)

# --- Scores and matching -------------------------------------------------------------

def test_talq_dynamic_health_score(benchmark):
    device = TALQDevice("d", TALQDeviceType.CPU)
    device.set_status(TALQDeviceStatus.Available)
    metrics = TALQDeviceHealthMetrics()
    benchmark(device.dynamic_health_score, metrics)


def test_python_dynamic_health_score(benchmark):
    benchmark(dynamic_score, Device("id", "d", "CPU"), Metrics())


def test_talq_meets_requirements(benchmark):
    offer = TALQDeviceCapabilities().with_compute_units(8).with_memory_gb(16).with_custom_capability("a", "x")
    need = TALQDeviceCapabilities().with_compute_units(4).with_memory_gb(8).with_custom_capability("a", "x")
    benchmark(offer.meets_requirements, need)


def test_python_meets_requirements(benchmark):
    benchmark(meets, Capabilities(8, 16.0, custom={"a": "x"}), Capabilities(4, 8.0, custom={"a": "x"}))


# --- Allocation --------------------------------------------------------------------

def test_talq_allocate_release_cycle(benchmark):
    controller = TALQDeviceController()
    controller.discover_system_devices(TALQDeviceControlConfig())
    device_id = controller.get_devices_by_type(TALQDeviceType.CPU)[0].id()
    allocate, release = controller.allocate_device, controller.release_device_by_allocation

    def cycle():
        allocate(device_id, "job")
        release("job")
    benchmark(cycle)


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


def test_python_allocate_release_cycle(benchmark):
    device_id = str(uuid.uuid4())
    allocator = DictAllocator([device_id])

    def cycle():
        allocator.allocate(device_id, "job")
        allocator.release("job")
    benchmark(cycle)


# --- Discovery -----------------------------------------------------------------------

def psutil_facts():
    return {
        "cpu": (psutil.cpu_count(logical=False), psutil.cpu_count()),
        "memory": psutil.virtual_memory().total,
        "nics": {name: s.speed for name, s in psutil.net_if_stats().items() if name != "lo"},
        "disks": list(psutil.disk_io_counters(perdisk=True)),
    }


def test_talq_discover_system_devices(benchmark):
    config = TALQDeviceControlConfig()
    benchmark(lambda: TALQDeviceController().discover_system_devices(config))


def test_psutil_system_facts(benchmark):
    benchmark(psutil_facts)


def test_talq_discover_devices_pass(benchmark):
    controller = TALQDeviceController()
    benchmark(controller.discover_devices)


def test_psutil_with_dict_registry(benchmark):
    registry = {}

    def discover():
        facts = psutil_facts()
        names = [f"CPU-{facts['cpu'][0]}-cores-{facts['cpu'][1]}-threads", f"Memory-{facts['memory'] >> 30}GB"]
        names += [f"Network-{n}" for n in facts["nics"]] + [f"Storage-{d}" for d in facts["disks"]]
        for name in names:
            if name not in registry:
                registry[name] = {"id": str(uuid.uuid4()), "status": "Available"}
        return len(registry)
    benchmark(discover)


# --- Texts -------------------------------------------------------------------------

def test_talq_allocation_texts(benchmark):
    request = TALQResourceRequest("r", TALQDeviceType.GPU, TALQDeviceCapabilities())
    allocation = TALQResourceAllocation("a", "d", "n", request)
    benchmark(lambda: (allocation.allocated_at(), allocation.expires_at()))


def test_python_isoformat(benchmark):
    start = datetime.datetime.now(datetime.timezone.utc)
    expires = start + datetime.timedelta(seconds=60)
    benchmark(lambda: (start.isoformat(), expires.isoformat()))


def test_talq_weight_text(benchmark):
    weights = TALQResourceWeights(0.5, 2, 1e-7, 123.456)
    benchmark(weights.__str__)


def test_python_repr_floats(benchmark):
    values = (0.5, 2.0, 1e-7, 123.456)
    benchmark(lambda: "TALQResourceWeights(compute: %r, memory: %r, storage: %r, bandwidth: %r)" % values)
