/*
 * Drives the discovery engine through stub providers and plug-ins on a fake environment, then
 * checks what a run returns, logs and counts. Each test starts from all_off and switches on only
 * the categories it needs. It adds providers through providers() or plug-ins through with_plugins,
 * calls discover_all, and reads stats(), known_devices() and the captured log messages. The fake
 * environment's monotonic_step fixes how long every run appears to take, so the duration
 * statistics are exact numbers. The last test moves the engine into a controller to check how its
 * results are merged by id there.
 */
#include <gtest/gtest.h>

#include <functional>

#include "device/controller.hpp"
#include "device/discovery/discovery_engine.hpp"
#include "support/capturing_sink.hpp"
#include "support/fake_device_env.hpp"

namespace talq {
namespace {

using testing::CapturingSink;
using testing::FakeDeviceEnv;

// Provider whose answer comes from a test-supplied function; it counts its discover calls so tests
// can check whether, and how often, the engine asked it.
class StubProvider : public DeviceProvider {
 public:
  StubProvider(std::string name, std::vector<TALQDeviceType> types,
               std::function<std::expected<std::vector<TALQDevice>, std::string>(TALQDeviceType)> answer,
               bool supported = true)
      : name_(std::move(name)), types_(std::move(types)), answer_(std::move(answer)), supported_(supported) {}

  std::string name() const override { return name_; }
  std::vector<TALQDeviceType> supported_device_types() const override { return types_; }
  // Always answers for the first listed type, whatever category the engine is running, so a
  // provider listing a type twice still yields one device per call; types_ must not be empty.
  std::expected<std::vector<TALQDevice>, std::string> discover(const SystemInfo&) override {
    ++calls;
    return answer_(types_.front());
  }
  // With false the engine must skip the provider entirely, so calls stays at zero.
  bool is_supported(const SystemInfo&) const override { return supported_; }

  int calls = 0;

