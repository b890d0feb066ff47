// A queue kept as one Redis list, whose key is the queue name itself.
//
// Producers append each message's JSON at the tail (RPUSH), consumers take
// from the head with a blocking pop of at most five seconds (BLPOP), so the
// queue is first in, first out and every element goes to one consumer.
// Each producer and consumer owns a dedicated connection, opened when it is
// made and closed with it; statistics, purge and delete open one per call.
// A consumer keeps what it received by id until `ack`; `nack` waits a
// second (through the Env), then pushes the message back to the tail with
// one more retry, on a second connection of the consumer's, opened at its
// first nack and again after it is lost: a BLPOP holds the receiving one,
// and a nack must not wait behind it. Callers need never ack here, so a
// consumer keeps at most the newest RedisUnsettledLimit messages; a nack of
// an older one cannot requeue it.
// BLPOP's reply is awaited far past the pop's own timeout (30 s more), since
// a client that gave up on a BLPOP the server still runs would lose the
// element it pops; past that the connection is dropped, so that no late
// reply is read as another command's, and the consumer's receives fail.
//
// Redis failures are "Redis error: {}" with the client's text (never the
// URL), JSON failures "Serialization error: {}". Every object is safe to use
// from any thread; one connection's commands go one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "queue/backend.hpp"
#include "redis/redis.hpp"

namespace talq {

// How much a consumer keeps of what it received and was not told to settle.
struct RedisUnsettledLimit {
  std::size_t max_messages = 1024;
  std::size_t max_bytes = std::size_t{64} << 20;  // of the elements' JSON
};

// A consumer's waits; tests shorten them.
struct RedisQueueTimings {
  // BLPOP's own timeout, sent to the server ("5.0"); milliseconds count.
  std::chrono::milliseconds pop_wait{5000};
  // How long past the pop's timeout the client still waits for its reply.
  std::chrono::milliseconds reply_margin{30000};
  // The pause of a nack before the message goes back.
  std::chrono::milliseconds nack_delay{1000};
  // Sleeps the nack delay.
  std::shared_ptr<const Env> env = Env::standard();
};

class TALQRedisQueue final : public TALQQueue {
 public:
  // Keeps the name and the client's address; contacts nothing.
  static TALQResult<std::shared_ptr<TALQRedisQueue>> create_with_client(std::string name, RedisClient client,
                                                                        RedisUnsettledLimit limit = {},
                                                                        RedisQueueTimings timings = {});

  const std::string& name() const { return name_; }

  TALQResult<std::unique_ptr<TALQQueueProducer>> create_producer() override;
  // The identifier is not used: Redis hands each element to one popper.
  TALQResult<std::unique_ptr<TALQQueueConsumer>> create_consumer(std::string_view consumer_id) override;
  // LLEN of the list; the other counts are 0.
  TALQResult<TALQQueueStats> get_stats() override;
  // DEL of the list.
  TALQResult<> purge() override;
  // The same as purge: a later send creates the list again.
  TALQResult<> delete_queue() override;

 private:
  TALQRedisQueue(std::string name, std::shared_ptr<const RedisClient> client, RedisUnsettledLimit limit,
                 RedisQueueTimings timings)
      : name_(std::move(name)), client_(std::move(client)), unsettled_limit_(limit), timings_(std::move(timings)) {}

  std::string name_;
  std::shared_ptr<const RedisClient> client_;
  RedisUnsettledLimit unsettled_limit_;
  RedisQueueTimings timings_;
};

}  // namespace talq
