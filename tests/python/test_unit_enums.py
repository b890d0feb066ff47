"""The surface every enum without data shares, as one table over all of them:
one singleton per value as a class attribute (in value order), int() and
repr() "Class.Name", str() (the repr, or the member name alone for the two
enums that say so), identity comparison, no constructor, no index, the class
docstring. Finality and `builtins` are in test_module_tree.py."""
import pytest

import talq


def located(name):
    for module in (talq, talq.database, talq.validation):
        if hasattr(module, name):
            return getattr(module, name)
    raise AssertionError(name)


# (class name, members in value order, str() is the member name alone, __doc__)
ENUMS = [
    ("TALQLogLevel", ["Debug", "Info", "Warn", "Error"], False, "The four log levels, ordered by severity."),
    ("TALQHookKind", ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
                      "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"],
     False, "The nine hook kinds of the lifecycle."),
    ("TALQModulePhase", ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown",
                         "AsyncInit", "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown",
                         "AsyncShutdown", "AsyncAfterShutdown"],
     False, "The fourteen phases of synchronous and asynchronous modules."),
    ("TALQCacheBackendType", ["Memory", "Redis", "Hybrid"], False, "The kind of cache backend."),
    ("TALQQueueBackendType", ["Memory", "RabbitMQ", "Kafka", "Redis"], False,
     "Enum representing supported queue backend types.\n\n"
     "This enum defines the different queue backends that can be used with the TALQ queue system."),
    ("TALQCircuitBreakerState", ["Closed", "Open", "HalfOpen"], False, "The three states of a circuit breaker."),
    ("TALQServiceStatus", ["Starting", "Running", "Stopping", "Stopped", "Unhealthy"], False, None),
    ("TALQMetricType", ["Counter", "Gauge", "Histogram", "Summary"], False, "Metric types supported"),
    ("TALQProtocolType", ["Global", "Private"], False, "Protocol type enumeration"),
    ("TALQProtocolStatus", ["Inactive", "Initializing", "Ready", "Error"], False, "Protocol status"),
    ("TALQConnectionState", ["Disconnected", "Connecting", "Connected", "Disconnecting"], False, "Connection state"),
    ("TALQProtocolHealth", ["Healthy", "Degraded", "Unhealthy", "Unknown"], False, "Protocol health status"),
    ("TALQFrameType", ["Data", "Control", "Heartbeat", "Ack", "Error"], False, "Frame type enumeration"),
    ("TALQSecurityLevel", ["None", "Standard", "High", "Military"], False, "Security level"),
    ("DatabaseType", ["Postgres", "MySQL", "SQLite"], False, "Database kinds."),
    ("ComparisonOperator", ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual",
                            "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"],
     False, "Comparison operators of query criteria."),
    ("JoinType", ["Inner", "Left", "Right", "Full"], False, "Join kinds."),
    ("TALQValidationSeverity", ["Error", "Warning", "Info"], False, "How grave a finding is: Error, Warning or Info."),
    ("TALQDeviceType", ["CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"], True,
     "Device type enumeration\n\nThis enum defines the different types of devices supported by TALQ. Each device "
     "type\nhas specific capabilities and use cases in the system."),
    ("TALQDeviceStatus", ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"],
     False, "Device status enumeration\n\nThis enum defines the different statuses a device can have during its "
     "lifecycle."),
    ("TALQRequestSlaClass", ["Critical", "High", "Medium", "Low"], True,
     "SLA class for a resource request.\n\nThis enum describes the service level expectations for a request. "
     "Schedulers can\nuse this information to trade off between latency, availability, and resource usage."),
]


def test_the_table_holds_every_enum_without_data():
    # Every registered class whose members are instances of itself, found in
    # the module tree: a new enum without a row fails here.
    found = {name for module in [talq] + [v for v in vars(talq).values() if isinstance(v, type(talq))]
             for name, cls in vars(module).items()
             if isinstance(cls, type) and any(type(value) is cls for value in vars(cls).values())}
    assert found == {name for name, *_ in ENUMS}
    assert len(ENUMS) == len(found) == 21


@pytest.mark.parametrize("name, names, str_is_name, doc", ENUMS, ids=[row[0] for row in ENUMS])
def test_unit_enum_surface(name, names, str_is_name, doc):
    cls = located(name)
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    # The members are the class attributes of its own type, in value order.
    assert [a for a, value in vars(cls).items() if type(value) is cls] == names
    for value, member_name in enumerate(names):
        member = getattr(cls, member_name)
        assert member is getattr(cls, member_name)
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == f"{name}.{member_name}"
        assert str(member) == (member_name if str_is_name else repr(member))
        assert member != value and member is not None
        for other_name in names:
            assert (member == getattr(cls, other_name)) == (other_name == member_name)
            assert (member != getattr(cls, other_name)) == (other_name != member_name)
    assert "__index__" not in vars(cls)
    with pytest.raises(TypeError):
        [0, 1, 2, 3][getattr(cls, names[1])]
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0)


@pytest.mark.parametrize("first, second", [
    (talq.TALQProtocolStatus.Error, talq.TALQLogLevel.Error),
    (talq.TALQCacheBackendType.Memory, talq.TALQQueueBackendType.Memory),
    (talq.TALQDeviceStatus.Error, talq.TALQProtocolStatus.Error),
])
def test_members_of_different_enums_are_distinct(first, second):
    # Same value, same name, different enum: never equal.
    assert int(first) == int(second)
    assert repr(first).split(".")[1] == repr(second).split(".")[1]
    assert type(first) is not type(second)
    assert first != second and not first == second
