// The session manager's store: sessions by key, the session timeout and the
// per-user session limit. The system has no operation that creates, finds or
// expires sessions; only the timeout is read. Safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace talq {

struct TALQSession {
  std::string session_id;
  std::string user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::map<std::string, std::string> attributes;
  std::uint64_t created_at = 0;     // Unix seconds
  std::uint64_t last_accessed = 0;  // Unix seconds
  std::uint64_t expires_at = 0;     // Unix seconds
};

class TALQSessionManager {
 public:
  static constexpr std::size_t kMaxSessionsPerUser = 5;

  explicit TALQSessionManager(std::uint64_t timeout_secs) : timeout_secs_(timeout_secs) {}

  std::uint64_t timeout_secs() const { return timeout_secs_; }
  std::size_t max_sessions_per_user() const { return kMaxSessionsPerUser; }
  std::size_t session_count() const {
    std::shared_lock lock(sessions_lock_);
    return sessions_.size();
  }

 private:
  mutable std::shared_mutex sessions_lock_;
  std::unordered_map<std::string, TALQSession> sessions_;
  const std::uint64_t timeout_secs_;
};

}  // namespace talq
