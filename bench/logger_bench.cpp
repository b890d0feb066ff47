// Logger throughput: records per second accepted by log_message (the
// caller's cost, on 1 to 8 threads sharing one logger), and lines per second
// written (accept plus the writer's formatting, rotation check and append,
// until the last line is in the file).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target logger_bench && build/bench/logger_bench
// bench/log.py runs this beside the interpreter's own logging.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "talq_logbench_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  talq::TALQFileSystem file_system() const { return talq::TALQFileSystem(path_); }

 private:
  fs::path path_;
};

TempRoot* g_root = nullptr;
std::shared_ptr<talq::TALQLogger> g_logger;

// Records accepted: one shared logger, whose writer drains in the background.
void BM_LogMessageAccepted(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_root = new TempRoot;
    g_logger = *talq::TALQLogger::create(talq::TALQLogConfig{}, g_root->file_system());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    g_logger->log_message(talq::TALQLogLevel::Info, "TALQ.Lifecycle",
                          "hook=AfterModulesStart module=api seq=" + std::to_string(i++));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_logger.reset();  // drains and joins outside the timed loop's accounting
    delete g_root;
  }
}
BENCHMARK(BM_LogMessageAccepted)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Records dropped by the level filter: the cheapest path.
void BM_LogMessageFilteredOut(benchmark::State& state) {
  TempRoot root;
  talq::TALQLogConfig config;
  config.level = talq::TALQLogLevel::Error;
  auto logger = *talq::TALQLogger::create(config, root.file_system());
  for (auto _ : state) logger->log_message(talq::TALQLogLevel::Info, "TALQ.Lifecycle", "hook=Startup");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageFilteredOut);

// Lines written: accept a burst, then wait until the writer has appended the
// last line (the logger's stop drains the queue and joins).
void BM_LinesWritten(benchmark::State& state) {
  constexpr int kBurst = 200000;
  const bool json = state.range(0) != 0;
  TempRoot root;
  talq::TALQLogConfig config;
  config.json_format = json;
  config.max_bytes = 8 << 20;
  for (auto _ : state) {
    auto logger = *talq::TALQLogger::create(config, root.file_system());
    for (int i = 0; i < kBurst; ++i) {
      logger->log_message(talq::TALQLogLevel::Info, "TALQ.Lifecycle",
                          "hook=AfterModulesStart module=api seq=" + std::to_string(i));
    }
    logger.reset();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetLabel(json ? "json" : "text");
}
BENCHMARK(BM_LinesWritten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
