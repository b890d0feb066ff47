// The Redis cache backend's set and get (3-byte values, as redis-benchmark
// sends by default) and the bare client's round trip, against the server in
// TALQTEST_REDIS_URL; and the time the cache module takes to fall back to
// memory when nothing listens on the Redis port.
//
// bench/cache.py runs this beside `redis-benchmark -c 1 -t get,set`
// and redis-py on the same server and prints the ratios. Alone:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target cache_redis_bench
//   TALQTEST_REDIS_URL=redis://127.0.0.1:16400/0 build/bench/cache_redis_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cache/backends/redis_backend.hpp"
#include "cache/cache.hpp"
#include "redis/redis.hpp"

namespace {

std::string server_url() {
  const char* url = std::getenv("TALQTEST_REDIS_URL");
  return url != nullptr ? url : "";
}

std::shared_ptr<talq::TALQRedisCache> g_cache;

bool open_cache(benchmark::State& state) {
  if (g_cache) return true;
  auto cache = talq::TALQRedisCache::create(server_url());
  if (!cache) {
    state.SkipWithError(("TALQTEST_REDIS_URL: " + cache.error().display()).c_str());
    return false;
  }
  g_cache = *cache;
  return true;
}

void BM_RedisCacheSet(benchmark::State& state) {
  if (!open_cache(state)) return;
  for (auto _ : state) {
    if (!g_cache->set("key:__rand_int__", "xxx", std::nullopt)) state.SkipWithError("set failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RedisCacheGet(benchmark::State& state) {
  if (!open_cache(state)) return;
  (void)g_cache->set("key:__rand_int__", "xxx", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(g_cache->get("key:__rand_int__"));
  state.SetItemsProcessed(state.iterations());
}

// The client alone: one dedicated connection, no mutex, no counters.
void BM_RedisConnectionGet(benchmark::State& state) {
  auto client = talq::RedisClient::open(server_url());
  auto connection = client ? client->connect() : talq::TALQResult<talq::RedisConnection>(talq::fail(client.error()));
  if (!connection) {
    state.SkipWithError(connection.error().display().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(connection->command({"GET", "key:__rand_int__"}));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RedisCacheSet)->UseRealTime();
BENCHMARK(BM_RedisCacheGet)->UseRealTime();
BENCHMARK(BM_RedisConnectionGet)->UseRealTime();

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void BM_ModuleFallbackOnClosedPort(benchmark::State& state) {
  talq::TALQCacheConfig config;
  config.backend_type = talq::TALQCacheBackendType::Redis;
  config.redis_url = "redis://127.0.0.1:" + std::to_string(closed_port());
  for (auto _ : state) {
    talq::TALQCacheModule module(config);
    benchmark::DoNotOptimize(module.manager());
  }
}

BENCHMARK(BM_ModuleFallbackOnClosedPort)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
