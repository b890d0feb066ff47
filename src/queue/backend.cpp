/*
 * Implements the batch operations of producers and consumers as loops over each object's own send,
 * receive and ack, returning the first failing step's error; steps done before it stay done.
 */
#include "queue/backend.hpp"

#include <algorithm>

namespace talq {

TALQResult<> TALQQueueProducer::send_multi(std::span<const TALQQueueMessage> messages) {
  for (const TALQQueueMessage& message : messages) {
    if (auto sent = send(message); !sent) return sent;
  }
  return {};
}

TALQResult<std::vector<std::optional<TALQQueueMessage>>> TALQQueueConsumer::receive_multi(std::size_t count) {
  std::vector<std::optional<TALQQueueMessage>> received;
  received.reserve(std::min<std::size_t>(count, 1024));  // a huge count must not allocate up front
  for (std::size_t i = 0; i < count; ++i) {
    auto one = receive();
    // On failure, the messages already received in this call are not returned to the caller.
    if (!one) return fail(std::move(one.error()));
    received.push_back(std::move(*one));
  }
  return received;
}

TALQResult<> TALQQueueConsumer::ack_multi(std::span<const std::string> message_ids) {
  for (const std::string& id : message_ids) {
    if (auto acked = ack(id); !acked) return acked;
  }
  return {};
}

}  // namespace talq
