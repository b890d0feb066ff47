"""Resource scheduling descriptors, pool records and the device module tree."""
import datetime
import re

import pytest

import talq
from talq import (TALQAffinityRules, TALQDeviceCapabilities, TALQDeviceType, TALQDiscoveryResult,
                  TALQRequestSlaClass, TALQResourceAllocation, TALQResourcePool, TALQResourcePoolConfig,
                  TALQResourcePoolManager, TALQResourcePoolStatistics, TALQResourceRequest, TALQResourceWeights)

def request(**kwargs):
    return TALQResourceRequest("r1", TALQDeviceType.GPU, TALQDeviceCapabilities(), **kwargs)


def test_device_control_module_has_no_constructor():
    with pytest.raises(TypeError):
        talq.device.TALQDeviceControlModule()


# --- Requests ----------------------------------------------------------------------

def test_request_defaults_and_text():
    r = request()
    assert r.request_id() == "r1" and r.device_type() is TALQDeviceType.GPU
    assert r.priority() == 5 and r.timeout_secs() == 60
    assert r.sla_class() is None and r.resource_weights() is None
    assert r.affinity() is None and r.anti_affinity() is None
    assert str(r) == "TALQResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
    assert str(request(priority=0, timeout_secs=2 ** 64 - 1)).endswith("priority: 0, timeout: 18446744073709551615s)")


def test_request_setters_copy_in_and_out():
    r = request()
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            r.set_priority(bad)
    r.set_priority(255)
    r.set_priority(priority=0)
    assert r.priority() == 0
    with pytest.raises(OverflowError):
        r.set_timeout_secs(-1)
    with pytest.raises(TypeError, match="priority"):
        r.set_priority("5")

    weights = TALQResourceWeights()
    r.set_resource_weights(weights)
    weights.set_compute_weight(9)
    assert r.resource_weights().compute_weight() == 1.0
    r.resource_weights().set_memory_weight(7)
    assert r.resource_weights().memory_weight() == 1.0
    r.set_resource_weights(None)
    assert r.resource_weights() is None

    r.set_sla_class(TALQRequestSlaClass.High)
    assert r.sla_class() is TALQRequestSlaClass.High
    r.set_sla_class(None)
    assert r.sla_class() is None
    with pytest.raises(TypeError, match="sla_class"):
        r.set_sla_class(1)
    r.set_affinity(TALQAffinityRules())
    r.set_anti_affinity(TALQAffinityRules.default_rules())
    assert str(r.affinity()) == "TALQAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    caps = TALQDeviceCapabilities().with_compute_units(4)
    r2 = TALQResourceRequest("r2", TALQDeviceType.CPU, caps)
    assert r2.required_capabilities().get_compute_units() == 4
    with pytest.raises(TypeError, match="required_capabilities"):
        TALQResourceRequest("r", TALQDeviceType.CPU, None)


@pytest.mark.parametrize("weights, text", [
    ((), "compute: 1, memory: 1, storage: 1, bandwidth: 1"),
    ((0.5, 2, 0, -1), "compute: 0.5, memory: 2, storage: 0, bandwidth: -1"),
    ((1e21, 1e-7, float("nan"), -0.0), "compute: 1000000000000000000000, memory: 0.0000001, storage: NaN, bandwidth: -0"),
    ((float("inf"), float("-inf"), 0.1, 123.456), "compute: inf, memory: -inf, storage: 0.1, bandwidth: 123.456"),
])
def test_weight_texts(weights, text):
    assert str(TALQResourceWeights(*weights)) == f"TALQResourceWeights({text})"


def test_weights_and_rules():
    w = TALQResourceWeights.default_weights()
    w.set_storage_weight(weight=0.25)
    assert w.storage_weight() == 0.25
    with pytest.raises(TypeError, match="weight"):
        w.set_bandwidth_weight("x")
    assert TALQResourceWeights(bandwidth_weight=3).bandwidth_weight() == 3.0
    rules = TALQAffinityRules()
    assert rules.required_labels() == {} and rules.preferred_labels() == {} and rules.forbidden_labels() == {}


# --- Allocations -------------------------------------------------------------------

RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def parse(text):
    if "." in text:
        head, frac = text[:-6].split(".")
        text = f"{head}.{frac[:6]:0<6}+00:00"
    return datetime.datetime.fromisoformat(text)


