// Token issue and validation, and the OAuth authorisation URL, measured in
// C++ (none of these is reachable from Python). Compare with
// bench/auth.py, which runs this binary beside PyJWT and
// urllib.parse.urlencode on the same inputs.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target auth_bench && build/bench/auth_bench
#include <benchmark/benchmark.h>

#include <string>

#include "auth/jwt.hpp"
#include "auth/oauth.hpp"
#include "cache/backends/memory_backend.hpp"

namespace {

using namespace talq;

// The same claims as the Python side: subject, two roles, three permissions.
const char kSecret[] = "benchmark-secret-0123456789abcdef";

void BM_JwtIssue(benchmark::State& state) {
  const TALQJWTManager manager(kSecret, 3600);
  for (auto _ : state) {
    auto token =
        manager.generate_token("user-12345", {"admin", "user"}, {"read:profile", "update:profile", "read:own_data"});
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_JwtIssue);

void BM_JwtValidate(benchmark::State& state) {
  const TALQJWTManager manager(kSecret, 3600);
  const std::string token =
      manager.generate_token("user-12345", {"admin", "user"}, {"read:profile", "update:profile", "read:own_data"})
          .value();
  for (auto _ : state) {
    auto claims = manager.validate_token(token);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_JwtValidate);

void BM_OAuthAuthUrl(benchmark::State& state) {
  TALQOAuthManager manager(TALQMemoryCache::create());
  manager.register_provider({"gh",
                             "GitHub",
                             "client-id-123",
                             "client-secret",
                             "https://auth.example.com/authorize",
                             "https://auth.example.com/token",
                             "https://auth.example.com/user",
                             {"read", "write", "user:email"},
                             true});
  for (auto _ : state) {
    auto url = manager.get_auth_url("gh", "state a b&c=d+\u00e9 0123456789");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_OAuthAuthUrl);

}  // namespace

BENCHMARK_MAIN();
