// Runs against a real broker named by TALQTEST_AMQP_URL (the test script
// starts one on loopback); without it those tests are skipped. The peer tests
// at the end run against fake brokers and always run.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/queue.hpp"
#include "queue/internal/message_codec.hpp"
#include "support/queue_test_helpers.hpp"
#include "support/amqp_test_server.hpp"
#include "support/capturing_sink.hpp"
#include "support/heap_usage.hpp"
#include "support/eventually.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;

std::string unique_name(std::string_view prefix) { return std::string(prefix) + "-" + TALQUuid::generate_v4().text(); }

// Another program on the same broker, speaking through the AMQP library
// directly: declares queues the backend would not, publishes foreign bodies
// and deletes queues behind the backend's back.
class OtherClient {
 public:
  explicit OtherClient(const std::string& url) {
    std::string buffer = url;
    amqp_connection_info info;
    EXPECT_EQ(amqp_parse_url(buffer.data(), &info), AMQP_STATUS_OK);
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    EXPECT_EQ(amqp_socket_open(socket, info.host, info.port), AMQP_STATUS_OK);
    EXPECT_EQ(
        amqp_login(state_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
            .reply_type,
        AMQP_RESPONSE_NORMAL);
    amqp_channel_open(state_, 1);
    EXPECT_EQ(amqp_get_rpc_reply(state_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~OtherClient() {
    amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  // A durable queue that refuses publishes past `max_bytes` of messages.
  void declare_bounded(const std::string& name, std::int64_t max_bytes) {
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-max-length-bytes");
    entries[0].value.kind = AMQP_FIELD_KIND_I64;
    entries[0].value.value.i64 = max_bytes;
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(name.c_str()), 0, /*durable=*/1, 0, 0, {2, entries});
    ASSERT_EQ(amqp_get_rpc_reply(state_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  void declare_transient(const std::string& name) {
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(name.c_str()), 0, 0, 0, 0, amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(state_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  void publish(const std::string& queue, std::string_view body) {
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    ASSERT_EQ(amqp_basic_publish(state_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr, bytes),
              AMQP_STATUS_OK);
  }
  void delete_queue(const std::string& name) {
    amqp_queue_delete(state_, 1, amqp_cstring_bytes(name.c_str()), 0, 0);
    ASSERT_EQ(amqp_get_rpc_reply(state_).reply_type, AMQP_RESPONSE_NORMAL);
  }

 private:
  amqp_connection_state_t state_;
};

class RabbitMQQueueTest : public testing::AmqpServerTest {
 protected:
  void TearDown() override {
    if (url_.empty() || names_.empty()) return;
    // Removes what the test declared, whatever state its objects are in.
    if (auto cleaner = AmqpConnection::open(url_); cleaner && (*cleaner)->open_channel(false)) {
      for (const auto& name : names_) (void)(*cleaner)->delete_queue(name);
    }
  }

  std::shared_ptr<TALQRabbitMQQueue> make_queue(std::string name = {}) {
    if (name.empty()) name = unique_name("talq-test");
    names_.push_back(name);
    auto queue = TALQRabbitMQQueue::create(name, url_);
    if (!queue) ADD_FAILURE() << queue.error().display();
    return queue ? *queue : nullptr;
  }

  std::vector<std::string> names_;
};

TALQQueueStats stats_of(TALQQueue& queue) {
  auto stats = queue.get_stats();
  if (!stats) ADD_FAILURE() << stats.error().display();
  return stats ? *stats : TALQQueueStats{};
}

// The broker answers a passive declaration ahead of settlements still on
// their way to the queue, so counts after a requeue are read until they match.
bool message_count_becomes(TALQQueue& queue, std::uint64_t expected) {
  return testing::eventually([&] {
    auto stats = queue.get_stats();
    return stats && stats->message_count == expected;
  });
}

using testing::receive;

TEST_F(RabbitMQQueueTest, StatsComeFromTheBroker) {
  auto queue = make_queue();
  auto s = stats_of(*queue);
  EXPECT_EQ(s.queue_name, queue->name());
  EXPECT_EQ(s.message_count, 0u);
  EXPECT_EQ(s.consumer_count, 0u);
  EXPECT_EQ(s.producer_count, 0u);

  auto producer = *queue->create_producer();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(producer->send(TALQQueueMessage::create("m")));
  EXPECT_EQ(stats_of(*queue).message_count, 3u);
  ASSERT_TRUE(queue->purge());
  ASSERT_TRUE(queue->purge());  // an empty queue purges too
  EXPECT_EQ(stats_of(*queue).message_count, 0u);

  auto consumer = queue->create_consumer("c1");
  ASSERT_TRUE(consumer);
  EXPECT_EQ(stats_of(*queue).consumer_count, 1u);
  consumer->reset();

  // Another queue object of the same name keeps what is there.
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("kept")));
  auto again = TALQRabbitMQQueue::create(queue->name(), url_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(message_count_becomes(**again, 1));
}

TEST_F(RabbitMQQueueTest, ConnectionAndDeclarationFailuresAreRabbitMQErrors) {
  const std::string host_part = url_.substr(url_.find('@') + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"amqp://user:s3cret-pw@127.0.0.1:1/", "RabbitMQ error: could not connect to 127.0.0.1:1"},
      {"not a url", "RabbitMQ error: invalid AMQP URL"},
      {std::string("amqp://h\0x", 10), "RabbitMQ error: invalid AMQP URL"},
      {"amqps://user:s3cret-pw@127.0.0.1:1/", "RabbitMQ error: TLS connections (amqps://) are not supported"},
      {"amqp://guest:s3cret-pw@" + host_part, "RabbitMQ error: login failed"},
  };
  for (const auto& [uri, expected] : cases) {
    auto queue = TALQRabbitMQQueue::create(unique_name("never"), uri);
    ASSERT_FALSE(queue) << uri;
    EXPECT_EQ(queue.error().kind(), TALQErrorKind::Other);
    EXPECT_TRUE(queue.error().display().starts_with(expected)) << queue.error().display();
    EXPECT_EQ(queue.error().display().find("s3cret"), std::string::npos);
  }

  const std::string transient = unique_name("talq-test-transient");
  names_.push_back(transient);
  OtherClient other(url_);
  other.declare_transient(transient);
  auto refused = TALQRabbitMQQueue::create(transient, url_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("RabbitMQ error: channel closed by the broker: 406"))
      << refused.error().display();
}

TEST_F(RabbitMQQueueTest, AfterDeleteTheChannelIsClosedForGood) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  ASSERT_TRUE(queue->delete_queue());
  // The queue is gone: the publish is returned, not dropped silently.
  auto sent = producer->send(TALQQueueMessage::create("nowhere"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().display().starts_with("RabbitMQ error: message returned by the broker: 312 NO_ROUTE"))
      << sent.error().display();

  auto stats = queue->get_stats();
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().display().starts_with("RabbitMQ error: channel closed by the broker: 404"))
      << stats.error().display();
  for (auto result : {queue->purge(), queue->delete_queue(), producer->send(TALQQueueMessage::create("x"))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("RabbitMQ error: channel closed by the broker: 404"));
  }
  EXPECT_FALSE(queue->create_consumer("late"));
  EXPECT_TRUE(queue->create_producer());  // fails only at the first send
}

TEST_F(RabbitMQQueueTest, AReceivedMessageEqualsTheSentOne) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  auto consumer = *queue->create_consumer("");  // the broker picks a tag
  TALQQueueMessage sent = TALQQueueMessage::create(std::vector<std::uint8_t>{0, 1, 2, 255});
  sent.headers["k"] = "v";
  sent.retry_count = 2;
  sent.max_retries = 9;
  ASSERT_TRUE(producer->send(sent));
  EXPECT_EQ(receive(*consumer), sent);
}

TEST_F(RabbitMQQueueTest, PausedReceiveGivesNoneAndResumeTheOldest) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  auto consumer = *queue->create_consumer("paused");
  ASSERT_TRUE(consumer->pause());
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("first")));
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("second")));
  EXPECT_EQ(receive(*consumer), std::nullopt);
  EXPECT_EQ(consumer->receive_multi(2)->size(), 2u);
  ASSERT_TRUE(consumer->resume());
  EXPECT_EQ(receive(*consumer)->payload_string(), "first");
  EXPECT_EQ(receive(*consumer)->payload_string(), "second");
}

