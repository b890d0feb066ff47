// The service mesh's hot paths, measured in C++ because Python cannot make a
// mesh: a discovery answered from the cache, one loopback TCP health check,
// appending to a service's result history, and the heap taken per endpoint
// with health checking on. bench/service_mesh.py runs this binary
// beside the Python peers and prints the ratios.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target service_mesh_bench && build/bench/service_mesh_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "service_mesh/service_mesh.hpp"

namespace {

using namespace talq;
using namespace std::chrono_literals;

// Three healthy endpoints of one service, the first discovery already cached.
void BM_CachedDiscovery(benchmark::State& state) {
  TALQServiceMeshConfig config;
  config.enable_health_check = false;
  TALQServiceMesh mesh(config);
  for (int i = 0; i < 3; ++i) {
    const std::string endpoint = "10.0.0." + std::to_string(i) + ":8080";
    mesh.register_service("orders", endpoint, 1);
    mesh.update_service_health("orders", endpoint, true);
  }
  (void)mesh.discover_service("orders");
  for (auto _ : state) {
    auto found = mesh.discover_service("orders");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CachedDiscovery);

// A listener that accepts and closes every connection on a thread of its own.
class AcceptingListener {
 public:
  AcceptingListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0 || stop_) break;
        ::close(client);
      }
    });
  }
  ~AcceptingListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One check: connect to a loopback listener and close, on a long-lived
// io_context. TALQBENCH_TCP_ENDPOINT names a listener outside the process
// (the comparison script starts one for both sides); without it a thread of
// this process accepts.
void BM_LoopbackTcpCheck(benchmark::State& state) {
  std::optional<AcceptingListener> own;
  std::string endpoint;
  if (const char* external = std::getenv("TALQBENCH_TCP_ENDPOINT")) {
    endpoint = external;
  } else {
    endpoint = own.emplace().address();
  }
  TALQTcpHealthCheckProvider provider;
  const TALQHealthCheckConfig config;
  asio::io_context io;
  for (auto _ : state) {
    bool healthy = false;
    asio::co_spawn(io, provider.check_health(endpoint, config),
                   [&](std::exception_ptr, TALQResult<TALQHealthCheckResult> r) { healthy = r && r->is_healthy; });
    io.restart();
    io.run();
    if (!healthy) state.SkipWithError("check failed");
  }
}
BENCHMARK(BM_LoopbackTcpCheck);

// Appending to a full history of 100 results.
void BM_ResultHistoryAppend(benchmark::State& state) {
  TALQHealthResultMap results;
  TALQHealthCheckResult result;
  result.service_name = "unknown";
  result.endpoint = "10.0.0.5:8080";
  result.is_healthy = true;
  for (int i = 0; i < 100; ++i) record_health_result(results, "orders", result);
  for (auto _ : state) record_health_result(results, "orders", result);
}
BENCHMARK(BM_ResultHistoryAppend);

// Heap per registered endpoint with health checking on: the record, its
// periodic task (frame, timer, strand), the task list entry and the first
// result. HTTP endpoints, so the first checks need no network.
void BM_MemoryPerEndpoint(benchmark::State& state) {
  constexpr int kEndpoints = 10'000;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    asio::io_context io;
    {
      TALQServiceMeshConfig config;
      config.health_check_interval = 3600s;
      TALQServiceMesh mesh(config);
      for (int i = 0; i < kEndpoints; ++i) {
        mesh.register_service(io.get_executor(), "svc" + std::to_string(i % 100),
                              "http://10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:8080", 1);
      }
      io.poll();  // every task checks once and waits for its next tick
      const auto after = mallinfo2().uordblks;
      state.counters["bytes_per_endpoint"] = static_cast<double>(after - before) / kEndpoints;
    }
  }
}
BENCHMARK(BM_MemoryPerEndpoint)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
