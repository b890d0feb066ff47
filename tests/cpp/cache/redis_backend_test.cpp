/*
 * Runs the Redis cache and the hybrid cache against a live server, checking their results and
 * error texts against commands sent straight to that server. Keys and values reach Redis as given,
 * so arbitrary bytes round-trip. A value of another type, or one the cache cannot read, is a miss.
 * Failures wrap the server's or the connection's message behind a prefix that names the failing
 * step, and a cache reconnects once the server is back. The hybrid cache reads memory first and
 * keeps Redis hits in memory for an hour. It still does the memory side of sets, deletes, clears
 * and cleanup when Redis fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/backends/hybrid_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "support/fake_env.hpp"
#include "support/loopback.hpp"
#include "support/redis_test_server.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class RedisCacheTest : public testing::RedisServerTest {
 protected:
  // url(), direct() and info() come from the server fixture. A failed create becomes an exception,
  // so the test stops with the error's text.
  std::shared_ptr<TALQRedisCache> make() {
    auto cache = TALQRedisCache::create(url());
    if (!cache) throw std::runtime_error(cache.error().display());
    return *cache;
  }
  // A command of the test's own, straight to the server.
  RedisReply run(std::initializer_list<std::string_view> args) {
    auto reply = direct().command(args);
    if (!reply) throw std::runtime_error(reply.error().display());
    return std::move(*reply);
  }
};

TEST_F(RedisCacheTest, SetSendsSetexOrSetAndValuesComeBackUnchanged) {
  auto cache = make();
  // The TTL may have ticked down one second before it is read, hence the range.
  ASSERT_TRUE(cache->set("k", "v", 3600));
  EXPECT_GE(run({"TTL", "k"}).integer, 3599);
  EXPECT_LE(run({"TTL", "k"}).integer, 3600);
  ASSERT_TRUE(cache->set("k", "w", std::nullopt));
  EXPECT_EQ(run({"TTL", "k"}).integer, -1);  // the earlier expiry is gone

  // The server refuses a zero expiry for SETEX, and its reply comes back behind the set error
  // prefix.
  auto zero = cache->set("z", "v", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), TALQErrorKind::Other);
  EXPECT_EQ(zero.error().display(), "Redis set error: ERR invalid expire time in 'setex' command");
  // The largest TTL is refused by the server too; only the start of its message is checked.
  auto huge = cache->set("z", "v", UINT64_MAX);
  EXPECT_EQ(huge.error().display().rfind("Redis set error: ERR", 0), 0u) << huge.error().display();

  // This backend stores text without JSON encoding, so quotes, numbers and empty text come back
  // exactly as set.
  for (const std::string value : {"\"quoted\"", "42", "not json", ""}) {
    ASSERT_TRUE(cache->set("t", value, std::nullopt));
    EXPECT_EQ(*cache->get("t"), value);
  }
  // A space, a CR LF pair, an embedded NUL and non-ASCII bytes must each travel inside one key
  // argument.
  const std::string keys[] = {"with space", "cr\r\nlf", "nul\0inside"s, "\xC3\xA9"};
  for (const auto& key : keys) {
    ASSERT_TRUE(cache->set(key, "value of " + key, std::nullopt));
    EXPECT_EQ(*cache->get(key), "value of " + key);
    EXPECT_TRUE(cache->exists(key));
    EXPECT_TRUE(*cache->delete_key(key));
    EXPECT_FALSE(*cache->delete_key(key));
  }
  // Eight hits: four values and four keys, each read once.
  EXPECT_EQ(cache->stats().hits, 8u);
  // Redis expires keys itself, so cleanup reports none.
  EXPECT_EQ(*cache->cleanup_expired(), 0u);
}

TEST_F(RedisCacheTest, UnreadableValuesAreMisses) {
  auto cache = make();
  // A list and a raw byte value are written behind the cache's back.
  run({"RPUSH", "list", "a"});
  run({"SET", "binary", "\xFF\xFE"});
  // A key of another type and a value the cache cannot read both count as misses, like an absent
  // key, not as errors.
  EXPECT_EQ(*cache->get("list"), std::nullopt);
  EXPECT_EQ(*cache->get("binary"), std::nullopt);
  EXPECT_EQ(*cache->get("absent"), std::nullopt);
  ASSERT_TRUE(cache->set("k", "v", std::nullopt));
  EXPECT_EQ(*cache->get("k"), "v");

  // One hit in four reads gives 0.25. entries counts all three keys in the database, the list and
  // the raw value included.
  const auto stats = cache->stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 3u);
  EXPECT_EQ(stats.hit_count, 1u);
  EXPECT_EQ(stats.miss_count, 3u);
  EXPECT_DOUBLE_EQ(stats.avg_hit_rate, 0.25);
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.memory_usage_bytes, 0u);
  EXPECT_EQ(stats.eviction_count, 0u);
}

TEST_F(RedisCacheTest, KeysAndClearSeeOnlyTheCacheNamespace) {
  auto cache = make();
  // Only keys under the talq:cache: prefix are listed, but entries counts the whole database.
  ASSERT_TRUE(cache->set("talq:cache:a", "1", std::nullopt));
  ASSERT_TRUE(cache->set("plain", "2", std::nullopt));
  EXPECT_EQ(*cache->keys(), std::vector<std::string>{"talq:cache:a"});
  EXPECT_EQ(cache->stats().entries, 2u);
  EXPECT_EQ(*cache->delete_by_pattern(""), 1u);  // reaches only listed keys
  ASSERT_TRUE(cache->set("talq:cache:a", "1", std::nullopt));
  // clear removes the prefixed key and leaves plain untouched.
  ASSERT_TRUE(cache->clear());
  EXPECT_FALSE(cache->exists("talq:cache:a"));
  EXPECT_EQ(*cache->get("plain"), "2");

  // A listed key that is not text fails the listing; clearing still
  // removes it, as the server named it.
  run({"SET", "talq:cache:\xFF", "x"});
  EXPECT_EQ(cache->keys().error().display(), "Redis keys error: unexpected reply: text is not valid UTF-8");
  ASSERT_TRUE(cache->clear());
  // Only plain is left.
  EXPECT_EQ(run({"DBSIZE"}).integer, 1);
}

// A user the server refuses DEL shows the two failures that come after a
// successful command: clear's listing works, its deletion does not.
TEST_F(RedisCacheTest, RefusedDeletionsAreDeleteAndClearErrors) {
  // The process id keeps this user name apart from other test processes sharing the server.
  const std::string user = "talq-test-nodel-" + std::to_string(::getpid());
  // Password pw, every key and channel, every command except DEL.
  run({"ACL", "SETUSER", user, "reset", "on", ">pw", "~*", "&*", "+@all", "-del"});
  // Removes the user when the test ends, even after a failed assertion.
  struct DropUser {
    RedisConnection admin;
    std::string user;
    ~DropUser() { (void)admin.command({"ACL", "DELUSER", user}); }
  } drop{direct(), user};
  // Connects as the restricted user, on the fixture's address and database.
  auto cache = TALQRedisCache::create("redis://" + user + ":pw@" + info().address() + "/" + std::to_string(info().db));
  ASSERT_TRUE(cache) << cache.error().display();
  ASSERT_TRUE((*cache)->set("talq:cache:a", "1", std::nullopt));
  auto deleted = (*cache)->delete_key("talq:cache:a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), TALQErrorKind::Other);
  // Only DEL is refused, so the set above works and the delete fails with the server's NOPERM
  // reply.
  EXPECT_TRUE(deleted.error().display().starts_with("Redis delete error: NOPERM")) << deleted.error().display();
  auto cleared = (*cache)->clear();
  ASSERT_FALSE(cleared);
  // The key listing succeeds, so the failure is reported as clear's own rather than as a keys
  // error.
  EXPECT_TRUE(cleared.error().display().starts_with("Redis clear error: NOPERM")) << cleared.error().display();
  // Both refused deletions left the value in place.
  EXPECT_EQ(*(*cache)->get("talq:cache:a"), "1");
}

TEST_F(RedisCacheTest, ThreadsGetTheirOwnValues) {
  auto cache = make();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Sixteen threads each write and read their own key, so a reply crossed between threads would
  // show a wrong value. 16 times 100 reads gives 1600 hits.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = "talq:cache:" + std::to_string(t);
        const std::string value = std::to_string(t * 1000 + i);
        if (!cache->set(key, value, std::nullopt)) ++wrong;
        auto got = cache->get(key);
        if (!got || *got != value) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache->stats().hits, 1600u);
}

TEST(RedisCacheCreateTest, ConstructorErrors) {
  // A loopback port with nothing listening, so the connection is refused.
  const std::string closed = "redis://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  auto refused = TALQRedisCache::create(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TALQErrorKind::Other);
  EXPECT_EQ(refused.error().display(),
            "Redis connection error: could not connect to " + closed.substr(8) + ": Connection refused (os error 111)");
  // Each URL is refused while it is parsed, before any connection is tried.
  for (const std::string& url : {""s, "rediss://:pw@127.0.0.1"s, "redis://h:99999"s, "redis://\0"s}) {
    auto bad = TALQRedisCache::create(url);
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().display().rfind("Redis client error: invalid Redis URL: ", 0), 0u) << bad.error().display();
  }
}

TEST(RedisCacheServerTest, NoDeleteWhenNothingMatchesAndSurvivesARestart) {
  // A server this test starts and stops itself; the test is skipped where one cannot run.
  testing::RedisServerProcess server;
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";
  auto cache = TALQRedisCache::create(server.url());
  ASSERT_TRUE(cache) << cache.error().display();
  auto admin = RedisClient::open(server.url())->connect();
  // Clear on an empty database lists keys once and sends no DEL when nothing matches.
  ASSERT_TRUE((*cache)->clear());
  auto stats = admin->command({"INFO", "commandstats"});
  EXPECT_NE(stats->str.find("cmdstat_keys:calls=1"), std::string::npos);
  EXPECT_EQ(stats->str.find("cmdstat_del"), std::string::npos);

  ASSERT_TRUE((*cache)->set("k", "v", std::nullopt));
  server.stop();
  // With the server stopped, reads report a miss and a zero count rather than an error.
  EXPECT_EQ(*(*cache)->get("k"), std::nullopt);
  EXPECT_FALSE((*cache)->exists("k"));
  EXPECT_EQ((*cache)->stats().entries, 0u);
  const std::string refused =
      "could not connect to 127.0.0.1:" + std::to_string(server.port()) + ": Connection refused (os error 111)";
  EXPECT_EQ((*cache)->delete_key("k").error().display(), "Redis delete error: " + refused);
  EXPECT_EQ((*cache)->set("k", "v", 1).error().display(), "Redis set error: " + refused);
  EXPECT_EQ((*cache)->keys().error().display(), "Redis keys error: " + refused);
  // clear fails at its listing step, so its error is the keys one.
  EXPECT_EQ((*cache)->clear().error().display(), "Redis keys error: " + refused);

  // The same cache object reconnects to the restarted server.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE((*cache)->set("k", "back", std::nullopt));
  EXPECT_EQ(*(*cache)->get("k"), "back");
}

// --- Hybrid ------------------------------------------------------------------

class HybridCacheTest : public RedisCacheTest {
 protected:
  std::shared_ptr<TALQHybridCache> make_hybrid() {
    auto cache = TALQHybridCache::create(url());
    if (!cache) throw std::runtime_error(cache.error().display());
    return *cache;
  }
};

TEST_F(HybridCacheTest, ReadsPreferMemoryAndPromoteFromRedis) {
  auto hybrid = make_hybrid();
  // A set goes to both levels; the server's TTL shows the Redis copy got its 60 seconds.
  ASSERT_TRUE(hybrid->set("local", "1", 60));
  EXPECT_LE(run({"TTL", "local"}).integer, 60);  // written to both levels
  EXPECT_EQ(*hybrid->get("local"), "1");

  run({"SET", "remote", "2"});
  // A miss in memory falls through to Redis, and the value found there is copied into memory.
  EXPECT_EQ(*hybrid->get("remote"), "2");
  run({"DEL", "remote"});
  EXPECT_EQ(*hybrid->get("remote"), "2");  // promoted for an hour

  const auto stats = hybrid->stats();
  EXPECT_EQ(stats.hits, 3u);    // memory: local, remote (second read); Redis: remote
  EXPECT_EQ(stats.misses, 1u);  // memory's miss before asking Redis
  EXPECT_EQ(stats.hit_count, 1u);
  EXPECT_EQ(stats.miss_count, 0u);
  EXPECT_DOUBLE_EQ(stats.avg_hit_rate, 0.5);

  EXPECT_TRUE(*hybrid->delete_key("remote"));  // memory only
  EXPECT_FALSE(*hybrid->delete_key("remote"));
  // Gone from memory and already gone from Redis, so the key no longer exists.
  EXPECT_FALSE(hybrid->exists("remote"));
}

TEST_F(HybridCacheTest, KeysAreMemoryFirstThenNewRedisKeys) {
  auto hybrid = make_hybrid();
  ASSERT_TRUE(hybrid->set("talq:cache:a", "1", std::nullopt));
  ASSERT_TRUE(hybrid->set("talq:cache:b", "1", std::nullopt));
  run({"DEL", "talq:cache:a"});
  run({"SET", "talq:cache:c", "1"});
  // Memory's keys come first, in no fixed order, then the Redis keys memory lacks. b is in both
  // and is listed once; a, gone from Redis, still appears from memory.
  const auto keys = *hybrid->keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ((std::set<std::string>{keys[0], keys[1]}), (std::set<std::string>{"talq:cache:a", "talq:cache:b"}));
  EXPECT_EQ(keys[2], "talq:cache:c");
}

TEST(HybridCacheServerTest, MemoryKeepsWhatRedisRefused) {
  testing::RedisServerProcess server;
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";
  auto hybrid = TALQHybridCache::create(server.url());
  ASSERT_TRUE(hybrid) << hybrid.error().display();
  // Redis goes down after create, so the set's Redis part fails while memory still takes the
  // value.
  server.stop();
  auto stored = (*hybrid)->set("k", "v", std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display().rfind("Redis set error: could not connect to", 0), 0u);
  // Read back from memory alone.
  EXPECT_EQ(*(*hybrid)->get("k"), "v");
  EXPECT_TRUE((*hybrid)->exists("k"));
}

// A value found only in Redis stays in memory for an hour; with Redis down,
// every operation still does its memory part and reports Redis's failure
// (cleanup has no Redis part: the server expires its own keys).
TEST(HybridCacheServerTest, PromotionLastsAnHourAndMemoryWorkGoesOnWhenRedisFails) {
  testing::RedisServerProcess server;
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";
  auto env = std::make_shared<testing::FakeEnv>();
  // A fixed clock for the memory level; Redis keeps its own time.
  env->set_wall_millis(1'700'000'000'000);
  auto memory = TALQMemoryCache::create(env);
  auto redis = TALQRedisCache::create(server.url());
  ASSERT_TRUE(redis) << redis.error().display();
  // Built from the two levels so the test can look into memory directly.
  TALQHybridCache hybrid(memory, *redis);
  auto admin = *RedisClient::open(server.url())->connect();

  ASSERT_TRUE(admin.command({"SET", "remote", "2"}));
  EXPECT_EQ(*hybrid.get("remote"), "2");
  ASSERT_TRUE(admin.command({"DEL", "remote"}));
  // 3599 seconds after promotion the hour has not run out.
  env->advance_wall_millis(3599'000);
  EXPECT_EQ(*hybrid.get("remote"), "2");  // from memory
  // At exactly 3600 seconds the promoted copy expires, and Redis no longer has the key.
  env->advance_wall_millis(1'000);
  EXPECT_EQ(*hybrid.get("remote"), std::nullopt);  // the hour is over

  ASSERT_TRUE(hybrid.set("talq:cache:a", "1", std::nullopt));
  ASSERT_TRUE(hybrid.set("talq:cache:b", "1", std::nullopt));
  // Expires after one second on the fake clock, so the two-second step below leaves it for
  // cleanup.
  ASSERT_TRUE(hybrid.set("short", "1", 1));
  env->advance_wall_millis(2'000);
  server.stop();
  const std::string refused =
      "could not connect to 127.0.0.1:" + std::to_string(server.port()) + ": Connection refused (os error 111)";

  auto cleaned = hybrid.cleanup_expired();
  ASSERT_TRUE(cleaned) << cleaned.error().display();
  // Only short has expired in memory, and cleanup has no Redis part, so it succeeds with the
  // server down.
  EXPECT_EQ(*cleaned, 1u);
  EXPECT_EQ(hybrid.keys().error().display(), "Redis keys error: " + refused);
  // Memory's entry is removed even though the Redis failure is reported; b is untouched.
  EXPECT_EQ(hybrid.delete_key("talq:cache:a").error().display(), "Redis delete error: " + refused);
  EXPECT_FALSE(memory->exists("talq:cache:a"));
  EXPECT_TRUE(memory->exists("talq:cache:b"));
  // Memory is emptied even though clear reports the failure to list Redis keys.
  EXPECT_EQ(hybrid.clear().error().display(), "Redis keys error: " + refused);
  EXPECT_TRUE(memory->keys()->empty());
}

TEST(HybridCacheCreateTest, RedisErrorPassesThrough) {
  const std::string closed = "redis://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  // A connection failure in the Redis part comes back as the hybrid create's error.
  auto hybrid = TALQHybridCache::create(closed);
  ASSERT_FALSE(hybrid);
  EXPECT_EQ(hybrid.error().display().rfind("Redis connection error: could not connect to", 0), 0u);
  // A malformed URL gives the Redis client's parse message, unchanged.
  EXPECT_EQ(TALQHybridCache::create("nope").error().display(),
            "Redis client error: invalid Redis URL: expected redis://host[:port][/db]");
}

}  // namespace
}  // namespace talq
