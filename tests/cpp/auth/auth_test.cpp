// The auth module from an internal configuration, its stores, and the OAuth
// manager's provider map and authorisation URLs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "cache/backends/memory_backend.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

// Fields are positional; the first test reads them back: enabled, the JWT secret, a 3600-second
// token expiry, a 1800-second session timeout, two OAuth provider names, API keys off and session
// auth on. Passing another secret gives a module whose signatures disagree with the default one.
TALQAuthConfig sample_config(std::string secret = "module-secret") {
  return TALQAuthConfig{true, std::move(secret), 3600, 1800, {"github", "google"}, false, true};
}

// The fake clock counts milliseconds, so the seconds are multiplied by 1000. A module built with
// it stamps its tokens at that moment.
std::shared_ptr<const Env> clock_at(std::int64_t unix_seconds) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_wall_millis(unix_seconds * 1000);
  return env;
}

TEST(AuthModule, ReportsItsConfigurationAsCopies) {
  const TALQAuthModule module(sample_config());
  EXPECT_TRUE(module.is_enabled());
  EXPECT_EQ(module.jwt_expiry_secs(), 3600u);
  EXPECT_EQ(module.session_timeout_secs(), 1800u);
  EXPECT_FALSE(module.is_api_keys_enabled());
  EXPECT_TRUE(module.is_session_auth_enabled());
  auto providers = module.oauth_providers();
  EXPECT_EQ(providers, (std::vector<std::string>{"github", "google"}));
  // Clearing the caller's vector must leave the module's list at two entries, so oauth_providers
  // returns a copy rather than a view of its state.
  providers.clear();
  EXPECT_EQ(module.oauth_providers().size(), 2u);
  EXPECT_EQ(module.config().jwt_secret, "module-secret");
  // The session manager takes its timeout from the configuration's session timeout, not from the
  // JWT expiry.
  EXPECT_EQ(module.session_manager()->timeout_secs(), 1800u);
  EXPECT_TRUE(module.oauth_manager()->list_providers().empty());  // configured names register nothing
}

TEST(AuthModule, ChecksTokensWithoutEverRaising) {
  const TALQAuthModule module(sample_config());
  // Empty roles and permissions are enough to produce a token.
  const auto token = module.generate_test_token("alice", {}, {});
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(module.validate_jwt_token(*token));
  // A second module built from a copy of the configuration accepts the token. Acceptance therefore
  // depends on the secret, not on which instance issued it.
  EXPECT_TRUE(TALQAuthModule(module.config()).validate_jwt_token(*token));  // same secret
  EXPECT_FALSE(TALQAuthModule(sample_config("other")).validate_jwt_token(*token));
  const std::string expired =
      TALQAuthModule(sample_config(), clock_at(1000)).generate_test_token("alice", {"user"}, {}).value();
  // Each bad input must give a plain false. Nothing here catches exceptions, so a throw would fail
  // the test.
  for (const std::string& bad : {std::string(), std::string("garbage"), std::string("a.b.c"), expired}) {
    EXPECT_FALSE(module.validate_jwt_token(bad)) << bad;
  }
}

TEST(AuthModule, ModulesFromEqualConfigurationsShareNothing) {
  const TALQAuthModule first(sample_config());
  const TALQAuthModule second(first.config());
  // Every store is a separate object per module, even when the configurations are equal.
  EXPECT_NE(first.jwt_manager(), second.jwt_manager());
  EXPECT_NE(first.session_manager(), second.session_manager());
  EXPECT_NE(first.permission_manager(), second.permission_manager());
  EXPECT_NE(first.oauth_manager(), second.oauth_manager());
  // Without this assertion, a null cache on one side would satisfy the inequality below trivially.
  ASSERT_NE(first.oauth_manager()->cache(), nullptr);
  EXPECT_NE(first.oauth_manager()->cache(), second.oauth_manager()->cache());
  EXPECT_NE(first.revocation_list(), second.revocation_list());
  // The module is const, but the manager it returns can still be changed. That lets this line
  // register into the first module only.
  first.oauth_manager()->register_provider({.id = "p", .enabled = true});
  EXPECT_TRUE(second.oauth_manager()->list_providers().empty());
}

TEST(AuthStores, StartWithTheSystemRolesAndNothingElse) {
  const TALQPermissionManager manager;
  // A fresh permission manager is seeded with exactly the two system roles, and has no loose
  // permissions or users.
  EXPECT_EQ(manager.role_count(), 2u);
  EXPECT_EQ(manager.permission_count(), 0u);
  EXPECT_EQ(manager.user_count(), 0u);
  const auto admin = manager.role("admin");
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->name, "Administrator");
  EXPECT_EQ(admin->description, "Full system access");
  EXPECT_EQ(admin->permissions, (std::unordered_set<std::string>{"*"}));
  EXPECT_TRUE(admin->is_system);
  const auto user = manager.role("user");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->name, "User");
  EXPECT_EQ(user->description, "Standard user access");
  EXPECT_EQ(user->permissions, (std::unordered_set<std::string>{"read:profile", "update:profile", "read:own_data"}));
  EXPECT_TRUE(user->is_system);

  const JWTRevocationList revocations;
  EXPECT_EQ(revocations.size(), 0u);
  // The revocation list has a default capacity of 10000 entries, and the session manager a default
  // cap of 5 sessions per user; a zero timeout is accepted as given.
  EXPECT_EQ(revocations.max_entries(), 10000u);
  const TALQSessionManager sessions(0);
  EXPECT_EQ(sessions.timeout_secs(), 0u);
  EXPECT_EQ(sessions.max_sessions_per_user(), 5u);
  EXPECT_EQ(sessions.session_count(), 0u);
}