 private:
  std::string name_;
  std::vector<TALQDeviceType> types_;
  std::function<std::expected<std::vector<TALQDevice>, std::string>(TALQDeviceType)> answer_;
  bool supported_;
};

// Plug-in whose result comes from a test function; its lifecycle state is kept by the
// PluginWrapper around it, not here.
class StubPlugin : public DevicePlugin {
 public:
  explicit StubPlugin(std::function<std::expected<std::vector<TALQDevice>, PluginError>()> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::vector<TALQDevice>, PluginError> discover(const SystemInfo&) override { return answer_(); }

 private:
  std::function<std::expected<std::vector<TALQDevice>, PluginError>()> answer_;
};

// Builds a device with empty capabilities, typed CPU unless a type is given.
TALQDevice device(const std::string& name, TALQDeviceType type = TALQDeviceType::CPU) {
  return TALQDevice::create(name, type, {});
}

// Names in result order, so a comparison checks both which devices came back and the order of the
// categories that produced them.
std::vector<std::string> names_of(const std::vector<TALQDevice>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name);
  return names;
}

// All eight switches start false, so each test turns on only what it uses.
DiscoveryConfig all_off() { return {false, false, false, false, false, false, false, false}; }

class EngineTest : public ::testing::Test {
 protected:
  // Shared so that the engine and, in the last test, the controller use the same fake environment
  // that the tests adjust.
  std::shared_ptr<FakeDeviceEnv> env = std::make_shared<FakeDeviceEnv>();
  CapturingSink sink;
};

TEST_F(EngineTest, AllSwitchesOffStillCountsTheRun) {
  env->monotonic_step = std::chrono::milliseconds(4);  // every reading 4 ms later
  // With every switch off the run discovers nothing, yet it still times itself and updates the
  // statistics.
  TALQDeviceDiscovery engine(all_off(), {}, env);
  auto found = engine.discover_all();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(sink.records().empty());
  // One run of 4 ms gives an average of exactly 4.0.
  EXPECT_DOUBLE_EQ(engine.stats().average_duration_ms, 4.0);
  // Runs of other lengths: the average is the mean of all runs so far
  // (4, 10, 1 ms), not of the last two.
  env->monotonic_step = std::chrono::milliseconds(10);
  found = engine.discover_all();
  EXPECT_EQ(engine.stats().last_duration_ms, 10u);
  // (4 + 10) / 2 = 7.
  EXPECT_DOUBLE_EQ(engine.stats().average_duration_ms, 7.0);
  env->monotonic_step = std::chrono::milliseconds(1);
  found = engine.discover_all();
  const DiscoveryStats stats = engine.stats();
  EXPECT_EQ(stats.total_runs, 3u);
  // Empty runs still count as completed, matching total_runs.
  EXPECT_EQ(stats.completed_runs, 3u);
  EXPECT_EQ(stats.last_duration_ms, 1u);
  // (4 + 10 + 1) / 3 = 5; a mean of only the last two runs would give 5.5.
  EXPECT_DOUBLE_EQ(stats.average_duration_ms, 5.0);
  EXPECT_EQ(stats.total_devices_found, 0u);
}

TEST_F(EngineTest, CategoriesInOrderWithTheirSwitches) {
  DiscoveryConfig config = all_off();
  // Memory, Storage, plug-ins and the mock fallback stay off.
  config.enable_cpu_discovery = config.enable_gpu_discovery = config.enable_usb_discovery = true;
  config.enable_network_discovery = true;
  TALQDeviceDiscovery engine(config, {}, env);
  // Names each device after the type it was asked for, so the result list shows which categories
  // ran and in what order.
  auto echo = [](TALQDeviceType type) -> std::expected<std::vector<TALQDevice>, std::string> {
    return std::vector<TALQDevice>{device(std::string(device_type_name(type)), type)};
  };
  std::vector<std::shared_ptr<StubProvider>> providers;
  // Providers are added in a shuffled order, so the result order shows the engine's category order
  // rather than registration order.
  for (TALQDeviceType type : {TALQDeviceType::GPU, TALQDeviceType::Sensor, TALQDeviceType::Memory,
                              TALQDeviceType::Network, TALQDeviceType::CPU}) {
    // Each lists its type twice; the engine must still call it at most once.
    providers.push_back(std::make_shared<StubProvider>("p", std::vector{type, type}, echo));
    engine.providers().add_provider(providers.back());
  }
  // Supports CPU but reports itself unsupported on this system, so it must never be called.
  auto unsupported = std::make_shared<StubProvider>("u", std::vector{TALQDeviceType::CPU}, echo, false);
  engine.providers().add_provider(unsupported);

  auto found = engine.discover_all();
  // CPU, Memory (off), Storage (off), Network, GPU, USB asks Sensor.
  EXPECT_EQ(names_of(*found), (std::vector<std::string>{"CPU", "Network", "GPU", "Sensor"}));
  // At most once, and zero for the Memory provider, whose category is off.
  for (const auto& provider : providers) EXPECT_LE(provider->calls, 1);
  EXPECT_EQ(unsupported->calls, 0);
  // Four categories returned devices: CPU, Network, GPU and USB.
  EXPECT_EQ(engine.stats().last_successful_categories, 4u);
  EXPECT_EQ(engine.stats().total_devices_found, 4u);  // counted once each
}

TEST_F(EngineTest, ProviderAndPluginFailuresAreLoggedAndSkipped) {
  DiscoveryConfig config = all_off();
  // The mock fallback is on but must stay unused, since the working plug-in still yields a device.
  config.enable_cpu_discovery = config.enable_plugin_discovery = config.enable_mock_fallback = true;
  TALQDeviceDiscovery engine(config, {}, env);
  // A provider error does not stop the run; it is logged under the providers target with the
  // provider's name and message.
  engine.providers().add_provider(
      std::make_shared<StubProvider>("broken", std::vector{TALQDeviceType::CPU},
                                     [](TALQDeviceType) -> std::expected<std::vector<TALQDevice>, std::string> {
                                       return std::unexpected(std::string("no access"));
                                     }));
  // Its error detail is dropped from the log: the expected message carries only the text for the
  // error kind.
  auto failing = std::make_shared<PluginWrapper>(
      PluginMetadata{.name = "p"}, std::make_unique<StubPlugin>([] {
        return std::unexpected(PluginError{PluginErrorKind::UnsupportedPlatform, "ignored"});
      }));
  // The plug-in sees its own state from inside discover.
  const PluginWrapper* working_self = nullptr;
  std::optional<PluginState::Kind> seen_inside;
  auto working = std::make_shared<PluginWrapper>(PluginMetadata{.name = "q"}, std::make_unique<StubPlugin>([&] {
                                                   seen_inside = working_self->state().kind;
                                                   return std::vector<TALQDevice>{device("from plugin")};
                                                 }));
  // Set after construction because the lambda needs the wrapper's address; the lambda only runs
  // once discover_all calls the plug-in.
  working_self = working.get();
  // Registered but never enabled, so its discover never runs and its state stays Loaded.
  auto disabled = std::make_shared<PluginWrapper>(
      PluginMetadata{}, std::make_unique<StubPlugin>([] { return std::vector<TALQDevice>{device("never")}; }));
  // with_plugins hands the registry to the callback; enabling a name that was never registered
  // changes nothing in the results below.
  engine.with_plugins([&](PluginRegistry& registry) {
    registry.register_plugin("p", failing);
    registry.register_plugin("q", working);
    registry.register_plugin("off", disabled);
    registry.enable_plugin("p");
    registry.enable_plugin("q");
    registry.enable_plugin("unregistered");
  });
  // Registration alone leaves the plug-in Loaded; it is Idle only after a discovery pass.
  EXPECT_EQ(failing->state().kind, PluginState::Kind::Loaded);

  auto found = engine.discover_all();
  EXPECT_EQ(names_of(*found), (std::vector<std::string>{"from plugin"}));
  EXPECT_EQ(sink.messages_of("talq::device::discovery::providers"),
            (std::vector<std::string>{"Provider broken failed: no access"}));
  EXPECT_EQ(sink.messages_of("talq::device::discovery::plugins"),
            (std::vector<std::string>{"Plugin p discovery failed: Unsupported platform for plugin"}));
  EXPECT_TRUE(sink.messages_of("talq::device::discovery").empty());  // no mock fallback
  // A failed plug-in returns to Idle just as a successful one does.
  EXPECT_EQ(failing->state().kind, PluginState::Kind::Idle);
  EXPECT_EQ(working->state().kind, PluginState::Kind::Idle);
  EXPECT_EQ(seen_inside, PluginState::Kind::Discovering);
  EXPECT_EQ(disabled->state().kind, PluginState::Kind::Loaded);
  // p failed and off is not enabled, leaving q's batch as the only one counted.
  EXPECT_EQ(engine.stats().last_plugin_batches, 1u);
  // Plug-ins are the only category that yielded devices, since the CPU provider failed.
  EXPECT_EQ(engine.stats().last_successful_categories, 1u);

  // display joins the kind's text and the detail with ": ".
  EXPECT_EQ((PluginError{PluginErrorKind::VersionMismatch, "2 != 3"}.display()), "Plugin version mismatch: 2 != 3");
  EXPECT_EQ((PluginError{PluginErrorKind::LoadFailed, "x"}.display()), "Plugin load failed: x");
}

TEST_F(EngineTest, MockFallback) {
  DiscoveryConfig config = all_off();
  config.enable_mock_fallback = config.enable_cpu_discovery = config.enable_memory_discovery = true;
  // 17179869184 bytes is 16 × 2^30, so the mock CPU reports 16.0 GB and the mock memory 16.00 GB;
  // cpu_count 8 appears both in the CPU's name and as its compute_units.
  TALQDeviceDiscovery engine(config, SystemInfo{.cpu_count = 8, .total_memory_bytes = 17179869184}, env);
  auto found = engine.discover_all();
  // One mock device per enabled category, CPU first and then Memory.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "Mock CPU (8 cores)");
  EXPECT_EQ((*found)[0].capabilities.compute_units, 8u);
  EXPECT_EQ((*found)[0].capabilities.memory_gb, 16.0);
  EXPECT_EQ((*found)[1].name, "Mock Memory (16.00 GB)");
  EXPECT_EQ((*found)[1].device_type, TALQDeviceType::Memory);
  EXPECT_EQ((*found)[1].capabilities.compute_units, 0u);
  EXPECT_EQ(sink.messages_of("talq::device::discovery"),
            (std::vector<std::string>{"No devices discovered, using mock fallback"}));
  // The fallback notice is logged at Info level.
  EXPECT_EQ(sink.records().at(0).level, logging::Level::Info);
  // Every fallback hands out the same devices, so nothing that merges by id
  // grows run by run.
  auto again = engine.discover_all();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].id, (*found)[0].id);
  EXPECT_EQ((*again)[1].id, (*found)[1].id);
  // The two mock devices still differ from each other in id, so known_devices keeps both.
  EXPECT_NE((*found)[0].id, (*found)[1].id);
  EXPECT_EQ(engine.known_devices().size(), 2u);

