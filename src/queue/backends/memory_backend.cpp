#include "queue/backends/memory_backend.hpp"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace talq {
namespace memory_queue_detail {

// What one consumer identifier holds unsettled, in the order it received
// it, with an index by id so a settlement in any order costs the same. Ids
// may repeat (a message sent twice): a settlement takes the oldest holding
// of that id, and the holdings of one id are chained oldest first.
class InFlight {
 public:
  void add(TALQQueueMessage message) {
    held_.push_back(Held{std::move(message), held_.end()});
    const auto added = std::prev(held_.end());
    auto [slot, fresh] = index_.try_emplace(added->message.id, Chain{added, added});
    if (!fresh) {
      slot->second.newest->next_same = added;
      slot->second.newest = added;
    }
  }

  // Removes the oldest holding of `id`.
  std::optional<TALQQueueMessage> take(std::string_view id) {
    auto slot = index_.find(id);
    if (slot == index_.end()) return std::nullopt;
    const auto taken = slot->second.oldest;
    if (taken == slot->second.newest) {
      index_.erase(slot);
    } else {
      // The key views the id inside the holding that goes: re-key it on the
      // next one of the chain (same text) before the holding is erased.
      auto node = index_.extract(slot);
      node.mapped().oldest = taken->next_same;
      node.key() = taken->next_same->message.id;
      index_.insert(std::move(node));
    }
    TALQQueueMessage message = std::move(taken->message);
    held_.erase(taken);
    return message;
  }

  // Moves every holding to the head of `waiting`, oldest first.
  void return_to(std::deque<TALQQueueMessage>& waiting) {
    index_.clear();
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) waiting.push_front(std::move(it->message));
    held_.clear();
  }

 private:
  struct Held {
    TALQQueueMessage message;
    std::list<Held>::iterator next_same;  // the next holding of the same id
  };
  struct Chain {
    std::list<Held>::iterator oldest;
    std::list<Held>::iterator newest;
  };
  std::list<Held> held_;
  std::unordered_map<std::string_view, Chain> index_;  // keys view ids inside held_
};

struct State {
  std::mutex mutex;
  std::deque<TALQQueueMessage> waiting;
  // Per consumer identifier that took a message since the last purge: what
  // it holds unsettled. An emptied list stays, so the consumer still counts.
  std::unordered_map<std::string, InFlight> in_flight;
  // Live consumer objects per identifier; purge leaves these alone.
  std::unordered_map<std::string, std::size_t> holders;
};

}  // namespace memory_queue_detail

namespace {

using memory_queue_detail::State;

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
    entry->second.return_to(state_->waiting);
  }

  MemoryQueueConsumer(const MemoryQueueConsumer&) = delete;
  MemoryQueueConsumer& operator=(const MemoryQueueConsumer&) = delete;

  TALQResult<std::optional<TALQQueueMessage>> receive() override {
    if (paused()) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.empty()) return std::nullopt;
    TALQQueueMessage message = std::move(state_->waiting.front());
    state_->waiting.pop_front();
    // The caller gets its own copy; the held one stays for a nack or for
    // the return to the head when the consumer goes.
    TALQQueueMessage handed = message;
    state_->in_flight[consumer_id_].add(std::move(message));
    return handed;
  }

  TALQResult<> ack(std::string_view message_id) override {
    std::lock_guard lock(state_->mutex);
    if (auto entry = state_->in_flight.find(consumer_id_); entry != state_->in_flight.end()) {
      entry->second.take(message_id);
    }
    return {};
  }

  TALQResult<> nack(std::string_view message_id) override {
    std::lock_guard lock(state_->mutex);
    auto entry = state_->in_flight.find(consumer_id_);
    if (entry == state_->in_flight.end()) return {};
    std::optional<TALQQueueMessage> message = entry->second.take(message_id);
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
