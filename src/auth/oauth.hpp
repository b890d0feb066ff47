// OAuth 2.0: the provider, token and user-information records, and
// TALQOAuthManager, which keeps providers by identifier, switches them on
// and off, hands out deep copies of them, and builds the authorisation
// request URL of the authorisation code grant (RFC 6749 section 4.1.1).
//
// The network half (code exchange, user information, refresh, revocation)
// is not available: those operations always fail with one fixed message and
// contact nothing. A manager may be shared between threads: the provider map
// sits behind a read-write lock taken once per operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cache/backend.hpp"

namespace talq {

struct TALQOAuthProvider {
  std::string id;
  std::string name;
  std::string client_id;
  std::string client_secret;  // carried only: never sent, logged or shown
  std::string auth_url;
  std::string token_url;
  std::string user_info_url;
  std::vector<std::string> scopes;
  bool enabled = false;

  friend bool operator==(const TALQOAuthProvider&, const TALQOAuthProvider&) = default;
};

struct TALQOAuthToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::string token_type;
  std::optional<std::string> scope;
};

struct TALQOAuthUserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::string provider_id;
};

class TALQOAuthManager {
 public:
  // The application's local callback endpoint, used when none is given.
  static constexpr std::string_view kDefaultRedirectUri = "http://localhost:8080/auth/callback";
  static constexpr std::string_view kHttpClientDisabled =
      "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality.";

  // `cache` is held for the manager's life; no operation uses it.
  explicit TALQOAuthManager(std::shared_ptr<TALQCache> cache, std::optional<std::string> redirect_uri = std::nullopt);

  // Stores a copy under the record's id, replacing any record there.
  bool register_provider(TALQOAuthProvider provider);
  std::optional<TALQOAuthProvider> get_provider(std::string_view provider_id) const;
  // Enabled and disabled alike, in no defined order.
  std::vector<TALQOAuthProvider> list_providers() const;
  // False when nothing is stored under the id.
  bool enable_provider(std::string_view provider_id);
  bool disable_provider(std::string_view provider_id);

  // `auth_url` + "?client_id=..&redirect_uri=..&response_type=code&scope=..
  // &state=..", each value form-encoded; nothing for an unknown or disabled
  // provider.
  std::optional<std::string> get_auth_url(std::string_view provider_id, std::string_view state) const;

  // Always Other(kHttpClientDisabled).
  TALQResult<std::optional<TALQOAuthToken>> exchange_code_for_token(std::string_view provider_id, std::string_view code,
                                                                    std::string_view redirect_uri) const;
  TALQResult<std::optional<TALQOAuthUserInfo>> get_user_info(std::string_view provider_id,
                                                             std::string_view access_token) const;
  TALQResult<std::optional<TALQOAuthToken>> refresh_token(std::string_view provider_id,
                                                          std::string_view refresh_token) const;
  TALQResult<bool> revoke_token(std::string_view provider_id, std::string_view access_token) const;

  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::shared_ptr<TALQCache>& cache() const { return cache_; }

 private:
  bool set_enabled(std::string_view provider_id, bool enabled);

  const std::shared_ptr<TALQCache> cache_;
  mutable std::shared_mutex providers_lock_;
  std::unordered_map<std::string, TALQOAuthProvider> providers_;
  const std::string redirect_uri_;
};

// application/x-www-form-urlencoded value: ASCII letters, digits and "-._*"
// stay, a space becomes "+", every other byte "%XX" (upper-case hex).
void append_form_encoded(std::string& out, std::string_view value);
}  // namespace talq