def test_allocation_times():
    allocation = TALQResourceAllocation("a", "d", "n", request(timeout_secs=60))
    allocated, expires = allocation.allocated_at(), allocation.expires_at()
    assert RFC3339.match(allocated) and RFC3339.match(expires)
    assert allocated[19:-6] == expires[19:-6]  # the same fraction
    assert parse(expires) - parse(allocated) == datetime.timedelta(seconds=60)
    assert allocation.remaining_time() in (59, 60)
    assert allocation.is_expired() is False
    utc = expires.replace("T", " ").replace("+00:00", " UTC")
    assert str(allocation) == f"TALQResourceAllocation(id: a, device: n (d), expires: {utc})"
    assert allocation.allocation_id() == "a" and allocation.device_id() == "d" and allocation.device_name() == "n"

    r = request(timeout_secs=5)
    allocation = TALQResourceAllocation("a", "d", "n", r)
    r.set_timeout_secs(99)
    assert allocation.request().timeout_secs() == 5

    instant = TALQResourceAllocation("a", "d", "n", request(timeout_secs=0))
    assert instant.remaining_time() == 0
    assert instant.is_expired() is True  # an instant later


def test_unrepresentable_expiry_creates_nothing():
    with pytest.raises(OverflowError, match="expiry"):
        TALQResourceAllocation("a", "d", "n", request(timeout_secs=2 ** 64 - 1))
    with pytest.raises(TypeError, match="request"):
        TALQResourceAllocation("a", "d", "n", None)


def test_discovery_result():
    result = TALQDiscoveryResult.default_result()
    assert str(TALQDiscoveryResult()) == "TALQDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
    assert result.discovered_devices_impl() == [] and result.updated_devices_impl() == []
    assert result.removed_devices_impl() == [] and result.total_devices_impl() == 0


# --- Pools ---------------------------------------------------------------------------

def test_pool_config():
    config = TALQResourcePoolConfig()
    assert config.name == "default_pool" and config.device_type is TALQDeviceType.CPU
    assert (config.max_concurrent_allocations, config.allocation_timeout_secs,
            config.health_check_interval_secs) == (10, 60, 30)
    named = TALQResourcePoolConfig.py_new_with_name("gpus", TALQDeviceType.GPU)
    assert named.name == "gpus" and named.device_type is TALQDeviceType.GPU
    assert named.max_concurrent_allocations == 10
    with pytest.raises(TypeError, match="device_type"):
        TALQResourcePoolConfig.py_new_with_name("gpus", 1)
    named.device_type = TALQDeviceType.Memory
    assert named.device_type is TALQDeviceType.Memory
    with pytest.raises(OverflowError):
        named.allocation_timeout_secs = 2 ** 64
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del named.name
    assert TALQResourcePoolConfig.name.__doc__ == "Name of the resource pool"


def test_pool_statistics():
    stats = TALQResourcePoolStatistics()
    assert stats.total_devices == 0 and stats.utilization_rate == 0.0 and stats.total_error_count == 0
    assert stats.device_type is TALQDeviceType.CPU
    assert stats.connection_pool_stats is None and stats.status_distribution == {}
    with pytest.raises(OverflowError):
        stats.total_devices = -1
    with pytest.raises(OverflowError):
        stats.total_error_count = 2 ** 32
    stats.total_error_count = 2 ** 32 - 1
    stats.utilization_rate = 1
    assert stats.utilization_rate == 1.0 and isinstance(stats.utilization_rate, float)

    distribution = {talq.TALQDeviceStatus.Busy: 3}
    stats.status_distribution = distribution
    distribution[talq.TALQDeviceStatus.Error] = 1
    read = stats.status_distribution
    assert list(read.values()) == [3] and int(next(iter(read))) == 2
    assert stats.status_distribution is not read
    with pytest.raises(TypeError):
        stats.status_distribution = {1: 3}
    with pytest.raises(OverflowError):
        stats.status_distribution = {talq.TALQDeviceStatus.Busy: -1}

    stats.connection_pool_stats = None
    with pytest.raises(TypeError):
        stats.connection_pool_stats = {}
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del stats.average_uptime_seconds
    assert TALQResourcePoolStatistics.total_devices.__doc__ == "Total number of devices in the pool"


def test_pool_classes_without_constructors():
    TALQResourcePoolManager()
    with pytest.raises(TypeError):
        TALQResourcePool()
    assert TALQResourcePool.__doc__.startswith("Resource pool for managing multiple similar devices")
    assert TALQResourcePoolManager.__doc__.startswith("Resource pool manager for managing multiple resource pools")
