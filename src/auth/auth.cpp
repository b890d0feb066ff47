/*
 * Builds the auth module's managers from its configuration and forwards token checks and token
 * issuing to its JWT manager.
 */
#include "auth/auth.hpp"

#include "cache/backends/memory_backend.hpp"

namespace talq {

// config_ is declared first, so it is filled before jwt_manager_ and session_manager_ read the
// secret and the timeouts from it; reading the moved-from parameter instead would see emptied
// values.
TALQAuthModule::TALQAuthModule(TALQAuthConfig config, std::shared_ptr<const Env> env)
    : config_(std::move(config)),
      jwt_manager_(std::make_shared<const TALQJWTManager>(config_.jwt_secret, config_.jwt_expiry_secs, std::move(env))),
      session_manager_(std::make_shared<TALQSessionManager>(config_.session_timeout_secs)),
      permission_manager_(std::make_shared<TALQPermissionManager>()),
      oauth_manager_(std::make_shared<TALQOAuthManager>(TALQMemoryCache::create())),
      revocation_list_(std::make_shared<JWTRevocationList>()) {}

// Keeps only whether validation succeeded and discards the error.
bool TALQAuthModule::validate_jwt_token(std::string_view token) const {
  return jwt_manager_->validate_token(token).has_value();
}

TALQResult<std::string> TALQAuthModule::generate_test_token(std::string_view subject, std::vector<std::string> roles,
                                                            std::vector<std::string> permissions) const {
  return jwt_manager_->generate_token(subject, std::move(roles), std::move(permissions));
}

}  // namespace talq
