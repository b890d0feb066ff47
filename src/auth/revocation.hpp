// The token revocation list: revoked token identifiers with what is known
// about each, capped at 10000 entries. The system revokes nothing and the
// JWT manager does not consult it. Safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace talq {

struct RevokedTokenInfo {
  std::string token_id;
  std::string user_id;
  std::optional<std::string> reason;
  std::uint64_t revoked_at = 0;  // Unix seconds
  std::uint64_t expires_at = 0;  // Unix seconds: the entry may go after this
};

class JWTRevocationList {
 public:
  static constexpr std::size_t kMaxEntries = 10000;

  std::size_t max_entries() const { return kMaxEntries; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return revoked_tokens_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> revoked_tokens_;
  std::unordered_map<std::string, RevokedTokenInfo> revocation_info_;
};

}  // namespace talq
