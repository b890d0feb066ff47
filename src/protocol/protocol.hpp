// The protocol manager: turns a message for a target into a frame, measures
// the frame's JSON text, counts it and answers with a JSON reply.
//
// Nothing is transmitted: the frame exists to be measured (its length goes
// into bytes_sent) and to detect a frame that cannot be written. Sequence
// numbers come from an atomic counter, so they are unique and increasing per
// manager whichever threads send. Every method may be called from any
// thread; each takes at most one lock, briefly, and never fails because of
// it. The connection map is never filled, so lookups find nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "protocol/types.hpp"

namespace talq {

class TALQProtocolManager {
 public:
  // Timestamps come from the Env's wall clock.
  explicit TALQProtocolManager(std::shared_ptr<const Env> env = Env::standard());
  TALQProtocolManager(const TALQProtocolManager&) = delete;
  TALQProtocolManager& operator=(const TALQProtocolManager&) = delete;

  // The JSON reply for one message: success with the 25 bytes "Message sent
  // successfully", or, when the frame cannot be written, failure with
  // "Serialization error: {writer's message}". Always uses one sequence
  // number. Where there is no memory for the reply's text, the fixed
  // kUnwrittenSentReply or kUnwrittenFailedReply stands in; the message is
  // counted all the same.
  std::string send_message(std::string_view target, std::span<const std::uint8_t> data);
  // The same; the flags are not used.
  std::string send_message_with_flags(std::string_view target, std::span<const std::uint8_t> data,
                                      const TALQMessageFlags& flags);

  // Takes the configuration's default protocol and marks the manager
  // initialised; may be repeated.
  void initialize(const TALQProtocolConfig& config);

  // The six counters from one moment.
  TALQProtocolStats stats() const;
  TALQProtocolType default_protocol() const { return default_protocol_.load(std::memory_order_acquire); }
  bool initialized() const;

  std::optional<TALQConnectionInfo> get_connection_info(std::string_view connection_id) const;
  // Whether a record was removed.
  bool close_connection(std::string_view connection_id);

 private:
  std::shared_ptr<const Env> env_;
  mutable std::mutex stats_mutex_;
  TALQProtocolStats stats_;
  mutable std::shared_mutex connections_mutex_;
  std::map<std::string, TALQConnectionInfo, std::less<>> connections_;
  std::atomic<std::uint64_t> sequence_counter_{0};
  mutable std::shared_mutex initialized_mutex_;
  bool initialized_ = false;
  std::atomic<TALQProtocolType> default_protocol_{TALQProtocolType::Global};
};

}  // namespace talq
