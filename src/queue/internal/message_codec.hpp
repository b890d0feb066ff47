// The JSON form of a queue message: the one wire and storage form every
// backend uses (broker bodies, Redis list elements, persistence files).
//
// Encoding writes one compact object with the keys id, payload (an array of
// byte values), headers, timestamp {secs_since_epoch, nanos_since_epoch},
// retry_count and max_retries, in that order. Decoding takes that object with
// its keys in any order (unknown keys skipped, duplicates refused) or the
// six values as an array. Failures are Serialization errors. Pure functions,
// callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "queue/message.hpp"

namespace talq {

// Appends the JSON of `message` to `out`. Fails only for a timestamp before
// the epoch; `out` then holds what it held before.
TALQResult<> encode_message(const TALQQueueMessage& message, std::string& out);
TALQResult<std::string> encode_message(const TALQQueueMessage& message);

// Appends a JSON array of the messages, front first.
TALQResult<> encode_message_array(std::span<const TALQQueueMessage> messages, std::string& out);

// Reads exactly one message from `bytes`; white space may surround it.
TALQResult<TALQQueueMessage> decode_message(std::string_view bytes);

}  // namespace talq
