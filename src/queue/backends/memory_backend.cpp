#include "queue/backends/memory_backend.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace talq {
namespace memory_queue_detail {

struct State {
  std::mutex mutex;
  std::deque<TALQQueueMessage> waiting;
  // Per consumer identifier that took a message since the last purge: what
  // it holds unsettled. An emptied list stays, so the consumer still counts.
  std::unordered_map<std::string, std::deque<TALQQueueMessage>> in_flight;
  // Live consumer objects per identifier; purge leaves these alone.
  std::unordered_map<std::string, std::size_t> holders;
};

}  // namespace memory_queue_detail

namespace {

using memory_queue_detail::State;

// Removes the first message with `id` from `list`.
std::optional<TALQQueueMessage> take_by_id(std::deque<TALQQueueMessage>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const TALQQueueMessage& m) { return m.id == id; });
  if (it == list.end()) return std::nullopt;
  TALQQueueMessage message = std::move(*it);
  list.erase(it);
  return message;
}

class MemoryQueueProducer final : public TALQQueueProducer {
 public:
  explicit MemoryQueueProducer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  TALQResult<> send(TALQQueueMessage message) override {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(message));
    return {};
  }

  TALQResult<> send_batch(std::vector<TALQQueueMessage> messages) override {
    std::lock_guard lock(state_->mutex);
    for (TALQQueueMessage& message : messages) state_->waiting.push_back(std::move(message));
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

class MemoryQueueConsumer final : public TALQPausableConsumer {
 public:
  MemoryQueueConsumer(std::shared_ptr<State> state, std::string consumer_id)
      : state_(std::move(state)), consumer_id_(std::move(consumer_id)) {
    std::lock_guard lock(state_->mutex);
    ++state_->holders[consumer_id_];
  }

  ~MemoryQueueConsumer() override {
    std::lock_guard lock(state_->mutex);
    auto holder = state_->holders.find(consumer_id_);
    if (--holder->second > 0) return;
    state_->holders.erase(holder);
    // Nobody can settle these any more: back to the head, oldest first.
    auto entry = state_->in_flight.find(consumer_id_);
    if (entry == state_->in_flight.end()) return;
    std::deque<TALQQueueMessage>& left = entry->second;
    for (auto it = left.rbegin(); it != left.rend(); ++it) state_->waiting.push_front(std::move(*it));
    left.clear();
  }

  MemoryQueueConsumer(const MemoryQueueConsumer&) = delete;
  MemoryQueueConsumer& operator=(const MemoryQueueConsumer&) = delete;

  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    if (paused()) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.empty()) return std::nullopt;
    TALQQueueMessage message = std::move(state_->waiting.front());
    state_->waiting.pop_front();
    state_->in_flight[consumer_id_].push_back(message);
    return message;
  }

  TALQResult<> ack(std::string_view message_id) override {
    std::lock_guard lock(state_->mutex);
    if (auto entry = state_->in_flight.find(consumer_id_); entry != state_->in_flight.end()) {
      take_by_id(entry->second, message_id);
    }
    return {};
  }

  TALQResult<> nack(std::string_view message_id) override {
    std::lock_guard lock(state_->mutex);
    auto entry = state_->in_flight.find(consumer_id_);
    if (entry == state_->in_flight.end()) return {};
    std::optional<TALQQueueMessage> message = take_by_id(entry->second, message_id);
    if (!message) return {};
    ++message->retry_count;  // unsigned: wraps to 0 after the maximum
    state_->waiting.push_back(std::move(*message));
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::string consumer_id_;
};

}  // namespace

TALQMemoryQueue::TALQMemoryQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

TALQMemoryQueue::~TALQMemoryQueue() = default;

TALQResult<std::unique_ptr<TALQQueueProducer>> TALQMemoryQueue::create_producer() {
  return std::make_unique<MemoryQueueProducer>(state_);
}

TALQResult<std::unique_ptr<TALQQueueConsumer>> TALQMemoryQueue::create_consumer(std::string_view consumer_id) {
  return std::make_unique<MemoryQueueConsumer>(state_, std::string(consumer_id));
}

TALQResult<TALQQueueStats> TALQMemoryQueue::get_stats() {
  std::lock_guard lock(state_->mutex);
  TALQQueueStats stats;
  stats.queue_name = name_;
  stats.message_count = state_->waiting.size();
  stats.consumer_count = static_cast<std::uint32_t>(state_->in_flight.size());
  stats.producer_count = 1;
  return stats;
}

TALQResult<> TALQMemoryQueue::purge() {
  std::lock_guard lock(state_->mutex);
  state_->waiting.clear();
  state_->in_flight.clear();
  return {};
}

TALQResult<> TALQMemoryQueue::delete_queue() { return purge(); }

}  // namespace talq
