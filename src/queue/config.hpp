// Settings of the queue system: backend kind and connection, limits,
// timeouts, the retry policy and the dead-letter settings.
//
// Plain values, safe to copy between threads. Of all of this only the
// manager reads anything, and only `backend_type` and `connection_string`;
// the rest is carried for callers that describe their setup with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talq {

enum class TALQQueueBackendType : std::uint8_t { Memory = 0, RabbitMQ = 1, Kafka = 2, Redis = 3 };

inline constexpr std::size_t kQueueBackendTypeCount = 4;
inline constexpr std::array<std::string_view, kQueueBackendTypeCount> kQueueBackendTypeNames = {"Memory", "RabbitMQ",
                                                                                                "Kafka", "Redis"};

// "Memory", "RabbitMQ", "Kafka", "Redis".
std::string_view queue_backend_type_name(TALQQueueBackendType type);

// Full Unicode lower-casing of the whole text (nothing trimmed), then an
// exact match with "memory", "rabbitmq", "kafka" or "redis"; anything else
// is Memory.
TALQQueueBackendType queue_backend_type_from_string(std::string_view text);

struct TALQRetryPolicy {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 60000;
  double backoff_multiplier = 2.0;
};

struct TALQDeadLetterConfig {
  bool enabled = false;
  std::uint32_t max_retry_count = 3;
  std::string dead_letter_queue_name = "dead_letter";
  std::uint32_t ttl_hours = 24;

  static TALQDeadLetterConfig enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours);
};

struct TALQQueueConfig {
  bool enabled = true;
  TALQQueueBackendType backend_type = TALQQueueBackendType::Memory;
  std::string connection_string = "memory://localhost";
  std::uint32_t max_connections = 10;
  std::size_t message_max_size = 1048576;
  std::uint64_t consumer_timeout_ms = 30000;
  std::uint64_t producer_timeout_ms = 30000;
  TALQRetryPolicy retry_policy;
  std::optional<TALQDeadLetterConfig> dead_letter_config;

  // The value the queue module builds its manager from (producer timeout 30000).
  static TALQQueueConfig defaults() { return {}; }
  // What Python's constructor gives: the defaults with a producer timeout of 5000.
  static TALQQueueConfig with_memory_backend();
  static TALQQueueConfig with_redis_backend(std::string connection_string);
};

}  // namespace talq
