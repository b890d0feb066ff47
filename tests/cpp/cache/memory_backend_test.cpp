#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "support/fake_env.hpp"
#include "support/heap_usage.hpp"

namespace talq {
namespace {

TEST(MemoryCacheTest, ExpiredEntryStaysListedUntilAReadRemovesIt) {
  TALQMemoryCache cache;
  ASSERT_TRUE(cache.set("gone", "v", 0));
  ASSERT_TRUE(cache.set("kept", "v", std::nullopt));
  EXPECT_EQ(cache.keys()->size(), 2u);
  EXPECT_EQ(*cache.get("gone"), std::nullopt);
  EXPECT_EQ(*cache.keys(), std::vector<std::string>{"kept"});
  EXPECT_EQ(cache.stats().misses, 1u);

  // exists removes an expired entry too, without counting.
  ASSERT_TRUE(cache.set("gone", "v", 0));
  EXPECT_FALSE(cache.exists("gone"));
  EXPECT_EQ(cache.keys()->size(), 1u);
  EXPECT_EQ(cache.stats().misses, 1u);
}

TEST(MemoryCacheTest, ExpiresWhenTheClockReachesTheExpiry) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_wall_millis(1'700'000'000'500);
  TALQMemoryCache cache(env);
  ASSERT_TRUE(cache.set("k", "v", 60));
  env->advance_wall_millis(59'499);  // 1'700'000'059.999: whole seconds, still before
  EXPECT_TRUE(cache.exists("k"));
  env->advance_wall_millis(1);  // now == expires_at
  EXPECT_FALSE(cache.exists("k"));

  // A clock before the epoch reads as 0.
  env->set_wall_millis(-5'000);
  ASSERT_TRUE(cache.set("early", "v", 1));
  env->set_wall_millis(999);
  EXPECT_EQ(*cache.get("early"), "v");
  env->set_wall_millis(1'000);
  EXPECT_EQ(*cache.get("early"), std::nullopt);
}

TEST(MemoryCacheTest, ReplacingAndDeleting) {
  TALQMemoryCache cache;
  // A later set without a time-to-live makes the key permanent.
  ASSERT_TRUE(cache.set("k", "old", 0));
  ASSERT_TRUE(cache.set("k", "new", std::nullopt));
  EXPECT_EQ(*cache.get("k"), "new");

  // Deleting an expired entry that is still stored removes it; once a get
  // has removed it there is nothing left to delete.
  ASSERT_TRUE(cache.set("a", "v", 0));
  EXPECT_TRUE(*cache.delete_key("a"));
  ASSERT_TRUE(cache.set("a", "v", 0));
  EXPECT_EQ(*cache.get("a"), std::nullopt);
  EXPECT_FALSE(*cache.delete_key("a"));

  // Keys that differ only after a NUL stay apart.
  const std::string x("k\0x", 3);
  const std::string y("k\0y", 3);
  ASSERT_TRUE(cache.set(x, "1", std::nullopt));
  ASSERT_TRUE(cache.set(y, "2", std::nullopt));
  EXPECT_EQ(*cache.get(x), "1");
  EXPECT_EQ(*cache.get(y), "2");
}

TEST(MemoryCacheTest, ReplacingALargeValueGivesItsMemoryBack) {
  TALQMemoryCache cache;
  constexpr int kKeys = 8;
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  const std::string large(kLarge, 'v');
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), large, std::nullopt));
  const std::size_t full = testing::heap_bytes_in_use();
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), "x", std::nullopt));
  const std::size_t after = testing::heap_bytes_in_use();
  EXPECT_LT(after + (kKeys - 1) * kLarge, full) << "heap in use went from " << full << " to " << after << " bytes";
  EXPECT_EQ(*cache.get("k0"), "x");

  // A value of about the same size still replaces the old one correctly.
  ASSERT_TRUE(cache.set("k1", std::string(kLarge - 1, 'w'), std::nullopt));
  ASSERT_TRUE(cache.set("k1", std::string(kLarge / 2 + 1, 'z'), 60));
  EXPECT_EQ(*cache.get("k1"), std::string(kLarge / 2 + 1, 'z'));
}

TEST(MemoryCacheTest, OnlyGetCounts) {
  TALQMemoryCache cache;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), "v", std::nullopt));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.get("k1"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(cache.get("absent"));
  (void)cache.exists("k1");
  (void)cache.exists("absent");
  (void)cache.keys();
  (void)cache.delete_key("k2");
  (void)cache.cleanup_expired();
  ASSERT_TRUE(cache.clear());
  TALQCacheStats expected;
  expected.hits = 3;
  expected.misses = 2;
  EXPECT_EQ(cache.stats(), expected);  // entries 0 too: the backend does not report it
}

TEST(MemoryCacheTest, CleanupRemovesOnlyExpiredEntries) {
  TALQMemoryCache cache;
  EXPECT_EQ(*cache.cleanup_expired(), 0u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(cache.set("k" + std::to_string(i), "v", i % 4 == 0 ? std::optional<std::uint64_t>(0) : 3600));
  }
  EXPECT_EQ(*cache.cleanup_expired(), 25u);
  EXPECT_EQ(cache.keys()->size(), 75u);
  EXPECT_EQ(*cache.cleanup_expired(), 0u);
}

// The expiry test and the removal happen under one hold of the shard lock: a
// set that lands between a get's test and its removal must survive.
TEST(MemoryCacheTest, RacingSetSurvivesTheRemovalOfAnExpiredEntry) {
  TALQMemoryCache cache;
  for (int round = 0; round < 500; ++round) {
    ASSERT_TRUE(cache.set("k", "stale", 0));
    std::atomic<int> ready{0};
    std::thread reader([&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      (void)cache.get("k");
    });
    std::thread writer([&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      (void)cache.set("k", "fresh", std::nullopt);
    });
    reader.join();
    writer.join();
    ASSERT_TRUE(cache.exists("k")) << "round " << round;
  }
}

TEST(MemoryCacheTest, ThreadsCountExactly) {
  TALQMemoryCache cache;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i % 16);
        (void)cache.set(key, key, std::nullopt);
        auto got = cache.get(key);
        if (!got || *got != key) ++wrong;
        (void)cache.get("absent:" + key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.stats().hits, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(cache.stats().misses, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(cache.keys()->size(), std::size_t{kThreads} * 16);
}

}  // namespace
}  // namespace talq
