"""The surface every enum without data shares: one singleton per value as a
class attribute, int() and repr(), identity comparison, no constructor."""
import pytest

import talq

ENUMS = [
    (talq.TALQHookKind, ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
                         "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"]),
    (talq.TALQModulePhase, ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown",
                            "AfterShutdown", "AsyncInit", "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart",
                            "AsyncBeforeShutdown", "AsyncShutdown", "AsyncAfterShutdown"]),
    (talq.TALQLogLevel, ["Debug", "Info", "Warn", "Error"]),
    (talq.TALQMetricType, ["Counter", "Gauge", "Histogram", "Summary"]),
    (talq.TALQQueueBackendType, ["Memory", "RabbitMQ", "Kafka", "Redis"]),
    (talq.TALQDeviceStatus, ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded",
                             "Allocated"]),
]


@pytest.mark.parametrize("cls, names", ENUMS, ids=[cls.__name__ for cls, _ in ENUMS])
def test_unit_enum_surface(cls, names):
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert member != value
        for other_name in names:
            assert (member == getattr(cls, other_name)) == (other_name == name)
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
