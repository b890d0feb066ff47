/*
 * Tests how TALQCacheModule picks its backend. A Memory config builds a memory cache without
 * connecting. Redis and Hybrid configs connect in the constructor and fall back to a memory cache,
 * with one warning on the talq::cache target, when the URL or the connection fails. The status
 * text names the configured type even after such a fallback. The server tests run a real
 * redis-server and are skipped when it cannot start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "cache/cache.hpp"
#include "support/capturing_sink.hpp"
#include "support/loopback.hpp"
#include "support/redis_test_server.hpp"

namespace talq {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Builds a config with only the backend type and Redis URL set; every other field keeps its
// default.
TALQCacheConfig config_for(TALQCacheBackendType type, std::string url) {
  TALQCacheConfig config;
  config.backend_type = type;
  config.redis_url = std::move(url);
  return config;
}

TEST(CacheModuleTest, MemoryByDefaultAndTheStatusFollowsTheConfig) {
  testing::CapturingSink sink;
  // A memory module never connects: no warning about the closed port.
  TALQCacheModule module(
      config_for(TALQCacheBackendType::Memory, "redis://127.0.0.1:" + std::to_string(testing::free_loopback_port())));
  EXPECT_EQ(module.get_cache_manager_status(), "Cache manager initialized with backend: Memory");
  EXPECT_NE(dynamic_cast<TALQMemoryCache*>(module.manager()->backend().get()), nullptr);

  // set_config changes what the status reports but does not rebuild the backend, so no connection
  // is tried and no record is logged.
  module.set_config(config_for(TALQCacheBackendType::Hybrid, "redis://nowhere"));
  EXPECT_EQ(module.get_cache_manager_status(), "Cache manager initialized with backend: Hybrid");
  EXPECT_NE(dynamic_cast<TALQMemoryCache*>(module.manager()->backend().get()), nullptr);  // not rebuilt
  EXPECT_TRUE(sink.records().empty());
}

TEST(CacheModuleTest, UnreachableRedisFallsBackToMemoryWithOneWarning) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  // The refused text embeds the system message and errno 111, so this holds only where a refused
  // connect reports that number.
  const std::string refused = "could not connect to " + address + ": Connection refused (os error 111)";
  struct Case {
    TALQCacheBackendType type;
    std::string url;
    std::string warning;
  };
  const Case cases[] = {
      {TALQCacheBackendType::Redis, "redis://" + address,
       "Failed to create Redis cache (redis://" + address + "): Redis connection error: " + refused +
           ". Falling back to memory backend"},
      {TALQCacheBackendType::Hybrid, "redis://" + address,
       "Failed to create hybrid cache backend (Redis URL: redis://" + address +
           "): Redis connection error: " + refused + ". Falling back to memory backend"},
      // The password never shows.
      {TALQCacheBackendType::Redis, "redis://:s3cret@" + address,
       "Failed to create Redis cache (redis://:***@" + address + "): Redis connection error: " + refused +
           ". Falling back to memory backend"},
      {TALQCacheBackendType::Redis, "rediss://user:s3cret@" + address,
       "Failed to create Redis cache (rediss://user:***@" + address +
           "): Redis client error: invalid Redis URL: TLS (rediss://) is not supported. Falling back to memory "
           "backend"},
  };
  // Each warning shows the URL with its password replaced by *** while the user name stays, and a
  // rediss URL fails as a client error before any connect.
  RedisConnectOptions quick;  // the retry schedule has its own test
  quick.retry_pauses = {std::chrono::milliseconds(1)};
  for (const auto& c : cases) {
    testing::CapturingSink sink;
    TALQCacheModule module(config_for(c.type, c.url), quick);
    // Exactly one record, a warning, is emitted per module; after the fallback the manager still
    // stores and reads values through the memory backend.
    EXPECT_EQ(sink.messages_of("talq::cache"), Lines{c.warning});
    EXPECT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].level, logging::Level::Warn);
    EXPECT_EQ(module.get_cache_manager_status(),
              "Cache manager initialized with backend: " + std::string(backend_type_name(c.type)));
    ASSERT_NE(dynamic_cast<TALQMemoryCache*>(module.manager()->backend().get()), nullptr);
    ASSERT_TRUE(module.manager()->set("k", "v", std::nullopt));
    EXPECT_EQ(*module.manager()->get("k"), "v");
  }
}

TEST(CacheModuleTest, UnusableUrlsFallBackAtOnce) {
  // Each URL is rejected before any connect: empty, no scheme, a port above 65535, an embedded NUL
  // kept by the s literal, and a 10000-character host.
  const std::string urls[] = {""s, "not a url"s, "redis://127.0.0.1:99999"s, "redis://127.0.0.1\0:6379"s,
                              "redis://" + std::string(10000, 'x')};
  for (const auto& url : urls) {
    testing::CapturingSink sink;
    const auto start = std::chrono::steady_clock::now();
    TALQCacheModule module(config_for(TALQCacheBackendType::Hybrid, url));
    // No retry pauses (they add up to more than a second); generous for loaded sanitizer runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    const auto lines = sink.messages_of("talq::cache");
    ASSERT_EQ(lines.size(), 1u);
    // Only the shared part of the warning is checked, since the reason after invalid Redis URL
    // differs per input.
    EXPECT_NE(lines[0].find("): Redis client error: invalid Redis URL: "), std::string::npos) << lines[0];
  }
}

TEST(CacheModuleServerTest, RedisAndHybridConnectInTheConstructorWithoutDataCommands) {
  testing::RedisServerProcess server;
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";
  auto admin = RedisClient::open(server.url())->connect();
  ASSERT_TRUE(admin);
  // CLIENT LIST prints one line per connection, so counting newlines counts connected clients, the
  // admin one included.
  auto client_count = [&] {
    auto clients = admin->command({"CLIENT", "LIST"});
    return std::count(clients->str.begin(), clients->str.end(), '\n');
  };
  for (auto type : {TALQCacheBackendType::Redis, TALQCacheBackendType::Hybrid}) {
    // RESETSTAT clears the command statistics, so INFO commandstats below shows only what ran
    // after this point.
    ASSERT_TRUE(admin->command({"CONFIG", "RESETSTAT"}));
    auto config = config_for(type, server.url());
    config.enabled = false;  // changes nothing
    testing::CapturingSink sink;
    TALQCacheModule module(config);
    EXPECT_TRUE(sink.records().empty());
    // The server registers a connection a moment after it was opened.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (client_count() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Two clients means the admin connection plus exactly one opened by the module's constructor.
    EXPECT_EQ(client_count(), 2);
    auto stats = admin->command({"INFO", "commandstats"});
    // Only the admin connection's own commands.
    for (const char* command : {"cmdstat_get", "cmdstat_set", "cmdstat_dbsize", "cmdstat_ping", "cmdstat_keys"}) {
      // None of these data or probing commands may appear, so the module connected without sending
      // GET, SET, DBSIZE, PING or KEYS.
      EXPECT_EQ(stats->str.find(command), std::string::npos) << command;
    }

    ASSERT_TRUE(module.manager()->set("k", "v", std::nullopt));
    EXPECT_EQ(*module.manager()->get("k"), "v");
    // Redis holds the stored string with surrounding quotes, so the manager writes an encoded form
    // rather than the raw value.
    EXPECT_EQ(admin->command({"GET", "k"})->str, "\"v\"");
    // FLUSHALL empties the server so the next backend type starts without the key written here.
    ASSERT_TRUE(admin->command({"FLUSHALL"}));
  }
}

}  // namespace
}  // namespace talq
