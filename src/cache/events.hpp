// Cache invalidation events and the in-process channel they are announced on.
//
// TALQCacheEvent says what changed: one key (Invalidate), the keys matching a
// pattern (InvalidatePattern) or everything (Clear). The cache manager sends
// one on its CacheEventChannel after every set, delete and clear.
//
// The channel is a broadcast ring of fixed capacity: a send never blocks and
// never fails; once the ring is full it overwrites its oldest event, and a
// receiver that fell behind learns how many it missed. Receivers read
// independently from the position where they subscribed. Thread-safe; a
// receiver is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace talq {

struct TALQCacheEvent {
  struct Invalidate {
    std::string key;
    bool operator==(const Invalidate&) const = default;
  };
  struct InvalidatePattern {
    std::string pattern;
    bool operator==(const InvalidatePattern&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };

  std::variant<Invalidate, InvalidatePattern, Clear> kind;

  // "Invalidate(key: k)", "InvalidatePattern(pattern: p)", "Clear".
  std::string text() const;
  bool operator==(const TALQCacheEvent&) const = default;
};

class CacheEventChannel {
  struct State;

 public:
  // What a receiver gets: an event, or the number of events it missed
  // because they were overwritten before it read them.
  struct Received {
    std::optional<TALQCacheEvent> event;
    std::uint64_t missed = 0;
  };

  class Receiver {
   public:
    // Nothing new: no event and missed 0.
    Received try_receive();

   private:
    friend class CacheEventChannel;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit CacheEventChannel(std::size_t capacity);

  void send(TALQCacheEvent event) const;
  // A receiver of the events sent from now on.
  Receiver subscribe() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talq
