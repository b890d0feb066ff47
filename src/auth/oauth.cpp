/*
 * Keeps OAuth provider records by id behind a read-write lock, shared for reads and exclusive for
 * changes, and builds authorisation URLs from them. URL parameters pass through a form encoder;
 * the network operations return one fixed error without contacting anything.
 */
#include "auth/oauth.hpp"

#include <mutex>

namespace talq {
// Each byte is judged alone, so every byte of a multi-byte UTF-8 character is percent-encoded; "a
// b/c" becomes "a+b%2Fc".
void append_form_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '*';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// With no redirect given, the default callback is stored, so redirect_uri_ is never empty by
// omission.
TALQOAuthManager::TALQOAuthManager(std::shared_ptr<TALQCache> cache, std::optional<std::string> redirect_uri)
    : cache_(std::move(cache)),
      redirect_uri_(redirect_uri ? std::move(*redirect_uri) : std::string(kDefaultRedirectUri)) {}

bool TALQOAuthManager::register_provider(TALQOAuthProvider provider) {
  std::unique_lock lock(providers_lock_);
  // The id is copied out first, so the key does not depend on a record that is being moved into
  // the map. The method returns true in every case.
  std::string key = provider.id;
  providers_.insert_or_assign(std::move(key), std::move(provider));
  return true;
}

// A copy is returned, so later enable or disable calls do not change what the caller holds.
std::optional<TALQOAuthProvider> TALQOAuthManager::get_provider(std::string_view provider_id) const {
  std::shared_lock lock(providers_lock_);
  const auto it = providers_.find(std::string(provider_id));
  if (it == providers_.end()) return std::nullopt;
  return it->second;
}

std::vector<TALQOAuthProvider> TALQOAuthManager::list_providers() const {
  std::shared_lock lock(providers_lock_);
  std::vector<TALQOAuthProvider> out;
  out.reserve(providers_.size());
  for (const auto& [id, provider] : providers_) out.push_back(provider);
  return out;
}

bool TALQOAuthManager::set_enabled(std::string_view provider_id, bool enabled) {
  std::unique_lock lock(providers_lock_);
  const auto it = providers_.find(std::string(provider_id));
  if (it == providers_.end()) return false;
  it->second.enabled = enabled;
  return true;
}

bool TALQOAuthManager::enable_provider(std::string_view provider_id) { return set_enabled(provider_id, true); }
bool TALQOAuthManager::disable_provider(std::string_view provider_id) { return set_enabled(provider_id, false); }

// The shared lock is held while the URL is built, so the record cannot be replaced midway.
std::optional<std::string> TALQOAuthManager::get_auth_url(std::string_view provider_id, std::string_view state) const {
  std::shared_lock lock(providers_lock_);
  const auto it = providers_.find(std::string(provider_id));
  if (it == providers_.end() || !it->second.enabled) return std::nullopt;
  const TALQOAuthProvider& provider = it->second;

  std::string scopes;
  // Scopes are joined with spaces before encoding, so {"openid","email"} becomes "openid+email".
  for (std::size_t i = 0; i < provider.scopes.size(); ++i) {
    if (i > 0) scopes.push_back(' ');
    scopes.append(provider.scopes[i]);
  }
  std::string url = provider.auth_url;
  url.append("?client_id=");
  append_form_encoded(url, provider.client_id);
  url.append("&redirect_uri=");
  append_form_encoded(url, redirect_uri_);
  url.append("&response_type=code&scope=");
  append_form_encoded(url, scopes);
  url.append("&state=");
  append_form_encoded(url, state);
  return url;
}

// No provider lookup comes first, so an unknown id gets the same error as a known one.
TALQResult<std::optional<TALQOAuthToken>> TALQOAuthManager::exchange_code_for_token(std::string_view, std::string_view,
                                                                                    std::string_view) const {
  return fail(TALQError::Other(std::string(kHttpClientDisabled)));
}

TALQResult<std::optional<TALQOAuthUserInfo>> TALQOAuthManager::get_user_info(std::string_view, std::string_view) const {
  return fail(TALQError::Other(std::string(kHttpClientDisabled)));
}

TALQResult<std::optional<TALQOAuthToken>> TALQOAuthManager::refresh_token(std::string_view, std::string_view) const {
  return fail(TALQError::Other(std::string(kHttpClientDisabled)));
}

TALQResult<bool> TALQOAuthManager::revoke_token(std::string_view, std::string_view) const {
  return fail(TALQError::Other(std::string(kHttpClientDisabled)));
}

}  // namespace talq
