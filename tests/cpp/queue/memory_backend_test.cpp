#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <thread>

#include "queue/backends/memory_backend.hpp"
#include "support/child_process.hpp"

namespace talq {
namespace {

struct MemoryQueue : ::testing::Test {
  TALQMemoryQueue queue{"jobs"};
  std::unique_ptr<TALQQueueProducer> producer = *queue.create_producer();

  TALQQueueMessage send(std::string_view payload) {
    auto m = TALQQueueMessage::create(payload);
    EXPECT_TRUE(producer->send(m));
    return m;
  }
  std::unique_ptr<TALQQueueConsumer> consumer(std::string_view id = "c1") { return *queue.create_consumer(id); }
  TALQQueueStats stats() { return *queue.get_stats(); }
};

std::optional<std::string> received_payload(TALQQueueConsumer& c) {
  auto m = c.receive();
  EXPECT_TRUE(m);
  if (!*m) return std::nullopt;
  return (*m)->payload_string();
}

TEST_F(MemoryQueue, StatsCountWaitingMessagesAndConsumerIds) {
  EXPECT_EQ(*consumer()->receive(), std::nullopt);  // new queue: none at once
  for (auto p : {"a", "b", "c"}) send(p);
  auto s = stats();
  EXPECT_EQ(s.queue_name, "jobs");
  EXPECT_EQ(s.message_count, 3u);
  EXPECT_EQ(s.consumer_count, 0u);
  EXPECT_EQ(s.producer_count, 1u);

  auto c = consumer();
  auto m = *c->receive();
  EXPECT_EQ(stats().message_count, 2u);
  EXPECT_EQ(stats().consumer_count, 1u);
  ASSERT_TRUE(c->ack(m->id));
  EXPECT_EQ(stats().consumer_count, 1u);  // an emptied list still counts
  ASSERT_TRUE(queue.purge());
  EXPECT_EQ(stats().message_count, 0u);
  EXPECT_EQ(stats().consumer_count, 0u);
}

TEST_F(MemoryQueue, UnsettledMessagesAreNeverHandedOutTwice) {
  send("A");
  send("B");
  auto c = consumer();
  EXPECT_EQ(received_payload(*c), "A");
  EXPECT_EQ(received_payload(*c), "B");
  EXPECT_EQ(received_payload(*c), std::nullopt);

  auto d = consumer("c2");
  auto one = send("C");
  auto three = d->receive_multi(3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0], one);
  EXPECT_EQ((*three)[1], std::nullopt);
  EXPECT_EQ((*three)[2], std::nullopt);
}

TEST_F(MemoryQueue, NackSendsTheMessageToTheTailWithOneMoreRetry) {
  auto a = send("A");
  auto c = consumer();
  ASSERT_TRUE(c->receive());
  send("B");
  ASSERT_TRUE(c->nack(a.id));
  EXPECT_EQ(received_payload(*c), "B");
  auto again = *c->receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a.id);
  EXPECT_EQ(again->retry_count, 1u);
  EXPECT_EQ(again->timestamp, a.timestamp);

  // Settled or unknown ids change nothing.
  ASSERT_TRUE(c->ack(a.id));
  ASSERT_TRUE(c->nack(a.id));
  ASSERT_TRUE(c->nack("unknown"));
  ASSERT_TRUE(consumer("never-received")->nack(a.id));
  EXPECT_EQ(stats().message_count, 0u);

  // The retry count wraps instead of overflowing.
  auto worn = TALQQueueMessage::create("w");
  worn.retry_count = 4294967295u;
  ASSERT_TRUE(producer->send(worn));
  ASSERT_TRUE(c->receive());
  ASSERT_TRUE(c->nack(worn.id));
  EXPECT_EQ((*c->receive())->retry_count, 0u);
}

TEST_F(MemoryQueue, PausedConsumerGetsNoneAndResumeGivesTheOldest) {
  send("A");
  send("B");
  auto c = consumer();
  ASSERT_TRUE(c->pause());
  EXPECT_EQ(*c->receive(), std::nullopt);
  auto two = c->receive_multi(2);
  EXPECT_EQ(*two, (std::vector<std::optional<TALQQueueMessage>>{std::nullopt, std::nullopt}));
  ASSERT_TRUE(c->resume());
  EXPECT_EQ(received_payload(*c), "A");
}

TEST_F(MemoryQueue, ConsumersSharingAnIdShareTheirList) {
  auto a = send("A");
  auto first = consumer("shared");
  auto second = consumer("shared");
  ASSERT_TRUE(first->receive());
  ASSERT_TRUE(second->nack(a.id));  // the other holder settles it
  EXPECT_EQ(stats().message_count, 1u);
  EXPECT_EQ((*second->receive())->retry_count, 1u);
}

