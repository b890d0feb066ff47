"""The whole module tree as one table: every top-level registration and every
submodule's registrations in order, each the same class wherever it appears,
each class in `builtins` and final except the three enums with data."""
import pytest

import talq

# talq.__all__ before the submodules, in registration order. A few classes
# are registered twice (the mesh's instance, status and checker, and the auth
# module), so the list holds them twice.
TOP_LEVEL = [
    "TALQAppBuilder", "TALQAppRuntime",
    "TALQConfig", "TALQConfigManager",
    "TALQError",
    "TALQServiceContext",
    "TALQPythonModule", "TALQPythonModuleAdapter", "TALQPythonServiceModule", "TALQPythonAsyncServiceModule",
    "TALQLogger", "TALQLogConfig", "TALQLogLevel",
    "TALQFileSystem",
    "TALQHookBus", "TALQHookEvent", "TALQHookKind", "TALQModulePhase",
    "TALQCacheModule", "TALQCacheManager", "TALQCacheConfig", "TALQCacheBackendType", "TALQCachePolicy",
    "TALQCacheStats", "TALQCachedValue", "TALQCacheEvent",
    "TALQQueueModule", "TALQQueueConfig", "TALQQueueManager", "TALQQueueMessage", "TALQQueueStats",
    "TALQQueueBackendType", "TALQRetryPolicy", "TALQDeadLetterConfig",
    "TALQGateway", "TALQGatewayConfig", "TALQRouter", "TALQRoute", "TALQRateLimiter", "TALQRateLimitConfig",
    "RateLimitStats", "TALQSlidingWindowRateLimiter", "TALQCircuitBreaker", "TALQCircuitBreakerConfig",
    "TALQCircuitBreakerState", "CircuitBreakerMetrics",
    "TALQServiceMesh", "TALQServiceMeshConfig", "TALQServiceDiscovery", "TALQServiceInstance", "TALQServiceStatus",
    "TALQHealthChecker", "TALQTrafficRoute", "TALQMatchCriteria", "TALQRouteAction", "TALQWeightedDestination",
    "TALQAuthModule", "TALQAuthConfig", "TALQJWTManager", "TALQSessionManager", "TALQPermissionManager",
    "TALQOAuthManager", "TALQOAuthToken", "TALQOAuthUserInfo", "TALQPermission", "TALQRole", "JWTRevocationList",
    "TALQObservabilityModule", "TALQObservabilityConfig", "TALQMetricsRegistry", "TALQTracer", "TALQMetricType",
    "TALQMetricConfig", "TALQMetricSample", "TALQMetric", "TALQObservabilityData",
    "TALQProtocolManager", "TALQProtocolType", "TALQProtocolConfig", "TALQProtocolStatus", "TALQProtocolStats",
    "TALQConnectionState", "TALQConnectionStats", "TALQProtocolHealth", "TALQFrame", "TALQFrameHeader",
    "TALQFrameType", "TALQConnectionInfo", "TALQMessageFlags", "TALQSecurityLevel",
    "TALQDatabaseConfig", "TALQDatabasePool", "TALQDBRow", "TALQDBResult", "DatabaseType",
    "TALQModuleRPC", "TALQModuleClient", "TALQModuleEndpoint", "TALQMethodCall", "TALQMethodResponse",
    "TALQServiceInstance", "TALQServiceStatus", "TALQHealthChecker", "TALQAuthModule",
    "TALQDevice", "TALQDeviceType", "TALQDeviceStatus", "TALQDeviceCapabilities", "TALQDeviceHealthMetrics",
    "TALQDeviceController", "TALQDeviceConfig", "TALQDeviceControlConfig", "NetworkDeviceInfo",
    "TALQDiscoveryResult", "TALQResourceRequest", "TALQResourceAllocation", "TALQRequestSlaClass",
    "TALQResourceWeights", "TALQAffinityRules", "TALQResourcePool", "TALQResourcePoolConfig",
    "TALQResourcePoolStatistics", "TALQResourcePoolManager",
]

# The submodules, in the order they close talq.__all__, each with its own
# __all__ in order. A name here that is also in TOP_LEVEL is the same class.
SUBMODULES = {
    "device": ["TALQDeviceControlModule", "TALQDevice", "TALQDeviceType", "TALQDeviceStatus",
               "TALQDeviceCapabilities", "TALQDeviceHealthMetrics", "TALQDeviceController", "TALQDeviceConfig",
               "TALQDeviceControlConfig", "NetworkDeviceInfo", "TALQDiscoveryResult", "TALQResourceRequest",
               "TALQResourceAllocation", "TALQRequestSlaClass", "TALQResourceWeights", "TALQAffinityRules",
               "TALQResourcePool", "TALQResourcePoolConfig", "TALQResourcePoolStatistics",
               "TALQResourcePoolManager"],
    "cache": ["TALQCacheModule", "TALQCacheManager", "TALQCacheConfig", "TALQCacheBackendType", "TALQCachePolicy",
              "TALQCacheStats", "TALQCachedValue", "TALQCacheEvent"],
    "fs": ["TALQFileSystem"],
    "hooks": ["TALQHookKind", "TALQModulePhase", "TALQHookEvent", "TALQHookBus"],
    "observability": ["TALQObservabilityModule", "TALQObservabilityConfig", "TALQObservabilityData",
                      "TALQMetricsRegistry", "TALQTracer"],
    "queue": ["TALQQueueModule", "TALQQueueConfig", "TALQQueueManager", "TALQQueueMessage", "TALQQueueStats",
              "TALQQueueBackendType", "TALQRetryPolicy", "TALQDeadLetterConfig"],
    "gateway": ["TALQGateway", "TALQGatewayConfig", "TALQRoute", "TALQRouter"],
    "service_mesh": ["TALQServiceMesh", "TALQServiceMeshConfig", "TALQServiceDiscovery", "TALQServiceInstance",
                     "TALQHealthChecker", "TALQTrafficManager"],
    "auth": ["TALQAuthModule", "TALQAuthConfig", "TALQJWTManager", "TALQSessionManager", "TALQPermissionManager",
             "TALQOAuthManager"],
    "database": ["TALQDatabaseConfig", "TALQDBRow", "TALQDBResult", "ColumnDefinition", "IndexDefinition",
                 "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder",
                 "JoinType"],
    "validation": ["TALQValidationError", "TALQValidationResult", "TALQValidationSeverity", "TALQValidatorBuilder",
                   "TALQValidationRunner", "TALQSanitizer", "TALQSanitizationConfig", "TALQSchemaValidator",
                   "TALQValidationModule"],
    "protocol": ["TALQProtocolManager", "TALQProtocolType", "TALQProtocolConfig", "TALQProtocolStatus",
                 "TALQProtocolStats", "TALQConnectionState", "TALQConnectionStats", "TALQProtocolHealth",
                 "TALQFrame", "TALQFrameHeader", "TALQFrameType", "TALQConnectionInfo", "TALQMessageFlags",
                 "TALQSecurityLevel"],
}

