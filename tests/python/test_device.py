"""Devices from Python: records, enums, scores, configuration classes and the
controller with allocation, matching, health checks and discovery."""
import os
import re
import threading
import time

import pytest

import talq
from talq import (NetworkDeviceInfo, TALQDevice, TALQDeviceCapabilities, TALQDeviceConfig,
                  TALQDeviceControlConfig, TALQDeviceController, TALQDeviceHealthMetrics, TALQDeviceStatus,
                  TALQDeviceType)

TYPES = ["CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def available(name="d", device_type=TALQDeviceType.CPU):
    device = TALQDevice(name, device_type)
    device.set_status(TALQDeviceStatus.Available)
    return device


# --- Enums -----------------------------------------------------------------------

def test_device_type_factories():
    # The enums' shared contract is in test_unit_enums.py.
    for name in TYPES:
        assert getattr(TALQDeviceType, "new_" + name.lower())() is getattr(TALQDeviceType, name)


# --- Record ----------------------------------------------------------------------

def test_new_device():
    device = TALQDevice("gpu0", TALQDeviceType.GPU)
    assert UUID4.match(device.id())
    assert device.id() != TALQDevice("gpu0", TALQDeviceType.GPU).id()
    assert device.name() == "gpu0"
    assert device.device_type() is TALQDeviceType.GPU
    assert device.status() is TALQDeviceStatus.Unknown  # returned members are the singletons
    assert int(device.status()) == 0
    assert device.group() is None and device.get_allocation_id() is None
    assert device.tags() == [] and device.metadata() == {}
    assert TALQDevice.default_device(name="x", device_type=TALQDeviceType.CPU).name() == "x"


def test_allocate_and_release():
    device = TALQDevice("d", TALQDeviceType.CPU)
    assert device.allocate("a1") is False and device.is_available() is False
    device.set_status(TALQDeviceStatus.Available)
    assert device.allocate("a1") is True
    assert device.status() is TALQDeviceStatus.Busy
    assert device.get_allocation_id() == "a1" and device.is_allocated()
    assert device.allocate("a2") is False and device.get_allocation_id() == "a1"
    device.release()
    assert device.status() is TALQDeviceStatus.Available and device.get_allocation_id() is None

    device.set_status(TALQDeviceStatus.Allocated)
    assert device.release() is None
    assert device.status() is TALQDeviceStatus.Allocated
    device.set_status(TALQDeviceStatus.Busy)
    device.release()
    assert device.status() is TALQDeviceStatus.Available


def test_tags_metadata_group_and_copies():
    device = TALQDevice("d", TALQDeviceType.CPU)
    device.add_tag("gpu")
    device.add_tag("gpu")
    assert device.tags() == ["gpu"] and not device.has_tag("GPU")
    tags = device.tags()
    tags.append("x")
    assert device.tags() == ["gpu"]
    assert device.remove_tag("gpu") is True and device.remove_tag("gpu") is False
    device.add_metadata("k", "v")
    device.add_metadata("k", "w")
    meta = device.metadata()
    meta["k"] = "changed"
    assert device.metadata() == {"k": "w"}
    device.set_group("rack-1")
    assert device.group() == "rack-1"
    device.set_group(None)
    assert device.group() is None
    device.set_location("room")
    with pytest.raises(TypeError, match="location"):
        device.set_location(None)


def test_capabilities_are_copied_values():
    base = TALQDeviceCapabilities()
    bigger = base.with_memory_gb(16.0)
    assert base.get_memory_gb() is None and bigger.get_memory_gb() == 16.0
    caps = TALQDeviceCapabilities.default_capabilities().with_compute_units(8).with_storage_gb(2) \
        .with_bandwidth_gbps(1.5).with_custom_capability("arch", "x86").with_custom_capability("arch", "arm")
    assert caps.get_compute_units() == 8 and caps.get_storage_gb() == 2.0 and caps.get_bandwidth_gbps() == 1.5
    assert caps.get_custom_capabilities() == {"arch": "arm"}
    with pytest.raises(OverflowError):
        caps.with_compute_units(-1)
    with pytest.raises(OverflowError):
        caps.with_compute_units(2 ** 64)
    with pytest.raises(TypeError, match="memory"):
        caps.with_memory_gb("16")

    device = TALQDevice("d", TALQDeviceType.CPU)
    copy = device.with_capabilities(caps)
    assert copy.id() == device.id()
    assert copy.capabilities().get_compute_units() == 8
    assert device.capabilities().get_compute_units() is None


def test_bad_arguments_leave_the_device_unchanged():
    device = available()
    with pytest.raises(TypeError, match="status"):
        device.set_status(1)
    with pytest.raises(TypeError, match="device_type"):
        TALQDevice("d", 0)
    with pytest.raises(OverflowError):
        device.update_throughput(-1)
    with pytest.raises(OverflowError):
        device.is_responsive(2 ** 63)
    with pytest.raises(TypeError):
        device.allocate(None)
    assert device.status() is TALQDeviceStatus.Available


# --- Scores ----------------------------------------------------------------------

def test_scores_with_zero_metrics():
    zero = TALQDeviceHealthMetrics()
    assert available().dynamic_health_score(zero) == 60
    assert available(device_type=TALQDeviceType.Storage).dynamic_health_score(zero) == 30
    busy = available()
    busy.set_status(TALQDeviceStatus.Busy)
    assert busy.dynamic_health_score(TALQDeviceHealthMetrics.default_metrics()) == 40
    assert available().is_healthy(zero, 60) is True
    assert busy.is_healthy(zero, 60) is False
    assert TALQDevice("d", TALQDeviceType.CPU).is_healthy(zero, 60) is False

    errors = available()
    errors.increment_error_count()
    errors.increment_error_count()
    metrics = errors.health_metrics()
    assert errors.dynamic_health_score(metrics) == 50 and errors.is_healthy(metrics, 60) is False

    error = available()
    error.set_status(TALQDeviceStatus.Error)
    assert error.health_score() == 10
    assert TALQDevice("d", TALQDeviceType.CPU).is_responsive(0) is False
    assert TALQDevice("d", TALQDeviceType.CPU).is_responsive(1) is True


def test_meets_requirements():
    offer = TALQDeviceCapabilities().with_compute_units(8).with_memory_gb(16).with_custom_capability("a", "x") \
        .with_custom_capability("b", "y")
    assert offer.meets_requirements(TALQDeviceCapabilities().with_compute_units(4))
    assert not offer.meets_requirements(TALQDeviceCapabilities().with_storage_gb(1))
    assert not offer.meets_requirements(TALQDeviceCapabilities().with_memory_gb(32))
    assert offer.meets_requirements(TALQDeviceCapabilities().with_memory_gb(float("nan")))
    assert offer.meets_requirements(TALQDeviceCapabilities().with_custom_capability("a", "x"))
    assert not offer.meets_requirements(TALQDeviceCapabilities().with_custom_capability("a", "X"))
    assert TALQDeviceCapabilities().meets_requirements(TALQDeviceCapabilities())


# --- Configuration classes ---------------------------------------------------------

CONTROL_TEXT = ("TALQDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
                "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
                "discovery_timeout_secs: 30, max_devices_per_type: 100 }")


def test_configuration_classes():
    TALQDeviceControlConfig()
    TALQDeviceControlConfig.default_config()
    TALQDeviceConfig.default_config()
    with pytest.raises(TypeError):
        TALQDeviceConfig(False)
    with pytest.raises(TypeError):
        TALQDeviceControlConfig(1)
    NetworkDeviceInfo("node-a", "router", "scan")
    NetworkDeviceInfo.default_info("node-a", "router", "scan")
    with pytest.raises(TypeError, match="device_type"):
        NetworkDeviceInfo("node-a", TALQDeviceType.Network, "scan")
    with pytest.raises(TypeError):
        NetworkDeviceInfo("node-a", "router")


# --- Controller ------------------------------------------------------------------

def test_empty_controller():
    controller = TALQDeviceController()
    assert controller.device_count() == 0
    assert controller.get_all_devices() == []
    assert controller.get_devices_by_type(TALQDeviceType.GPU) == []
    assert controller.find_suitable_device(TALQDeviceType.GPU, TALQDeviceCapabilities()) is None
    assert controller.release_all_devices() is None
    assert controller.perform_health_checks() == []
    assert controller.get_all_device_health() == {}
    assert TALQDeviceController.default_controller().device_count() == 0


@pytest.fixture
def probed():
    controller = TALQDeviceController()
    assert controller.discover_system_devices(TALQDeviceControlConfig()) is None
    return controller


def test_probe_registers_the_machine(probed):
    devices = probed.get_all_devices()
    assert probed.device_count() == len(devices) >= 1
    cpu = probed.get_devices_by_type(TALQDeviceType.CPU)
    assert len(cpu) == 1 and re.match(r"^CPU-\d+-cores-\d+-threads$", cpu[0].name())
    assert all(d.status() is TALQDeviceStatus.Available for d in devices)
    # Probing again recognises the same hardware.
    probed.discover_system_devices(config=TALQDeviceControlConfig())
    assert probed.device_count() == len(devices)
    with pytest.raises(TypeError, match="config"):
        probed.discover_system_devices(None)


def test_allocation_through_the_controller(probed):
    cpu = probed.get_devices_by_type(TALQDeviceType.CPU)[0].id()
    with pytest.raises(RuntimeError, match="^Device allocation failed: Device not found: nope$"):
        probed.allocate_device("nope", "a1")
    assert probed.allocate_device(device_id=cpu, allocation_id="a1") is None
    [device] = [d for d in probed.get_all_devices() if d.id() == cpu]
    assert device.status() is TALQDeviceStatus.Busy and device.get_allocation_id() == "a1"
    with pytest.raises(RuntimeError, match=f"^Device allocation failed: Device allocation failed for {cpu}: "
                                           "Device not available$"):
        probed.allocate_device(cpu, "a2")
    with pytest.raises(RuntimeError, match=f"Allocation id already in use"):
        probed.allocate_device(cpu, "a1")
    assert probed.find_suitable_device(TALQDeviceType.CPU, TALQDeviceCapabilities()) is None
    probed.release_device_by_allocation(allocation_id="a1")
    with pytest.raises(RuntimeError, match="^Device release failed: Allocation not found: a1$"):
        probed.release_device_by_allocation("a1")
    best = probed.find_suitable_device(device_type=TALQDeviceType.CPU, requirements=TALQDeviceCapabilities())
    assert best.id() == cpu

    # Copies: changing one leaves the registry as it was.
    best.set_status(TALQDeviceStatus.Error)
    assert probed.get_devices_by_type(TALQDeviceType.CPU)[0].status() is TALQDeviceStatus.Available
    probed.allocate_device(cpu, "a3")
    probed.release_all_devices()
    assert probed.get_devices_by_type(TALQDeviceType.CPU)[0].status() is TALQDeviceStatus.Available
    with pytest.raises(TypeError, match="device_id"):
        probed.allocate_device(1, "a")
    with pytest.raises(TypeError, match="requirements"):
        probed.find_suitable_device(TALQDeviceType.CPU, None)


# --- Health ------------------------------------------------------------------------

def test_health_checks(probed):
    ids = {d.id(): d for d in probed.get_all_devices()}
    before = probed.get_device_health(next(iter(ids)))
    scores = probed.perform_health_checks()
    assert sorted(i for i, _ in scores) == sorted(ids)
    after = {d.id(): d for d in probed.get_all_devices()}
    for device_id, score in scores:
        assert 0 <= score <= 100
        assert score == ids[device_id].dynamic_health_score(after[device_id].health_metrics())
        assert after[device_id].health_score() <= ids[device_id].health_score()
    assert isinstance(before, TALQDeviceHealthMetrics)
    assert set(probed.get_all_device_health()) == set(ids)
    with pytest.raises(RuntimeError, match="^Failed to get device health: Device not found: nope$"):
        probed.get_device_health("nope")
    assert probed.start_health_checks(30) == "Health check task started with interval 30 seconds"
    with pytest.raises(OverflowError):
        probed.start_health_checks(-1)


# --- Discovery ---------------------------------------------------------------------

def test_discover_devices():
    controller = TALQDeviceController()
    first = controller.discover_devices()
    n = len(first.discovered_devices_impl())
    assert first.total_devices_impl() == n == controller.device_count()
    assert str(first) == f"TALQDiscoveryResult(discovered: {n}, updated: 0, removed: 0, total: {n})"
    second = controller.discover_devices()
    # Only a simulated device (chance 0.05) can be new the second time.
    assert len(second.discovered_devices_impl()) <= 1
    assert len(second.updated_devices_impl()) == n
    assert second.removed_devices_impl() == []


def test_discovery_lets_other_threads_run(tmp_path, monkeypatch):
    # A slow GPU tool first on PATH, naming its GPU after a variable: it gets
    # the environment as it was when the call began, while another thread
    # keeps writing os.environ and calling the same controller.
    tool = tmp_path / "nvidia-smi"
    tool.write_text('#!/bin/sh\nsleep 1\necho "$TALQTEST_GPU, 2048 MiB"\n')
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    monkeypatch.setenv("TALQTEST_GPU", "Slow GPU")
    monkeypatch.setenv("TALQTEST_TICK", "0")
    controller = TALQDeviceController()
    for discover in (lambda: controller.discover_system_devices(TALQDeviceControlConfig()),
                     controller.discover_devices):
        ticks = []
        done = threading.Event()

        def ticker():
            while not done.is_set():
                ticks.append(controller.device_count())
                os.environ["TALQTEST_TICK"] = str(len(ticks))
                time.sleep(0.01)

        thread = threading.Thread(target=ticker)
        thread.start()
        try:
            discover()
        finally:
            done.set()
            thread.join()
        # About 100 in the tool's second on an idle machine; a handful already
        # shows the lock was released, and a loaded machine may give no more.
        assert len(ticks) >= 5
        assert [d.name() for d in controller.get_devices_by_type(TALQDeviceType.GPU)] == ["GPU-1-Slow GPU"]


# --- Surface -----------------------------------------------------------------------

DEVICE_DOC = ("Smart device representation\n\nThis struct represents a smart device in the TALQ system, including "
              "its status, capabilities,\nhealth metrics, and lifecycle information.")


@pytest.mark.parametrize("cls, signature, doc", [
    (TALQDevice, "(name, device_type)", DEVICE_DOC),
    (TALQDeviceType, None, "Device type enumeration\n\nThis enum defines the different types of devices supported "
                           "by TALQ. Each device type\nhas specific capabilities and use cases in the system."),
    (TALQDeviceStatus, None, "Device status enumeration\n\nThis enum defines the different statuses a device can "
                             "have during its lifecycle."),
    (TALQDeviceCapabilities, "()", "Device capabilities structure\n\nThis struct defines the capabilities of a "
                                   "device, including compute power, memory, storage,\nbandwidth, and custom "
                                   "capabilities. It supports a fluent builder API for easy configuration."),
    (TALQDeviceHealthMetrics, "()", "Device health metrics structure\n\nThis struct contains health metrics for "
                                    "monitoring device performance and reliability."),
    (TALQDeviceController, None, "Device controller - manages device lifecycle and state"),
    (TALQDeviceControlConfig, "()", "Configuration for device control module"),
    (TALQDeviceConfig, "()", "Configuration for device module"),
    (NetworkDeviceInfo, "(id, device_type, source)", "Network device information for remote device discovery"),
])
def test_class_docs_and_signatures(cls, signature, doc):
    assert cls.__doc__ == doc
    assert getattr(cls, "__text_signature__", None) == signature


def test_method_signatures():
    assert TALQDevice.allocate.__doc__ == "allocate(self, allocation_id)"
    assert TALQDevice.default_device.__doc__ == "default_device(name, device_type)"
    assert TALQDeviceCapabilities.with_custom_capability.__doc__ == "with_custom_capability(self, key, value)"
    assert TALQDeviceController.allocate_device.__doc__ == "allocate_device(self, device_id, allocation_id)"
