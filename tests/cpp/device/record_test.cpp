/*
 * Exercises the device record and its neighbours through their public calls: creation and
 * defaults, the allocate and release status rules, the tag list with its lookup index, last_seen
 * updates, the dynamic health score, capability matching, and the text forms of config, scheduling
 * and time values. Timing cases use kNow or an offset of it built by plus_nanos instead of the
 * system clock, so every boundary is exact to the nanosecond. device_in gives a record with a
 * chosen status, which lets the table-driven cases start from any status.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "device/capabilities.hpp"
#include "device/record.hpp"
#include "device/config.hpp"
#include "device/device.hpp"
#include "device/scheduling.hpp"
#include "support/child_process.hpp"

namespace talq {
namespace {

constexpr TALQSystemTime kNow{1'740'830'400, 0};  // 2025-03-01T12:00:00Z

// Adds the offset on one signed nanosecond count, so offsets of either sign, or longer than a
// second, need no carry handling here.
TALQSystemTime plus_nanos(TALQSystemTime t, std::int64_t nanos) {
  return TALQSystemTime::from_unix_nanos(t.secs * 1'000'000'000 + t.nanos + nanos);
}

// Assigns status directly instead of calling set_status, which also moves last_seen, so the record
// keeps kNow as last_seen whatever status a case needs.
TALQDevice device_in(TALQDeviceType type, TALQDeviceStatus status) {
  TALQDevice device = TALQDevice::create("d", type, kNow);
  device.status = status;
  return device;
}

TEST(DeviceRecord, NewRecordHasFreshLowerCaseUuidAndDefaults) {
  const TALQDevice a = TALQDevice::create("gpu0", TALQDeviceType::GPU, kNow);
  const TALQDevice b = TALQDevice::create("gpu0", TALQDeviceType::GPU, kNow);
  // Checks the canonical 8-4-4-4-12 layout: hyphens at 8, 13, 18 and 23, and lower-case hex digits
  // everywhere else.
  ASSERT_EQ(a.id.size(), 36u);
  for (std::size_t i = 0; i < a.id.size(); ++i) {
    const char c = a.id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a.id;
    }
  }
  // Position 14 is the UUID version digit, and 4 marks a random UUID, which is why two records
  // with the same name and type still get different ids.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.status, TALQDeviceStatus::Unknown);
  EXPECT_EQ(a.last_seen, kNow);
  // Optional capability and placement fields start empty, and no allocation is held.
  EXPECT_FALSE(a.capabilities.compute_units || a.capabilities.memory_gb || a.location || a.group || a.allocation_id);
  EXPECT_EQ(a.health_metrics, TALQDeviceHealthMetrics{});
}

TEST(DeviceRecord, AllocateAndReleaseFollowTheStatus) {
  TALQDevice device = TALQDevice::create("d", TALQDeviceType::CPU, kNow);
  // A fresh record is Unknown, so allocation is refused until set_status makes it Available.
  EXPECT_FALSE(device.allocate("a1"));  // Unknown
  EXPECT_FALSE(device.is_available());
  device.set_status(TALQDeviceStatus::Available, kNow);
  const TALQSystemTime seen = device.last_seen;
  // A successful allocation moves Available to Busy and records the id, but unlike set_status it
  // leaves last_seen alone.
  ASSERT_TRUE(device.allocate("a1"));
  EXPECT_EQ(device.status, TALQDeviceStatus::Busy);
  // A Busy device refuses a second allocation and keeps the first id.
  EXPECT_FALSE(device.allocate("a2"));
  EXPECT_EQ(device.allocation_id, "a1");
  EXPECT_EQ(device.last_seen, seen);

  struct Case {
    TALQDeviceStatus before;
    bool allocated;
    TALQDeviceStatus after;
  };
  // release clears allocation_id in every case, but among these four only Busy changes status, to
  // Available; Allocated and Error keep theirs whether or not an id was held.
  for (const Case& c : {Case{TALQDeviceStatus::Allocated, true, TALQDeviceStatus::Allocated},
                        Case{TALQDeviceStatus::Available, false, TALQDeviceStatus::Available},
                        Case{TALQDeviceStatus::Busy, false, TALQDeviceStatus::Available},
                        Case{TALQDeviceStatus::Error, true, TALQDeviceStatus::Error}}) {
    TALQDevice d = device_in(TALQDeviceType::CPU, c.before);
    if (c.allocated) d.allocation_id = "x";
    d.release();
    EXPECT_EQ(d.status, c.after);
    EXPECT_FALSE(d.allocation_id);
  }
}

TEST(DeviceRecord, TagsAreUniqueAndCaseSensitive) {
  TALQDevice device = TALQDevice::create("d", TALQDeviceType::CPU, kNow);
  device.add_tag("gpu");
  // A duplicate add is ignored rather than listed twice.
  device.add_tag("gpu");
  device.add_tag("rack");
  EXPECT_EQ(device.tags, (std::vector<std::string>{"gpu", "rack"}));
  EXPECT_FALSE(device.has_tag("GPU"));
  EXPECT_TRUE(device.remove_tag("gpu"));
  EXPECT_EQ(device.tags, (std::vector<std::string>{"rack"}));
  EXPECT_FALSE(device.remove_tag("gpu"));
  EXPECT_FALSE(device.has_tag("gpu"));
  device.add_tag("gpu");  // back, now after "rack"
  EXPECT_EQ(device.tags, (std::vector<std::string>{"rack", "gpu"}));
  // Many tags: each once, in order, found by the index.
  std::vector<std::string> many{"rack", "gpu"};
  // i / 2 never exceeds i, so every second add names a tag already present and must be ignored
  // without disturbing the order; for i = 1 it is "0".
  for (int i = 0; i < 20000; ++i) {
    device.add_tag(std::to_string(i));
    device.add_tag(std::to_string(i / 2));  // present already
  }
  for (int i = 0; i < 20000; ++i) many.push_back(std::to_string(i));
  // The list must hold rack, gpu, then 0 to 19999 once each, in insertion order.
  EXPECT_EQ(device.tags, many);
  EXPECT_TRUE(device.has_tag("19999"));
  // Removing from the middle must drop the entry from both the list and the lookup index, so
  // has_tag no longer finds it.
  EXPECT_TRUE(device.remove_tag("10000"));
  EXPECT_FALSE(device.has_tag("10000"));
  EXPECT_EQ(device.tags.list().size(), many.size() - 1);
}

// A tag that fails for want of memory is not half added: the index and the
// list still agree, so removing it later is a plain "not present". Run in a
// child whose address space has room for one copy of the tag, not two.
TEST(DeviceRecord, TagThatRunsOutOfMemoryIsNotHalfAdded) {
  // Sanitizer builds cannot run under a tight address-space limit, so the test is skipped there.
  if (testing::kSanitized) GTEST_SKIP() << "needs allocations that fail: plain build only";
  // Built before the limit applies, so only the copy that add_tag makes has to fail.
  const std::string big(std::size_t{48} << 20, 't');
  TALQDevice device = TALQDevice::create("d", TALQDeviceType::CPU, kNow);
  device.add_tag("small");
  const rlimit limit = testing::address_space_with(std::size_t{72} << 20);
  // The lambda returns an empty string on success or a text naming the first broken rule, which
  // EXPECT_EQ then prints.
  EXPECT_EQ(testing::in_child_process([&]() -> std::string {
              // The limit is lowered inside the child only, since setrlimit affects the calling
              // process and leaves the test runner untouched.
              if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
              try {
                device.add_tag(big);
                return "the tag was added: no allocation failed";
              } catch (const std::bad_alloc&) {}
              // After the bad_alloc, lookup and removal must both agree the tag is absent, and the
              // earlier tag must survive unchanged.
              if (device.has_tag(big)) return "the failed tag is indexed";
              if (device.remove_tag(big)) return "the failed tag was removed";
              if (device.tags != std::vector<std::string>{"small"}) return "the list changed";
              return "";
            }),
            "");
}

TEST(DeviceRecord, WithCapabilitiesKeepsIdAndLeavesTheOriginal) {
  const TALQDevice device = TALQDevice::create("d", TALQDeviceType::CPU, kNow);
  TALQDeviceCapabilities capabilities;
  capabilities.compute_units = 8;
  // with_capabilities works on a copy: the result keeps the id while the original keeps its empty
  // capabilities.
  const TALQDevice copy = device.with_capabilities(capabilities);
  EXPECT_EQ(copy.id, device.id);
  EXPECT_EQ(copy.capabilities.compute_units, 8u);
  EXPECT_FALSE(device.capabilities.compute_units);
}

TEST(DeviceRecord, SignsOfLifeMoveLastSeenAndOtherChangesDoNot) {
  TALQDevice device = TALQDevice::create("d", TALQDeviceType::CPU, kNow);
  // Responsive means the whole seconds since last_seen are below the timeout: 0 s is not below 0,
  // 0.999999999 s counts as 0 and is below 1, and exactly 1 s is not.
  EXPECT_FALSE(device.is_responsive(0, kNow));
  EXPECT_TRUE(device.is_responsive(1, plus_nanos(kNow, 999'999'999)));
  EXPECT_FALSE(device.is_responsive(1, plus_nanos(kNow, 1'000'000'000)));
  // A last_seen in the future: -0.5 s counts as 0, so timeout 0 fails;
  // 1 - N whole seconds ahead meets a timeout of N <= 0.
  EXPECT_FALSE(device.is_responsive(0, plus_nanos(kNow, -500'000'000)));
  EXPECT_TRUE(device.is_responsive(0, plus_nanos(kNow, -1'000'000'000)));
  EXPECT_TRUE(device.is_responsive(-2, plus_nanos(kNow, -3'000'000'000)));

  const TALQSystemTime later = plus_nanos(kNow, 5'000'000'000);
  // Tags, metadata, location and group are not signs of life, so last_seen stays at kNow through
  // these changes.
  device.add_tag("t");
  device.metadata["k"] = "v";
  device.location = "rack";
  device.group = "g";
  EXPECT_EQ(device.last_seen, kNow);
  // increment_error_count, update_throughput, update_health_metrics and set_status each stamp
  // last_seen with the time they are given, so the last call wins.
  device.increment_error_count(later);
  EXPECT_EQ(device.last_seen, later);
  device.update_throughput(7, plus_nanos(later, 1));
  device.update_health_metrics(device.health_metrics, plus_nanos(later, 2));
  device.set_status(TALQDeviceStatus::Busy, plus_nanos(later, 3));
  EXPECT_EQ(device.last_seen, plus_nanos(later, 3));
  EXPECT_EQ(device.health_metrics.throughput, 7u);
  EXPECT_EQ(device.health_metrics.error_count, 1u);

  // The count is an unsigned 32-bit value that wraps: one increment past the maximum gives 0.
  device.health_metrics.error_count = std::numeric_limits<std::uint32_t>::max();
  device.increment_error_count(later);
  EXPECT_EQ(device.health_metrics.error_count, 0u);
}

TEST(DeviceHealth, DynamicScoreTable) {
  const TALQDeviceHealthMetrics zero;
  TALQDeviceHealthMetrics gpu_load;
  gpu_load.cpu_usage_percent = 50;
  gpu_load.memory_usage_percent = 40;
  gpu_load.temperature_celsius = 90;
  gpu_load.error_count = 2;
  gpu_load.battery_level_percent = 100;
  TALQDeviceHealthMetrics slow_network;
  slow_network.network_latency_ms = 300;
  slow_network.battery_level_percent = 100;
  TALQDeviceHealthMetrics two_errors;
  two_errors.error_count = 2;
  two_errors.battery_level_percent = 100;
  TALQDeviceHealthMetrics edges;  // every threshold met exactly: no deduction
  edges.temperature_celsius = 80;
  edges.network_latency_ms = 100;
  edges.battery_level_percent = 20;
  edges.response_time_ms = 50;
  edges.disk_iops = 100;
  TALQDeviceHealthMetrics slower = edges;
  slower.response_time_ms = 50.5;
  TALQDeviceHealthMetrics nan_cpu = edges;
  nan_cpu.cpu_usage_percent = std::nan("");
  TALQDeviceHealthMetrics negative_cpu = edges;
  // A negative load adds to the score instead of deducting, so the Degraded row below lands at 60.
  negative_cpu.cpu_usage_percent = -100;

  struct Case {
    TALQDeviceType type;
    TALQDeviceStatus status;
    const TALQDeviceHealthMetrics* metrics;
    int score;
  };
  // Read against an Available CPU with zeroed metrics at 60: Busy and Allocated each give 40,
  // Storage 30 and Network 60. With the battery at 100, two errors give 90, and a 300 ms latency
  // gives 100 on a CPU but 0 on a Network device, so latency only weighs on Network here.
  // Maintenance with every threshold met gives 60, and 0.5 ms over the response-time threshold
  // costs one point, giving 59.
  const Case cases[] = {
      {TALQDeviceType::CPU, TALQDeviceStatus::Available, &zero, 60},
      {TALQDeviceType::CPU, TALQDeviceStatus::Busy, &zero, 40},
      {TALQDeviceType::CPU, TALQDeviceStatus::Allocated, &zero, 40},
      {TALQDeviceType::Storage, TALQDeviceStatus::Available, &zero, 30},
      {TALQDeviceType::Network, TALQDeviceStatus::Available, &zero, 60},
      {TALQDeviceType::GPU, TALQDeviceStatus::Available, &gpu_load, 54},
      {TALQDeviceType::Network, TALQDeviceStatus::Available, &slow_network, 0},
      {TALQDeviceType::CPU, TALQDeviceStatus::Available, &slow_network, 100},
      {TALQDeviceType::CPU, TALQDeviceStatus::Available, &two_errors, 90},
      {TALQDeviceType::Storage, TALQDeviceStatus::Maintenance, &edges, 60},
      {TALQDeviceType::Network, TALQDeviceStatus::Maintenance, &slower, 59},
      {TALQDeviceType::CPU, TALQDeviceStatus::Unknown, &gpu_load, 0},
      {TALQDeviceType::CPU, TALQDeviceStatus::Available, &nan_cpu, 0},
      {TALQDeviceType::CPU, TALQDeviceStatus::Degraded, &negative_cpu, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_in(c.type, c.status).dynamic_health_score(*c.metrics), c.score)
        << kDeviceTypeNames[static_cast<int>(c.type)] << " " << kDeviceStatusNames[static_cast<int>(c.status)];
  }
}

TEST(DeviceHealth, HealthyNeedsResponsivenessScoreAboveFiftyAndAGoodStatus) {
  const TALQDeviceHealthMetrics zero;
  // Healthy needs an Available status, a score above 50 and a recent last_seen: Busy and Unknown
  // fail on status, and timeout 0 fails on responsiveness even at the same instant.
  EXPECT_TRUE(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Available).is_healthy(zero, 60, kNow));
  EXPECT_FALSE(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Busy).is_healthy(zero, 60, kNow));
  EXPECT_FALSE(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Unknown).is_healthy(zero, 60, kNow));
  EXPECT_FALSE(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Available).is_healthy(zero, 0, kNow));

  // Two errors on an Available CPU with the battery at 0: 100 - 40 - 10 = 50.
  TALQDeviceHealthMetrics errors;
  errors.error_count = 2;
  EXPECT_EQ(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Available).dynamic_health_score(errors), 50);
  // A score of exactly 50 is not enough, because the bound is strictly above fifty.
  EXPECT_FALSE(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Available).is_healthy(errors, 60, kNow));

  // A negative load lifts Error and Offline to 100, still never healthy.
  TALQDeviceHealthMetrics lifted;
  lifted.cpu_usage_percent = -1000;
  for (TALQDeviceStatus status : {TALQDeviceStatus::Error, TALQDeviceStatus::Offline}) {
    const TALQDevice device = device_in(TALQDeviceType::CPU, status);
    EXPECT_EQ(device.dynamic_health_score(lifted), 100);
    EXPECT_FALSE(device.is_healthy(lifted, 60, kNow));
  }
  // health_score, which takes no metrics, gives 10 for Error and 60 for Maintenance on a fresh CPU
  // record.
  EXPECT_EQ(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Error).health_score(), 10);
  EXPECT_EQ(device_in(TALQDeviceType::CPU, TALQDeviceStatus::Maintenance).health_score(), 60);
}

TEST(DeviceCapabilities, MeetsRequirements) {
  TALQDeviceCapabilities offer;
  offer.compute_units = 8;
  offer.memory_gb = 16;
  offer.custom_capabilities = {{"arch", "x86"}, {"vendor", "acme"}};

  auto req = [] { return TALQDeviceCapabilities{}; };
  TALQDeviceCapabilities compute4 = req();
  compute4.compute_units = 4;
  TALQDeviceCapabilities compute9 = req();
  compute9.compute_units = 9;
  TALQDeviceCapabilities storage1 = req();
  storage1.storage_gb = 1;
  TALQDeviceCapabilities memory32 = req();
  memory32.memory_gb = 32;
  TALQDeviceCapabilities memory_nan = req();
  memory_nan.memory_gb = std::nan("");
  TALQDeviceCapabilities arch = req();
  arch.custom_capabilities = {{"arch", "x86"}};
  TALQDeviceCapabilities arch_upper = req();
  arch_upper.custom_capabilities = {{"arch", "X86"}};
  TALQDeviceCapabilities missing_key = req();
  missing_key.custom_capabilities = {{"os", "linux"}};

  // An empty requirement set is met by any offer, even an empty one.
  EXPECT_TRUE(offer.meets_requirements(req()));
  EXPECT_TRUE(TALQDeviceCapabilities{}.meets_requirements(req()));
  EXPECT_TRUE(offer.meets_requirements(compute4));
  EXPECT_FALSE(offer.meets_requirements(compute9));
  EXPECT_FALSE(offer.meets_requirements(storage1));
  EXPECT_FALSE(offer.meets_requirements(memory32));
  // A NaN requirement is met whenever the offer has a memory value; with no memory value in the
  // offer it still fails.
  EXPECT_TRUE(offer.meets_requirements(memory_nan));
  EXPECT_FALSE(TALQDeviceCapabilities{}.meets_requirements(memory_nan));  // absent offer
  EXPECT_TRUE(offer.meets_requirements(arch));
  // Custom values compare exactly and case-sensitively, and every required key must exist in the
  // offer, while extra offered keys are ignored.
  EXPECT_FALSE(offer.meets_requirements(arch_upper));
  EXPECT_FALSE(offer.meets_requirements(missing_key));
  TALQDeviceCapabilities nan_offer;
  nan_offer.memory_gb = std::nan("");
  // A NaN offer also meets a 32 GB requirement, so here NaN on the offer side does not cause a
  // refusal.
  EXPECT_TRUE(nan_offer.meets_requirements(memory32));
}

TEST(DeviceConfig, ControlConfigDebugText) {
  // Defaults: all five discovery switches on, a 30 s timeout and 100 devices per type, printed in
  // a fixed field order.
  EXPECT_EQ(TALQDeviceControlConfig{}.debug_text(),
            "TALQDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
            "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
            "discovery_timeout_secs: 30, max_devices_per_type: 100 }");
  TALQDeviceControlConfig changed;
  changed.enable_gpu_discovery = false;
  // The largest uint64 value prints in full decimal, and get_config on the module returns the same
  // text as debug_text of its config.
  changed.max_devices_per_type = 18446744073709551615u;
  EXPECT_EQ(TALQDeviceControlModule(changed).get_config(),
            "TALQDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: false, "
            "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
            "discovery_timeout_secs: 30, max_devices_per_type: 18446744073709551615 }");
}

TEST(Scheduling, TextForms) {
  TALQResourceRequest request;
  request.request_id = "r1";
  request.device_type = TALQDeviceType::GPU;
  // A default request carries priority 5 and a 60 s timeout, and the type prints by name.
  EXPECT_EQ(request.text(), "TALQResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)");
  EXPECT_EQ(TALQAffinityRules{}.text(), "TALQAffinityRules(required: 0, preferred: 0, forbidden: 0)");
  EXPECT_EQ(TALQDiscoveryResult{}.text(), "TALQDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)");
  EXPECT_EQ(TALQResourceWeights{}.text(), "TALQResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)");
  // Weights print without exponents or trailing zeros: 1e21 spells out every digit, 1e-7 becomes
  // 0.0000001, NaN prints as NaN, infinities as inf and -inf, and negative zero keeps its sign.
  EXPECT_EQ((TALQResourceWeights{0.5, 2, 0, -1}.text()),
            "TALQResourceWeights(compute: 0.5, memory: 2, storage: 0, bandwidth: -1)");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ((TALQResourceWeights{1e21, 1e-7, std::nan(""), -0.0}.text()),
            "TALQResourceWeights(compute: 1000000000000000000000, memory: 0.0000001, storage: NaN, bandwidth: -0)");
  EXPECT_EQ((TALQResourceWeights{inf, -inf, 0.1, 123.456}.text()),
            "TALQResourceWeights(compute: inf, memory: -inf, storage: 0.1, bandwidth: 123.456)");
}

TEST(Scheduling, TimeTexts) {
  struct Case {
    TALQSystemTime time;
    const char* rfc3339;
    const char* utc;
  };
  // The fraction prints in groups of three digits, only as many as needed: 250,000,000 ns gives
  // .250, 1,000 ns gives .000001, 7 ns needs all nine, and 0 ns drops the fraction. A negative
  // seconds value and kMaxSecs cover both ends of the range.
  const Case cases[] = {
      {{1'740'830'405, 250'000'000}, "2025-03-01T12:00:05.250+00:00", "2025-03-01 12:00:05.250 UTC"},
      {{1'740'830'405, 0}, "2025-03-01T12:00:05+00:00", "2025-03-01 12:00:05 UTC"},
      {{1'740'830'405, 1'000}, "2025-03-01T12:00:05.000001+00:00", "2025-03-01 12:00:05.000001 UTC"},
      {{1'740'830'405, 7}, "2025-03-01T12:00:05.000000007+00:00", "2025-03-01 12:00:05.000000007 UTC"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00", "1969-12-31 23:59:59 UTC"},
      {{951'782'400, 0}, "2000-02-29T00:00:00+00:00", "2000-02-29 00:00:00 UTC"},
      {{TALQSystemTime::kMaxSecs, 999'999'999},
       "9999-12-31T23:59:59.999999999+00:00",
       "9999-12-31 23:59:59.999999999 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_text(c.time), c.rfc3339);
    EXPECT_EQ(utc_text(c.time), c.utc);
  }
}

TEST(Scheduling, AllocationExpiry) {
  TALQResourceRequest request;
  request.timeout_secs = 5;
  const TALQSystemTime start{1'740'830'400, 250'000'000};
  // create returns a result that is empty on error, and expiry is the given start plus
  // timeout_secs, keeping the start's nanoseconds.
  auto allocation = TALQResourceAllocation::create("a", "d", "n", request, start);
  ASSERT_TRUE(allocation);
  EXPECT_EQ(rfc3339_text(allocation->allocated_at()), "2025-03-01T12:00:00.250+00:00");
  EXPECT_EQ(rfc3339_text(allocation->expires_at()), "2025-03-01T12:00:05.250+00:00");
  // The device is shown as name followed by id in parentheses, from the third and second arguments
  // to create.
  EXPECT_EQ(allocation->text(), "TALQResourceAllocation(id: a, device: n (d), expires: 2025-03-01 12:00:05.250 UTC)");
  // remaining_time counts whole seconds truncated toward zero: 4.7 s left gives 4, 0.4 s overdue
  // gives 0, and 1.5 s overdue gives -1.
  EXPECT_EQ(allocation->remaining_time(start), 5);
  EXPECT_EQ(allocation->remaining_time(plus_nanos(start, 300'000'000)), 4);
  EXPECT_EQ(allocation->remaining_time(plus_nanos(start, 5'400'000'000)), 0);
  EXPECT_EQ(allocation->remaining_time(plus_nanos(start, 6'500'000'000)), -1);
  // Expiry is strictly after expires_at: the exact instant is still live, and one nanosecond later
  // is expired.
  EXPECT_FALSE(allocation->is_expired(allocation->expires_at()));
  EXPECT_TRUE(allocation->is_expired(plus_nanos(allocation->expires_at(), 1)));

  request.timeout_secs = 0;
  auto instant = TALQResourceAllocation::create("a", "d", "n", request, start);
  ASSERT_TRUE(instant);
  // With timeout 0 the allocation expires one nanosecond after it starts, and just under a second
  // later remaining_time still truncates to 0.
  EXPECT_FALSE(instant->is_expired(start));
  EXPECT_TRUE(instant->is_expired(plus_nanos(start, 1)));
  EXPECT_EQ(instant->remaining_time(plus_nanos(start, 999'999'999)), 0);

  // The request is copied: changing the original afterwards changes nothing.
  request.timeout_secs = 99;
  EXPECT_EQ(instant->request().timeout_secs, 0u);

  // Timeouts that put the expiry second past kMaxSecs are refused as InvalidInput, and so is the
  // maximum uint64 value.
  for (std::uint64_t timeout : {std::numeric_limits<std::uint64_t>::max(),
                                static_cast<std::uint64_t>(TALQSystemTime::kMaxSecs - start.secs + 1)}) {
    request.timeout_secs = timeout;
    auto refused = TALQResourceAllocation::create("a", "d", "n", request, start);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TALQErrorKind::InvalidInput);
  }
  // An expiry second equal to kMaxSecs is still accepted, while one more second is not.
  request.timeout_secs = static_cast<std::uint64_t>(TALQSystemTime::kMaxSecs - start.secs);
  EXPECT_TRUE(TALQResourceAllocation::create("a", "d", "n", request, start));
}

}  // namespace
}  // namespace talq
