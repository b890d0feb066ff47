#include "queue/backends/memory_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace talq {
namespace memory_queue_detail {

// What one consumer identifier holds unsettled, in the order it received
// it. A settlement of the oldest (the usual case) pops it; any other builds
// an index by id over what is not indexed yet, once per holding, so a
// settlement in any order costs the same on average and the in-order path
// costs no index at all. A holding settled out of order stays as a dead slot
// until it reaches an end or dead slots outnumber live ones (then the list is
// compacted). Ids may repeat (a message sent twice): a settlement takes the
// oldest holding of that id; the holdings of one id are chained oldest first.
class InFlight {
 public:
  // Keeps `message` (moved from) and returns the kept one.
  const TALQQueueMessage& add(TALQQueueMessage& message) { return held_.emplace_back(std::move(message)).message; }

  // Removes the oldest holding of `id`.
  std::optional<TALQQueueMessage> take(std::string_view id) {
    if (!held_.empty() && held_.front().live && held_.front().message.id == id) return take_at(first_);
    index_rest();
    const auto slot = index_.find(id);
    if (slot == index_.end()) return std::nullopt;
    return take_at(slot->second.oldest);
  }

  // Moves every live holding to the head of `waiting`, oldest first.
  void return_to(std::deque<TALQQueueMessage>& waiting) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->live) waiting.push_front(std::move(it->message));
    }
    held_.clear();
    index_.clear();
    first_ = indexed_ = 0;
    dead_ = 0;
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  struct Held {
    explicit Held(TALQQueueMessage&& m) : message(std::move(m)) {}
    TALQQueueMessage message;
    bool live = true;
    std::uint64_t next_same = kNone;  // the next indexed holding of the same id
  };
  struct Chain {
    std::uint64_t oldest;
    std::uint64_t newest;
  };

  // Holdings are numbered in receive order; held_.front() is first_.
  Held& at(std::uint64_t seq) { return held_[static_cast<std::size_t>(seq - first_)]; }
  std::uint64_t end() const { return first_ + held_.size(); }

  void index_rest() {
    for (std::uint64_t seq = std::max(indexed_, first_); seq < end(); ++seq) {
      Held& h = at(seq);
      h.next_same = kNone;
      auto [slot, fresh] = index_.try_emplace(h.message.id, Chain{seq, seq});
      if (!fresh) {
        at(slot->second.newest).next_same = seq;
        slot->second.newest = seq;
      }
    }
    indexed_ = end();
  }

  // Takes the holding `seq`, the oldest live one of its id.
  TALQQueueMessage take_at(std::uint64_t seq) {
    Held& h = at(seq);
    if (seq < indexed_) {
      auto slot = index_.find(std::string_view(h.message.id));
      if (slot->second.newest == seq) {
        index_.erase(slot);
      } else {
        // The key views the id inside the holding that goes: re-key it on
        // the next one of the chain (same text).
        auto node = index_.extract(slot);
        node.mapped().oldest = h.next_same;
        node.key() = at(h.next_same).message.id;
        index_.insert(std::move(node));
      }
    }
    TALQQueueMessage message = std::move(h.message);
    // A dead slot that stays (not at an end) keeps no memory.
    if (seq != first_ && seq + 1 != end()) h.message = TALQQueueMessage{};
    h.live = false;
    ++dead_;
    while (!held_.empty() && !held_.front().live) {
      held_.pop_front();
      ++first_;
      --dead_;
    }
    while (!held_.empty() && !held_.back().live) {
      held_.pop_back();
      --dead_;
    }
    indexed_ = std::clamp(indexed_, first_, end());
    if (dead_ > 64 && dead_ > held_.size() / 2) compact();
    return message;
  }

  // Drops the dead slots in place: it runs inside a settlement that has
  // already taken its message, so it must not need memory (a copy into a
  // fresh list could fail half-way, the moved holdings lost). The index,
  // whose keys viewed the moved ids, is built again when next needed.
  void compact() {
    held_.erase(std::remove_if(held_.begin(), held_.end(), [](const Held& h) { return !h.live; }), held_.end());
    index_.clear();
    first_ = indexed_ = 0;
    dead_ = 0;
  }

  std::deque<Held> held_;
  std::uint64_t first_ = 0;    // number of held_.front()
  std::uint64_t indexed_ = 0;  // holdings numbered below are in the index (or dead)
  std::size_t dead_ = 0;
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
    // The message moves into the consumer's holdings, where it stays for a
    // nack or for the return to the head when the consumer goes; the caller
    // gets a copy.
    const TALQQueueMessage& kept = state_->in_flight[consumer_id_].add(state_->waiting.front());
    state_->waiting.pop_front();
    return kept;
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