// The client id contains a space, so the URL tests show it encoded as "client+1".
TALQOAuthProvider provider(std::vector<std::string> scopes, bool enabled = true) {
  return {"gh",
          "GitHub",
          "client 1",
          "client-secret",
          "https://auth.example/authorize",
          "https://auth.example/token",
          "https://auth.example/user",
          std::move(scopes),
          enabled};
}

TEST(OAuthManager, BuildsFormEncodedAuthorisationUrls) {
  TALQOAuthManager manager(TALQMemoryCache::create());
  EXPECT_EQ(manager.redirect_uri(), "http://localhost:8080/auth/callback");
  manager.register_provider(provider({"read", "write"}));
  const std::string prefix =
      "https://auth.example/authorize?client_id=client+1&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"
      "&response_type=code";
  // Traced: in the state, a space becomes '+', '&' becomes %26, '=' becomes %3D and '+' becomes
  // %2B. The accented letter is encoded byte by byte as %C3%A9. The scopes are joined with a
  // space, which then becomes '+'.
  EXPECT_EQ(manager.get_auth_url("gh", "a b&c=d+\u00e9"), prefix + "&scope=read+write&state=a+b%26c%3Dd%2B%C3%A9");
  // '~' is escaped as %7E, while '*', '-', '.' and '_' pass through unchanged.
  EXPECT_EQ(manager.get_auth_url("gh", "~*-._"), prefix + "&scope=read+write&state=%7E*-._");
  // An empty state still writes the parameter, with nothing after '='.
  EXPECT_EQ(manager.get_auth_url("gh", ""), prefix + "&scope=read+write&state=");

  // A state of any bytes keeps the URL at exactly five parameters.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const auto url = manager.get_auth_url("gh", every_byte).value();
  // Five parameters need four '&' and five '=', plus the single '?'. The counts show that no state
  // byte comes through as a separator.
  EXPECT_EQ(std::count(url.begin(), url.end(), '&'), 4);
  EXPECT_EQ(std::count(url.begin(), url.end(), '='), 5);
  EXPECT_EQ(std::count(url.begin(), url.end(), '?'), 1);
  // The length 5 keeps the NUL inside the search set. The const char* constructor would stop
  // before it.
  EXPECT_EQ(url.find_first_of(std::string(" #\0\r\n", 5)), std::string::npos);

  // Re-registering the same id replaces the record, so the count stays at one. An empty scope list
  // then yields "scope=".
  manager.register_provider(provider({}));  // the same id replaces the record
  EXPECT_EQ(manager.list_providers().size(), 1u);
  EXPECT_EQ(manager.get_auth_url("gh", "s"), prefix + "&scope=&state=s");
  manager.register_provider(provider({"one"}));
  EXPECT_EQ(manager.get_auth_url("gh", "s"), prefix + "&scope=one&state=s");

  // The second constructor argument replaces the default redirect URI.
  TALQOAuthManager custom(TALQMemoryCache::create(), std::string("app://cb"));
  custom.register_provider(provider({}));
  // The surrounding '&' in the search text confirm the encoded URI sits as a whole parameter.
  EXPECT_NE(custom.get_auth_url("gh", "").value().find("&redirect_uri=app%3A%2F%2Fcb&"), std::string::npos);
}

TEST(OAuthManager, EnablingDisablingAndCopies) {
  TALQOAuthManager manager(TALQMemoryCache::create());
  // An unknown id gives no URL, and enabling it fails rather than creating a record.
  EXPECT_FALSE(manager.get_auth_url("gh", "s").has_value());
  EXPECT_FALSE(manager.enable_provider("gh"));
  EXPECT_TRUE(manager.list_providers().empty());

  // A registered but disabled provider still yields no URL.
  EXPECT_TRUE(manager.register_provider(provider({"read"}, false)));
  EXPECT_FALSE(manager.get_auth_url("gh", "s").has_value());
  const auto copy = manager.get_provider("gh");
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(manager.enable_provider("gh"));
  EXPECT_TRUE(manager.get_auth_url("gh", "s").has_value());
  // get_provider returned a snapshot, so later enabling does not reach it.
  EXPECT_FALSE(copy->enabled);  // copies handed out do not change
  EXPECT_TRUE(manager.disable_provider("gh"));
  EXPECT_FALSE(manager.get_auth_url("gh", "s").has_value());
  ASSERT_EQ(manager.list_providers().size(), 1u);
  // After enabling and then disabling, the stored record equals the earlier snapshot. The toggles
  // changed only the enabled flag.
  EXPECT_EQ(manager.list_providers()[0], *copy);
}

TEST(OAuthManager, NetworkOperationsAlwaysFailWithTheFixedMessage) {
  TALQOAuthManager manager(TALQMemoryCache::create());
  manager.register_provider(provider({}));
  const std::string message =
      "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality.";
  // The empty and unregistered ids get the same message as the registered one. The error does not
  // depend on looking up the provider.
  for (const char* id : {"gh", "", "unknown"}) {
    EXPECT_EQ(manager.exchange_code_for_token(id, "code", "uri").error().display(), message);
    EXPECT_EQ(manager.get_user_info(id, "token").error().display(), message);
    EXPECT_EQ(manager.refresh_token(id, "token").error().display(), message);
    EXPECT_EQ(manager.revoke_token(id, "token").error().display(), message);
  }
}

}  // namespace
}  // namespace talq
