// Device controller paths that Python cannot fill a registry for: matching
// over 10^3 to 10^5 registered devices, one health check over 10^4 devices,
// copying out 10^5 devices, and the heap a registry of 10^5 devices takes.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target device_bench
// bench/device.py runs this beside the Python peers.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>

#include "device/controller.hpp"

namespace {

using namespace talq;

// Varied capabilities so every candidate is scored; the best one sits in
// the middle of the list.
std::unique_ptr<TALQDeviceController> filled(std::int64_t count) {
  auto controller = std::make_unique<TALQDeviceController>();
  for (std::int64_t i = 0; i < count; ++i) {
    TALQDeviceCapabilities capabilities;
    capabilities.compute_units = 1000 + static_cast<std::uint64_t>(i % 97);
    capabilities.memory_gb = 8.0 + static_cast<double>(i % 13);
    if (i == count / 2) capabilities.memory_gb = 64.0;
    TALQDevice device = TALQDevice::create("gpu-" + std::to_string(i), TALQDeviceType::GPU, {});
    device.capabilities = std::move(capabilities);
    controller->add_device(std::move(device), "bench");
  }
  return controller;
}

void BM_FindSuitableDevice(benchmark::State& state) {
  const auto controller = filled(state.range(0));
  TALQDeviceCapabilities requirements;
  requirements.compute_units = 1000;
  requirements.memory_gb = 4.0;
  for (auto _ : state) {
    auto best = controller->find_suitable_device(TALQDeviceType::GPU, requirements);
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_FindSuitableDevice)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PerformHealthChecks(benchmark::State& state) {
  const auto controller = filled(state.range(0));
  for (auto _ : state) {
    auto scores = controller->perform_health_checks();
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_PerformHealthChecks)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_GetAllDevices(benchmark::State& state) {
  const auto controller = filled(state.range(0));
  for (auto _ : state) {
    auto copies = controller->get_all_devices();
    benchmark::DoNotOptimize(copies);
  }
}
BENCHMARK(BM_GetAllDevices)->Arg(100000)->Unit(benchmark::kMillisecond);

// Heap bytes per registered device (malloc's bytes in use before and after).
void BM_RegistryMemory(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto controller = filled(state.range(0));
    const std::size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_device"] = static_cast<double>(after - before) / static_cast<double>(state.range(0));
    benchmark::DoNotOptimize(controller);
  }
}
BENCHMARK(BM_RegistryMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
