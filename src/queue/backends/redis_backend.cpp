#include "queue/backends/redis_backend.hpp"

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/log_facade.hpp"
#include "queue/internal/message_codec.hpp"

namespace talq {
namespace {

constexpr std::string_view kLogTarget = "talq::queue::backends::redis_backend";

// BLPOP's timeout in the server's text form: seconds with a fraction ("5.0").
std::string pop_timeout_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms % 1000 == 0) return fmt::format("{}.0", ms / 1000);
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// A delay as the log shows it: "1s", "250ms".
std::string delay_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

// How long a receive waits for BLPOP's reply. Not the pop's timeout alone:
// a server that received the BLPOP late (a stall, a busy event loop) still
// pops an element for it after the client's deadline, and a client that had
// given up would lose that element; so the wait is generous. Still finite,
// so a silent peer or a paused server cannot hold a receive for ever.
std::chrono::milliseconds reply_wait(const RedisQueueTimings& timings) {
  const auto most = std::chrono::milliseconds::max();
  if (timings.pop_wait > most - timings.reply_margin) return most;
  return timings.pop_wait + timings.reply_margin;
}

TALQResult<std::string> encode_element(const TALQQueueMessage& message) {
  std::string json;
  json.reserve(128);
  if (auto encoded = encode_message(message, json); !encoded) return fail(std::move(encoded.error()));
  return json;
}

TALQResult<> push(RedisConnection& connection, std::string_view list, const TALQQueueMessage& message) {
  auto json = encode_element(message);
  if (!json) return fail(std::move(json.error()));
  if (auto pushed = connection.command({"RPUSH", list, *json}); !pushed) return fail(std::move(pushed.error()));
  return {};
}

class RedisQueueProducer final : public TALQQueueProducer {
 public:
  RedisQueueProducer(std::string list, RedisConnection connection)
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
  RedisConnection connection_;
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
  RedisQueueConsumer(std::string list, std::shared_ptr<const RedisClient> client, RedisConnection connection,
                     RedisUnsettledLimit limit, RedisQueueTimings timings)
      : list_(std::move(list)),
        client_(std::move(client)),
        timings_(std::move(timings)),
        pop_timeout_(pop_timeout_text(timings_.pop_wait)),
        connection_(std::move(connection)),
        unsettled_(limit) {}

  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    if (paused()) return std::nullopt;
    std::lock_guard lock(connection_mutex_);
    auto reply = connection_.command({"BLPOP", list_, pop_timeout_}, reply_wait(timings_));
    if (!reply) return fail(std::move(reply.error()));
    if (reply->is_nil()) return std::nullopt;
    if (reply->type != RedisReplyType::Array || reply->elements.size() != 2) {
      return fail(TALQError::RedisError(fmt::format("unexpected BLPOP reply: {} of {} elements",
                                                    reply_type_name(reply->type), reply->elements.size())));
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
    timings_.env->sleep_for(timings_.nack_delay);
    std::optional<TALQQueueMessage> message;
    {
      std::lock_guard held(unsettled_mutex_);
      message = unsettled_.find(message_id);
    }
    if (message) {
      ++message->retry_count;
      std::lock_guard lock(push_mutex_);
      // Opened at the first nack, and again at the next after a failed open,
      // a failed push (which leaves it broken) or a close by the server.
      if (!push_connection_ || push_connection_->is_broken() || push_connection_->peer_closed()) {
        push_connection_.reset();
        auto opened = client_->connect();
        if (!opened) return fail(std::move(opened.error()));
        push_connection_.emplace(std::move(*opened));
      }
      // Kept until the push succeeded, so a failed nack can be repeated.
      if (auto pushed = push(*push_connection_, list_, *message); !pushed) return pushed;
      std::lock_guard held(unsettled_mutex_);
      unsettled_.take(std::string(message_id));
    }
    logging::logf(logging::Level::Info, kLogTarget, "Message scheduled for retry: {} (after {} delay)", message_id,
                  delay_text(timings_.nack_delay));
    return {};
  }

 private:
  const std::string list_;
  const std::shared_ptr<const RedisClient> client_;
  const RedisQueueTimings timings_;
  const std::string pop_timeout_;
  std::mutex connection_mutex_;  // held across a whole BLPOP
  RedisConnection connection_;
  // Pushes of nack, which no BLPOP holds up.
  std::mutex push_mutex_;
  std::optional<RedisConnection> push_connection_;
  std::mutex unsettled_mutex_;
  UnsettledMessages unsettled_;
};

}  // namespace

TALQResult<std::shared_ptr<TALQRedisQueue>> TALQRedisQueue::create_with_client(std::string name, RedisClient client,
                                                                               RedisUnsettledLimit limit,
                                                                               RedisQueueTimings timings) {
  return std::shared_ptr<TALQRedisQueue>(new TALQRedisQueue(
      std::move(name), std::make_shared<const RedisClient>(std::move(client)), limit, std::move(timings)));
}

TALQResult<std::unique_ptr<TALQQueueProducer>> TALQRedisQueue::create_producer() {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  return std::make_unique<RedisQueueProducer>(name_, std::move(*connection));
}

TALQResult<std::unique_ptr<TALQQueueConsumer>> TALQRedisQueue::create_consumer(std::string_view) {
  auto connection = client_->connect();
  if (!connection) return fail(std::move(connection.error()));
  return std::make_unique<RedisQueueConsumer>(name_, client_, std::move(*connection), unsettled_limit_, timings_);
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