TEST_F(RabbitMQQueueTest, AWaitingReceiveReturnsWhenAnotherThreadPublishes) {
  auto queue = make_queue();
  auto consumer = *queue->create_consumer("waiter");
  auto waiting = std::async(std::launch::async, [&] { return receive(*consumer); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE((*queue->create_producer())->send(TALQQueueMessage::create("late")));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->payload_string(), "late");
}

TEST_F(RabbitMQQueueTest, AckAndNackFindTheDeliveryById) {
  testing::CapturingSink sink;
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  auto consumer = *queue->create_consumer("settler");
  const auto a = TALQQueueMessage::create("a");
  ASSERT_TRUE(producer->send(a));
  ASSERT_EQ(receive(*consumer)->id, a.id);
  ASSERT_TRUE(consumer->nack(a.id));
  const auto again = receive(*consumer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a.id);
  EXPECT_EQ(again->retry_count, 0u);  // the broker counts no retries
  ASSERT_TRUE(consumer->ack(a.id));
  ASSERT_TRUE(consumer->ack(a.id));  // the second finds nothing
  ASSERT_TRUE(consumer->nack("never-received"));
  const auto messages = sink.messages_of("talq::queue::backends::rabbitmq_backend");
  const std::vector<std::string> expected = {
      "Negatively acknowledging message: " + a.id,
      "Message " + a.id + " negatively acknowledged (will be requeued)",
      "Acknowledging message: " + a.id,
      "Message " + a.id + " acknowledged successfully",
      "Acknowledging message: " + a.id,
      "Message ID not found for acknowledgment: " + a.id,
      "Negatively acknowledging message: never-received",
      "Message ID not found for negative acknowledgment: never-received",
  };
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(stats_of(*queue).message_count, 0u);
}

TEST_F(RabbitMQQueueTest, AForeignBodyIsRejectedOnceAndTheNextDeliveryFollows) {
  auto queue = make_queue();
  OtherClient other(url_);
  other.publish(queue->name(), "not a message");
  ASSERT_TRUE(message_count_becomes(*queue, 1));  // queued ahead of the next one
  ASSERT_TRUE((*queue->create_producer())->send(TALQQueueMessage::create("good")));
  auto consumer = *queue->create_consumer("strict");
  auto bad = consumer->receive();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TALQErrorKind::Serialization);
  EXPECT_EQ(receive(*consumer)->payload_string(), "good");
  consumer.reset();                               // gives back "good", which was not acknowledged
  EXPECT_TRUE(message_count_becomes(*queue, 1));  // and not the foreign body
}

TEST_F(RabbitMQQueueTest, DeletingTheQueueFromOutsideEndsAWaitingReceive) {
  auto queue = make_queue();
  auto consumer = *queue->create_consumer("orphan");
  auto waiting = std::async(std::launch::async, [&] { return consumer->receive(); });
  std::this_thread::sleep_for(100ms);
  OtherClient(url_).delete_queue(queue->name());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(receive(*consumer), std::nullopt);  // ended for good
}

TEST_F(RabbitMQQueueTest, BatchesPublishUpToTheFirstMessageThatCannotBeEncoded) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  ASSERT_TRUE(producer->send_batch({}));
  std::vector<TALQQueueMessage> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(TALQQueueMessage::create(std::to_string(i)));
  batch[2].timestamp = {-1, 0};
  auto sent = producer->send_batch(batch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TALQErrorKind::Serialization);
  EXPECT_EQ(stats_of(*queue).message_count, 2u);
  auto single = producer->send(batch[2]);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), TALQErrorKind::Serialization);
  EXPECT_EQ(stats_of(*queue).message_count, 2u);
}

TEST_F(RabbitMQQueueTest, AVanishedConsumerGivesBackWhatItHeld) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  for (auto p : {"a", "b", "c"}) ASSERT_TRUE(producer->send(TALQQueueMessage::create(p)));
  {
    auto consumer = *queue->create_consumer("leaver");
    ASSERT_TRUE(receive(*consumer));  // unsettled; the others wait in its stream
  }
  auto next = *queue->create_consumer("stayer");
  std::multiset<std::string> payloads;
  for (int i = 0; i < 3; ++i) payloads.insert(receive(*next)->payload_string());
  EXPECT_EQ(payloads, (std::multiset<std::string>{"a", "b", "c"}));
}

// The broker answers a consumer tag in use on the channel by closing the
// whole connection; it is refused before, also between two threads racing.
TEST_F(RabbitMQQueueTest, AConsumerTagInUseIsRefusedAndTheQueueGoesOn) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  auto first = *queue->create_consumer("worker");
  auto second = queue->create_consumer("worker");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "RabbitMQ error: consumer tag 'worker' is already in use");
  ASSERT_TRUE(producer->send(TALQQueueMessage::create("still")));
  EXPECT_EQ(receive(*first)->payload_string(), "still");
  EXPECT_EQ(stats_of(*queue).consumer_count, 1u);

  first.reset();  // frees the tag
  auto racing = [&] { return queue->create_consumer("worker"); };
  auto a = std::async(std::launch::async, racing), b = std::async(std::launch::async, racing);
  auto ra = a.get(), rb = b.get();
  EXPECT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ(stats_of(*queue).consumer_count, 1u);
}

