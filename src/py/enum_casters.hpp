// The casters of every enum without data, in one place: with its caster
// declared here, a bound function takes and returns the C++ enum itself and
// Python always sees the class singletons (unit_enum.hpp). A new enum adds
// its TALQ_UNIT_ENUM_CASTER line here, with its component's header.
#pragma once

#include "cache/config.hpp"
#include "device/device_kinds.hpp"
#include "gateway/circuit_breaker.hpp"
#include "hooks/hook_types.hpp"
#include "log/log_config.hpp"
#include "observability/metrics.hpp"
#include "protocol/protocol_types.hpp"
#include "py/unit_enum.hpp"
#include "queue/config.hpp"
#include "service_mesh/service_discovery.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQCacheBackendType, "TALQCacheBackendType")
TALQ_UNIT_ENUM_CASTER(talq::TALQHookKind, "TALQHookKind")
TALQ_UNIT_ENUM_CASTER(talq::TALQModulePhase, "TALQModulePhase")
TALQ_UNIT_ENUM_CASTER(talq::TALQLogLevel, "TALQLogLevel")
TALQ_UNIT_ENUM_CASTER(talq::TALQMetricType, "TALQMetricType")
TALQ_UNIT_ENUM_CASTER(talq::TALQQueueBackendType, "TALQQueueBackendType")
TALQ_UNIT_ENUM_CASTER(talq::TALQDeviceType, "TALQDeviceType")
TALQ_UNIT_ENUM_CASTER(talq::TALQDeviceStatus, "TALQDeviceStatus")
TALQ_UNIT_ENUM_CASTER(talq::TALQRequestSlaClass, "TALQRequestSlaClass")
TALQ_UNIT_ENUM_CASTER(talq::TALQCircuitBreakerState, "TALQCircuitBreakerState")
TALQ_UNIT_ENUM_CASTER(talq::TALQServiceStatus, "TALQServiceStatus")
TALQ_UNIT_ENUM_CASTER(talq::TALQFrameType, "TALQFrameType")
TALQ_UNIT_ENUM_CASTER(talq::TALQProtocolType, "TALQProtocolType")
TALQ_UNIT_ENUM_CASTER(talq::TALQSecurityLevel, "TALQSecurityLevel")
TALQ_UNIT_ENUM_CASTER(talq::TALQProtocolHealth, "TALQProtocolHealth")
TALQ_UNIT_ENUM_CASTER(talq::TALQProtocolStatus, "TALQProtocolStatus")
TALQ_UNIT_ENUM_CASTER(talq::TALQConnectionState, "TALQConnectionState")
