// Rate-limit settings, statistics and the two limiter state holders.
//
// TALQRateLimitConfig and RateLimitStats are plain values. TALQRateLimiter is
// what a gateway creates and holds through a shared handle: a map of token
// buckets (empty; nothing fills it) and a copy of its settings. The sliding-
// window limiter is a described type only: nothing creates one. No operation
// admits requests or refills tokens, so after creation these objects are only
// held. The bucket map is safe to share between threads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/rw_cell.hpp"

namespace talq {

struct TALQRateLimitConfig {
  std::uint32_t requests_per_second = 10;
  std::uint32_t burst_size = 20;
  std::uint64_t window_seconds = 60;
};

struct RateLimitStats {
  std::uint64_t current_tokens = 0;
  std::uint64_t total_requests = 0;
};

// One client's token bucket; never created by the system.
struct TALQTokenBucket {
  std::uint64_t tokens = 0;
  std::uint64_t last_refill_millis = 0;
  std::uint64_t total_requests = 0;
};

class TALQRateLimiter {
 public:
  explicit TALQRateLimiter(TALQRateLimitConfig config) : config_(config) {}

  const TALQRateLimitConfig& config() const { return config_; }
  std::size_t bucket_count() const {
    return buckets_.read([](const auto& map) { return map.size(); });
  }

 private:
  RwCell<std::map<std::string, std::shared_ptr<TALQTokenBucket>>> buckets_;
  TALQRateLimitConfig config_;
};

// One request kept in a sliding window.
struct TALQWindowEntry {
  std::uint64_t timestamp_millis = 0;
};

class TALQSlidingWindowRateLimiter {
 public:
  explicit TALQSlidingWindowRateLimiter(TALQRateLimitConfig config) : config_(config) {}

 private:
  RwCell<std::deque<TALQWindowEntry>> entries_;
  TALQRateLimitConfig config_;
};

}  // namespace talq