// A channel opened without confirm mode is switched over, so publishes wait
// for the broker's verdict instead of settling at once.
TEST_F(RabbitMQQueueTest, OpeningWithConfirmsSwitchesAnOpenChannelOver) {
  auto connection = *AmqpConnection::open(url_);
  ASSERT_TRUE(connection->open_channel(false));
  ASSERT_TRUE(connection->open_channel(true));
  auto published = connection->publish(unique_name("talq-test-missing"), {"id", "{}"});
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().starts_with("message returned by the broker: 312 NO_ROUTE")) << published.error();
}

TEST_F(RabbitMQQueueTest, QueueNamesTravelAsSingleFields) {
  const std::string names[] = {"with space", "caf\xC3\xA9-\xE2\x82\xAC", std::string(255, 'n')};
  for (const auto& name : names) {
    auto queue = make_queue(name);
    ASSERT_NE(queue, nullptr) << name;
    auto sent = (*queue->create_producer())->send(TALQQueueMessage::create("x"));
    ASSERT_TRUE(sent) << name << ": " << sent.error().display();
    EXPECT_EQ(stats_of(*queue).message_count, 1u);
    ASSERT_TRUE(queue->delete_queue());
  }
  // The broker strips control characters from the names it declares, so a
  // message routed by the name as given finds no queue: a clean error.
  auto crlf = make_queue("cr\r\nlf");
  ASSERT_NE(crlf, nullptr);
  auto sent = (*crlf->create_producer())->send(TALQQueueMessage::create("x"));
  if (!sent) {
    EXPECT_TRUE(sent.error().display().starts_with("RabbitMQ error: ")) << sent.error().display();
  }
  ASSERT_TRUE(crlf->delete_queue());

  auto too_long = TALQRabbitMQQueue::create(std::string(256, 'n'), url_);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "RabbitMQ error: queue name is longer than 255 bytes");
}

TEST_F(RabbitMQQueueTest, FourSendersAndTwoConsumersLoseAndRepeatNothing) {
  auto queue = make_queue();
  testing::expect_four_senders_two_consumers_lose_and_repeat_nothing(*queue);
}

TEST_F(RabbitMQQueueTest, ManagerBuildsQueuesThroughThePool) {
  TALQQueueConfig unreachable;
  unreachable.backend_type = TALQQueueBackendType::RabbitMQ;
  unreachable.connection_string = "amqp://guest:guest@127.0.0.1:1";
  TALQQueueManager refusing(unreachable);
  auto refused = refusing.create_queue("q");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("RabbitMQ error: could not connect")) << refused.error().display();
  EXPECT_TRUE(refusing.list_queues().empty());
  EXPECT_EQ(refusing.pool()->idle_count(), 0u);

  TALQQueueConfig config;
  config.backend_type = TALQQueueBackendType::RabbitMQ;
  config.connection_string = url_;
  TALQQueueManager manager(config);
  const std::string a = unique_name("talq-test-managed"), b = unique_name("talq-test-managed");
  names_.insert(names_.end(), {a, b});
  auto queue = manager.create_queue(a);
  ASSERT_TRUE(queue) << queue.error().display();
  EXPECT_EQ(manager.pool()->idle_count(), 1u);
  ASSERT_TRUE(manager.create_queue(b));
  EXPECT_EQ(manager.pool()->idle_count(), 1u);  // the same connection again
  EXPECT_EQ(*manager.create_queue(a), *queue);

  // A deletion that fails is reported with the name already gone.
  OtherClient(url_).delete_queue(a);
  ASSERT_FALSE((*queue)->get_stats());  // the broker closes the queue's channel
  auto deleted = manager.delete_queue_impl(a);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().display().starts_with("Failed to delete queue: RabbitMQ error: channel closed"))
      << deleted.error().display();
  EXPECT_EQ(manager.get_queue(a), nullptr);
  ASSERT_TRUE(manager.delete_queue(b));
}

// The queue is replaced under the queue object by one that refuses what
// would pass 1000 bytes: the big message is refused though the small one
// after it would fit, and nothing after the refused message is stored, so
// sending the rest again duplicates nothing.
TEST_F(RabbitMQQueueTest, ABatchStopsAtTheFirstRefusedMessage) {
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  OtherClient other(url_);
  other.delete_queue(queue->name());
  other.declare_bounded(queue->name(), 1000);
  std::vector<TALQQueueMessage> batch = {TALQQueueMessage::create("first"),
                                         TALQQueueMessage::create(std::string(2000, 'b')),
                                         TALQQueueMessage::create("third")};
  auto sent = producer->send_batch(batch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "RabbitMQ error: the broker refused the message");
  EXPECT_EQ(stats_of(*queue).message_count, 1u);
  ASSERT_TRUE(producer->send_batch({batch[2]}));
  auto consumer = *queue->create_consumer("bounded");
  EXPECT_EQ(receive(*consumer)->id, batch[0].id);
  EXPECT_EQ(receive(*consumer)->id, batch[2].id);
}

// Both threads settle the delivery they see at the same moment; only one
// may send its tag, or the broker closes the channel for the unknown tag.
TEST_F(RabbitMQQueueTest, TwoThreadsSettlingOneDeliverySendItsTagOnce) {
  auto queue = make_queue();
  ASSERT_TRUE((*queue->create_producer())->send(TALQQueueMessage::create("shared")));
  auto consumer = *queue->create_consumer("shared");
  for (int round = 0; round < 100; ++round) {
    const auto message = receive(*consumer);
    ASSERT_TRUE(message) << "round " << round;
    std::atomic<int> ready{0};
    auto settle = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      return consumer->nack(message->id);
    };
    auto a = std::async(std::launch::async, settle), b = std::async(std::launch::async, settle);
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
  }
  ASSERT_TRUE(consumer->ack(receive(*consumer)->id));
  auto stats = queue->get_stats();  // the channel is still open
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_TRUE(message_count_becomes(*queue, 0));
}

// A consumer takes at most its prefetch of a backlog; the broker keeps the rest.
TEST_F(RabbitMQQueueTest, AConsumerHoldsAtMostItsPrefetchOfABacklog) {
  constexpr std::uint32_t kBacklog = 600;
  auto queue = make_queue();
  OtherClient other(url_);
  for (std::uint32_t i = 0; i < kBacklog; ++i) other.publish(queue->name(), std::string(1024, 'x'));
  ASSERT_TRUE(message_count_becomes(*queue, kBacklog));
  auto consumer = *queue->create_consumer("bounded");
  const std::uint32_t left = kBacklog - AmqpConnection::kPrefetchCount;
  ASSERT_TRUE(message_count_becomes(*queue, left));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats_of(*queue).message_count, left);
  consumer.reset();  // its undecodable deliveries go back unread
  EXPECT_TRUE(message_count_becomes(*queue, kBacklog));
}

