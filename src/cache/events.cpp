/*
 * Keeps the broadcast ring as one mutex-guarded deque shared by the channel and its receivers,
 * with events numbered in the order they were sent. send appends and drops the oldest event beyond
 * capacity; subscribe starts a receiver at the next number; try_receive compares that number with
 * the range still held.
 */
#include "cache/events.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace talq {

// The ring shared by a channel and its receivers.
struct CacheEventChannel::State {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<TALQCacheEvent> events;  // guarded by mutex
  std::uint64_t first = 0;            // sequence number of events.front()
};

std::string TALQCacheEvent::text() const {
  struct Render {
    std::string operator()(const Invalidate& event) const { return fmt::format("Invalidate(key: {})", event.key); }
    std::string operator()(const InvalidatePattern& event) const {
      return fmt::format("InvalidatePattern(pattern: {})", event.pattern);
    }
    std::string operator()(const Clear&) const { return "Clear"; }
  };
  return std::visit(Render{}, kind);
}

CacheEventChannel::CacheEventChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

void CacheEventChannel::send(TALQCacheEvent event) const {
  std::lock_guard lock(state_->mutex);
  state_->events.push_back(std::move(event));
  // Only one event is ever dropped: with capacity 2 holding 5 and 6, sending 7 leaves 6 and 7, and
  // first becomes 6.
  if (state_->events.size() > state_->capacity) {
    state_->events.pop_front();
    ++state_->first;
  }
}

CacheEventChannel::Receiver CacheEventChannel::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return Receiver(state_, state_->first + state_->events.size());
}

CacheEventChannel::Received CacheEventChannel::Receiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  // These events were overwritten, so the gap is reported once and reading resumes at the oldest
  // event still held.
  if (next_ < state_->first) {
    const std::uint64_t missed = state_->first - next_;
    next_ = state_->first;
    return {std::nullopt, missed};
  }
  const std::uint64_t end = state_->first + state_->events.size();
  if (next_ == end) return {};
  // The deque index is next_ minus first: next_ 7 with first 6 reads events[1].
  return {state_->events[static_cast<std::size_t>(next_++ - state_->first)], 0};
}

}  // namespace talq
