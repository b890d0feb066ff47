// The message record every queue backend carries, and the statistics record
// every queue reports.
//
// TALQQueueMessage is a plain value: a copy is the same message (same id).
// Its JSON form (internal/message_codec.hpp) is the one wire and storage form of a
// message. Both types are safe to copy and move between threads; they hold
// no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_time.hpp"

namespace talq {

class Env;

struct TALQQueueMessage {
  std::string id;  // UUID v4, lower-case with hyphens
  std::vector<std::uint8_t> payload;
  std::map<std::string, std::string> headers;  // nothing in the system adds one
  TALQSystemTime timestamp;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 3;

  // A fresh id, the given payload, no headers, the current time, 0 retries
  // of 3; id and time come from the Env (the standard one by default).
  static TALQQueueMessage create(std::vector<std::uint8_t> payload, const Env& env);
  static TALQQueueMessage create(std::vector<std::uint8_t> payload);
  static TALQQueueMessage create(std::string_view payload);

  // The payload as UTF-8 text, each invalid sequence replaced by U+FFFD.
  std::string payload_string() const;

  friend bool operator==(const TALQQueueMessage&, const TALQQueueMessage&) = default;
};

// Statistics of one queue at the moment of the call. The six counters the
// system never fills are kept so a record has the same shape everywhere.
struct TALQQueueStats {
  std::string queue_name;
  std::uint64_t message_count = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t messages_acked = 0;
  std::uint64_t messages_nacked = 0;
  std::uint64_t messages_failed = 0;
  std::uint64_t messages_dead_lettered = 0;
  std::uint32_t consumer_count = 0;
  std::uint32_t producer_count = 0;

  friend bool operator==(const TALQQueueStats&, const TALQQueueStats&) = default;
};

}  // namespace talq
