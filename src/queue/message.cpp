#include "queue/message.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "base/env.hpp"
#include "base/uuid.hpp"

namespace talq {

TALQQueueMessage TALQQueueMessage::create(std::vector<std::uint8_t> payload, const Env& env) {
  TALQQueueMessage message;
  message.id = uuid_v4_text(env);
  message.payload = std::move(payload);
  message.timestamp = TALQSystemTime::now(env);
  return message;
}

TALQQueueMessage TALQQueueMessage::create(std::vector<std::uint8_t> payload) {
  return create(std::move(payload), *Env::standard());
}

TALQQueueMessage TALQQueueMessage::create(std::string_view payload) {
  return create(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

std::string TALQQueueMessage::payload_string() const {
  std::string out;
  out.reserve(payload.size());
  const std::uint8_t* bytes = payload.data();
  const std::size_t length = payload.size();
  std::size_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      out += static_cast<char>(bytes[i++]);
      continue;
    }
    // Decode one character within a window of at most four bytes, so any
    // payload size works with the 32-bit indexes of the decoder.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(length - i, 4));
    std::int32_t step = 0;
    UChar32 c;
    U8_NEXT(bytes + i, step, window, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each maximal invalid sequence
    } else {
      out.append(reinterpret_cast<const char*>(bytes + i), static_cast<std::size_t>(step));
    }
    i += static_cast<std::size_t>(step);
  }
  return out;
}

}  // namespace talq
