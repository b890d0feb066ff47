"""The Python peers of the device benchmarks: device records as dataclasses and
the same score and capability match written in Python."""
from dataclasses import dataclass, field
from typing import Optional

STATUS_SCORE = {"Unknown": 0, "Available": 100, "Busy": 80, "Error": 10, "Offline": 20,
                "Maintenance": 60, "Degraded": 40, "Allocated": 80}


@dataclass
class Capabilities:
    compute_units: Optional[int] = None
    memory_gb: Optional[float] = None
    storage_gb: Optional[float] = None
    bandwidth_gbps: Optional[float] = None
    custom: dict = field(default_factory=dict)


@dataclass
class Metrics:
    cpu: float = 0.0
    memory: float = 0.0
    temperature: float = 0.0
    throughput: int = 0
    latency: float = 0.0
    iops: int = 0
    battery: float = 0.0
    response: float = 0.0
    uptime: int = 0
    errors: int = 0


@dataclass
class Device:
    id: str
    name: str
    device_type: str
    status: str = "Available"
    capabilities: Capabilities = field(default_factory=Capabilities)
    location: Optional[str] = None
    group: Optional[str] = None
    tags: list = field(default_factory=list)
    metadata: dict = field(default_factory=dict)
    allocation_id: Optional[str] = None
    metrics: Metrics = field(default_factory=Metrics)
    last_seen: float = 0.0


def meets(offer, need):
    if need.compute_units is not None and (offer.compute_units is None or offer.compute_units < need.compute_units):
        return False
    for name in ("memory_gb", "storage_gb", "bandwidth_gbps"):
        want = getattr(need, name)
        if want is not None:
            have = getattr(offer, name)
            if have is None or have < want:
                return False
    return all(offer.custom.get(k) == v for k, v in need.custom.items())


def dynamic_score(device, m):
    v = STATUS_SCORE[device.status] - m.cpu / 100 * 20 - m.memory / 100 * 15
    if m.temperature > 80:
        v -= (m.temperature - 80) * 2
    v -= m.errors * 5
    if device.device_type == "Storage" and m.iops < 100:
        v -= (100 - m.iops) * 0.3
    elif device.device_type == "Network" and m.latency > 100:
        v -= (m.latency - 100) * 0.5
    if m.battery < 20:
        v -= (20 - m.battery) * 2
    if m.response > 50:
        v -= m.response - 50
    return int(min(max(v, 0), 100))
