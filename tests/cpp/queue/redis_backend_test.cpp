// Runs against the test Redis server (TALQTEST_REDIS_URL); each test leases a
// database of its own. Tests that stop their server run a private one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "queue/backends/redis_backend.hpp"
#include "queue/queue.hpp"
#include "queue/internal/message_codec.hpp"
#include "support/queue_test_helpers.hpp"
#include "support/capturing_sink.hpp"
#include "support/fake_env.hpp"
#include "support/loopback.hpp"
#include "support/redis_test_server.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;

class RedisQueueTest : public testing::RedisServerTest {
 protected:
  std::shared_ptr<TALQRedisQueue> make_queue(std::string name = "jobs") {
    return *TALQRedisQueue::create_with_client(std::move(name), *RedisClient::open(url()));
  }
  std::uint64_t length(std::string_view list) { return *direct().command({"LLEN", list})->to_u64(); }
};

using testing::receive;

// Each send appends at the list's tail and each receive takes from its head, so the three payloads
// come back A, B, C, and the stored element is exactly the encoded message, with no wrapper around
// it.
TEST_F(RedisQueueTest, MessagesComeBackInOrderAndTheElementIsTheMessageJson) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  auto consumer = *queue->create_consumer("ignored");
  std::vector<TALQQueueMessage> sent;
  for (auto p : {"A", "B", "C"}) {
    sent.push_back(TALQQueueMessage::create(p));
    ASSERT_TRUE(producer->send(sent.back()));
  }
  auto elements = direct().command({"LRANGE", "jobs", "0", "-1"});
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->elements.size(), 3u);
  EXPECT_EQ(elements->elements[0].str, *encode_message(sent[0]));
  EXPECT_EQ(queue->get_stats()->message_count, 3u);
  for (const auto& m : sent) EXPECT_EQ(receive(*consumer), m);
}

// A deleted queue is not closed: its producer still sends afterwards, and that push creates the
// list again, so its length goes from 0 back to 1.
TEST_F(RedisQueueTest, StatsPurgeAndDelete) {
  auto queue = make_queue();
  auto stats = queue->get_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->queue_name, "jobs");
  EXPECT_EQ(stats->message_count, 0u);  // no list yet
  EXPECT_EQ(stats->consumer_count, 0u);
  EXPECT_EQ(stats->producer_count, 0u);
  auto producer = *queue->create_producer();
  ASSERT_TRUE(producer->send_batch({TALQQueueMessage::create("1"), TALQQueueMessage::create("2")}));
  ASSERT_TRUE(queue->purge());
  EXPECT_EQ(length("jobs"), 0u);
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("3")));
  ASSERT_TRUE(queue->delete_queue());
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("4")));
  EXPECT_EQ(length("jobs"), 1u);

  std::vector<TALQQueueMessage> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(TALQQueueMessage::create(std::to_string(i)));
  // A negative timestamp makes encoding fail at index 2. The batch is refused, but messages 0 and
  // 1 were already pushed, so the length goes from 1 to 3.
  batch[2].timestamp = {-1, 0};
  auto refused = producer->send_batch(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TALQErrorKind::Serialization);
  EXPECT_EQ(length("jobs"), 3u);
}

// A paused consumer returns nothing at once without issuing BLPOP. On an empty list, a live
// receive returns none only after the 300 ms pop wait. The 280 ms floor leaves room for clock
// granularity.
TEST_F(RedisQueueTest, PausedReceiveTakesNothingAndAnEmptyListGivesNoneAfterThePopWait) {
  RedisQueueTimings timings;
  timings.pop_wait = 300ms;
  auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(url()), {}, timings);
  auto consumer = *queue->create_consumer("c");
  ASSERT_TRUE((*queue->create_producer())->send(TALQQueueMessage::create("waiting")));
  ASSERT_TRUE(consumer->pause());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(*consumer), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);  // no pop was waited for
  EXPECT_EQ(length("jobs"), 1u);                               // nothing popped
  ASSERT_TRUE(consumer->resume());
  EXPECT_EQ(receive(*consumer)->payload_string(), "waiting");

  const auto empty_start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(*consumer), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - empty_start;
  EXPECT_GE(waited, 280ms);
  EXPECT_LT(waited, 2s);
}