// A consumer whose stream holds its byte bound, and whose own thread then
// sends and asks for the stats on the same queue: the replies come behind
// deliveries that no one else would take out of the stream. (The connection
// was left unread then, and both calls failed at their deadline.) Every
// message is still received once the consumer goes on. The bound is lowered
// so that a few small messages fill the stream.
TEST_F(RabbitMQQueueTest, AFullStreamHoldsNoReplyItsOwnConsumerWaitsFor) {
  constexpr int kMessages = 40;
  constexpr std::size_t kBody = 4096;
  const std::string name = unique_name("talq-test");
  names_.push_back(name);
  auto connection = AmqpConnection::open(url_, {.reply_deadline = 5s, .stream_byte_bound = 4 * kBody});
  ASSERT_TRUE(connection) << connection.error();
  auto queue = *TALQRabbitMQQueue::create_with_connection(*connection, name);
  auto producer = *queue->create_producer();
  std::vector<TALQQueueMessage> batch;
  std::set<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    batch.push_back(TALQQueueMessage::create(std::string(kBody, 'x')));
    sent.insert(batch.back().id);
  }
  ASSERT_TRUE(producer->send_batch(std::move(batch)));
  auto consumer = *queue->create_consumer("big");
  auto first = receive(*consumer);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(200ms);  // the stream fills up to its bound
  auto forwarded = producer->send(TALQQueueMessage::create("forwarded"));
  EXPECT_TRUE(forwarded) << forwarded.error().display();
  auto stats = queue->get_stats();
  EXPECT_TRUE(stats) << stats.error().display();
  std::set<std::string> received{first->id};
  ASSERT_TRUE(consumer->ack(first->id));
  while (received.size() < sent.size() + 1) {
    auto next = receive(*consumer);
    ASSERT_TRUE(next) << received.size();
    received.insert(next->id);
    ASSERT_TRUE(consumer->ack(next->id));
  }
  EXPECT_TRUE(std::includes(received.begin(), received.end(), sent.begin(), sent.end()));
  EXPECT_TRUE(message_count_becomes(*queue, 0));
}

// With the queue deleted from elsewhere the next call closes the channel;
// settling then fails, and the failed settlement keeps the delivery.
TEST_F(RabbitMQQueueTest, SettlingOnAClosedChannelFailsAndKeepsTheDelivery) {
  auto queue = make_queue();
  ASSERT_TRUE((*queue->create_producer())->send(TALQQueueMessage::create("held")));
  auto consumer = *queue->create_consumer("holder");
  const auto held = receive(*consumer);
  ASSERT_TRUE(held);
  OtherClient(url_).delete_queue(queue->name());
  ASSERT_FALSE(queue->get_stats());
  auto acked = consumer->ack(held->id);
  ASSERT_FALSE(acked);
  EXPECT_TRUE(acked.error().display().starts_with("Failed to ack message: channel closed by the broker: 404"))
      << acked.error().display();
  auto nacked = consumer->nack(held->id);
  ASSERT_FALSE(nacked);
  EXPECT_TRUE(nacked.error().display().starts_with("Failed to nack message: channel closed by the broker: 404"))
      << nacked.error().display();
}

// The connection is cut under a waiting receive: an error, then the end.
TEST_F(RabbitMQQueueTest, ALostConnectionIsAConsumerError) {
  testing::TcpProxy proxy(broker_address());
  const std::string name = unique_name("talq-test");
  names_.push_back(name);
  auto queue = TALQRabbitMQQueue::create(name, url_via(proxy.address()));
  ASSERT_TRUE(queue) << queue.error().display();
  auto consumer = *(*queue)->create_consumer("cut");
  auto waiting = std::async(std::launch::async, [&] { return consumer->receive(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  proxy.kill();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("Consumer error: ")) << result.error().display();
  EXPECT_GT(result.error().display().size(), std::string_view("Consumer error: ").size());
  EXPECT_EQ(receive(*consumer), std::nullopt);
}

// Bodies are split into frames of the size agreed with the broker; every
// size around the frame boundaries arrives intact.
TEST_F(RabbitMQQueueTest, BodiesAroundTheFrameSizeArriveIntact) {
  auto connection = *AmqpConnection::open(url_);
  ASSERT_TRUE(connection->open_channel(true));
  const std::string name = unique_name("talq-test-frames");
  names_.push_back(name);
  ASSERT_TRUE(connection->declare_queue(name, false));
  const std::size_t f = 131072 - 8;  // a frame's payload at the broker's default frame size
  const std::vector<std::size_t> sizes{0, 1, f - 1, f, f + 1, 2 * f, 2 * f + 1, 5u << 20};
  auto body_of = [](std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131 + size);
    return body;
  };
  for (std::size_t size : sizes) {
    auto sent = connection->publish(name, {"m" + std::to_string(size), body_of(size)});
    ASSERT_TRUE(sent) << size << ": " << sent.error();
  }
  auto stream = *connection->consume(name, "");
  for (std::size_t size : sizes) {
    auto next = stream->next();
    ASSERT_TRUE(next && *next) << size;
    EXPECT_TRUE((*next)->body == body_of(size)) << size;
    ASSERT_TRUE(connection->ack((*next)->tag));
  }
}

// The broker refuses a message past its size limit by closing the channel
// and naming basic.publish: the one publish on the wire did not run.
TEST_F(RabbitMQQueueTest, APublishTheBrokerRefusedDidNotRun) {
  auto queue = make_queue();
  auto sent = (*queue->create_producer())->send(TALQQueueMessage::create(std::string((128u << 20) + 1, 'x')));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().display().starts_with("RabbitMQ error: channel closed by the broker: 406 "))
      << sent.error().display();
  EXPECT_FALSE(sent.error().display().ends_with("may have run")) << sent.error().display();
  auto other = make_queue(queue->name());
  EXPECT_EQ(stats_of(*other).message_count, 0u);
}

// Needs TALQTEST_AMQP_RESTART, a command that restarts the broker in place
// (the test script stops and starts the broker's application, with no other
// test running).
class RabbitMQBrokerRestart : public RabbitMQQueueTest {};