# The enums with data: open to subclassing, their variants (class attributes
# named Base_Variant) final and registered nowhere.
ENUMS_WITH_DATA = {"TALQError": 27, "TALQRouteAction": 3, "TALQCacheEvent": 3}

# Classes that exist only inside another class or not at all from Python.
NEVER_REGISTERED = ["TALQOAuthProvider", "TALQServiceEndpoint", "TALQRouteAction_Route",
                    "TALQRouteAction_DirectResponse", "TALQCacheEvent_Invalidate", "TALQCacheEvent_InvalidatePattern",
                    "TALQCacheEvent_Clear", "TALQError_Io", "TALQError_Other"]

MODULES = [talq] + [getattr(talq, name) for name in SUBMODULES]


def own_names(module):
    return [n for n in vars(module) if not n.startswith("__")]


def every_class():
    """(where, name, class) for each registration, top level and submodules."""
    rows = [("talq", name, getattr(talq, name)) for name in dict.fromkeys(TOP_LEVEL)]
    for sub, names in SUBMODULES.items():
        rows += [(sub, name, getattr(getattr(talq, sub), name)) for name in names]
    return rows


def test_top_level_is_the_registrations_then_the_submodules():
    assert talq.__doc__ == "Initialize the Python module"
    assert talq.__all__ == TOP_LEVEL + list(SUBMODULES)
    # Nothing is reachable that __all__ does not name.
    assert set(own_names(talq)) == set(talq.__all__)


@pytest.mark.parametrize("sub", SUBMODULES)
def test_submodule(sub):
    module = getattr(talq, sub)
    assert isinstance(module, type(talq))
    assert module.__name__ == sub and module.__doc__ is None
    assert module.__all__ == SUBMODULES[sub]
    # Its attributes are exactly its registrations, in order.
    assert own_names(module) == SUBMODULES[sub]
    for name in SUBMODULES[sub]:
        if name in TOP_LEVEL:
            assert getattr(module, name) is getattr(talq, name)


def test_names_registered_only_in_a_submodule_are_not_top_level():
    only_in_submodules = {n for names in SUBMODULES.values() for n in names} - set(TOP_LEVEL)
    assert only_in_submodules == {
        "TALQDeviceControlModule", "TALQTrafficManager", "ColumnDefinition", "IndexDefinition",
        "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder", "JoinType",
        *SUBMODULES["validation"]}
    for name in only_in_submodules:
        assert not hasattr(talq, name)


def test_never_registered():
    for name in NEVER_REGISTERED:
        assert [m.__name__ for m in MODULES if hasattr(m, name)] == [], name


def subclass_refusal(cls):
    """None when `cls` can be subclassed, else the TypeError's text."""
    try:
        type("Sub", (cls,), {})
    except TypeError as err:
        return str(err)
    return None


def test_every_class_is_in_builtins_and_final():
    # One row per registration; the list of rows that break the contract is
    # empty, so a failure names every class at fault at once.
    rows = every_class()
    assert len(rows) == len(set(TOP_LEVEL)) + sum(map(len, SUBMODULES.values()))
    wrong = []
    for where, name, cls in rows:
        if not isinstance(cls, type) or cls.__name__ != name or cls.__module__ != "builtins":
            wrong.append(f"{where}.{name}: {cls!r} in {getattr(cls, '__module__', None)}")
            continue
        refusal = subclass_refusal(cls)
        expected = None if name in ENUMS_WITH_DATA else f"The type 'builtins.{name}' prohibits subclassing!"
        if refusal != expected:
            wrong.append(f"{where}.{name}: subclassing gives {refusal!r}")
    assert wrong == []


@pytest.mark.parametrize("base_name, count", ENUMS_WITH_DATA.items())
def test_variants_of_enums_with_data_are_final(base_name, count):
    base = getattr(talq, base_name)
    assert issubclass(type("Sub", (base,), {}), base)
    variants = {name: v for name, v in vars(base).items() if isinstance(v, type) and issubclass(v, base)}
    assert len(variants) == count
    for name, cls in variants.items():
        assert cls.__name__ == f"{base_name}_{name}"
        assert cls.__module__ == "builtins"
        assert subclass_refusal(cls) == f"The type 'builtins.{cls.__name__}' prohibits subclassing!"
        assert [m.__name__ for m in MODULES if hasattr(m, cls.__name__)] == []
