// Helpers of the queue tests that run against real servers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/backend.hpp"

namespace talq::testing {

// One receive that must not fail.
inline std::optional<TALQQueueMessage> receive(TALQQueueConsumer& consumer) {
  auto received = consumer.receive();
  if (!received) ADD_FAILURE() << received.error().display();
  return received ? *received : std::nullopt;
}

// Four threads send 250 messages each in batches of five while two
// consumers receive and acknowledge: every message arrives exactly once.
inline void expect_four_senders_two_consumers_lose_and_repeat_nothing(TALQQueue& queue) {
  constexpr int kSenders = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      auto producer = *queue.create_producer();
      for (int i = 0; i < kEach; i += 5) {
        std::vector<TALQQueueMessage> batch;
        for (int k = i; k < i + 5; ++k) {
          batch.push_back(TALQQueueMessage::create(std::to_string(t) + ":" + std::to_string(k)));
        }
        ASSERT_TRUE(producer->send_batch(std::move(batch)));
      }
    });
  }
  std::mutex seen_mutex;
  std::multiset<std::string> seen;
  std::atomic<int> remaining{kSenders * kEach};
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      auto consumer = *queue.create_consumer("worker-" + std::to_string(c));
      while (remaining.load() > 0) {
        auto m = receive(*consumer);
        if (!m) continue;
        {
          std::lock_guard lock(seen_mutex);
          seen.insert(m->payload_string());
        }
        ASSERT_TRUE(consumer->ack(m->id));
        // The last message wakes the other consumer with a sentinel.
        if (remaining.fetch_sub(1) == 1) {
          ASSERT_TRUE((*queue.create_producer())->send(TALQQueueMessage::create("stop")));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  seen.erase("stop");
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace talq::testing