TEST_F(RabbitMQBrokerRestart, PersistentMessagesSurviveAndOldConnectionsFailCleanly) {
  const char* restart = std::getenv("TALQTEST_AMQP_RESTART");
  if (restart == nullptr) GTEST_SKIP() << "TALQTEST_AMQP_RESTART is not set: cannot restart the broker";
  auto queue = make_queue();
  auto producer = *queue->create_producer();
  const auto kept = TALQQueueMessage::create("survivor");
  ASSERT_TRUE(producer->send(kept));
  auto listener = make_queue();
  auto consumer = *listener->create_consumer("listener");
  auto waiting = std::async(std::launch::async, [&] { return consumer->receive(); });

  ASSERT_EQ(std::system(restart), 0);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto ended = waiting.get();
  if (ended) {
    EXPECT_EQ(*ended, std::nullopt);
  }
  auto refused = producer->send(TALQQueueMessage::create("after"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("RabbitMQ error: ")) << refused.error().display();
  EXPECT_FALSE(queue->get_stats());

  auto reopened = TALQRabbitMQQueue::create(queue->name(), url_);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(stats_of(**reopened).message_count, 1u);
  EXPECT_EQ(receive(*(*(*reopened)->create_consumer("after-restart"))), kept);
}

// Needs TALQTEST_AMQP_CTL, the broker's rabbitmqctl: the test raises a
// resource alarm, under which the broker stops reading publishing
// connections (the test script runs it with no other test running).
class RabbitMQBrokerAlarm : public RabbitMQQueueTest {
 protected:
  void SetUp() override {
    RabbitMQQueueTest::SetUp();
    if (IsSkipped()) return;
    const char* ctl = std::getenv("TALQTEST_AMQP_CTL");
    if (ctl == nullptr) GTEST_SKIP() << "TALQTEST_AMQP_CTL is not set: cannot raise an alarm on the broker";
    ctl_ = std::string("'") + ctl + "'";
  }
  void TearDown() override {
    if (alarmed_) set_disk_free_limit("50MB");
    RabbitMQQueueTest::TearDown();
  }
  void set_disk_free_limit(const std::string& limit) {
    alarmed_ = limit != "50MB";
    ASSERT_EQ(std::system((ctl_ + " set_disk_free_limit " + limit + " >/dev/null").c_str()), 0);
  }

 private:
  std::string ctl_;
  bool alarmed_ = false;
};

TEST_F(RabbitMQBrokerAlarm, CallsGiveUpAfterTheReplyDeadline) {
  const std::string name = unique_name("talq-test-alarm");
  names_.push_back(name);
  auto queue = *TALQRabbitMQQueue::create_with_connection(*AmqpConnection::open(url_, {.reply_deadline = 2s}), name);
  auto producer = *queue->create_producer();
  set_disk_free_limit("100000GB");
  // The alarm takes effect within the broker's next disk check.
  std::optional<TALQError> refused;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       !refused && std::chrono::steady_clock::now() < give_up;) {
    const auto start = std::chrono::steady_clock::now();
    if (auto sent = producer->send(TALQQueueMessage::create("during")); !sent) {
      refused = sent.error();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
  ASSERT_TRUE(refused) << "the broker never blocked the publisher";
  EXPECT_EQ(refused->display(), "RabbitMQ error: no reply from the broker within 2 s; the command may have run");
  // The blocked connection reads nothing more: other calls give up too.
  auto start = std::chrono::steady_clock::now();
  auto stats = queue->get_stats();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "RabbitMQ error: no reply from the broker within 2 s");

  // A large send on another connection stalls in its write; dropping that
  // queue gives up on the write instead of waiting out the alarm.
  {
    auto blocked =
        *TALQRabbitMQQueue::create_with_connection(*AmqpConnection::open(url_, {.reply_deadline = 2s}), name);
    auto big = (*blocked->create_producer())->send(TALQQueueMessage::create(std::string(4 << 20, 'x')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "RabbitMQ error: no reply from the broker within 2 s; the command may have run");
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  set_disk_free_limit("50MB");
  // The late replies arrive in order and the queue works again.
  EXPECT_TRUE(testing::eventually([&] { return queue->get_stats().has_value(); }, 30s));
  EXPECT_TRUE(producer->send(TALQQueueMessage::create("after")));
}

// Under an alarm the broker blocks a connection once it publishes and says
// so: the publish on the wire may have run, later ones fail at once with the
// broker's reason. None of them is published later when the alarm lifts
// (only the first may be stored), and the attempts hold no memory.
TEST_F(RabbitMQBrokerAlarm, SendsThatGaveUpAreNotPublishedWhenTheAlarmLifts) {
  const std::string name = unique_name("talq-test-alarm");
  names_.push_back(name);
  auto queue = *TALQRabbitMQQueue::create_with_connection(*AmqpConnection::open(url_, {.reply_deadline = 3s}), name);
  auto producer = *queue->create_producer();
  // A connection that publishes shows when the alarm is in force; the
  // queue's own has not published yet, so the broker still reads it.
  const std::string probe_name = unique_name("talq-test-probe");
  names_.push_back(probe_name);
  auto probe =
      *TALQRabbitMQQueue::create_with_connection(*AmqpConnection::open(url_, {.reply_deadline = 2s}), probe_name);
  auto probing = *probe->create_producer();
  set_disk_free_limit("100000GB");
  bool blocked = false;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       !blocked && std::chrono::steady_clock::now() < give_up;) {
    blocked = !probing->send(TALQQueueMessage::create("probe"));
  }
  ASSERT_TRUE(blocked) << "the broker never blocked the publisher";

  const std::string payload(1 << 20, 'x');
  std::vector<std::string> errors;
  std::size_t heap_after_first = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    auto sent = producer->send(TALQQueueMessage::create(payload));
    ASSERT_FALSE(sent) << "attempt " << attempt;
    errors.push_back(sent.error().display());
    if (attempt == 0) heap_after_first = testing::heap_bytes_in_use();
  }
  // Each attempt encoded a megabyte and more; none of it is still held.
  EXPECT_LT(testing::heap_bytes_in_use(), heap_after_first + (512 << 10));
  EXPECT_EQ(errors[0], "RabbitMQ error: no reply from the broker within 3 s; the command may have run");
  for (std::size_t i = 1; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], "RabbitMQ error: the broker has blocked publishing on this connection: low on disk");
  }

  set_disk_free_limit("50MB");
  // The channel orders what went out: once a later call is answered, the
  // broker has taken every publish written before it.
  ASSERT_TRUE(testing::eventually([&] { return queue->get_stats().has_value(); }, 30s));
  EXPECT_LE(stats_of(*queue).message_count, 1u);
  // Unblocked, it publishes again.
  EXPECT_TRUE(testing::eventually([&] { return producer->send(TALQQueueMessage::create("after")).has_value(); }));
}

// --- Fake brokers -------------------------------------------------------------

