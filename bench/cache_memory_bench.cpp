// The memory cache backend from 1 to 8 threads beside the plain alternative,
// one std::mutex over one std::unordered_map; and the heap bytes one entry
// costs at a million entries (16-byte keys, 32-byte values) in each.
// bench/cache.py alternates each pair round by round and sets the bytes per
// entry beside a Python dict of JSON text too.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target cache_memory_bench && build/bench/cache_memory_bench
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/backends/memory_backend.hpp"

namespace {

constexpr int kKeys = 4096;

std::vector<std::string> make_keys(int count, int offset = 0) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string number = std::to_string(offset + i);
    keys.push_back("session:" + std::string(8 - number.size(), '0') + number);  // 16 bytes
  }
  return keys;
}

const std::string kValue(32, 'v');

// One mutex over one map: what a program writes without a concurrent map.
class MutexMap {
 public:
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    map_[key] = value;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

talq::TALQMemoryCache* g_cache = nullptr;
MutexMap* g_map = nullptr;
const std::vector<std::string>& keys() {
  static const auto all = make_keys(kKeys);
  return all;
}

void fill_cache() {
  g_cache = new talq::TALQMemoryCache;
  for (const auto& key : keys()) (void)g_cache->set(key, kValue, std::nullopt);
}
void fill_map() {
  g_map = new MutexMap;
  for (const auto& key : keys()) g_map->set(key, kValue);
}

void BM_MemoryCacheGet(benchmark::State& state) {
  if (state.thread_index() == 0) fill_cache();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) benchmark::DoNotOptimize(g_cache->get(keys()[i++ % kKeys]));
  state.SetItemsProcessed(state.iterations());
}
void BM_MutexMapGet(benchmark::State& state) {
  if (state.thread_index() == 0) fill_map();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) benchmark::DoNotOptimize(g_map->get(keys()[i++ % kKeys]));
  state.SetItemsProcessed(state.iterations());
}
void BM_MemoryCacheSet(benchmark::State& state) {
  if (state.thread_index() == 0) fill_cache();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) benchmark::DoNotOptimize(g_cache->set(keys()[i++ % kKeys], kValue, 3600));
  state.SetItemsProcessed(state.iterations());
}
void BM_MutexMapSet(benchmark::State& state) {
  if (state.thread_index() == 0) fill_map();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) g_map->set(keys()[i++ % kKeys], kValue);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MemoryCacheGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MutexMapGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MemoryCacheSet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MutexMapSet)->ThreadRange(1, 8)->UseRealTime();

// Heap bytes per entry at a million entries: the allocator's bytes in use
// (small blocks and mapped ones) around the filling, on one thread.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

template <typename Fill>
void bytes_per_entry(benchmark::State& state, Fill fill) {
  constexpr int kEntries = 1'000'000;
  const auto entry_keys = make_keys(kEntries, 10'000'000);
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto holder = fill(entry_keys);
    const std::size_t after = heap_in_use();
    state.counters["bytes_per_entry"] = static_cast<double>(after - before) / kEntries;
    benchmark::DoNotOptimize(holder);
  }
}

void BM_MemoryCacheBytesPerEntry(benchmark::State& state) {
  bytes_per_entry(state, [](const std::vector<std::string>& entry_keys) {
    auto cache = std::make_unique<talq::TALQMemoryCache>();
    for (const auto& key : entry_keys) (void)cache->set(key, kValue, 3600);
    return cache;
  });
}
void BM_UnorderedMapBytesPerEntry(benchmark::State& state) {
  bytes_per_entry(state, [](const std::vector<std::string>& entry_keys) {
    auto map = std::make_unique<std::unordered_map<std::string, std::string>>();
    for (const auto& key : entry_keys) (*map)[key] = kValue;
    return map;
  });
}

BENCHMARK(BM_MemoryCacheBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
