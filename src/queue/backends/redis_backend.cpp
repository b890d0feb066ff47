#include "queue/backends/redis_backend.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "log/facade.hpp"
#include "queue/message_codec.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "talq::queue::backends::redis_backend";
// BLPOP's own timeout, in the server's text form, and the wait for its reply.
constexpr std::string_view kPopTimeout = "5.0";
constexpr std::chrono::milliseconds kPopReplyWait = 7s;
constexpr std::chrono::seconds kNackDelay = 1s;

TALQResult<std::string> encode_element(const TALQQueueMessage& message) {
  std::string json;
  json.reserve(128);
  if (auto encoded = encode_message(message, json); !encoded) return fail(std::move(encoded.error()));
  return json;
}

TALQResult<> push(redis::RedisConnection& connection, std::string_view list, const TALQQueueMessage& message) {
  auto json = encode_element(message);
  if (!json) return fail(std::move(json.error()));
  if (auto pushed = connection.command({"RPUSH", list, *json}); !pushed) return fail(std::move(pushed.error()));
  return {};
}

class RedisQueueProducer final : public TALQQueueProducer {
 public:
  RedisQueueProducer(std::string list, redis::RedisConnection connection)
      : list_(std::move(list)), connection_(std::move(connection)) {}

  TALQResult<> send(TALQQueueMessage message) override {
    std::lock_guard lock(mutex_);
    return push(connection_, list_, message);
  }

  // One push per message under one lock, so no other send comes between.
  TALQResult<> send_batch(std::vector<TALQQueueMessage> messages) override {
    std::lock_guard lock(mutex_);
    for (const TALQQueueMessage& message : messages) {
      if (auto pushed = push(connection_, list_, message); !pushed) return pushed;
    }
    return {};
  }

 private:
  const std::string list_;
  std::mutex mutex_;
  redis::RedisConnection connection_;
};

class RedisQueueConsumer final : public TALQPausableConsumer {
 public:
  RedisQueueConsumer(std::string list, redis::RedisConnection connection)
      : list_(std::move(list)), connection_(std::move(connection)) {}

  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    if (paused()) return std::nullopt;
    std::lock_guard lock(connection_mutex_);
    auto reply = connection_.command({"BLPOP", list_, kPopTimeout}, kPopReplyWait);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->is_nil()) return std::nullopt;
    if (reply->type != redis::RedisReplyType::Array || reply->elements.size() != 2) {
      return fail(TALQError::RedisError(fmt::format("unexpected BLPOP reply: {} of {} elements",
                                                    redis::reply_type_name(reply->type), reply->elements.size())));
    }
    // The element has left the list: a body that is not a message is gone.
    auto message = decode_message(reply->elements[1].str);
    if (!message) return fail(std::move(message.error()));
    std::lock_guard held(unsettled_mutex_);
    unsettled_.insert_or_assign(message->id, *message);
    return std::move(*message);
  }

  TALQResult<> ack(std::string_view message_id) override {
    std::lock_guard held(unsettled_mutex_);
    if (auto found = unsettled_.find(std::string(message_id)); found != unsettled_.end()) unsettled_.erase(found);
    return {};
  }

  TALQResult<> nack(std::string_view message_id) override {
    logging::logf(logging::Level::Info, kLogTarget, "Message negatively acknowledged (will be ret...retried): {}",
                  message_id);
    std::this_thread::sleep_for(kNackDelay);
    std::optional<TALQQueueMessage> message;
    {
      std::lock_guard held(unsettled_mutex_);
      if (auto found = unsettled_.find(std::string(message_id)); found != unsettled_.end()) message = found->second;
    }
    if (message) {
      ++message->retry_count;
      std::lock_guard lock(connection_mutex_);
      // Kept until the push succeeded, so a failed nack can be repeated.
      if (auto pushed = push(connection_, list_, *message); !pushed) return pushed;
      std::lock_guard held(unsettled_mutex_);
      unsettled_.erase(std::string(message_id));
    }
    logging::logf(logging::Level::Info, kLogTarget, "Message scheduled for retry: {} (after {}s delay)", message_id,
                  kNackDelay.count());
    return {};
  }

 private:
  const std::string list_;
  std::mutex connection_mutex_;  // held across a whole BLPOP
  redis::RedisConnection connection_;
  std::mutex unsettled_mutex_;
  std::unordered_map<std::string, TALQQueueMessage> unsettled_;  // received, not yet acknowledged
};

}  // namespace

TALQResult<std::shared_ptr<TALQRedisQueue>> TALQRedisQueue::create_with_client(std::string name,
                                                                               redis::RedisClient client) {
  return std::shared_ptr<TALQRedisQueue>(
      new TALQRedisQueue(std::move(name), std::make_shared<const redis::RedisClient>(std::move(client))));
}

TALQResult<std::unique_ptr<TALQQueueProducer>> TALQRedisQueue::create_producer() {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  return std::make_unique<RedisQueueProducer>(name_, std::move(*connection));
}

TALQResult<std::unique_ptr<TALQQueueConsumer>> TALQRedisQueue::create_consumer(std::string_view) {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  return std::make_unique<RedisQueueConsumer>(name_, std::move(*connection));
}

TALQResult<TALQQueueStats> TALQRedisQueue::get_stats() {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  auto reply = connection->command({"LLEN", name_});
  if (!reply) return fail(std::move(reply.error()));
  auto length = reply->to_u64();
  if (!length) return fail(std::move(length.error()));
  TALQQueueStats stats;
  stats.queue_name = name_;
  stats.message_count = *length;
  return stats;
}

TALQResult<> TALQRedisQueue::purge() {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  if (auto deleted = connection->command({"DEL", name_}); !deleted) return fail(std::move(deleted.error()));
  return {};
}

TALQResult<> TALQRedisQueue::delete_queue() { return purge(); }

}  // namespace talq
