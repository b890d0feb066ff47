/*
 * Checks PoisonableRwLock. Once testing::poison has run, every read_safe and write_safe returns a
 * Poisoned error carrying the caller's label. An exception thrown while only a read guard is held
 * leaves the lock usable. Guards are dereferenced twice: once through the expected, once through
 * the guard.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/lock.hpp"
#include "support/poison_lock.hpp"

namespace talq {
namespace {

TEST(Lock, WriterFailurePoisonsForEveryLaterAcquisition) {
  PoisonableRwLock<int> lock(1);
  testing::poison(lock);
  ASSERT_TRUE(lock.is_poisoned());

  auto read = lock.read_safe("spans for export");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, TALQLockErrorKind::Poisoned);
  EXPECT_EQ(read.error().display(), "Lock poisoned during acquisition: spans for export");
  // Converting the lock error into TALQError nests it under Invalid state and then Lock error, so
  // the caller's label ends the whole text.
  EXPECT_EQ(TALQError(read.error()).display(),
            "Invalid state: Lock error: Lock poisoned during acquisition: spans for export");

  auto write = lock.write_safe("");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().display(), "Lock poisoned during acquisition: ");

  // The failed acquisition released the lock: another thread gets it at once.
  std::thread other([&] { EXPECT_FALSE(lock.write_safe("other thread").has_value()); });
  other.join();
}

TEST(Lock, ReaderFailureDoesNotPoison) {
  PoisonableRwLock<int> lock(1);
  try {
    auto guard = lock.read_safe("reader");
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {}
  auto write = lock.write_safe("after reader");
  ASSERT_TRUE(write.has_value());
  **write = 2;
}

TEST(Lock, GuardsShareReadsAndExcludeWrites) {
  PoisonableRwLock<int> lock(0);
  {
    auto a = lock.read_safe("a");
    auto b = lock.read_safe("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a + **b, 0);
  }
  constexpr int kThreads = 8, kIncrements = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each temporary guard lives to the end of the full expression, so the increment runs under
      // exclusive access; 8 threads of 10000 give 80000 only when no update is lost.
      for (int i = 0; i < kIncrements; ++i) ++**lock.write_safe("counter");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**lock.read_safe("total"), kThreads * kIncrements);
}

}  // namespace
}  // namespace talq
