// A queue kept on an AMQP 0-9-1 broker.
//
// Each TALQRabbitMQQueue opens a connection of its own with one channel,
// declares its queue durable (not exclusive, not auto-delete, no arguments)
// and hands out producers and consumers that work through that channel.
// Producers publish each message's JSON persistent, to the default exchange
// with the queue name as routing key, and report success only once the
// broker confirmed it; a batch is sent one message after another and stops
// at the first failure, so nothing after a refused message is stored. A
// consumer takes deliveries with manual acknowledgement, at most
// AmqpConnection::kPrefetchCount unsettled at a time (the rest of a backlog
// stays at the broker), remembers which delivery carried which message id,
// and acknowledges or requeues it when the caller settles that id (taken out
// first, so two threads never settle one delivery twice); when the consumer
// goes, what it held returns to the queue.
//
// Nothing reconnects: once the broker closes the channel (a refused passive
// declaration, the queue deleted under a publish) or the connection goes,
// the queue's operations fail with "RabbitMQ error: {}".
// Every object is safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "queue/internal/amqp_connection.hpp"
#include "queue/backend.hpp"

namespace talq {

class TALQRabbitMQQueue final : public TALQQueue {
 public:
  // Connects to the broker URI, then continues as create_with_connection.
  static TALQResult<std::shared_ptr<TALQRabbitMQQueue>> create(std::string name, std::string_view uri);
  // Opens the channel in confirm mode and declares the queue.
  static TALQResult<std::shared_ptr<TALQRabbitMQQueue>> create_with_connection(
      std::shared_ptr<AmqpConnection> connection, std::string name);

  const std::string& name() const { return name_; }

  TALQResult<std::unique_ptr<TALQQueueProducer>> create_producer() override;
  // The consumer identifier is the consumer tag; an empty one lets the broker choose.
  TALQResult<std::unique_ptr<TALQQueueConsumer>> create_consumer(std::string_view consumer_id) override;
  // The broker's message and consumer counts, by a passive declaration.
  TALQResult<TALQQueueStats> get_stats() override;
  TALQResult<> purge() override;
  TALQResult<> delete_queue() override;

 private:
  TALQRabbitMQQueue(std::string name, std::shared_ptr<AmqpConnection> connection)
      : name_(std::move(name)), connection_(std::move(connection)) {}

  std::string name_;
  std::shared_ptr<AmqpConnection> connection_;
};

// The error every client failure becomes: "RabbitMQ error: {text}".
TALQError rabbitmq_error(std::string_view text);

}  // namespace talq