  config.enable_cpu_discovery = config.enable_memory_discovery = false;
  // With no category on, the fallback still runs and logs its notice but has nothing to mock, so
  // the result is empty.
  TALQDeviceDiscovery empty(config, {}, env);
  EXPECT_TRUE(empty.discover_all()->empty());
  // Two notices from the first engine's two runs plus one from this engine.
  EXPECT_EQ(sink.messages_of("talq::device::discovery").size(), 3u);
}

TEST_F(EngineTest, HostileProviderResults) {
  DiscoveryConfig config = all_off();
  config.enable_cpu_discovery = config.enable_gpu_discovery = true;
  TALQDeviceDiscovery engine(config, {}, env);
  // An empty-named CPU device that is given the same id as a GPU device from another provider.
  TALQDevice twin = device("", TALQDeviceType::CPU);
  twin.id = "same";
  TALQDevice later = device("later", TALQDeviceType::GPU);
  later.id = "same";
  twin.last_seen = later.last_seen = env->utc();  // fresh, so not removed as stale
  engine.providers().add_provider(
      std::make_shared<StubProvider>("many", std::vector{TALQDeviceType::CPU},
                                     [twin](TALQDeviceType) -> std::expected<std::vector<TALQDevice>, std::string> {
                                       // 100,000 copies share one id; copy 1 gets an empty id,
                                       // which is a second distinct key.
                                       std::vector<TALQDevice> devices(100'000, twin);
                                       devices[1].id = "";
                                       return devices;
                                     }));
  engine.providers().add_provider(
      std::make_shared<StubProvider>("gpu", std::vector{TALQDeviceType::GPU},
                                     [later](TALQDeviceType) -> std::expected<std::vector<TALQDevice>, std::string> {
                                       return std::vector<TALQDevice>{later};
                                     }));
  auto found = engine.discover_all();
  // Every returned device is kept in the result, duplicates included: 100,000 + 1.
  ASSERT_EQ(found->size(), 100'001u);
  const auto known = engine.known_devices();
  // known_devices is keyed by id: one entry for "same" and one for the empty id.
  EXPECT_EQ(known.size(), 2u);
  // The GPU provider runs after the CPU provider, so its device replaces the earlier entry under
  // "same".
  EXPECT_EQ(known.at("same").name, "later");
  // Counted per returned device, not per distinct id.
  EXPECT_EQ(engine.stats().total_devices_found, 100'001u);

  // Installed in a controller: merged by id, so one record per distinct id.
  TALQDeviceController controller(env);
  // The engine is moved into the controller, so the local engine must not be used after this line.
  controller.set_discovery(std::make_shared<TALQDeviceDiscovery>(std::move(engine)));
  env->queue_uniform({0.5});
  auto result = controller.discover_devices();
  ASSERT_TRUE(result);
  // The controller merges by id, leaving two records.
  EXPECT_EQ(result->discovered_devices.size(), 2u);
  EXPECT_EQ(controller.device_count(), 2u);
  // Both of the controller's records count as CPU, although the engine's known_devices entry under
  // "same" is the GPU device.
  EXPECT_EQ(controller.get_devices_by_type(TALQDeviceType::CPU).size(), 2u);
}

}  // namespace
}  // namespace talq