using testing::FakeAmqpPeer;

struct PeerConsumer {
  std::shared_ptr<AmqpConnection> connection;
  std::shared_ptr<AmqpDeliveryStream> stream;
};

PeerConsumer consume_from(const FakeAmqpPeer& peer) {
  auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 5s});
  if (!connection) throw std::runtime_error(connection.error());
  if (auto opened = (*connection)->open_channel(false); !opened) throw std::runtime_error(opened.error());
  auto stream = (*connection)->consume("q", "c");
  if (!stream) throw std::runtime_error(stream.error());
  return {*connection, *stream};
}

// Waits until the peer has written nothing for half a second: its script
// ended or both sides' socket buffers are full. Returns what it wrote.
std::uint64_t wait_until_peer_stalls(const FakeAmqpPeer& peer) {
  std::uint64_t written = 0;
  for (int stable = 0; stable < 10;) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = peer.bytes_written();
    stable = now == written ? stable + 1 : 0;
    written = now;
  }
  return written;
}

// Content a broker must not send ends the connection with a clear error,
// before any of it is kept.
TEST(AmqpPeerTest, MalformedContentEndsTheConnectionWithItsReason) {
  constexpr std::size_t kFrameBody = 131072 - 8;
  const struct {
    const char* name;
    FakeAmqpPeer::Script script;
    std::string error;
  } cases[] = {
      {"a body of 2^62 bytes, sent without end",
       [](auto& out, const std::string& tag) {
         if (!out.deliver(tag, 1) || !out.header(std::uint64_t{1} << 62)) return;
         const std::string chunk(kFrameBody, 'x');
         while (!out.stopping() && out.body(chunk)) {}
       },
       "the broker announced a message body of 4611686018427387904 bytes, more than the limit of 536870912 bytes"},
      {"a body frame without a header", [](auto& out, const std::string& tag) { out.deliver(tag, 1) && out.body("x"); },
       "the broker sent a content body before its header"},
      {"a body frame without a delivery", [](auto& out, const std::string&) { out.body("x"); },
       "the broker sent message content without a delivery or return"},
      {"a body longer than its header said",
       [](auto& out, const std::string& tag) { out.deliver(tag, 1) && out.header(2) && out.body("xyz"); },
       "the broker sent a message body longer than its header announced"},
      {"a second header",
       [](auto& out, const std::string& tag) { out.deliver(tag, 1) && out.header(2) && out.header(2); },
       "the broker sent a second content header for one message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAmqpPeer peer(FakeAmqpPeer::Start::Consume, c.script);
    auto consumer = consume_from(peer);
    auto next = consumer.stream->next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), c.error);
  }
}

// A broker that ignores the prefetch ends the connection once a stream would
// hold more than its bound of deliveries.
TEST(AmqpPeerTest, DeliveriesPastTheStreamBoundEndTheConnection) {
  FakeAmqpPeer peer(FakeAmqpPeer::Start::Consume, [](auto& out, const std::string& tag) {
    for (std::uint64_t i = 1; i <= 2 * AmqpDeliveryStream::kMaxWaiting && !out.stopping(); ++i) {
      if (!out.deliver(tag, i) || !out.header(1) || !out.body("x")) return;
    }
  });
  auto consumer = consume_from(peer);
  // Nothing is received meanwhile; the stream ends with the connection, and
  // what it held goes with it (a broker would requeue it).
  ASSERT_TRUE(testing::eventually([&] { return consumer.stream->has_ended(); }));
  auto next = consumer.stream->next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "the broker sent a consumer more than 400 unacknowledged deliveries (its prefetch is 200)");
}

// Deliveries of 1 MiB nobody receives: reading stops once the stream holds
// its byte bound, and every delivery still arrives, in order, once read.
TEST(AmqpPeerTest, AStreamHoldsItsByteBoundAndTheRestWaitsUnread) {
  constexpr std::uint64_t kDeliveries = 150;
  constexpr std::size_t kBody = 1 << 20;
  constexpr std::size_t kFrameBody = 131072 - 8;
  const std::size_t before = testing::heap_bytes_in_use();
  FakeAmqpPeer peer(FakeAmqpPeer::Start::Consume, [&](auto& out, const std::string& tag) {
    const std::string chunk(kFrameBody, 'x');
    for (std::uint64_t i = 1; i <= kDeliveries; ++i) {
      if (!out.deliver(tag, i) || !out.header(kBody)) return;
      for (std::size_t sent = 0; sent < kBody; sent += kFrameBody) {
        if (!out.body(std::string_view(chunk).substr(0, std::min(kFrameBody, kBody - sent)))) return;
      }
    }
  });
  {
    auto consumer = consume_from(peer);
    EXPECT_LT(wait_until_peer_stalls(peer), kDeliveries * kBody);
    const std::size_t held = testing::heap_bytes_in_use() - before;
    EXPECT_LT(held, AmqpDeliveryStream::kMaxWaitingBytes + (16u << 20)) << held;
    for (std::uint64_t i = 1; i <= kDeliveries; ++i) {
      auto next = consumer.stream->next();
      ASSERT_TRUE(next && *next) << i;
      ASSERT_EQ((*next)->tag, i);
      ASSERT_EQ((*next)->body.size(), kBody);
    }
  }
}

// A broker that sends frames without pause must not hold the I/O thread:
// a call is still answered and dropping the connection closes it cleanly,
// both within a small part of the call's deadline (5 s) and of the close
// deadline (5 s). Frames the library skips (an unknown type) count toward
// the bound per pass like any other. (Held, the call and the close took
// 1.6-5.5 s together; answered, some 60 ms.)
TEST(AmqpPeerTest, AFloodOfFramesHoldsNeitherCallsNorClosing) {
  const struct {
    const char* name;
    std::uint8_t frame_type;
  } cases[] = {{"heartbeats", 8}, {"frames of a type the protocol does not define", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flood = FakeAmqpPeer::empty_frames(c.frame_type, 65536);
    FakeAmqpPeer peer(FakeAmqpPeer::Start::ChannelOpen, [&flood](auto& out, const std::string&) {
      while (!out.stopping() && out.raw(flood)) {}
    });
    auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 5s});
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->open_channel(false));
    std::this_thread::sleep_for(200ms);  // the flood is under way
    const auto start = std::chrono::steady_clock::now();
    auto declared = (*connection)->declare_queue("q", false);
    EXPECT_TRUE(declared) << declared.error();
    connection->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// Frames the login read along with its reply are handed out first; more