// Without timings the pop waits 5 s on the server: BLPOP's timeout is "5.0".
TEST(RedisQueuePeerTest, TheDefaultPopWaitIsFiveSeconds) {
  // The peer answers every request with the scripted bytes and records what it got. Exactly one
  // recorded request shows that the consumer sends no handshake or database-select command before
  // its BLPOP.
  testing::ScriptedPeer peer("*-1\r\n");  // no element
  auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(peer.url()));
  auto consumer = *queue->create_consumer("c");
  auto received = consumer->receive();
  ASSERT_TRUE(received) << received.error().display();
  EXPECT_EQ(*received, std::nullopt);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "*3\r\n$5\r\nBLPOP\r\n$4\r\njobs\r\n$3\r\n5.0\r\n");
}

// The element is popped before it fails to decode. The length is 0 afterwards, so a receive that
// fails to decode does not push the raw bytes back.
TEST_F(RedisQueueTest, ABadElementIsASerializationErrorAndIsGone) {
  auto queue = make_queue();
  ASSERT_TRUE(direct().command({"RPUSH", "jobs", "not a message"}));
  auto consumer = *queue->create_consumer("c");
  auto bad = consumer->receive();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TALQErrorKind::Serialization);
  EXPECT_TRUE(bad.error().display().starts_with("Serialization error: "));
  EXPECT_EQ(length("jobs"), 0u);
}

// FakeEnv's sleep moves its monotonic clock forward without a real wait, so the one-second retry
// delay costs no test time.
TEST_F(RedisQueueTest, NackPutsTheMessageBackAfterASecondWithOneMoreRetry) {
  testing::CapturingSink sink;
  auto env = std::make_shared<testing::FakeEnv>();
  RedisQueueTimings timings;
  timings.env = env;
  auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(url()), {}, timings);
  auto producer = *queue->create_producer();
  auto consumer = *queue->create_consumer("c");
  const auto a = TALQQueueMessage::create("a");
  ASSERT_TRUE(producer->send(a));
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("b")));
  ASSERT_EQ(receive(*consumer)->id, a.id);
  const auto before = env->monotonic_now();
  ASSERT_TRUE(consumer->nack(a.id));
  EXPECT_EQ(env->monotonic_now() - before, 1s);  // slept through the Env
  // The nacked message is pushed at the tail, behind "b", so "b" comes first and "a" follows with
  // its retry count raised from 0 to 1.
  EXPECT_EQ(receive(*consumer)->payload_string(), "b");
  auto again = receive(*consumer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a.id);
  EXPECT_EQ(again->retry_count, 1u);

  // Acking an id that was never received still succeeds. A nack after the ack finds nothing kept
  // and pushes nothing, which is why the list stays empty.
  ASSERT_TRUE(consumer->ack(a.id));
  ASSERT_TRUE(consumer->ack("never-received"));
  ASSERT_TRUE(consumer->nack(a.id));  // settled: nothing goes back
  EXPECT_EQ(length("jobs"), 0u);
  const auto messages = sink.messages_of("talq::queue::backends::redis_backend");
  // The sink records four messages from this backend, but only the first two are checked for their
  // exact text.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Message negatively acknowledged (will be ret...retried): " + a.id);
  EXPECT_EQ(messages[1], "Message scheduled for retry: " + a.id + " (after 1s delay)");
}

// A receive waiting in BLPOP holds its connection; a nack from another
// thread pushes on another one, and the waiting BLPOP takes what it pushed.
TEST_F(RedisQueueTest, NackDoesNotWaitBehindAReceive) {
  RedisQueueTimings timings;
  timings.pop_wait = 4000ms;
  timings.env = std::make_shared<testing::FakeEnv>();
  auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(url()), {}, timings);
  auto consumer = *queue->create_consumer("c");
  const auto a = TALQQueueMessage::create("a");
  ASSERT_TRUE((*queue->create_producer())->send(a));
  ASSERT_EQ(receive(*consumer)->id, a.id);

  // This receive blocks in BLPOP on the consumer's connection for up to 4 s. Being ready within 3
  // s means it took the nacked element, not a timeout.
  auto waiting = std::async(std::launch::async, [&] { return consumer->receive(); });
  std::this_thread::sleep_for(200ms);  // the BLPOP is on its way
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(consumer->nack(a.id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // behind the receive it would wait 4 s
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  auto again = waiting.get();
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->id, a.id);
  EXPECT_EQ((*again)->retry_count, 1u);
}

