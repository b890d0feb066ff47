#include "queue/config.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "base/ascii.hpp"
#include "base/enum_table.hpp"

namespace talq {
namespace {

static_assert(covers_enum<TALQQueueBackendType::Redis>(kQueueBackendTypeNames));

constexpr std::array<std::string_view, kQueueBackendTypeCount> kLowerNames = {"memory", "rabbitmq", "kafka", "redis"};

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string_view queue_backend_type_name(TALQQueueBackendType type) {
  return kQueueBackendTypeNames[static_cast<std::size_t>(type)];
}

TALQQueueBackendType queue_backend_type_from_string(std::string_view text) {
  std::string lower;
  if (is_ascii(text)) {
    lower = ascii_lowercase(text);
  } else {
    // Full case mapping in the root locale: the Kelvin sign becomes k, so
    // "\u212Aafka" names Kafka; a capital I with dot above grows a
    // combining dot and matches nothing.
    // Lower-casing shrinks a character at most from 3 bytes to 1, so a text
    // this long cannot become a name of 8 letters.
    if (text.size() > 64) return TALQQueueBackendType::Memory;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
  }
  for (std::size_t i = 0; i < kLowerNames.size(); ++i) {
    if (lower == kLowerNames[i]) return static_cast<TALQQueueBackendType>(i);
  }
  return TALQQueueBackendType::Memory;
}

TALQDeadLetterConfig TALQDeadLetterConfig::enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours) {
  TALQDeadLetterConfig config;
  config.enabled = true;
  config.dead_letter_queue_name = std::move(dead_letter_queue_name);
  config.ttl_hours = ttl_hours;
  return config;
}

TALQQueueConfig TALQQueueConfig::with_memory_backend() {
  TALQQueueConfig config;
  config.producer_timeout_ms = 5000;
  return config;
}

TALQQueueConfig TALQQueueConfig::with_redis_backend(std::string connection_string) {
  TALQQueueConfig config = with_memory_backend();
  config.backend_type = TALQQueueBackendType::Redis;
  config.connection_string = std::move(connection_string);
  return config;
}

}  // namespace talq