// than one pass of them (here connection.unblocked, which needs no answer)
// is a peer that is left with a clear error. (The rest was skipped and the
// stream went out of step.)
TEST(AmqpPeerTest, TooManyFramesWithTheLoginReplyEndTheConnection) {
  auto unblocked = [](int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
      frames += FakeAmqpPeer::frame(1, 0, FakeAmqpPeer::short_int(10) + FakeAmqpPeer::short_int(61));
    }
    return frames;
  };
  FakeAmqpPeer many(
      FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {}, false, 0, unblocked(300));
  auto connection = AmqpConnection::open(many.url(), {.reply_deadline = 5s});
  ASSERT_TRUE(connection) << connection.error();
  auto opened = (*connection)->open_channel(false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the broker sent more than 256 frames with its login reply");

  FakeAmqpPeer few(
      FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {}, false, 0, unblocked(200));
  connection = AmqpConnection::open(few.url(), {.reply_deadline = 5s});
  ASSERT_TRUE(connection) << connection.error();
  auto reopened = (*connection)->open_channel(false);
  EXPECT_TRUE(reopened) << reopened.error();
}

// The I/O thread starts through the Env; a refusal is a clean error.
TEST(AmqpPeerTest, AThreadTheEnvRefusesIsAnError) {
  FakeAmqpPeer peer(FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {});
  auto env = std::make_shared<testing::FakeEnv>();
  env->refuse_threads();
  auto connection = AmqpConnection::open(peer.url(), {.env = env});
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().starts_with("could not start the I/O thread: ")) << connection.error();
}

// A settlement that could not be written in time (it waited behind a write
// the peer does not read) is withdrawn, never sent: the delivery stays for a
// retry, which sends its tag once.
TEST(AmqpPeerTest, ASettlementThatGaveUpUnwrittenIsWithdrawnAndCanBeRetried) {
  const auto message = TALQQueueMessage::create("held");
  const std::string body = *encode_message(message);
  auto peer = std::make_unique<FakeAmqpPeer>(
      FakeAmqpPeer::Start::Consume,
      [&body](auto& out, const std::string& tag) { out.deliver(tag, 1) && out.header(body.size()) && out.body(body); },
      /*stop_reading=*/true);
  auto connection = AmqpConnection::open(peer->url(), {.reply_deadline = 1s});
  ASSERT_TRUE(connection) << connection.error();
  auto queue = *TALQRabbitMQQueue::create_with_connection(*connection, "q");
  auto consumer = *queue->create_consumer("c");
  ASSERT_EQ(receive(*consumer)->id, message.id);
  // Stalls the connection's writing.
  ASSERT_FALSE((*queue->create_producer())->send(TALQQueueMessage::create(std::string(16 << 20, 'x'))));
  auto acked = consumer->ack(message.id);
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error().display(),
            "Failed to ack message: could not send to the broker within 1 s; the command was not sent");

  peer->resume_reading();
  testing::CapturingSink sink;
  auto retried = consumer->ack(message.id);
  EXPECT_TRUE(retried) << retried.error().display();
  EXPECT_TRUE(consumer->ack(message.id));  // now unknown: a warning, nothing sent
  std::vector<std::string> warnings;
  for (const auto& record : sink.records()) {
    if (record.level == logging::Level::Warn) warnings.push_back(record.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"Message ID not found for acknowledgment: " + message.id}));
  EXPECT_TRUE(testing::eventually([&] { return peer->methods_read(60, 80) == 1; }));  // basic.ack
}

// Publishes behind a write the peer does not read give up unsent and are
// never sent later; what they held is freed when they give up, and the bytes
// waiting to be written are bounded.
TEST(AmqpPeerTest, PublishesThatGaveUpUnwrittenAreNeverSent) {
  FakeAmqpPeer peer(
      FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {}, /*stop_reading=*/true);
  auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 1s, .queued_byte_bound = 3 << 20});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE((*connection)->open_channel(false));
  auto stalled = (*connection)->publish("q", {"big", std::string(16 << 20, 'x')});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "no reply from the broker within 1 s; the command may have run");

  const std::size_t heap_before = testing::heap_bytes_in_use();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto published = (*connection)->publish("q", {"retry", std::string(1 << 20, 'r')});
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "could not send to the broker within 1 s; the command was not sent");
  }
  EXPECT_LT(testing::heap_bytes_in_use(), heap_before + (512 << 10));

  // Two bodies of 2 MiB pass the 3 MiB bound: one waits, the other fails at once.
  auto publish_two_mib = [&] { return (*connection)->publish("q", {"two", std::string(2 << 20, 't')}); };
  auto first = std::async(std::launch::async, publish_two_mib);
  auto second = std::async(std::launch::async, publish_two_mib);
  std::multiset<std::string> errors{first.get().error(), second.get().error()};
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        "could not send to the broker within 1 s; the command was not sent",
                        "too much waits to be written to the broker: 2097152 bytes of messages wait, 2097152 more "
                        "would pass the limit of 3145728 bytes"}));

  peer.resume_reading();
  auto after = (*connection)->publish("q", {"after", "{}"});
  ASSERT_TRUE(after) << after.error();
  // In order on the wire: the stalled publish, then the last one only.
  EXPECT_TRUE(testing::eventually([&] { return peer.methods_read(60, 40) >= 2; }));
  EXPECT_EQ(peer.methods_read(60, 40), 2u);
}

// While the broker blocks the connection, a publish fails at once with its
// reason, also one that was queued behind a stalled write when the notice
// came, and nothing of it is sent; unblocked, publishing goes on.
TEST(AmqpPeerTest, ABlockedConnectionRefusesPublishesWithTheBrokersReason) {
  std::atomic<bool> block{false};
  std::atomic<bool> unblock{false};
  FakeAmqpPeer peer(
      FakeAmqpPeer::Start::ChannelOpen,
      [&](auto& out, const std::string&) {
        while (!block && !out.stopping()) std::this_thread::sleep_for(10ms);
        if (!out.method(0, 10, 60, FakeAmqpPeer::short_str("low on memory"))) return;  // connection.blocked
        while (!unblock && !out.stopping()) std::this_thread::sleep_for(10ms);
        out.method(0, 10, 61);  // connection.unblocked
      },
      /*stop_reading=*/true);
  auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 30s});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE((*connection)->open_channel(false));
  auto publish = [&](std::size_t size) { return (*connection)->publish("q", {"id", std::string(size, 'x')}); };
  auto stalled = std::async(std::launch::async, publish, 16 << 20);
  ASSERT_TRUE(testing::eventually([&] { return peer.unread_bytes() > (64u << 10); }));  // on its way, stalled
  auto queued = std::async(std::launch::async, publish, 1 << 20);
  std::this_thread::sleep_for(200ms);
  block = true;
  const std::string refused = "the broker has blocked publishing on this connection: low on memory";
  // Within the 30 s deadline: at once.
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.get().error(), refused);
  EXPECT_EQ(publish(1 << 20).error(), refused);

  unblock = true;
  peer.resume_reading();
  EXPECT_TRUE(stalled.get());
  EXPECT_TRUE(testing::eventually([&] { return publish(2).has_value(); }));
  // The stalled one and the last: nothing refused went out.
  EXPECT_TRUE(testing::eventually([&] { return peer.methods_read(60, 40) == 2; }));
}