// The connection nacks push on is opened again once it is lost (here the
// server drops it): a later nack still puts its message back.
TEST_F(RedisQueueTest, NackReopensAPushConnectionThatWasLost) {
  RedisQueueTimings timings;
  timings.env = std::make_shared<testing::FakeEnv>();
  auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(url()), {}, timings);
  auto consumer = *queue->create_consumer("c");
  auto admin = direct();
  const auto a = TALQQueueMessage::create("a");
  // The admin connection also runs an RPUSH here. By the time CLIENT LIST runs, however, its last
  // command is the list itself, so only the nack's connection still shows cmd=rpush.
  ASSERT_TRUE(admin.command({"RPUSH", "jobs", *encode_message(a)}));
  ASSERT_EQ(receive(*consumer)->id, a.id);
  ASSERT_TRUE(consumer->nack(a.id));
  ASSERT_EQ(receive(*consumer)->retry_count, 1u);

  // The nack's connection is the one whose last command was RPUSH.
  auto clients = admin.command({"CLIENT", "LIST"});
  ASSERT_TRUE(clients) << clients.error().display();
  std::string id;
  std::istringstream lines(clients->str);
  // Each CLIENT LIST line begins "id=<n> ...". For "id=17 addr=..." the first space is at 5, so
  // substr(3, 2) yields "17". If several lines match, the last one found wins.
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" cmd=rpush ") != std::string::npos) id = line.substr(3, line.find(' ') - 3);
  }
  ASSERT_FALSE(id.empty()) << clients->str;
  ASSERT_TRUE(admin.command({"CLIENT", "KILL", "ID", id}));
  std::this_thread::sleep_for(100ms);  // the close reaches the client

  // The push connection was killed from the server side. This nack must reopen it, and the message
  // then comes back with retry count 2, one more than after the first nack.
  auto nacked = consumer->nack(a.id);
  ASSERT_TRUE(nacked) << nacked.error().display();
  auto again = receive(*consumer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a.id);
  EXPECT_EQ(again->retry_count, 2u);
}

// A receive waits for BLPOP's reply the pop's time and a margin, then drops
// the connection: a silent peer or a stopped server does not hold it for
// ever, and no late reply is read as a later command's.
TEST(RedisQueuePeerTest, AReceiveGivesUpAfterThePopAndItsMargin) {
  // The peer never writes a byte. The expected error names 300 ms, which is the 100 ms pop wait
  // plus the 200 ms reply margin.
  testing::ScriptedPeer silent("");
  RedisQueueTimings timings;
  timings.pop_wait = 100ms;
  timings.reply_margin = 200ms;
  auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(silent.url()), {}, timings);
  auto consumer = *queue->create_consumer("c");
  const auto start = std::chrono::steady_clock::now();
  auto received = consumer->receive();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().display(),
            "Redis error: no reply from the server within 300 ms; the command may have run");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  // The second receive does not reconnect. It reports that the connection is closed, so after a
  // timeout the connection stays unusable for this consumer.
  EXPECT_EQ(consumer->receive().error().display(), "Redis error: the connection is closed");
}

