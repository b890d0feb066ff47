// TALQAuthModule assembles one application's authentication services from a
// TALQAuthConfig: a JWT manager, a session manager, a permission manager, an
// OAuth manager and a token revocation list, all its own (two modules built
// from equal configurations share nothing). It reports the configuration and
// issues and checks tokens.
//
// TALQAuthConfig is built only inside the system: whoever holds one can mint
// tokens for any subject and role. The module is immutable after
// construction and may be used from any thread; each manager guards its own
// state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.hpp"
#include "auth/oauth.hpp"
#include "auth/permissions.hpp"
#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "base/error.hpp"

namespace talq {

struct TALQAuthConfig {
  bool enabled = false;
  std::string jwt_secret;
  std::uint64_t jwt_expiry_secs = 0;
  std::uint64_t session_timeout_secs = 0;
  std::vector<std::string> oauth_providers;  // reported only; registers nothing
  bool api_keys_enabled = false;
  bool session_auth_enabled = false;
};

class TALQAuthModule {
 public:
  explicit TALQAuthModule(TALQAuthConfig config, std::shared_ptr<const Env> env = Env::standard());

  TALQAuthConfig config() const { return config_; }
  bool is_enabled() const { return config_.enabled; }
  std::uint64_t jwt_expiry_secs() const { return jwt_manager_->expiry_secs(); }
  std::uint64_t session_timeout_secs() const { return config_.session_timeout_secs; }
  bool is_api_keys_enabled() const { return config_.api_keys_enabled; }
  bool is_session_auth_enabled() const { return config_.session_auth_enabled; }
  std::vector<std::string> oauth_providers() const { return config_.oauth_providers; }

  // True for a token the JWT manager accepts; every failure is false.
  bool validate_jwt_token(std::string_view token) const;
  // A token for the given claims, with the manager's lifetime.
  TALQResult<std::string> generate_test_token(std::string_view subject, std::vector<std::string> roles,
                                              std::vector<std::string> permissions) const;

  const std::shared_ptr<const TALQJWTManager>& jwt_manager() const { return jwt_manager_; }
  const std::shared_ptr<TALQSessionManager>& session_manager() const { return session_manager_; }
  const std::shared_ptr<TALQPermissionManager>& permission_manager() const { return permission_manager_; }
  const std::shared_ptr<TALQOAuthManager>& oauth_manager() const { return oauth_manager_; }
  const std::shared_ptr<JWTRevocationList>& revocation_list() const { return revocation_list_; }

 private:
  TALQAuthConfig config_;
  std::shared_ptr<const TALQJWTManager> jwt_manager_;
  std::shared_ptr<TALQSessionManager> session_manager_;
  std::shared_ptr<TALQPermissionManager> permission_manager_;
  std::shared_ptr<TALQOAuthManager> oauth_manager_;
  std::shared_ptr<JWTRevocationList> revocation_list_;
};

}  // namespace talq
