/*
 * Implements the AMQP-backed queue over one shared AmqpConnection. The factories connect, open the
 * channel and declare the queue. Producers encode each message with the shared codec and publish
 * it under its id. Consumers pull deliveries from a per-consumer stream, decode them and record
 * which delivery tag carried which message id, so ack and nack can settle by id. Queue-level calls
 * go straight to the connection and wrap its failures with rabbitmq_error. A consumer's destructor
 * hands the tags it still holds to cancel together with its stream.
 */
#include "queue/backends/rabbitmq_backend.hpp"

#include <mutex>
#include <unordered_map>

#include "base/log_facade.hpp"
#include "queue/internal/message_codec.hpp"

namespace talq {
namespace {

constexpr std::string_view kLogTarget = "talq::queue::backends::rabbitmq_backend";

// Encoding failures are passed on as the codec reported them, not wrapped as RabbitMQ errors; the
// reserve is only a capacity hint.
TALQResult<std::string> encode_body(const TALQQueueMessage& message) {
  std::string body;
  body.reserve(128);
  if (auto encoded = encode_message(message, body); !encoded) return fail(std::move(encoded.error()));
  return body;
}

class RabbitMQProducer final : public TALQQueueProducer {
 public:
  RabbitMQProducer(std::string queue_name, std::shared_ptr<AmqpConnection> connection)
      : queue_name_(std::move(queue_name)), connection_(std::move(connection)) {}

  TALQResult<> send(TALQQueueMessage message) override {
    auto body = encode_body(message);
    if (!body) return fail(std::move(body.error()));
    // Encoding must come before this line, because message.id is moved out here.
    if (auto published = connection_->publish(queue_name_, {std::move(message.id), std::move(*body)}); !published) {
      return fail(rabbitmq_error(published.error()));
    }
    return {};
  }

  // One confirmed send after another, stopping at the first failure: the
  // messages before it are stored and none after it (a retry of the rest
  // duplicates nothing).
  TALQResult<> send_batch(std::vector<TALQQueueMessage> messages) override {
    for (TALQQueueMessage& message : messages) {
      // The failing send's own error is returned, and the messages after it are never attempted.
      if (auto sent = send(std::move(message)); !sent) return sent;
    }
    return {};
  }

 private:
  std::string queue_name_;
  std::shared_ptr<AmqpConnection> connection_;
};

class RabbitMQConsumer final : public TALQPausableConsumer {
 public:
  RabbitMQConsumer(std::shared_ptr<AmqpConnection> connection, std::shared_ptr<AmqpDeliveryStream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  // The tags are copied under the lock and cancel runs after it is released, so cancel never runs
  // while deliveries_mutex_ is held. Each multimap entry contributes its tag, including repeats of
  // one id.
  ~RabbitMQConsumer() override {
    std::vector<std::uint64_t> unsettled;
    {
      std::lock_guard lock(deliveries_mutex_);
      for (const auto& [id, tag] : deliveries_) unsettled.push_back(tag);
    }
    connection_->cancel(stream_, std::move(unsettled));
  }

  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    // A paused consumer reports no message without touching the stream.
    if (paused()) return std::nullopt;
    // Only stream_mutex_ is held while next() waits. deliveries_mutex_ is taken later, so ack and
    // nack on other threads are not held up by a waiting receive.
    std::lock_guard stream_lock(stream_mutex_);
    auto next = stream_->next();
    if (!next) return fail(TALQError::Other("Consumer error: " + next.error()));
    // An empty delivery means nothing arrived, which is reported as no message rather than an
    // error.
    if (!*next) return std::nullopt;
    AmqpDelivery& delivery = **next;
    auto message = decode_message(delivery.body);
    if (!message) {
      // Requeueing would hand the same body out forever: drop it at the broker.
      if (auto rejected = connection_->reject(delivery.tag, /*requeue=*/false); !rejected) {
        logging::logf(logging::Level::Warn, kLogTarget, "Failed to reject undecodable message: {}",
                      rejected.error().reason);
      }
      return fail(std::move(message.error()));
    }
    std::lock_guard map_lock(deliveries_mutex_);
    // Because this is a multimap, a redelivered message with an id already held adds a second
    // entry. For example, id "a" received twice gives two tags, and each ack of "a" settles one of
    // them.
    deliveries_.emplace(message->id, delivery.tag);
    return std::move(*message);
  }

  TALQResult<> ack(std::string_view message_id) override {
    logging::logf(logging::Level::Debug, kLogTarget, "Acknowledging message: {}", message_id);
    auto tag = take_tag(message_id);
    // An id that is unknown, for instance already settled or never received here, is only logged
    // and counts as success.
    if (!tag) {
      logging::logf(logging::Level::Warn, kLogTarget, "Message ID not found for acknowledgment: {}", message_id);
      return {};
    }
    if (auto acked = connection_->ack(*tag); !acked) {
      // The tag returns to the map only if the broker surely never saw the ack, so a repeated ack
      // can succeed. If the ack may have run, the tag is dropped.
      if (!acked.error().may_have_run) put_back(message_id, *tag);
      return fail(TALQError::Other("Failed to ack message: " + acked.error().reason));
    }
    logging::logf(logging::Level::Debug, kLogTarget, "Message {} acknowledged successfully", message_id);
    return {};
  }

