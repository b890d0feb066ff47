// The three interfaces that separate users of a queue from its backend.
//
// TALQQueue is one named queue; it hands out producers and consumers and
// answers for the queue as a whole. Queue objects are shared (the manager
// keeps them behind shared_ptr) and every implementation is safe to call
// from several threads at once. A producer or consumer belongs to one owner
// at a time but may move between threads; what it needs to reach the queue
// it holds itself, so it stays usable while the queue object lives on.
//
// Operations block until done and report through TALQResult. The provided
// operations (send_multi, receive_multi, ack_multi) run their steps strictly
// one after another through the object's own operations and stop at the
// first failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "queue/message.hpp"

namespace talq {

class TALQQueueProducer {
 public:
  virtual ~TALQQueueProducer() = default;

  virtual TALQResult<> send(TALQQueueMessage message) = 0;
  virtual TALQResult<> send_batch(std::vector<TALQQueueMessage> messages) = 0;

  // Sends a copy of each message in order; the caller keeps its messages.
  TALQResult<> send_multi(std::span<const TALQQueueMessage> messages);
};

class TALQQueueConsumer {
 public:
  virtual ~TALQQueueConsumer() = default;

  // A message, or none when paused or nothing arrived.
  virtual TALQResult<std::optional<TALQQueueMessage>> receive() = 0;
  virtual TALQResult<> ack(std::string_view message_id) = 0;
  virtual TALQResult<> nack(std::string_view message_id) = 0;
  virtual TALQResult<> pause() = 0;
  virtual TALQResult<> resume() = 0;

  // Exactly `count` receives, nones included; a count of 0 receives nothing.
  TALQResult<std::vector<std::optional<TALQQueueMessage>>> receive_multi(std::size_t count);
  TALQResult<> ack_multi(std::span<const std::string> message_ids);
};

// The pause switch every backend's consumer shares: `pause` and `resume`
// only flip a flag that `receive` reads first, so they finish at once, also
// while a receive waits, and take effect at the next receive.
class TALQPausableConsumer : public TALQQueueConsumer {
 public:
  TALQResult<> pause() final {
    paused_.store(true, std::memory_order_release);
    return {};
  }
  TALQResult<> resume() final {
    paused_.store(false, std::memory_order_release);
    return {};
  }

 protected:
  bool paused() const { return paused_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> paused_{false};
};

class TALQQueue {
 public:
  virtual ~TALQQueue() = default;

  virtual TALQResult<std::unique_ptr<TALQQueueProducer>> create_producer() = 0;
  virtual TALQResult<std::unique_ptr<TALQQueueConsumer>> create_consumer(std::string_view consumer_id) = 0;
  virtual TALQResult<TALQQueueStats> get_stats() = 0;
  // Removes every waiting message.
  virtual TALQResult<> purge() = 0;
  // Removes the queue, as far as the backend does.
  virtual TALQResult<> delete_queue() = 0;
};

}  // namespace talq
