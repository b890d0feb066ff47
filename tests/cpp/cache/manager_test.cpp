/*
 * Tests the cache manager against a recording backend whose stored entries, failures and reported
 * statistics each test sets directly. Each manager call is checked three ways: what it returns,
 * the log lines captured under the manager's target, and the events a subscriber drains
 * afterwards. Values reach the backend as JSON string text and are decoded on read, so backend
 * text that is not one JSON string fails a get after its hit line. In these tests a change
 * publishes its event whether or not the backend call succeeds, while gets, exists, cleanup and
 * stats publish none.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "cache/manager.hpp"
#include "support/capturing_sink.hpp"
#include "support/recording_cache.hpp"

namespace talq {
namespace {

using Lines = std::vector<std::string>;
constexpr const char* kTarget = "talq::cache::manager";

class CacheManagerTest : public ::testing::Test {
 protected:
  // Collects every waiting event without blocking. It stops at the first receive that carries no
  // event, so a receive that only reports missed events also ends the loop.
  std::vector<TALQCacheEvent> drain(CacheEventChannel::Receiver& receiver) {
    std::vector<TALQCacheEvent> events;
    for (auto received = receiver.try_receive(); received.event; received = receiver.try_receive()) {
      events.push_back(*received.event);
    }
    return events;
  }
  // Keeps only records logged under kTarget, in the order they were written.
  Lines lines() const { return sink.messages_of(kTarget); }

  // Declared before manager so the shared backend exists when manager is built from it. Tests
  // reach into it to seed entries, failures and statistics that the manager then sees.
  std::shared_ptr<testing::RecordingCache> backend = std::make_shared<testing::RecordingCache>();
  TALQCacheManager manager{backend};
  // Captures every log record from its construction on; lines() filters it.
  testing::CapturingSink sink;
};

TEST_F(CacheManagerTest, StoresJsonTextAndLogsEachStep) {
  auto events = manager.subscribe();
  ASSERT_TRUE(manager.set("a", "x", std::nullopt));
  ASSERT_TRUE(manager.set("b", "q\"\\\n\x01", 60));
  EXPECT_EQ(backend->entries.at("a"), "\"x\"");
  EXPECT_EQ(backend->entries.at("b"), R"("q\"\\\n\u0001")");
  EXPECT_EQ(*manager.get("a"), "x");
  EXPECT_EQ(*manager.get("b"), "q\"\\\n\x01");
  // A miss is a successful result holding no value, hence the dereference before comparing with
  // nullopt.
  EXPECT_EQ(*manager.get("nope"), std::nullopt);
  // Deleting a missing key succeeds with false, yet it still publishes an Invalidate event, as the
  // log below shows.
  EXPECT_FALSE(*manager.delete_key("nope"));
  EXPECT_EQ(lines(), (Lines{
                         "[TALQ.Cache] Setting cache key: a with TTL: None",
                         "[TALQ.Cache] Successfully set cache key: a",
                         "[TALQ.Cache] Publishing cache event: Invalidate(key: a)",
                         "[TALQ.Cache] Setting cache key: b with TTL: Some(60)",
                         "[TALQ.Cache] Successfully set cache key: b",
                         "[TALQ.Cache] Publishing cache event: Invalidate(key: b)",
                         "[TALQ.Cache] Getting cache key: a",
                         "[TALQ.Cache] Cache hit for key: a",
                         "[TALQ.Cache] Getting cache key: b",
                         "[TALQ.Cache] Cache hit for key: b",
                         "[TALQ.Cache] Getting cache key: nope",
                         "[TALQ.Cache] Cache miss for key: nope",
                         "[TALQ.Cache] Deleting cache key: nope",
                         "[TALQ.Cache] Cache key not found for deletion: nope",
                         "[TALQ.Cache] Publishing cache event: Invalidate(key: nope)",
                     }));
  // The two sets and the one delete; the three gets publish nothing.
  EXPECT_EQ(drain(events).size(), 3u);
}

TEST_F(CacheManagerTest, EachLineHasItsLevel) {
  using logging::Level;
  ASSERT_TRUE(manager.set("k", "v", 5));
  (void)manager.get("k");
  (void)manager.get("nope");
  (void)manager.delete_key("k");
  (void)manager.delete_key("k");
  ASSERT_TRUE(manager.clear());
  // Ten hits against a hundred misses is about 9.09 percent, low enough to add the Warning line
  // expected below. The 7 is the entry count.
  backend->reported_stats = {10, 100, 7, 0, 0.0, 0, 0, 0};
  (void)manager.stats();
  // A nonzero removal count is what makes cleanup_expired log its completion line.
  backend->cleanup_count = 1;
  (void)manager.cleanup_expired();
  // Each string names a backend call to fail, with the set's value in its stored JSON form, "v" in
  // quotes.
  backend->failing = {"set k \"v\"", "delete k", "clear"};
  (void)manager.set("k", "v", std::nullopt);
  (void)manager.delete_key("k");
  (void)manager.clear();

  std::vector<std::pair<Level, std::string>> seen;
  for (const auto& record : sink.records()) {
    if (record.target != kTarget) continue;
    // The line without its key or figures: the fixed text names the line.
    const std::string& m = record.message;
    // sizeof counts the terminating NUL, so the search starts at index 13, just past the prefix
    // and its space. Everything before the first colon or parenthesis is kept: "[TALQ.Cache]
    // Setting cache key: k with TTL: Some(5)" becomes "[TALQ.Cache] Setting cache key".
    seen.emplace_back(record.level, m.substr(0, m.find_first_of(":(", sizeof("[TALQ.Cache]"))));
  }
  // Failed changes still publish their event. Each failure line keeps its key, because the colon
  // comes after it.
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Debug, "[TALQ.Cache] Setting cache key"},
      {Level::Debug, "[TALQ.Cache] Successfully set cache key"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
      {Level::Debug, "[TALQ.Cache] Getting cache key"},
      {Level::Debug, "[TALQ.Cache] Cache hit for key"},
      {Level::Debug, "[TALQ.Cache] Getting cache key"},
      {Level::Debug, "[TALQ.Cache] Cache miss for key"},
      {Level::Debug, "[TALQ.Cache] Deleting cache key"},
      {Level::Debug, "[TALQ.Cache] Successfully deleted cache key"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
      {Level::Debug, "[TALQ.Cache] Deleting cache key"},
      {Level::Debug, "[TALQ.Cache] Cache key not found for deletion"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
      {Level::Info, "[TALQ.Cache] Clearing all cache entries"},
      {Level::Info, "[TALQ.Cache] Successfully cleared all cache entries"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
      {Level::Info, "[TALQ.Cache] Cache Statistics"},
      {Level::Warn, "[TALQ.Cache] Warning"},
      {Level::Info, "[TALQ.Cache] Cleanup completed"},
      {Level::Debug, "[TALQ.Cache] Setting cache key"},
      {Level::Error, "[TALQ.Cache] Failed to set cache key k"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
      {Level::Debug, "[TALQ.Cache] Deleting cache key"},
      {Level::Error, "[TALQ.Cache] Failed to delete cache key k"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
      {Level::Info, "[TALQ.Cache] Clearing all cache entries"},
      {Level::Error, "[TALQ.Cache] Failed to clear cache"},
      {Level::Info, "[TALQ.Cache] Publishing cache event"},
  };
  EXPECT_EQ(seen, expected);

  // With Debug filtered out, a set writes only its event line.
  logging::set_max_level(Level::Info);
  // Created after the level change, so it holds only what the one set below logs.
  testing::CapturingSink quiet;
  // Without this, the set would still fail on the entry for set k left from above.
  backend->failing.clear();
  const bool stored = manager.set("k", "v", 5).has_value();
  // The result is kept in a bool rather than asserted, and the level is restored before any check,
  // so no early return can leave the global filter at Info for later tests.
  logging::set_max_level(Level::Trace);
  EXPECT_TRUE(stored);
  EXPECT_EQ(quiet.messages_of(kTarget), Lines{"[TALQ.Cache] Publishing cache event: Invalidate(key: k)"});
}

TEST_F(CacheManagerTest, ForeignStoredTextFailsAfterTheHit) {
  // None of these is a single JSON string: a bare word, a number, null, a string with text after
  // it, and empty text.
  for (const std::string stored : {"abc", "5", "null", "\"x\" trailing", ""}) {
    backend->entries["k"] = stored;
    auto got = manager.get("k");
    ASSERT_FALSE(got) << stored;
    EXPECT_EQ(got.error().kind(), TALQErrorKind::Other);
    EXPECT_EQ(got.error().display().rfind("Deserialization error: ", 0), 0u) << got.error().display();
    // Decoding fails after the hit line is written and adds no line of its own.
    EXPECT_EQ(lines().back(), "[TALQ.Cache] Cache hit for key: k");
  }
  backend->entries["k"] = "5";
  // A number is refused with the reader's type message after the fixed prefix.
  EXPECT_EQ(manager.get("k").error().display(), "Deserialization error: invalid type: number, expected a string");
}

TEST_F(CacheManagerTest, EventsFollowChangesEvenWhenTheyFail) {
  auto events = manager.subscribe();
  ASSERT_TRUE(manager.set("k", "v", std::nullopt));
  ASSERT_TRUE(manager.delete_key("k"));
  ASSERT_TRUE(manager.delete_key("k"));  // not found
  ASSERT_TRUE(manager.clear());
  (void)manager.exists("k");
  (void)manager.cleanup_expired();
  (void)manager.get("k");
  (void)manager.stats();
  backend->failing = {"set k \"v\"", "delete k", "clear"};
  EXPECT_FALSE(manager.set("k", "v", std::nullopt));
  EXPECT_FALSE(manager.delete_key("k"));
  EXPECT_FALSE(manager.clear());
  const TALQCacheEvent invalidate{TALQCacheEvent::Invalidate{"k"}};
  const TALQCacheEvent clear{TALQCacheEvent::Clear{}};
  // The four successful changes come first, then the three failed ones, in call order. The exists,
  // cleanup, get and stats calls add nothing.
  EXPECT_EQ(drain(events),
            (std::vector<TALQCacheEvent>{invalidate, invalidate, invalidate, clear, invalidate, invalidate, clear}));
}

TEST_F(CacheManagerTest, BackendErrorsAreLoggedAndReturnedUnchanged) {
  // Every failing call returns this text as its error, unchanged, so each check below compares
  // against it.
  backend->failure_text = "Redis set error: down";
  backend->failing = {"set k \"v\"", "delete k", "clear", "get k", "cleanup_expired"};
  auto set = manager.set("k", "v", std::nullopt);
  EXPECT_EQ(set.error().kind(), TALQErrorKind::Other);
  EXPECT_EQ(set.error().display(), "Redis set error: down");
  EXPECT_EQ(manager.delete_key("k").error().display(), "Redis set error: down");
  EXPECT_EQ(manager.clear().error().display(), "Redis set error: down");
  // get and cleanup fail without a line of their own.
  const auto before = lines().size();
  EXPECT_EQ(manager.get("k").error().display(), "Redis set error: down");
  EXPECT_EQ(manager.cleanup_expired().error().display(), "Redis set error: down");
  EXPECT_EQ(lines().size(), before + 1);  // only "Getting cache key: k"

  // Scans records from every target; only the three failed changes log at Error.
  std::vector<std::string> errors;
  for (const auto& record : sink.records()) {
    if (record.level == logging::Level::Error) errors.push_back(record.message);
  }
  EXPECT_EQ(errors, (Lines{
                        "[TALQ.Cache] Failed to set cache key k: Redis set error: down",
                        "[TALQ.Cache] Failed to delete cache key k: Redis set error: down",
                        "[TALQ.Cache] Failed to clear cache: Redis set error: down",
                    }));
}

TEST_F(CacheManagerTest, StatisticsLinesAndLowHitRateWarning) {
  struct Case {
    std::uint64_t hits;
    std::uint64_t misses;
    double avg;
    Lines expected;
  };
  // The warning appears only when hits over all operations fall below one half. 50 of 101 gives
  // 49.50 percent and warns; 50 of 50, 51 of 101 and no operations at all do not.
  const Case cases[] = {
      {50,
       51,
       50.0 / 101,
       {"[TALQ.Cache] Cache Statistics: hits=50, misses=51, entries=7, hit_rate=49.50%",
        "[TALQ.Cache] Warning: Low cache hit rate (49.50%) with 101 total operations"}},
      {50, 50, 0.5, {"[TALQ.Cache] Cache Statistics: hits=50, misses=50, entries=7, hit_rate=50.00%"}},
      {0, 0, 0.0, {"[TALQ.Cache] Cache Statistics: hits=0, misses=0, entries=7, hit_rate=0.00%"}},
      {51, 50, 51.0 / 101, {"[TALQ.Cache] Cache Statistics: hits=51, misses=50, entries=7, hit_rate=50.50%"}},
      // The warning's rate comes from the counts, not from the reported rate.
      {30,
       90,
       0.0,
       {"[TALQ.Cache] Cache Statistics: hits=30, misses=90, entries=7, hit_rate=0.00%",
        "[TALQ.Cache] Warning: Low cache hit rate (25.00%) with 120 total operations"}},
  };
  for (const auto& c : cases) {
    // A fresh sink per case, so it holds only that one stats call's lines.
    testing::CapturingSink capture;
    // The third field, 7, is what entries= prints. hit_rate= is avg times 100 to two places, so
    // 50.0/101 prints 49.50%.
    backend->reported_stats = {c.hits, c.misses, 7, 0, c.avg, 0, 0, 0};
    // The manager hands back the backend's statistics unchanged.
    EXPECT_EQ(manager.stats(), backend->reported_stats);
    EXPECT_EQ(capture.messages_of(kTarget), c.expected);
  }
}

TEST_F(CacheManagerTest, CleanupLogsOnlyWhenSomethingWasRemoved) {
  EXPECT_EQ(*manager.cleanup_expired(), 0u);
  EXPECT_TRUE(lines().empty());
  backend->cleanup_count = 2;
  EXPECT_EQ(*manager.cleanup_expired(), 2u);
  EXPECT_EQ(lines(), Lines{"[TALQ.Cache] Cleanup completed: 2 expired entries removed"});
}

TEST_F(CacheManagerTest, SendingNeverBlocksOnUnreadEvents) {
  TALQCacheManager memory(TALQMemoryCache::create());
  auto late = memory.subscribe();
  // Nothing reads late during these 150 sets, yet each set must still return rather than wait for
  // room.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(memory.set("k" + std::to_string(i), "v", std::nullopt));
  // The ring keeps the last 100; a reader that fell behind learns what it missed.
  auto first = late.try_receive();
  EXPECT_EQ(first.event, std::nullopt);
  // 150 events into a ring of 100 drops the oldest 50. The drop is reported on a first receive
  // that carries no event.
  EXPECT_EQ(first.missed, 50u);
  // The oldest kept event is from the 51st set, key k50.
  EXPECT_EQ(late.try_receive().event, (TALQCacheEvent{TALQCacheEvent::Invalidate{"k50"}}));
}

// Each event's text is its kind, followed by its key or pattern after a label in parentheses;
// Clear has neither. This is the text the manager logs when publishing.
TEST(CacheEventTest, TextForms) {
  EXPECT_EQ(TALQCacheEvent{TALQCacheEvent::Invalidate{"a b"}}.text(), "Invalidate(key: a b)");
  EXPECT_EQ(TALQCacheEvent{TALQCacheEvent::InvalidatePattern{"^u"}}.text(), "InvalidatePattern(pattern: ^u)");
  EXPECT_EQ(TALQCacheEvent{TALQCacheEvent::Clear{}}.text(), "Clear");
}

}  // namespace
}  // namespace talq