// Callers need never ack on this backend: what a consumer keeps for nack is
// bounded by count and by bytes, the oldest going first.
TEST_F(RedisQueueTest, AConsumerKeepsABoundedNumberOfUnsettledMessages) {
  // The four payloads "m0" to "m3" have equal length, so the encoded size of "m0" is used as the
  // size of every received message when working out the byte limits.
  const std::size_t element = encode_message(TALQQueueMessage::create("m0"))->size();
  struct Case {
    RedisUnsettledLimit limit;
    std::size_t forgotten;  // of four received, the oldest ones
  };
  // Each limit is {count, bytes}. Case 1 keeps 2 of 4 by count, because 64 MiB never binds. Case 2
  // fits three elements, so it forgets one. Case 3 fits none, yet the newest is still kept, so it
  // forgets three.
  const Case cases[] = {
      {{2, std::size_t{64} << 20}, 2},
      {{1024, 3 * element}, 1},
      {{1024, element / 2}, 3},  // the newest stays, however large
  };
  for (const auto& c : cases) {
    // The sink and the queue are fresh in every case, so each case counts only its own warnings.
    // The shared "jobs" list, however, must be emptied between cases.
    testing::CapturingSink sink;
    RedisQueueTimings timings;
    timings.env = std::make_shared<testing::FakeEnv>();
    auto queue = *TALQRedisQueue::create_with_client("jobs", *RedisClient::open(url()), c.limit, timings);
    auto producer = *queue->create_producer();
    auto consumer = *queue->create_consumer("c");
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      auto m = TALQQueueMessage::create("m" + std::to_string(i));
      ids.push_back(m.id);
      ASSERT_TRUE(producer->send(std::move(m)));
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(receive(*consumer));
    const auto warnings = sink.messages_of("talq::queue::backends::redis_backend");
    ASSERT_EQ(warnings.size(), c.forgotten);
    for (std::size_t i = 0; i < c.forgotten; ++i) {
      EXPECT_TRUE(warnings[i].starts_with("Forgetting unacknowledged message " + ids[i] + ": ")) << warnings[i];
    }
    // In the count case, ids[0] and ids[1] were forgotten. Nacking ids[1] pushes nothing, while
    // ids[2] is still kept, so nacking it pushes one element. The purge then clears that element
    // before the next case.
    if (c.forgotten == 2) {
      ASSERT_TRUE(consumer->nack(ids[1]));  // forgotten: nothing to put back
      EXPECT_EQ(length("jobs"), 0u);
      ASSERT_TRUE(consumer->nack(ids[2]));
      EXPECT_EQ(length("jobs"), 1u);
      ASSERT_TRUE(queue->purge());
    }
  }
}

// A server that stalls (here DEBUG SLEEP) receives the BLPOP late and runs
// its timeout past where the client's pop wait ends; an element pushed then
// is popped for the consumer, which must still be waiting for it.
TEST(RedisQueueLateReply, AReceiveTakesTheElementOfABlpopAnsweredLate) {
  // The test is skipped when no test server is configured. It starts its own server with DEBUG
  // allowed for local connections, because the shared server is not stopped or stalled.
  if (!testing::redis_test_url()) GTEST_SKIP() << testing::kRedisSkipMessage;
  testing::RedisServerProcess server({"--enable-debug-command", "local"});
  ASSERT_TRUE(server.start());
  auto client = *RedisClient::open(server.url());
  RedisQueueTimings timings;
  timings.pop_wait = 600ms;
  auto queue = *TALQRedisQueue::create_with_client("jobs", client, {}, timings);
  auto consumer = *queue->create_consumer("c");
  auto stalling = *client.connect();
  auto pusher = *client.connect();
  auto stall = std::async(std::launch::async, [&] { return stalling.command({"DEBUG", "SLEEP", "0.5"}, 10s); });
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  auto received = std::async(std::launch::async, [&] { return consumer->receive(); });
  ASSERT_TRUE(stall.get());
  // The BLPOP runs on the server from the stall's end for 600 ms; the
  // client's own 600 ms from asking are over before the push.
  const auto stalled = std::chrono::steady_clock::now();
  // Take the stall as starting 0 ms in, asking at 100 ms, and the stall ending near 500 ms. The
  // server's BLPOP then runs until about 1100 ms. Sleeping until max(750, 800) = 800 ms places the
  // push after the client's 600 ms from asking but inside the server's window.
  std::this_thread::sleep_until(std::max(stalled + 250ms, asked + 700ms));
  // The receive must still be pending here. Giving up at its own pop wait would leave the element
  // popped by the server with no one reading it.
  EXPECT_NE(received.wait_for(0ms), std::future_status::ready);
  const auto sent = TALQQueueMessage::create("late");
  ASSERT_TRUE(pusher.command({"RPUSH", "jobs", *encode_message(sent)}));
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  auto message = received.get();
  ASSERT_TRUE(message) << message.error().display();
  ASSERT_TRUE(*message);
  EXPECT_EQ(**message, sent);
  // An empty list shows that the element went to the waiting consumer, rather than staying queued
  // or being popped twice.
  EXPECT_EQ(*pusher.command({"LLEN", "jobs"})->to_u64(), 0u);
}

