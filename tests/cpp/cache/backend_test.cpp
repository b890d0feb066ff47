/*
 * Covers the cache value record and the operations the backend interface provides on top of
 * single-key calls. RecordingCache logs each primitive call as text such as get k, keeps its data
 * in entries, and fails any call listed in failing with the message boom. Comparing those logs
 * shows that the multi-key and pattern operations work one key at a time in input order and stop
 * at the first failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/backend.hpp"
#include "support/recording_cache.hpp"

namespace talq {
namespace {

using Calls = std::vector<std::string>;

TEST(CachedValueTest, ExpiryIsInclusiveAndSaturates) {
  const std::uint64_t now = 1'700'000'000;
  // A ttl of 0 is already expired at the creation instant because the expiry check is inclusive;
  // with no ttl, expires_at stays empty and even the largest time is not expired.
  EXPECT_TRUE(TALQCachedValue::make("v", 0, now).is_expired(now));
  EXPECT_FALSE(TALQCachedValue::make("v", std::nullopt, now).is_expired(UINT64_MAX));
  const auto minute = TALQCachedValue::make("v", 60, now);
  EXPECT_EQ(minute.expires_at, now + 60);
  EXPECT_EQ(minute.last_accessed, now);
  EXPECT_FALSE(minute.is_expired(now + 59));
  EXPECT_TRUE(minute.is_expired(now + 60));

  // now + ttl beyond 64 bits holds at the largest time instead of wrapping
  // to an expiry in the past.
  const auto huge = TALQCachedValue::make("v", UINT64_MAX, now);
  EXPECT_EQ(huge.expires_at, UINT64_MAX);
  EXPECT_FALSE(huge.is_expired(now));

  // default_value is an empty string with no expiry, stamped with the given time; touch moves only
  // last_accessed.
  auto value = TALQCachedValue::default_value(now);
  EXPECT_EQ(value.value, "");
  EXPECT_EQ(value.expires_at, std::nullopt);
  value.touch(now + 5);
  EXPECT_EQ(value.last_accessed, now + 5);
}

TEST(CacheProvidedOperationsTest, EmptyListsCallNothing) {
  testing::RecordingCache cache;
  EXPECT_TRUE(cache.get_multi({})->empty());
  EXPECT_TRUE(cache.set_multi({}, 60));
  EXPECT_EQ(*cache.delete_multi({}), 0u);
  EXPECT_TRUE(cache.exists_multi({})->empty());
  EXPECT_TRUE(cache.calls.empty());
}

TEST(CacheProvidedOperationsTest, OneKeyAtATimeStoppingAtTheFirstError) {
  testing::RecordingCache cache;
  cache.entries = {{"k", "v"}};
  const std::vector<std::string> twice = {"k", "k"};
  // Duplicate keys are not merged: get_multi calls get twice, and delete_multi deletes k twice but
  // counts 1 because the second delete finds nothing.
  EXPECT_EQ(*cache.get_multi(twice), (std::vector<std::optional<std::string>>{"v", "v"}));
  EXPECT_EQ(*cache.exists_multi(std::vector<std::string>{"k", "x"}), (std::vector<bool>{true, false}));
  EXPECT_EQ(*cache.delete_multi(twice), 1u);
  EXPECT_EQ(cache.calls, (Calls{"get k", "get k", "exists k", "exists x", "delete k", "delete k"}));

  cache.calls.clear();
  cache.failing = {"get b", "set b 2", "delete b"};
  const std::vector<std::string> keys = {"a", "b", "c"};
  auto got = cache.get_multi(keys);
  // The failure on b ends get_multi, so c is never read and the backend's error is returned
  // unchanged.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "boom");

  const std::vector<std::pair<std::string, std::string>> items = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  auto stored = cache.set_multi(items, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(cache.entries, (std::map<std::string, std::string>{{"a", "1"}}));  // no rollback

  auto deleted = cache.delete_multi(keys);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(cache.entries, (std::map<std::string, std::string>{}));  // "a" stays deleted
  // The log shows set_multi writing a before failing on b, and delete_multi removing a before
  // failing on b, with c untouched both times.
  EXPECT_EQ(cache.calls, (Calls{"get a", "get b", "set a 1", "set b 2", "delete a", "delete b"}));
}

TEST(CacheProvidedOperationsTest, DeleteByPatternSearchesUnanchored) {
  struct Case {
    std::string pattern;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"", {"olduser", "other", "user:1"}},
      {"user", {"olduser", "user:1"}},
      {"^user", {"user:1"}},
      {"^user:\\d+$", {"user:1"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    testing::RecordingCache cache;
    cache.entries = {{"olduser", "1"}, {"other", "2"}, {"user:1", "3"}};
    auto count = cache.delete_by_pattern(c.pattern);
    ASSERT_TRUE(count) << c.pattern;
    EXPECT_EQ(*count, c.deleted.size()) << c.pattern;
    Calls expected = {"keys"};
    for (const auto& key : c.deleted) expected.push_back("delete " + key);
    EXPECT_EQ(cache.calls, expected) << c.pattern;
  }
}

TEST(CacheProvidedOperationsTest, DeleteByPatternErrors) {
  testing::RecordingCache cache;
  cache.entries = {{"user:1", "1"}};
  auto invalid = cache.delete_by_pattern("(");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), TALQErrorKind::Other);
  // The listing runs before the regex is compiled, so a bad pattern still costs one keys call; the
  // compile error comes back as an Other error prefixed Invalid pattern.
  EXPECT_EQ(invalid.error().display(), "Invalid pattern: missing ): (");
  EXPECT_EQ(cache.calls, Calls{"keys"});  // listed all the same, nothing deleted

  // A listing error comes back unchanged, before the pattern is looked at.
  cache.calls.clear();
  cache.failing = {"keys"};
  EXPECT_EQ(cache.delete_by_pattern("(").error().display(), "boom");

  // A deletion error stops the loop.
  cache.failing = {"delete a1"};
  cache.entries = {{"a1", "x"}, {"a2", "y"}};
  // Deleting a1 fails first, so a2 is never deleted even though it matches.
  EXPECT_EQ(cache.delete_by_pattern("a").error().display(), "boom");
  EXPECT_TRUE(cache.entries.contains("a2"));
}

}  // namespace
}  // namespace talq
