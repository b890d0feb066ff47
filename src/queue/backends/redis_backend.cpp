#include "queue/backends/redis_backend.hpp"

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "log/facade.hpp"
#include "queue/message_codec.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "talq::queue::backends::redis_backend";
// BLPOP's own timeout, in the server's text form. The client waits for its
// reply without a deadline of its own: a server that received the BLPOP late
// (a stall) still pops an element for it after any client deadline, and a
// client that had given up would lose that element. A lost server is found
// by the connection's keepalive.
constexpr std::string_view kPopTimeout = "5.0";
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

// What a consumer received and was not yet told to settle, by message id,
// oldest first. Callers need never ack on this backend, so what is kept is
// bounded: past the limit the oldest is forgotten (with a warning), and a
// later nack of it cannot put it back.
class UnsettledMessages {
 public:
  explicit UnsettledMessages(RedisUnsettledLimit limit) : limit_(limit) {}

  void keep(TALQQueueMessage message, std::size_t bytes) {
    take(message.id);
    entries_.push_back({std::move(message), bytes});
    by_id_[entries_.back().message.id] = std::prev(entries_.end());
    bytes_ += bytes;
    // The newest stays, however large: one message is bounded by itself.
    while (entries_.size() > 1 && (entries_.size() > limit_.max_messages || bytes_ > limit_.max_bytes)) {
      const Entry& oldest = entries_.front();
      logging::logf(logging::Level::Warn, kLogTarget,
                    "Forgetting unacknowledged message {}: a consumer keeps at most {} messages or {} bytes for nack",
                    oldest.message.id, limit_.max_messages, limit_.max_bytes);
      take(std::string(oldest.message.id));
    }
  }

  std::optional<TALQQueueMessage> find(std::string_view id) const {
    auto found = by_id_.find(std::string(id));
    if (found == by_id_.end()) return std::nullopt;
    return found->second->message;
  }

  void take(const std::string& id) {
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return;
    bytes_ -= found->second->bytes;
    entries_.erase(found->second);
    by_id_.erase(found);
  }

 private:
  struct Entry {
    TALQQueueMessage message;
    std::size_t bytes;  // the element's size
  };
  RedisUnsettledLimit limit_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_id_;
  std::size_t bytes_ = 0;
};

class RedisQueueConsumer final : public TALQPausableConsumer {
 public:
  RedisQueueConsumer(std::string list, redis::RedisConnection connection, RedisUnsettledLimit limit)
      : list_(std::move(list)), connection_(std::move(connection)), unsettled_(limit) {}

  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    if (paused()) return std::nullopt;
    std::lock_guard lock(connection_mutex_);
    auto reply = connection_.command({"BLPOP", list_, kPopTimeout}, redis::RedisConnection::kNoDeadline);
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
    unsettled_.keep(*message, reply->elements[1].str.size());
    return std::move(*message);
  }

  TALQResult<> ack(std::string_view message_id) override {
    std::lock_guard held(unsettled_mutex_);
    unsettled_.take(std::string(message_id));
    return {};
  }

  TALQResult<> nack(std::string_view message_id) override {
    logging::logf(logging::Level::Info, kLogTarget, "Message negatively acknowledged (will be ret...retried): {}",
                  message_id);
    std::this_thread::sleep_for(kNackDelay);
    std::optional<TALQQueueMessage> message;
    {
      std::lock_guard held(unsettled_mutex_);
      message = unsettled_.find(message_id);
    }
    if (message) {
      ++message->retry_count;
      std::lock_guard lock(connection_mutex_);
      // Kept until the push succeeded, so a failed nack can be repeated.
      if (auto pushed = push(connection_, list_, *message); !pushed) return pushed;
      std::lock_guard held(unsettled_mutex_);
      unsettled_.take(std::string(message_id));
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
  UnsettledMessages unsettled_;
};

}  // namespace

TALQResult<std::shared_ptr<TALQRedisQueue>> TALQRedisQueue::create_with_client(std::string name,
                                                                               redis::RedisClient client,
                                                                               RedisUnsettledLimit limit) {
  return std::shared_ptr<TALQRedisQueue>(
      new TALQRedisQueue(std::move(name), std::make_shared<const redis::RedisClient>(std::move(client)), limit));
}

TALQResult<std::unique_ptr<TALQQueueProducer>> TALQRedisQueue::create_producer() {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  return std::make_unique<RedisQueueProducer>(name_, std::move(*connection));
}

TALQResult<std::unique_ptr<TALQQueueConsumer>> TALQRedisQueue::create_consumer(std::string_view) {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  return std::make_unique<RedisQueueConsumer>(name_, std::move(*connection), unsettled_limit_);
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