TEST_F(MemoryQueue, WhatAVanishedConsumerHeldReturnsToTheHead) {
  send("A");
  send("B");
  send("C");
  auto keeper = consumer("k");
  {
    auto c = consumer("gone");
    auto other_holder = consumer("gone");
    ASSERT_TRUE(c->receive());
    ASSERT_TRUE(c->receive());
    other_holder.reset();
    EXPECT_EQ(stats().message_count, 1u);  // another holder still lives
  }
  EXPECT_EQ(stats().message_count, 3u);
  EXPECT_EQ(received_payload(*keeper), "A");
  EXPECT_EQ(received_payload(*keeper), "B");
  EXPECT_EQ(received_payload(*keeper), "C");
}

TEST_F(MemoryQueue, SettlingInAnyOrderKeepsTheRestInReceiveOrder) {
  std::vector<TALQQueueMessage> sent;
  for (auto p : {"A", "B", "C", "D", "E"}) sent.push_back(send(p));
  auto twice = send("T");
  ASSERT_TRUE(producer->send(twice));  // the same message, the same id, again
  auto keeper = consumer("k");
  {
    auto c = consumer("gone");
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(*c->receive());
    ASSERT_TRUE(c->ack(sent[2].id));
    ASSERT_TRUE(c->ack(sent[2].id));  // settled already: nothing
    ASSERT_TRUE(c->nack(sent[0].id));
    ASSERT_TRUE(c->ack(sent[4].id));
    ASSERT_TRUE(c->ack(twice.id));  // one of the two goes
    EXPECT_EQ(stats().message_count, 1u);
  }
  // Still held: B, D and one T, oldest first at the head; then the nacked A.
  for (auto p : {"B", "D", "T", "A"}) EXPECT_EQ(received_payload(*keeper), p);
  EXPECT_EQ(received_payload(*keeper), std::nullopt);

  // Many in flight, settled newest first, the repeated id among them.
  std::vector<std::string> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(send(std::to_string(i)).id);
  ASSERT_TRUE(producer->send(twice));
  for (int i = 0; i < 10001; ++i) ASSERT_TRUE(*keeper->receive());
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (*it == ids[5000]) {
      ASSERT_TRUE(keeper->nack(twice.id));
    }
    ASSERT_TRUE(keeper->ack(*it));
  }
  // The nack took the oldest holding of the repeated id (received above).
  EXPECT_EQ(stats().message_count, 1u);
  auto again = *keeper->receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, twice.id);
  EXPECT_EQ(again->retry_count, 1u);
}

// Receives, acks and nacks in a fixed pseudo-random order, ids repeating,
// checked against a plain list of what is held; then what is left returns
// to the head in receive order.
TEST_F(MemoryQueue, SettlementsInAnyOrderMatchAPlainList) {
  std::vector<TALQQueueMessage> kinds;
  for (int i = 0; i < 40; ++i) kinds.push_back(TALQQueueMessage::create(std::to_string(i)));
  std::uint64_t state = 12345;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  auto keeper = consumer("k");
  std::vector<std::string> held;  // payloads, in receive order
  {
    auto c = consumer("gone");
    for (int step = 0; step < 6000; ++step) {
      const auto choice = next(10);
      if (choice < 6 || held.empty()) {
        ASSERT_TRUE(producer->send(kinds[next(kinds.size())]));
        auto got = *c->receive();
        ASSERT_TRUE(got);
        held.push_back(got->payload_string());
        continue;
      }
      // Settle a held id: the oldest holding of that id goes.
      const std::string payload = held[next(held.size())];
      const std::string id = kinds[static_cast<std::size_t>(std::stoi(payload))].id;
      held.erase(std::find(held.begin(), held.end(), payload));
      if (choice < 9) {
        ASSERT_TRUE(c->ack(id));
      } else {
        ASSERT_TRUE(c->nack(id));  // to the tail, taken again at once
        auto again = *c->receive();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id, id);
        held.push_back(again->payload_string());
      }
    }
  }
  for (const std::string& payload : held) ASSERT_EQ(received_payload(*keeper), payload);
  EXPECT_EQ(stats().message_count, 0u);
}

// Dropping the dead slots of a consumer's holdings needs no memory: with
// none left to get, the ack that sets it off still settles its message and
// every other holding keeps its message. Run in a child whose heap is used
// up before that ack.
TEST_F(MemoryQueue, CompactingHoldingsNeedsNoMemory) {
  if (testing::kSanitized) GTEST_SKIP() << "needs allocations that fail: plain build only";
  constexpr int kHeld = 301;
  constexpr int kLast = 2;  // the ack that sets the compaction off
  std::vector<std::string> ids;
  for (int i = 0; i < kHeld; ++i) ids.push_back(send(std::to_string(i)).id);
  auto c = consumer();
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(*c->receive());
  // Every other one settled, the ends kept: dead slots up to half, one
  // short of a compaction.
  std::vector<std::string> kept;
  for (int i = 0; i < kHeld; ++i) {
    if (i % 2 == 1) {
      ASSERT_TRUE(c->ack(ids[static_cast<std::size_t>(i)]));
    } else if (i != kLast) {
      kept.push_back(std::to_string(i));
    }
  }
  const rlimit limit = testing::address_space_with(0);
  EXPECT_EQ(testing::in_child_process([&]() -> std::string {
              if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
              void* ballast = nullptr;  // every block heads a chain of the earlier ones
              for (const std::size_t size : {std::size_t{4096}, std::size_t{256}, std::size_t{16}}) {
                while (void* block = std::malloc(size)) {
                  *static_cast<void**>(block) = ballast;
                  ballast = block;
                }
              }
              bool threw = false;
              try {
                threw = !c->ack(ids[kLast]).has_value();
              } catch (const std::bad_alloc&) {
                threw = true;
              }
              while (ballast != nullptr) {
                void* earlier = *static_cast<void**>(ballast);
                std::free(ballast);
                ballast = earlier;
              }
              if (threw) return "the ack failed for want of memory";
              c.reset();  // the rest goes back to the head
              auto drain = consumer("drain");
              for (const std::string& payload : kept) {
                if (received_payload(*drain) != payload) return "holding " + payload + " lost or out of order";
              }
              if (received_payload(*drain) != std::nullopt) return "more came back than was held";
              return "";
            }),
            "");
}

