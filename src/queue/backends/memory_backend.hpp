// A queue kept in the memory of the process.
//
// All producers and consumers of one TALQMemoryQueue share one state: the
// waiting messages in arrival order and, per consumer identifier, the
// messages handed out and not yet settled (in flight). `receive` moves the
// oldest waiting message into the consumer's in-flight list, so a message is
// never handed out twice while unsettled; `ack` settles it, `nack` sends it
// to the back of the queue with its retry count raised by one. Consumers made
// with one identifier share one in-flight list; when the last of them goes,
// what it left unsettled returns to the head of the queue, oldest first.
//
// Every object here is safe to use from any thread; operations never block
// beyond the state's mutex and never wait for messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "queue/backend.hpp"

namespace talq {

namespace memory_queue_detail {
struct State;
}

class TALQMemoryQueue final : public TALQQueue {
 public:
  explicit TALQMemoryQueue(std::string name);
  ~TALQMemoryQueue() override;

  const std::string& name() const { return name_; }

  TALQResult<std::unique_ptr<TALQQueueProducer>> create_producer() override;
  TALQResult<std::unique_ptr<TALQQueueConsumer>> create_consumer(std::string_view consumer_id) override;
  // Waiting messages, identifiers that took a message since the last purge,
  // and one producer.
  TALQResult<TALQQueueStats> get_stats() override;
  // Drops the waiting messages and every in-flight list.
  TALQResult<> purge() override;
  // The same as purge: the queue object stays usable.
  TALQResult<> delete_queue() override;

 private:
  std::string name_;
  std::shared_ptr<memory_queue_detail::State> state_;
};

}  // namespace talq
