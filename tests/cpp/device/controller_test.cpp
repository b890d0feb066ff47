/*
 * Exercises the device controller against a fake environment whose clock, random draws, sleeps and
 * /proc tree the tests set up. The tests register devices, then allocate, release, remove,
 * health-check and discover them, reading results back through the controller's own records.
 * HeldLock holds a device cell's lock from another thread to show which operations skip a busy
 * cell. ControllerTest builds the controller over a shared environment, and DiscoveryTest adds a
 * probe fixture with a standard machine. The last test runs allocation, release, discovery and
 * health checks on several threads and then checks that every allocation entry still matches its
 * device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "device/controller.hpp"
#include "device/discovery/discovery_engine.hpp"
#include "support/capturing_sink.hpp"
#include "support/fake_device_env.hpp"
#include "support/probe_fixture.hpp"

namespace talq {
namespace {

using testing::FakeDeviceEnv;
using testing::ProbeFixture;

// Holds a device cell's lock on another thread, as a concurrent operation
// would, until it goes out of scope.
class HeldLock {
 public:
  // Locks on a worker thread, not the test thread, so that the controller meets a lock held by
  // someone else. The constructor returns only after the lock is taken, so every call made after
  // construction sees it held.
  HeldLock(std::shared_ptr<DeviceCell> cell, bool exclusive) : cell_(std::move(cell)) {
    std::promise<void> ready;
    auto locked = ready.get_future();
    // The lambda owns the ready promise, and cell_ and release_ are reached through this. Both
    // members are set before the thread starts and live until the destructor has joined it.
    thread_ = std::thread([this, exclusive, ready = std::move(ready)]() mutable {
      if (exclusive) {
        cell_->lock.lock();
      } else {
        cell_->lock.lock_shared();
      }
      // The lock is taken before this signal, so the constructor's wait at the end means the lock
      // is already held.
      ready.set_value();
      // Blocks until the destructor fulfils release_, so the lock stays held for the whole scope
      // of the HeldLock.
      release_.get_future().wait();
      if (exclusive) {
        cell_->lock.unlock();
      } else {
        cell_->lock.unlock_shared();
      }
    });
    // Without this wait the test could call the controller before the worker has locked, and a
    // test that expects a skipped cell would pass or fail by chance.
    locked.wait();
  }
  // Unlocks first and then joins. Joining first would deadlock, because the worker waits on
  // release_.
  ~HeldLock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::shared_ptr<DeviceCell> cell_;
  // Fulfilled exactly once, by the destructor; the worker waits on its future.
  std::promise<void> release_;
  std::thread thread_;
};

// env is declared before controller, so it is already built when the controller is constructed
// from it.
class ControllerTest : public ::testing::Test {
 protected:
  // Stamps the device with the fake clock's current time. The id is copied before the move because
  // the device object is spent afterwards. Every device added here goes to "rack-1".
  std::string add(TALQDeviceType type, std::string name = "d", TALQDeviceCapabilities capabilities = {}) {
    TALQDevice device = TALQDevice::create(std::move(name), type, env->utc());
    device.capabilities = std::move(capabilities);
    std::string id = device.id;
    controller.add_device(std::move(device), "rack-1");
    return id;
  }
  // Returns a reference into the registry itself, not a copy. Tests write through it to force
  // states the public calls would not produce.
  TALQDevice& registered(const std::string& id) { return controller.device_cell(id)->device; }
  static std::vector<std::string> ids_of(const std::vector<TALQDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
  }

  std::shared_ptr<FakeDeviceEnv> env = std::make_shared<FakeDeviceEnv>();
  TALQDeviceController controller{env};
};

TEST_F(ControllerTest, NewControllerIsEmpty) {
  EXPECT_EQ(controller.device_count(), 0u);
  EXPECT_TRUE(controller.get_all_devices().empty());
  EXPECT_TRUE(controller.get_devices_by_type(TALQDeviceType::GPU).empty());
  EXPECT_FALSE(controller.find_suitable_device(TALQDeviceType::GPU, {}));
  controller.release_all_devices();
  EXPECT_TRUE(controller.perform_health_checks().empty());
  EXPECT_TRUE(controller.get_all_device_health().empty());
}

TEST_F(ControllerTest, AddDeviceMarksAvailableAndKeepsRegistrationOrderPerType) {
  TALQDevice device = TALQDevice::create("cpu", TALQDeviceType::CPU, {1, 0});
  device.location = "old";
  const std::string first = device.id;
  controller.add_device(device, "rack-1");
  const std::string second = add(TALQDeviceType::CPU);
  const std::string gpu = add(TALQDeviceType::GPU);
  EXPECT_EQ(controller.device_count(), 3u);
  EXPECT_EQ(ids_of(controller.get_devices_by_type(TALQDeviceType::CPU)), (std::vector{first, second}));
  EXPECT_EQ(registered(first).status, TALQDeviceStatus::Available);
  EXPECT_EQ(registered(first).location, "rack-1");
  // Registration overwrites both the location ("old" becomes "rack-1") and last_seen. last_seen
  // takes the clock's time, not the {1, 0} the device was created with.
  EXPECT_EQ(registered(first).last_seen, env->utc());

  // Registering the id again, now as a GPU, moves it: listed once, under GPU.
  device.device_type = TALQDeviceType::GPU;
  controller.add_device(device, "rack-2");
  EXPECT_EQ(controller.device_count(), 3u);
  EXPECT_EQ(ids_of(controller.get_devices_by_type(TALQDeviceType::CPU)), (std::vector{second}));
  // The moved device goes to the end of the GPU list, after the GPU registered earlier, rather
  // than back to its old position.
  EXPECT_EQ(ids_of(controller.get_devices_by_type(TALQDeviceType::GPU)), (std::vector{gpu, first}));

  // Copies handed out do not reach the registry.
  std::vector<TALQDevice> copies = controller.get_all_devices();
  // Changing the copies' status to Error must leave the registry's record Available.
  for (auto& copy : copies) copy.set_status(TALQDeviceStatus::Error, env->utc());
  EXPECT_EQ(registered(first).status, TALQDeviceStatus::Available);
}

TEST_F(ControllerTest, AllocationErrorsAndStatuses) {
  const std::string id = add(TALQDeviceType::GPU);
  auto missing = controller.allocate_device("nope", "a1");
  ASSERT_FALSE(missing);
  // The error text gives the looked-up id, which shows how display() renders a not-found error.
  EXPECT_EQ(missing.error().display(), "Device not found: nope");

  ASSERT_TRUE(controller.allocate_device(id, "a1"));
  EXPECT_EQ(registered(id).status, TALQDeviceStatus::Busy);
  EXPECT_EQ(registered(id).allocation_id, "a1");
  auto twice = controller.allocate_device(id, "a2");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Device allocation failed for " + id + ": Device not available");
  // The failed second allocation leaves the first holder's allocation id in place.
  EXPECT_EQ(registered(id).allocation_id, "a1");

  // An allocation id in use is refused before anything changes, so the
  // first device stays reachable through it.
  const std::string other = add(TALQDeviceType::GPU);
  auto reused = controller.allocate_device(other, "a1");
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().display(), "Device allocation failed for " + other + ": Allocation id already in use");
  EXPECT_EQ(registered(other).status, TALQDeviceStatus::Available);
  // Release goes by allocation id alone and puts the device back to Available.
  ASSERT_TRUE(controller.release_device_by_allocation("a1"));
  EXPECT_EQ(registered(id).status, TALQDeviceStatus::Available);
  EXPECT_FALSE(registered(id).allocation_id);

  auto again = controller.release_device_by_allocation("a1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Allocation not found: a1");

  // A status changed meanwhile survives the release.
  ASSERT_TRUE(controller.allocate_device(id, "a3"));
  // Forces Error directly, standing in for a status change that happens while the device is
  // allocated.
  registered(id).status = TALQDeviceStatus::Error;
  ASSERT_TRUE(controller.release_device_by_allocation("a3"));
  // Release clears the allocation but does not reset a non-Busy status to Available.
  EXPECT_EQ(registered(id).status, TALQDeviceStatus::Error);
  EXPECT_FALSE(registered(id).allocation_id);
}

TEST_F(ControllerTest, ReleaseOfAGoneDeviceRemovesTheEntry) {
  const std::string id = add(TALQDeviceType::CPU);
  ASSERT_TRUE(controller.allocate_device(id, "a1"));
  // An entry outlives its device only when the record stopped naming it
  // (set directly here): removing the device then leaves the entry.
  registered(id).allocation_id.reset();
  // Because the record no longer names a1, removing the device leaves a1's entry pointing at an id
  // that is gone.
  controller.remove_device(id);
  // The first release after removal reports the missing device, not the missing allocation, and
  // drops the dangling entry. The second release at the end then reports the allocation as not
  // found.
  auto gone = controller.release_device_by_allocation("a1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), TALQErrorKind::DeviceNotFound);
  EXPECT_EQ(gone.error().display(), "Device not found: " + id);
  EXPECT_EQ(controller.release_device_by_allocation("a1").error().display(), "Allocation not found: a1");
}

TEST_F(ControllerTest, RemoveDeviceDropsOnlyItsOwnAllocation) {
  const std::string a = add(TALQDeviceType::CPU);
  const std::string b = add(TALQDeviceType::CPU);
  ASSERT_TRUE(controller.allocate_device(a, "a1"));
  // b claims to hold a1 as well (set directly); removing b must not free a's entry.
  registered(b).allocation_id = "a1";
  controller.remove_device(b);
  // Removing an unknown id is a no-op with no error, and the count drops only for b.
  controller.remove_device("unknown");
  EXPECT_EQ(controller.device_count(), 1u);
  EXPECT_EQ(ids_of(controller.get_devices_by_type(TALQDeviceType::CPU)), (std::vector{a}));
  ASSERT_TRUE(controller.release_device_by_allocation("a1"));
  EXPECT_EQ(registered(a).status, TALQDeviceStatus::Available);

  ASSERT_TRUE(controller.allocate_device(a, "a2"));
  // Removing a device that really holds an allocation drops that entry too, so a2 can no longer be
  // released.
  controller.remove_device(a);
  EXPECT_EQ(controller.release_device_by_allocation("a2").error().display(), "Allocation not found: a2");
  EXPECT_TRUE(controller.get_devices_by_type(TALQDeviceType::CPU).empty());
}

TEST_F(ControllerTest, ReplacingAnAllocatedDeviceDropsItsAllocation) {
  TALQDevice device = TALQDevice::create("gpu", TALQDeviceType::GPU, env->utc());
  controller.add_device(device, "rack-1");
  ASSERT_TRUE(controller.allocate_device(device.id, "a1"));
  // Registered again, the fresh record is Available; a1 went with the old
  // one, so it cannot free what a2 holds now.
  controller.add_device(device, "rack-1");
  ASSERT_TRUE(controller.allocate_device(device.id, "a2"));
  EXPECT_EQ(controller.release_device_by_allocation("a1").error().display(), "Allocation not found: a1");
  EXPECT_EQ(registered(device.id).status, TALQDeviceStatus::Busy);
  // a2 is live on the new record, so a further allocation fails just as it would for any Busy
  // device.
  EXPECT_EQ(controller.allocate_device(device.id, "a3").error().display(),
            "Device allocation failed for " + device.id + ": Device not available");
  EXPECT_TRUE(controller.release_device_by_allocation("a2"));
}

TEST_F(ControllerTest, ReleaseAllFreesEveryUnlockedDevice) {
  const std::string busy = add(TALQDeviceType::CPU);
  const std::string offline = add(TALQDeviceType::CPU);
  const std::string held = add(TALQDeviceType::CPU);
  ASSERT_TRUE(controller.allocate_device(busy, "a1"));
  ASSERT_TRUE(controller.allocate_device(offline, "a2"));
  ASSERT_TRUE(controller.allocate_device(held, "a3"));
  // An Offline status set while the device is allocated shows that release-all keeps non-Busy
  // statuses, as single releases do.
  registered(offline).status = TALQDeviceStatus::Offline;
  {
    HeldLock lock(controller.device_cell(held), false);
    controller.release_all_devices();
  }
  EXPECT_EQ(registered(busy).status, TALQDeviceStatus::Available);
  EXPECT_EQ(registered(offline).status, TALQDeviceStatus::Offline);
  EXPECT_FALSE(registered(offline).allocation_id);
  EXPECT_EQ(registered(held).status, TALQDeviceStatus::Busy);  // skipped
  EXPECT_EQ(controller.release_device_by_allocation("a3").error().display(), "Allocation not found: a3");
}

TEST_F(ControllerTest, HeldCellIsSkippedBySynchronousReaders) {
  const std::string free_id = add(TALQDeviceType::GPU);
  const std::string held_id = add(TALQDeviceType::GPU);
  // An exclusive hold hides the device from the listing calls, yet device_count still counts it.
  // Counting does not read the cell.
  HeldLock lock(controller.device_cell(held_id), true);
  EXPECT_EQ(ids_of(controller.get_all_devices()), (std::vector{free_id}));
  EXPECT_EQ(ids_of(controller.get_devices_by_type(TALQDeviceType::GPU)), (std::vector{free_id}));
  EXPECT_EQ(controller.device_count(), 2u);
}

TEST_F(ControllerTest, FindSuitableDeviceScoresAndTies) {
  auto caps = [](std::optional<std::uint64_t> compute, std::optional<double> memory) {
    TALQDeviceCapabilities c;
    c.compute_units = compute;
    c.memory_gb = memory;
    return c;
  };
  // Expected scores: 64 compute units give 10064 and 8 GB of memory gives 10080, so the memory
  // device outranks the compute device below.
  EXPECT_EQ(TALQDeviceController::capability_score(caps(64, std::nullopt)), 10064u);
  EXPECT_EQ(TALQDeviceController::capability_score(caps(std::nullopt, 8.0)), 10080u);
  // 2^32 compute units with negative memory score the bare 10000, and 2^32-1 units give 9999. Both
  // results fit arithmetic that wraps at 32 bits.
  EXPECT_EQ(TALQDeviceController::capability_score(caps(4294967296u, -3.0)), 10000u);
  EXPECT_EQ(TALQDeviceController::capability_score(caps(4294967295u, std::nullopt)), 9999u);  // wraps
  TALQDeviceCapabilities all;
  all.storage_gb = 2.5;
  // NaN bandwidth and 1e300 GB of memory are edge inputs. The expected sum is unsigned-int literal
  // arithmetic, so with a 32-bit unsigned it also wraps.
  all.bandwidth_gbps = std::nan("");
  all.memory_gb = 1e300;
  EXPECT_EQ(TALQDeviceController::capability_score(all), 10000u + 12u + 4294967295u);

  const std::string compute = add(TALQDeviceType::GPU, "compute", caps(64, std::nullopt));
  const std::string memory = add(TALQDeviceType::GPU, "memory", caps(std::nullopt, 8.0));
  const std::string twin = add(TALQDeviceType::GPU, "twin", caps(std::nullopt, 8.0));
  // memory and twin tie at 10080, above compute's 10064, and the earlier-registered memory wins
  // the tie.
  EXPECT_EQ(controller.find_suitable_device(TALQDeviceType::GPU, {})->id, memory);

  // Busy and allocated devices are never candidates.
  ASSERT_TRUE(controller.allocate_device(memory, "a1"));
  EXPECT_EQ(controller.find_suitable_device(TALQDeviceType::GPU, {})->id, twin);
  registered(twin).status = TALQDeviceStatus::Busy;
  EXPECT_EQ(controller.find_suitable_device(TALQDeviceType::GPU, {})->id, compute);
  // Only compute is still a candidate here, and its 64 units fall short of the 65 required, so
  // nothing is found.
  EXPECT_FALSE(controller.find_suitable_device(TALQDeviceType::GPU, caps(65, std::nullopt)));
  EXPECT_FALSE(controller.find_suitable_device(TALQDeviceType::Sensor, {}));

  // Equal scores: the first registered wins, whatever the map order.
  TALQDeviceController many(env);
  std::string first;
  for (int i = 0; i < 50; ++i) {
    TALQDevice d = TALQDevice::create("n", TALQDeviceType::CPU, env->utc());
    if (i == 0) first = d.id;
    many.add_device(std::move(d), "x");
  }
  EXPECT_EQ(many.find_suitable_device(TALQDeviceType::CPU, {})->id, first);
}

TEST_F(ControllerTest, MockDeviceFollowsItsDraws) {
  // Queued draws in use order: type 0 gives CPU, 31 gives 32 cores, 999 gives 1099 compute units
  // and 0 gives 1.0 GB. That fits a 1-based core count, compute units offset by 100 and memory
  // starting at 1.0 GB.
  env->queue_random({0, 31, 999, 0});
  TALQDevice cpu = controller.create_mock_device_for_discovery();
  EXPECT_EQ(cpu.name, "CPU-32-cores");
  EXPECT_EQ(cpu.device_type, TALQDeviceType::CPU);
  EXPECT_EQ(cpu.capabilities.compute_units, 1099u);
  EXPECT_EQ(cpu.capabilities.memory_gb, 1.0);
  EXPECT_EQ(cpu.status, TALQDeviceStatus::Unknown);
  EXPECT_FALSE(cpu.capabilities.storage_gb || cpu.capabilities.bandwidth_gbps);
  // A mock device is only built and returned. It is never registered.
  EXPECT_EQ(controller.device_count(), 0u);

  // Draws past a range wrap, going by the results: 9 lands on Network, 99 on 100 Gbps and 1000 on
  // the lowest compute value, 100. Uniform 0.999 keeps memory just under the 65.0 bound.
  env->queue_random({9, 99, 1000});
  env->queue_uniform({0.999});
  TALQDevice network = controller.create_mock_device_for_discovery();
  EXPECT_EQ(network.name, "Network-100-Gbps");
  EXPECT_EQ(network.capabilities.compute_units, 100u);
  EXPECT_LT(*network.capabilities.memory_gb, 65.0);

  // clang-format off
  const std::map<TALQDeviceType, std::pair<std::string, std::uint64_t>> forms = {
      {TALQDeviceType::CPU, {"CPU-%-cores", 32}},       {TALQDeviceType::GPU, {"GPU-%-GB", 24}},
      {TALQDeviceType::Memory, {"Memory-%-GB", 64}},    {TALQDeviceType::Storage, {"Storage-%-TB", 10}},
      {TALQDeviceType::Network, {"Network-%-Gbps", 100}}};
  // clang-format on
  for (int i = 0; i < 500; ++i) {  // seeded generator
    const TALQDevice mock = controller.create_mock_device_for_discovery();
    ASSERT_TRUE(forms.contains(mock.device_type)) << mock.name;
    const auto& [form, range] = forms.at(mock.device_type);
    const std::size_t hole = form.find('%');
    ASSERT_TRUE(mock.name.starts_with(form.substr(0, hole)) && mock.name.ends_with(form.substr(hole + 1)));
    // The '%' in the pattern stands for the digits, so the digit count is name length minus
    // (pattern length - 1). For example "GPU-12-GB" (9) against "GPU-%-GB" (8) gives 2 digits
    // starting at hole.
    const std::uint64_t n = std::stoull(mock.name.substr(hole, mock.name.size() - form.size() + 1));
    EXPECT_TRUE(n >= 1 && n <= range) << mock.name;
    EXPECT_TRUE(*mock.capabilities.compute_units >= 100 && *mock.capabilities.compute_units <= 1099);
    EXPECT_TRUE(*mock.capabilities.memory_gb >= 1.0 && *mock.capabilities.memory_gb < 65.0);
  }
}

// --- Health ---------------------------------------------------------------------

TEST_F(ControllerTest, HealthChecksScoreThePreviousStatusAndOnlyLowerIt) {
  // Includes statuses that are unusual starting points, such as Unknown, Error and Allocated, so
  // every previous status gets scored.
  const std::vector<TALQDeviceStatus> statuses = {TALQDeviceStatus::Unknown,  TALQDeviceStatus::Available,
                                                  TALQDeviceStatus::Busy,     TALQDeviceStatus::Error,
                                                  TALQDeviceStatus::Offline,  TALQDeviceStatus::Maintenance,
                                                  TALQDeviceStatus::Degraded, TALQDeviceStatus::Allocated};
  for (int i = 0; i < 80; ++i) {
    // Cycles the types, and the status changes once per block of kDeviceTypeCount devices, so
    // types and statuses are mixed across the 80 devices.
    const std::string id = add(static_cast<TALQDeviceType>(i % kDeviceTypeCount));
    registered(id).status = statuses[static_cast<std::size_t>(i / kDeviceTypeCount) % statuses.size()];
    registered(id).health_metrics.uptime_seconds = 100;
  }
  for (int round = 0; round < 3; ++round) {
    // A snapshot taken before the check gives the previous status and metrics each new score is
    // compared against.
    std::map<std::string, TALQDevice> before;
    for (const auto& device : controller.get_all_devices()) before.emplace(device.id, device);
    // The clock moves 1 s per round, yet uptime is expected to grow by a fixed 30 each check.
    // last_seen, by contrast, follows the clock.
    env->advance(std::chrono::seconds(1));
    const auto scores = controller.perform_health_checks();
    ASSERT_EQ(scores.size(), before.size());
    for (const auto& [id, score] : scores) {
      const TALQDevice& old = before.at(id);
      const TALQDevice& now = registered(id);
      const TALQDeviceHealthMetrics& m = now.health_metrics;
      EXPECT_TRUE(m.cpu_usage_percent >= 0 && m.cpu_usage_percent < 100);
      EXPECT_TRUE(m.memory_usage_percent >= 0 && m.memory_usage_percent < 100);
      EXPECT_TRUE(m.temperature_celsius >= 30 && m.temperature_celsius < 80);
      EXPECT_TRUE(m.network_latency_ms >= 0 && m.network_latency_ms < 200);
      EXPECT_TRUE(m.response_time_ms >= 0 && m.response_time_ms < 150);
      EXPECT_TRUE(m.battery_level_percent >= 0 && m.battery_level_percent < 100);
      EXPECT_LT(m.throughput, 1000u);
      EXPECT_LT(m.disk_iops, 500u);
      EXPECT_EQ(m.uptime_seconds, old.health_metrics.uptime_seconds + 30);
      EXPECT_LE(m.error_count - old.health_metrics.error_count, 1u);
      EXPECT_EQ(now.last_seen, env->utc());

      // dynamic_health_score is called on a copy of the old record, which suggests the call may
      // change the record it is called on.
      TALQDevice scored = old;
      EXPECT_EQ(score, scored.dynamic_health_score(m));
      // The score is capped by the previous status's own score, so a check can lower a device's
      // standing but never raise it.
      EXPECT_LE(score, status_score(old.status));
      // Below 20 gives Error, below 50 Maintenance and below 70 Degraded. From 70 up the previous
      // status stays. For example, 45 yields Maintenance.
      const TALQDeviceStatus expected = score < 20   ? TALQDeviceStatus::Error
                                        : score < 50 ? TALQDeviceStatus::Maintenance
                                        : score < 70 ? TALQDeviceStatus::Degraded
                                                     : old.status;
      EXPECT_EQ(now.status, expected);
      // Error and Unknown always end as Error, so their status scores must already lie below 20.
      if (old.status == TALQDeviceStatus::Error || old.status == TALQDeviceStatus::Unknown) {
        EXPECT_EQ(now.status, TALQDeviceStatus::Error);
      }
    }
  }
}

TEST_F(ControllerTest, HealthCheckKeepsTheAllocationOfALoweredDevice) {
  const std::string id = add(TALQDeviceType::CPU);
  ASSERT_TRUE(controller.allocate_device(id, "a1"));
  // Busy (80) - cpu 75% (15) - one new error (5) - battery 12.5 (15) = 45
  env->queue_uniform({0.75, 0, 0, 0.005});
  env->queue_random({1234});
  env->queue_uniform({0.5, 0.5, 0.125, 0});
  const auto scores = controller.perform_health_checks();
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0], std::make_pair(id, std::uint8_t{45}));
  const TALQDevice& device = registered(id);
  // Lowered to Maintenance by the score of 45, yet the allocation id stays attached to the device.
  EXPECT_EQ(device.status, TALQDeviceStatus::Maintenance);
  EXPECT_EQ(device.allocation_id, "a1");
  EXPECT_EQ(device.health_metrics.throughput, 234u);
  EXPECT_EQ(device.health_metrics.disk_iops, 250u);
  EXPECT_EQ(device.health_metrics.error_count, 1u);

  EXPECT_EQ(*controller.get_device_health(id), device.health_metrics);
  EXPECT_EQ(controller.get_all_device_health().at(id), device.health_metrics);
  EXPECT_EQ(controller.get_device_health("nope").error().display(), "Device not found: nope");
  // Static call; the test checks only the returned text, which echoes the interval.
  EXPECT_EQ(TALQDeviceController::start_health_checks(30), "Health check task started with interval 30 seconds");
}

// --- Discovery ------------------------------------------------------------------

class DiscoveryTest : public ControllerTest {
 protected:
  // Runs after the base fixture and after the fixture member is built, because members are
  // initialised before the constructor body.
  DiscoveryTest() { fixture.standard_machine(); }
  // Queues 0.5 for the pass's first uniform draw, which adds no simulated device. The 0.04 queued
  // in a later test does add one.
  void no_simulated_device() { env->queue_uniform({0.5}); }
  // Bound to the base class's env, which exists already because base members are built first.
  ProbeFixture fixture{*env};
};

TEST_F(DiscoveryTest, RefreshRules) {
  // One row per refresh rule: type, status before, whether allocated, the metric values to set,
  // and the status expected after a discovery pass.
  struct Case {
    TALQDeviceType type;
    TALQDeviceStatus before;
    bool allocated;
    double cpu, temperature, latency, response;
    std::uint32_t errors;
    TALQDeviceStatus after;
  };
  using T = TALQDeviceType;
  using S = TALQDeviceStatus;
  // Rows sit on both sides of a limit. For a CPU, temperature 90 leaves cpu 95 to decide (Busy)
  // while 90.5 degrades. NaN usage changes nothing, and Memory turns Degraded at 6 errors but not
  // 5.
  const Case cases[] = {
      {T::CPU, S::Available, false, 95, 90, 0, 0, 0, S::Busy},
      {T::CPU, S::Busy, false, 80, 80, 0, 0, 0, S::Available},
      {T::CPU, S::Available, false, 0, 90.5, 0, 0, 0, S::Degraded},
      {T::CPU, S::Available, false, std::nan(""), 0, 0, 0, 0, S::Available},
      {T::GPU, S::Available, false, 90, 0, 0, 0, 0, S::Busy},
      {T::GPU, S::Available, false, 0, 95.5, 0, 0, 0, S::Degraded},
      {T::Network, S::Available, false, 0, 0, 150, 0, 0, S::Busy},
      {T::Network, S::Available, false, 0, 0, 250, 0, 0, S::Degraded},
      {T::Storage, S::Available, false, 0, 0, 0, 75, 0, S::Busy},
      {T::Storage, S::Available, false, 99, 99, 999, 101, 0, S::Degraded},
      {T::Memory, S::Available, false, 99, 99, 0, 0, 5, S::Available},
      {T::Memory, S::Available, false, 0, 0, 0, 0, 6, S::Degraded},
      {T::Sensor, S::Error, false, 0, 0, 0, 0, 0, S::Available},
      {T::CPU, S::Allocated, false, 0, 0, 0, 0, 0, S::Allocated},
      {T::CPU, S::Allocated, false, 99, 0, 0, 0, 0, S::Degraded},
      {T::CPU, S::Offline, false, 0, 0, 0, 0, 0, S::Available},
      {T::CPU, S::Maintenance, false, 0, 0, 0, 0, 0, S::Available},
      // A device handed out stays Busy while quiet, and degrades like any other.
      {T::CPU, S::Busy, true, 0, 0, 0, 0, 0, S::Busy},
      {T::CPU, S::Error, true, 0, 0, 0, 0, 0, S::Busy},
      {T::CPU, S::Busy, true, 99, 0, 0, 0, 0, S::Degraded},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = add(c.type);
    if (c.allocated) {
      // The allocation id embeds the device id, so every row's id is unique.
      ASSERT_TRUE(controller.allocate_device(id, "a-" + id));
    }
    TALQDevice& d = registered(id);
    d.status = c.before;
    d.health_metrics.cpu_usage_percent = c.cpu;
    d.health_metrics.temperature_celsius = c.temperature;
    d.health_metrics.network_latency_ms = c.latency;
    d.health_metrics.response_time_ms = c.response;
    d.health_metrics.error_count = c.errors;
    ids.push_back(id);
  }
  // An extra device held under a shared lock during the pass; its Error status must survive
  // untouched.
  const std::string held = add(TALQDeviceType::CPU);
  registered(held).status = TALQDeviceStatus::Error;

  // Every refreshed device's last_seen must then equal this advanced time.
  env->advance(std::chrono::seconds(10));
  no_simulated_device();
  TALQDiscoveryResult result;
  {
    HeldLock lock(controller.device_cell(held), false);
    auto discovered = controller.discover_devices();
    ASSERT_TRUE(discovered);
    result = std::move(*discovered);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(registered(ids[i]).status, cases[i].after) << "case " << i;
    EXPECT_EQ(registered(ids[i]).last_seen, env->utc());
    EXPECT_EQ(registered(ids[i]).allocation_id.has_value(), cases[i].allocated);
  }
  EXPECT_EQ(registered(held).status, TALQDeviceStatus::Error);
  // updated_devices lists exactly the rows, so the held device is neither refreshed nor reported.
  EXPECT_EQ(result.updated_devices.size(), std::size(cases));
  for (const auto& copy : result.updated_devices) EXPECT_NE(copy.id, held);
}

TEST_F(DiscoveryTest, FirstCallRegistersTheProbedHardware) {
  no_simulated_device();
  auto result = controller.discover_devices();
  ASSERT_TRUE(result);
  std::vector<std::string> names;
  for (const auto& device : result->discovered_devices) {
    names.push_back(device.name);
    EXPECT_EQ(device.status, TALQDeviceStatus::Available);
    EXPECT_TRUE(device.location);
  }
  // Names and order come from the fixture's standard machine: CPU, memory, one disk, one network
  // interface.
  EXPECT_EQ(names,
            (std::vector<std::string>{"CPU-2-cores-4-threads", "Memory-8GB-total", "Storage-1-sda", "Network-1-eth0"}));
  EXPECT_TRUE(result->updated_devices.empty());
  EXPECT_TRUE(result->removed_devices.empty());
  EXPECT_EQ(result->total_devices, 4u);
  EXPECT_EQ(result->text(), "TALQDiscoveryResult(discovered: 4, updated: 0, removed: 0, total: 4)");
  EXPECT_EQ(controller.device_count(), 4u);
}

TEST_F(DiscoveryTest, SimulatedDeviceIsRegisteredUnknown) {
  env->queue_uniform({0.04});
  // Draws choose a GPU with 1 GB. The simulated device goes last and keeps status Unknown, unlike
  // probed hardware, which is Available.
  env->queue_random({1, 0, 5, 0});  // GPU-1-GB
  auto result = controller.discover_devices();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->discovered_devices.size(), 5u);
  const TALQDevice& simulated = result->discovered_devices.back();
  EXPECT_EQ(simulated.name, "GPU-1-GB");
  EXPECT_EQ(simulated.status, TALQDeviceStatus::Unknown);
  EXPECT_EQ(registered(simulated.id).status, TALQDeviceStatus::Unknown);
  EXPECT_EQ(result->total_devices, 5u);
}

TEST_F(DiscoveryTest, KnownHardwareKeepsItsRecord) {
  // discover_system_devices registers the probed hardware without a full discovery pass. Calling
  // it again at 494 adds no duplicates.
  ASSERT_TRUE(controller.discover_system_devices({}));
  ASSERT_EQ(controller.device_count(), 4u);
  const std::string cpu = controller.get_devices_by_type(TALQDeviceType::CPU).at(0).id;
  ASSERT_TRUE(controller.allocate_device(cpu, "job"));

  env->advance(std::chrono::seconds(1));
  ASSERT_TRUE(controller.discover_system_devices({}));
  no_simulated_device();
  auto result = controller.discover_devices();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->discovered_devices.empty());
  EXPECT_EQ(result->updated_devices.size(), 4u);
  EXPECT_EQ(result->total_devices, 4u);
  EXPECT_EQ(controller.device_count(), 4u);
  // Rediscovery refreshes the existing CPU record instead of replacing it, so its allocation and
  // Busy status survive.
  EXPECT_EQ(registered(cpu).allocation_id, "job");
  EXPECT_EQ(registered(cpu).status, TALQDeviceStatus::Busy);

  // New hardware still registers.
  fixture.block("sdb", "8\n");
  no_simulated_device();
  result = controller.discover_devices();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->discovered_devices.size(), 1u);
  EXPECT_TRUE(result->discovered_devices[0].name.ends_with("-sdb"));
}

TEST_F(DiscoveryTest, StaleDevicesAreRemovedWithTheirAllocation) {
  no_simulated_device();
  ASSERT_TRUE(controller.discover_devices());
  const std::string kept = add(TALQDeviceType::Sensor, "kept");
  const std::string stale = add(TALQDeviceType::Sensor, "stale");
  ASSERT_TRUE(controller.allocate_device(stale, "a-stale"));
  ASSERT_TRUE(controller.allocate_device(kept, "a-kept"));
  // kept's age will be exactly 300 s and stale's 300 s plus 1 ns. Only stale is removed, so an age
  // of exactly 300 s still counts as fresh.
  registered(kept).last_seen = env->utc();
  registered(stale).last_seen = {env->utc().secs - 1, 999'999'999};  // 1 ns older

  // The readers keep the refresh away from both, so only their age counts.
  env->advance(std::chrono::seconds(300));
  no_simulated_device();
  TALQDiscoveryResult result;
  {
    HeldLock hold_kept(controller.device_cell(kept), false);
    HeldLock hold_stale(controller.device_cell(stale), false);
    auto discovered = controller.discover_devices();
    ASSERT_TRUE(discovered);
    result = std::move(*discovered);
  }
  EXPECT_EQ(result.removed_devices, (std::vector{stale}));
  // The four probed devices plus kept.
  EXPECT_EQ(result.total_devices, 5u);
  EXPECT_FALSE(controller.device_cell(stale));
  EXPECT_EQ(ids_of(controller.get_devices_by_type(TALQDeviceType::Sensor)), (std::vector{kept}));
  EXPECT_EQ(controller.release_device_by_allocation("a-stale").error().display(), "Allocation not found: a-stale");
  EXPECT_TRUE(controller.release_device_by_allocation("a-kept"));
}

TEST_F(DiscoveryTest, FailedPassesAreRetriedTwice) {
  // Without cpuinfo the CPU probe fails on every attempt.
  std::filesystem::remove(env->proc_root() / "cpuinfo");
  const std::string old = add(TALQDeviceType::CPU);
  registered(old).status = TALQDeviceStatus::Error;
  testing::CapturingSink sink;
  auto result = controller.discover_devices();
  ASSERT_FALSE(result);
  const std::string error = "Device error: Failed to read cpuinfo: No such file or directory (os error 2)";
  EXPECT_EQ(result.error().display(), error);
  // Two warnings and two 500 ms sleeps before the error is returned, so three attempts in all, and
  // no wait follows the last one.
  EXPECT_EQ(sink.messages_of("talq::device::controller"),
            (std::vector<std::string>{"Device discovery attempt 1 failed: " + error + ", retrying in 500ms",
                                      "Device discovery attempt 2 failed: " + error + ", retrying in 500ms"}));
  for (const auto& record : sink.records()) EXPECT_EQ(record.level, logging::Level::Warn);
  EXPECT_EQ(env->sleeps(),
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(500)}));
  // The refreshes of the failed passes stay; nothing was merged.
  EXPECT_EQ(registered(old).status, TALQDeviceStatus::Available);
  EXPECT_EQ(controller.device_count(), 1u);
}

TEST_F(DiscoveryTest, ASecondAttemptCanSucceed) {
  std::filesystem::remove(env->proc_root() / "cpuinfo");
  // The hook runs at each sleep. Recreating cpuinfo during the first sleep lets the second attempt
  // succeed.
  env->on_sleep = [this] { fixture.cpuinfo("processor\t: 0\n"); };
  testing::CapturingSink sink;
  no_simulated_device();
  auto result = controller.discover_devices();
  ASSERT_TRUE(result);
  EXPECT_EQ(sink.messages_of("talq::device::controller").size(), 1u);
  EXPECT_EQ(env->sleeps().size(), 1u);
  EXPECT_EQ(result->discovered_devices.at(0).name, "CPU-0-cores-1-threads");
}

TEST_F(DiscoveryTest, InstalledEngineReplacesTheProbe) {
  DiscoveryConfig config;
  config.enable_plugin_discovery = false;
  // Plugin discovery is off, so the engine reports only its mock devices built from the given
  // system info.
  auto engine = std::make_shared<TALQDeviceDiscovery>(config, SystemInfo{.cpu_count = 8}, env);
  controller.set_discovery(engine);
  no_simulated_device();
  auto result = controller.discover_devices();
  ASSERT_TRUE(result);
  std::vector<std::string> names;
  for (const auto& device : result->discovered_devices) names.push_back(device.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Mock CPU (8 cores)", "Mock Memory (0.00 GB)", "Mock Loopback Interface"}));
  // Registered as the engine delivered them: no location, status Unknown.
  EXPECT_EQ(registered(result->discovered_devices[0].id).status, TALQDeviceStatus::Unknown);

  // The next pass gets the same mock devices and keeps their records.
  no_simulated_device();
  result = controller.discover_devices();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->discovered_devices.empty());
  EXPECT_EQ(result->total_devices, 3u);
  // The engine keeps its own list of known devices, apart from the controller's registry.
  EXPECT_EQ(engine->known_devices().size(), 3u);
}

// Discovery, allocation and health from several threads at once: the
// controller orders them (a sanitizer build reports any unordered access),
// and afterwards every allocation entry and its device agree.
TEST_F(DiscoveryTest, CallsFromSeveralThreadsAreOrdered) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(add(TALQDeviceType::Sensor, "s" + std::to_string(i)));
  constexpr int kRounds = 2000;
  // Device k % 16 gets allocation "ak", and the releaser frees "ak" for the same k. Either call
  // may fail depending on interleaving, so the results are ignored.
  std::thread allocator([&] {
    for (int k = 0; k < kRounds; ++k) (void)controller.allocate_device(ids[k % ids.size()], "a" + std::to_string(k));
  });
  std::thread releaser([&] {
    for (int k = 0; k < kRounds; ++k) (void)controller.release_device_by_allocation("a" + std::to_string(k));
  });
  std::thread discoverer([&] {
    for (int pass = 0; pass < 20; ++pass) {
      EXPECT_TRUE(controller.discover_devices());
      EXPECT_TRUE(controller.discover_system_devices({}));
      (void)controller.perform_health_checks();
      // Discovery may remove stale devices, but the 16 sensors were seen at the current time and
      // the fake clock does not move here, so at least 16 remain.
      EXPECT_GE(controller.get_all_devices().size(), ids.size());
    }
  });
  allocator.join();
  releaser.join();
  discoverer.join();

  // Each leftover allocation must be releasable through its device's id. After that, no "ak" may
  // remain, which shows no entry outlived or lost its device.
  for (const TALQDevice& device : controller.get_all_devices()) {
    if (device.allocation_id) {
      EXPECT_TRUE(controller.release_device_by_allocation(*device.allocation_id));
    }
  }
  for (int k = 0; k < kRounds; ++k) {
    EXPECT_FALSE(controller.release_device_by_allocation("a" + std::to_string(k))) << k;
  }
}

}  // namespace
}  // namespace talq