TEST_F(RedisQueueTest, QueueNamesTravelAsSingleArguments) {
  // These names hold a space, CR LF, an embedded NUL (hence the explicit length of 8), non-ASCII
  // bytes and 1000 characters. Each must reach the server as one key, not split or cut short.
  const std::string names[] = {"with space", "cr\r\nlf", std::string("nul\0byte", 8), "caf\xC3\xA9",
                               std::string(1000, 'n')};
  for (const auto& name : names) {
    auto queue = make_queue(name);
    ASSERT_TRUE((*queue->create_producer())->send(TALQQueueMessage::create("x")));
    EXPECT_EQ(length(name), 1u);
    EXPECT_EQ(queue->get_stats()->message_count, 1u);
    EXPECT_EQ(receive(**queue->create_consumer(""))->payload_string(), "x");
  }
  // Each receive emptied its list, and Redis deletes an empty list, so a database size of 0 shows
  // that no other key was created on the way.
  EXPECT_EQ(*direct().command({"DBSIZE"})->to_u64(), 0u);
}

TEST_F(RedisQueueTest, FourSendersAndTwoConsumersLoseAndRepeatNothing) {
  auto queue = make_queue();
  testing::expect_four_senders_two_consumers_lose_and_repeat_nothing(*queue);
}

TEST_F(RedisQueueTest, ManagerBuildsRedisQueuesThroughThePool) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // Every URL must be refused with a Redis error that never contains the password. No queue may be
  // registered, and each refusal must arrive within 5 s.
  const Case refused[] = {
      {"rediss://:s3cret@127.0.0.1:1", "Redis error: "},
      {"not a url", "Redis error: "},
      {"redis://:s3cret@127.0.0.1:1", "Redis error: "},
  };
  for (const auto& c : refused) {
    TALQQueueManager manager(TALQQueueConfig::with_redis_backend(c.url));
    const auto start = std::chrono::steady_clock::now();
    auto created = manager.create_queue("q");
    ASSERT_FALSE(created) << c.url;
    EXPECT_EQ(created.error().kind(), TALQErrorKind::RedisError);
    EXPECT_TRUE(created.error().display().starts_with(c.expected)) << created.error().display();
    EXPECT_EQ(created.error().display().find("s3cret"), std::string::npos);
    EXPECT_TRUE(manager.list_queues().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }

  TALQQueueManager manager(TALQQueueConfig::with_redis_backend(url()));
  auto queue = manager.create_queue("managed");
  ASSERT_TRUE(queue) << queue.error().display();
  // Creating the queue leaves exactly one idle connection in the manager's pool.
  EXPECT_EQ(manager.pool()->idle_count(), 1u);
  ASSERT_TRUE((*(*queue)->create_producer())->send(TALQQueueMessage::create("x")));
  EXPECT_EQ(length("managed"), 1u);  // the list is the name itself
  ASSERT_TRUE(manager.delete_queue("managed"));
  EXPECT_EQ(length("managed"), 0u);
}

TEST(RedisQueueServerLoss, AStoppedServerGivesRedisErrors) {
  if (!testing::redis_test_url()) GTEST_SKIP() << testing::kRedisSkipMessage;
  testing::RedisServerProcess server;
  ASSERT_TRUE(server.start());
  TALQQueueManager manager(TALQQueueConfig::with_redis_backend(server.url()));
  auto queue = *manager.create_queue("jobs");
  auto consumer = *queue->create_consumer("c");
  auto producer = *queue->create_producer();
  // The server is stopped only after the queue, consumer and producer exist, so each later call
  // meets a lost server, not a failed setup.
  server.stop();
  auto received = consumer->receive();
  auto sent = producer->send(TALQQueueMessage::create("x"));
  auto stats = queue->get_stats();
  // Each pointer is null when its call succeeded. The ASSERT_NE therefore fails for any operation
  // that did not report an error.
  for (const TALQError* error :
       {received ? nullptr : &received.error(), sent ? nullptr : &sent.error(), stats ? nullptr : &stats.error()}) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), TALQErrorKind::RedisError);
    EXPECT_TRUE(error->display().starts_with("Redis error: ")) << error->display();
  }
  // A deletion that fails is reported with the name already gone.
  auto deleted = manager.delete_queue_impl("jobs");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().display().starts_with("Failed to delete queue: Redis error: "))
      << deleted.error().display();
  EXPECT_EQ(manager.get_queue("jobs"), nullptr);
}

}  // namespace
}  // namespace talq