  TALQResult<> nack(std::string_view message_id) override {
    logging::logf(logging::Level::Debug, kLogTarget, "Negatively acknowledging message: {}", message_id);
    auto tag = take_tag(message_id);
    if (!tag) {
      logging::logf(logging::Level::Warn, kLogTarget, "Message ID not found for negative acknowledgment: {}",
                    message_id);
      return {};
    }
    // requeue=true sends the message back to the broker's queue. This is unlike the reject of an
    // undecodable body, which discards it.
    if (auto nacked = connection_->nack(*tag, /*requeue=*/true); !nacked) {
      if (!nacked.error().may_have_run) put_back(message_id, *tag);
      return fail(TALQError::Other("Failed to nack message: " + nacked.error().reason));
    }
    logging::logf(logging::Level::Debug, kLogTarget, "Message {} negatively acknowledged (will be requeued)",
                  message_id);
    return {};
  }

 private:
  // A delivery is taken out before it is settled, so two threads settling
  // the same id never send its tag twice (the broker closes the channel on
  // an unknown tag); a settlement that surely never reached the broker puts
  // it back. One that timed out may still go out, so its tag is not offered
  // again.
  std::optional<std::uint64_t> take_tag(std::string_view message_id) {
    std::lock_guard lock(deliveries_mutex_);
    auto found = deliveries_.find(std::string(message_id));
    if (found == deliveries_.end()) return std::nullopt;
    const std::uint64_t tag = found->second;
    deliveries_.erase(found);
    return tag;
  }

  void put_back(std::string_view message_id, std::uint64_t tag) {
    std::lock_guard lock(deliveries_mutex_);
    deliveries_.emplace(std::string(message_id), tag);
  }

  std::shared_ptr<AmqpConnection> connection_;
  std::shared_ptr<AmqpDeliveryStream> stream_;
  std::mutex stream_mutex_;  // one receive at a time, across its whole wait
  std::mutex deliveries_mutex_;
  // Received and not yet settled: message id -> delivery tag.
  std::unordered_multimap<std::string, std::uint64_t> deliveries_;
};

}  // namespace

// Defined outside the anonymous namespace because the header declares it for other callers.
TALQError rabbitmq_error(std::string_view text) { return TALQError::Other("RabbitMQ error: " + std::string(text)); }

TALQResult<std::shared_ptr<TALQRabbitMQQueue>> TALQRabbitMQQueue::create(std::string name, std::string_view uri) {
  auto connection = AmqpConnection::open(uri);
  if (!connection) return fail(rabbitmq_error(connection.error()));
  return create_with_connection(std::move(*connection), std::move(name));
}

TALQResult<std::shared_ptr<TALQRabbitMQQueue>> TALQRabbitMQQueue::create_with_connection(
    std::shared_ptr<AmqpConnection> connection, std::string name) {
  // The channel must be in confirm mode before anything is published, which is why this step comes
  // before the declaration.
  if (auto opened = connection->open_channel(/*confirms=*/true); !opened) return fail(rabbitmq_error(opened.error()));
  if (auto declared = connection->declare_queue(name, /*passive=*/false); !declared) {
    return fail(rabbitmq_error(declared.error()));
  }
  // The constructor is private, so make_shared cannot reach it and plain new is used.
  return std::shared_ptr<TALQRabbitMQQueue>(new TALQRabbitMQQueue(std::move(name), std::move(connection)));
}

TALQResult<std::unique_ptr<TALQQueueProducer>> TALQRabbitMQQueue::create_producer() {
  return std::make_unique<RabbitMQProducer>(name_, connection_);
}

TALQResult<std::unique_ptr<TALQQueueConsumer>> TALQRabbitMQQueue::create_consumer(std::string_view consumer_id) {
  // Each consumer gets its own delivery stream, but all consumers share the queue's connection.
  auto stream = connection_->consume(name_, consumer_id);
  if (!stream) return fail(rabbitmq_error(stream.error()));
  return std::make_unique<RabbitMQConsumer>(connection_, std::move(*stream));
}

TALQResult<TALQQueueStats> TALQRabbitMQQueue::get_stats() {
  // A passive declaration only reads the queue's counts and creates nothing; a missing queue makes
  // it fail.
  auto counts = connection_->declare_queue(name_, /*passive=*/true);
  if (!counts) return fail(rabbitmq_error(counts.error()));
  TALQQueueStats stats;
  stats.queue_name = name_;
  stats.message_count = counts->message_count;
  stats.consumer_count = counts->consumer_count;
  return stats;
}

TALQResult<> TALQRabbitMQQueue::purge() {
  if (auto purged = connection_->purge_queue(name_); !purged) return fail(rabbitmq_error(purged.error()));
  return {};
}

TALQResult<> TALQRabbitMQQueue::delete_queue() {
  if (auto deleted = connection_->delete_queue(name_); !deleted) return fail(rabbitmq_error(deleted.error()));
  return {};
}

}  // namespace talq