// A request waiting behind another one's reply while a write stalls is not
// sent when that reply comes: it waits until it can go out at once, so its
// caller can still withdraw it.
TEST(AmqpPeerTest, ARequestBehindAStalledWriteStaysWithdrawable) {
  std::atomic<bool> answer{false};
  FakeAmqpPeer peer(
      FakeAmqpPeer::Start::ChannelOpen,
      [&answer](auto& out, const std::string&) {
        while (!answer && !out.stopping()) std::this_thread::sleep_for(10ms);
        out.method(1, 50, 31, FakeAmqpPeer::long_int(0));  // queue.purge-ok
      },
      /*stop_reading=*/true);
  auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 2s});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE((*connection)->open_channel(false));
  auto purge = std::async(std::launch::async, [&] { return (*connection)->purge_queue("q"); });
  std::this_thread::sleep_for(200ms);
  auto remove = std::async(std::launch::async, [&] { return (*connection)->delete_queue("q"); });
  std::this_thread::sleep_for(200ms);
  auto big = std::async(std::launch::async, [&] {
    return (*connection)->publish("q", {"big", std::string(16 << 20, 'x')});
  });
  // The reply comes only once the publish is on its way (and stalled).
  ASSERT_TRUE(testing::eventually([&] { return peer.unread_bytes() > (64u << 10); }));
  answer = true;
  auto purged = purge.get();
  EXPECT_TRUE(purged) << purged.error();
  auto removed = remove.get();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "could not send to the broker within 2 s; the command was not sent");
  big.get();
  peer.resume_reading();
  ASSERT_TRUE((*connection)->publish("q", {"after", "{}"}));
  EXPECT_TRUE(testing::eventually([&] { return peer.methods_read(60, 40) == 2; }));
  EXPECT_EQ(peer.methods_read(50, 40), 0u);  // queue.delete never went out
}

// Calls that finish once written (publishes without confirms, settlements),
// made back to back by several threads, do not keep the I/O thread from
// reading: a request's reply is read as it comes, not after its deadline.
TEST(AmqpPeerTest, WritesBackToBackDoNotHoldTheReplies) {
  FakeAmqpPeer peer(FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {});
  auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 1s});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE((*connection)->open_channel(false));
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      while (!stop) (void)(*connection)->publish("q", {"id", std::string(2 << 20, 'x')});
    });
  }
  int declared = 0;
  std::optional<std::string> failure;
  for (const auto end = std::chrono::steady_clock::now() + 3s; !failure && std::chrono::steady_clock::now() < end;) {
    auto counts = (*connection)->declare_queue("q", /*passive=*/true);
    if (counts) {
      ++declared;
    } else {
      failure = counts.error();
    }
  }
  stop = true;
  for (auto& publisher : publishers) publisher.join();
  EXPECT_EQ(failure, std::nullopt) << declared << " declared before it";
}

// A connection lost after a command went out whole, before its reply or
// confirm, leaves its outcome unknown, and the error says so; a passive
// declaration changes nothing, so its error stays plain.
TEST(AmqpPeerTest, ACommandLostOnTheWireMayHaveRun) {
  struct Case {
    std::uint16_t class_id, method_id;
    std::function<AmqpResult<>(AmqpConnection&)> call;
    bool may_have_run;
  };
  const Case cases[] = {
      {60, 40,
       [](AmqpConnection& c) {
         return c.publish("q", {"id", "{}"});
       },
       true},
      {50, 30, [](AmqpConnection& c) { return c.purge_queue("q"); }, true},
      {50, 10,
       [](AmqpConnection& c) -> AmqpResult<> {
         if (auto counts = c.declare_queue("q", /*passive=*/true); !counts) return std::unexpected(counts.error());
         return {};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_id * 1000 + c.method_id);
    FakeAmqpPeer peer(FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {});
    auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 5s});
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->open_channel(/*confirms=*/true));
    peer.close_after(c.class_id, c.method_id);
    auto result = c.call(**connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().ends_with("; the command may have run"), c.may_have_run) << result.error();
    EXPECT_TRUE(result.error().starts_with("connection closed unexpectedly")) << result.error();
  }
}

// The connection keeps the heartbeats itself: with a 1 s interval agreed it
// sends its own and, past two intervals with nothing from the peer, gives
// up; a peer that keeps sending them keeps a quiet connection usable.
TEST(AmqpPeerTest, HeartbeatsKeepAQuietConnectionAndASilentPeerIsLeft) {
  FakeAmqpPeer beating(
      FakeAmqpPeer::Start::ChannelOpen,
      [](auto& out, const std::string&) {
        while (!out.stopping() && out.heartbeats(1)) std::this_thread::sleep_for(200ms);
      },
      /*stop_reading=*/false, /*heartbeat_seconds=*/1);
  auto connection = AmqpConnection::open(beating.url(), {.reply_deadline = 5s});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE((*connection)->open_channel(false));
  std::this_thread::sleep_for(3s);
  auto published = (*connection)->publish("q", {"id", "{}"});
  EXPECT_TRUE(published) << published.error();
  auto declared = (*connection)->declare_queue("q", false);
  EXPECT_TRUE(declared) << declared.error();
  EXPECT_GE(beating.heartbeats_read(), 3u);

  FakeAmqpPeer silent(
      FakeAmqpPeer::Start::Consume, [](auto&, const std::string&) {}, false, 1);
  auto consumer = consume_from(silent);
  const auto start = std::chrono::steady_clock::now();
  auto next = consumer.stream->next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "heartbeat timeout, connection closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A broker that stops reading: a large publish gives up at its deadline,
// saying it may have gone through, and dropping the connection gives up on
// the stalled write.
TEST(AmqpPeerTest, ClosingGivesUpOnAWriteThePeerNeverReads) {
  FakeAmqpPeer peer(
      FakeAmqpPeer::Start::ChannelOpen, [](auto&, const std::string&) {}, /*stop_reading=*/true);
  auto connection = AmqpConnection::open(peer.url(), {.reply_deadline = 1s});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE((*connection)->open_channel(false));
  auto published = (*connection)->publish("q", {"id", std::string(16 << 20, 'x')});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "no reply from the broker within 1 s; the command may have run");
  const auto start = std::chrono::steady_clock::now();
  connection->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace talq