TEST_F(MemoryQueue, BatchesDeleteAndConsumersOutlivingTheQueueObject) {
  ASSERT_TRUE(producer->send_batch({}));
  EXPECT_EQ(stats().message_count, 0u);
  const std::vector<TALQQueueMessage> mine = {TALQQueueMessage::create("1"), TALQQueueMessage::create("2")};
  const auto copy = mine;
  ASSERT_TRUE(producer->send_multi(mine));
  EXPECT_EQ(mine, copy);  // the caller keeps its messages
  ASSERT_TRUE(producer->send_batch({TALQQueueMessage::create("3")}));
  EXPECT_EQ(stats().message_count, 3u);

  ASSERT_TRUE(queue.delete_queue());
  EXPECT_EQ(stats().message_count, 0u);
  send("after");
  EXPECT_EQ(stats().message_count, 1u);

  std::unique_ptr<TALQQueueConsumer> c;
  {
    TALQMemoryQueue short_lived("tmp");
    ASSERT_TRUE((*short_lived.create_producer())->send(TALQQueueMessage::create("x")));
    c = *short_lived.create_consumer("c");
  }
  EXPECT_EQ(received_payload(*c), "x");
}

TEST_F(MemoryQueue, EightThreadsLoseAndRepeatNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::atomic<int> sent{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto p = *queue.create_producer();
      auto c = *queue.create_consumer("worker" + std::to_string(t % 3));
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(p->send(TALQQueueMessage::create(std::to_string(t) + ":" + std::to_string(i))));
        sent.fetch_add(1);
        auto m = *c->receive();
        if (!m) continue;
        if (i % 5 == 0) {
          ASSERT_TRUE(c->nack(m->id));  // comes back later
        } else {
          seen[t].push_back(m->payload_string());
          ASSERT_TRUE(c->ack(m->id));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto drain = consumer("drain");
  while (auto m = *drain->receive()) {
    seen[0].push_back(m->payload_string());
    ASSERT_TRUE(drain->ack(m->id));
  }
  std::multiset<std::string> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

// Counts calls and fails at a chosen step, to show the provided operations
// stop at once.
struct StepFailing : TALQQueueProducer, TALQQueueConsumer {
  int fail_at;
  int calls = 0;
  explicit StepFailing(int at) : fail_at(at) {}
  TALQResult<> step() {
    if (++calls == fail_at) return fail(TALQError::Other("step failed"));
    return {};
  }
  TALQResult<> send(TALQQueueMessage) override { return step(); }
  TALQResult<> send_batch(std::vector<TALQQueueMessage>) override { return step(); }
  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    if (auto s = step(); !s) return fail(s.error());
    return TALQQueueMessage::create("m");
  }
  TALQResult<> ack(std::string_view) override { return step(); }
  TALQResult<> nack(std::string_view) override { return step(); }
  TALQResult<> pause() override { return {}; }
  TALQResult<> resume() override { return {}; }
};

TEST(QueueProvidedOperations, StopAtTheFirstFailureAndCountZeroCallsNothing) {
  StepFailing zero(1);
  EXPECT_EQ(zero.receive_multi(0)->size(), 0u);
  EXPECT_TRUE(zero.ack_multi({}));
  EXPECT_TRUE(zero.send_multi({}));
  EXPECT_EQ(zero.calls, 0);

  StepFailing receiver(2);
  auto received = receiver.receive_multi(5);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().display(), "step failed");
  EXPECT_EQ(receiver.calls, 2);

  StepFailing acker(2);
  const std::vector<std::string> ids = {"a", "b", "c"};
  EXPECT_FALSE(acker.ack_multi(ids));
  EXPECT_EQ(acker.calls, 2);

  StepFailing sender(1);
  const std::vector<TALQQueueMessage> messages(3, TALQQueueMessage::create("x"));
  EXPECT_FALSE(sender.send_multi(messages));
  EXPECT_EQ(sender.calls, 1);
}

}  // namespace
}  // namespace talq
