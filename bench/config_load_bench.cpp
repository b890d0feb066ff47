// Loading a configuration of many keys from a JSON, YAML or TOML file, and
// reading values back. The files come from bench/config.py, which runs
// this binary with TALQ_BENCH_CONFIG_DIR set and reports the ratios against
// Python's own readers; run alone, point the variable at a directory holding
// tqx.json, tqx.yaml and tqx.toml.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config_manager.hpp"

namespace {

std::string config_dir() {
  const char* dir = std::getenv("TALQ_BENCH_CONFIG_DIR");
  return dir ? dir : "";
}

void load_file(benchmark::State& state, const char* name) {
  talq::TALQConfigManager manager;  // file sources only
  manager.add_file_source(config_dir() + "/" + name);
  for (auto _ : state) {
    auto loaded = manager.load();
    if (!loaded) state.SkipWithError(loaded.error().display().c_str());
  }
  state.counters["keys"] = static_cast<double>(manager.config().len());
}

void BM_LoadJson(benchmark::State& state) { load_file(state, "tqx.json"); }
void BM_LoadYaml(benchmark::State& state) { load_file(state, "tqx.yaml"); }
void BM_LoadToml(benchmark::State& state) { load_file(state, "tqx.toml"); }

void BM_ConfigGetF64(benchmark::State& state) {
  talq::TALQConfig config;
  config.set("section.value", " 2.5e-3 ");
  for (auto _ : state) benchmark::DoNotOptimize(config.get_f64("section.value"));
}

void BM_ManagerGet(benchmark::State& state) {
  talq::TALQConfigManager manager;  // file sources only
  manager.add_file_source(config_dir() + "/tqx.json");
  (void)manager.load();
  for (auto _ : state) benchmark::DoNotOptimize(manager.get("s50.k50"));
}

BENCHMARK(BM_LoadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadToml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigGetF64);
BENCHMARK(BM_ManagerGet);

}  // namespace

int main(int argc, char** argv) {
  if (config_dir().empty()) {
    std::fputs(
        "set TALQ_BENCH_CONFIG_DIR to a directory with tqx.json, tqx.yaml and tqx.toml "
        "(bench/config.py does this)\n",
        stderr);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
