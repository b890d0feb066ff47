// Python classes of the auth component. Python can make the JWT, session,
// permission and OAuth managers; tokens are issued and checked only inside
// the system (no Python constructor of TALQAuthConfig, no JWT method), and
// the stores answer Python that their operations are not supported yet.
#include "auth/auth.hpp"
#include "cache/backends/memory_backend.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// Raises a Python RuntimeError such as "Async session creation not supported from Python yet"; it
// does not return, so lambdas that end with it need no return value.
[[noreturn]] void not_supported(const char* what) {
  raise(PyExc_RuntimeError, std::string("Async ") + what + " not supported from Python yet");
}

// None becomes an empty view, so an empty string and None look the same to the caller; any other
// value goes through the string check under the given name.
std::string_view optional_str_view(nb::handle value, const char* name) {
  return value.is_none() ? std::string_view() : checked_str_view(value, name);
}

}  // namespace

// No constructor is bound, so Python code can receive a TALQAuthConfig but cannot create one.
nb::handle auth_config_type() {
  return define_once<TALQAuthConfig>([](nb::handle scope) {
    nb::class_<TALQAuthConfig>(scope, "TALQAuthConfig", nb::is_final(),
                               "Settings of the auth module. Made only inside the system.");
  });
}

nb::handle auth_module_type() {
  return define_once<TALQAuthModule>([](nb::handle scope) {
    // The config class is defined first so that it exists before the constructor and the config
    // property use it.
    auth_config_type();
    nb::class_<TALQAuthModule> cls(scope, "TALQAuthModule", nb::is_final(),
                                   "TALQAuthModule(config)\n--\n\n"
                                   "The authentication services of one application: tokens, sessions, "
                                   "permissions and OAuth providers.");
    def_init(
        cls, "TALQAuthModule",
        [](TALQAuthModule* self, nb::handle config) {
          // The object is built in place in storage that Python has already allocated, using the
          // module's default environment.
          new (self) TALQAuthModule(checked_instance<TALQAuthConfig>(config, "config"));
        },
        "config");
    // config() returns by value, so each read gives Python a separate copy.
    def_ro(
        cls, "config", [](const TALQAuthModule& self) { return self.config(); }, "");
    def_ro(
        cls, "is_enabled", [](const TALQAuthModule& self) { return self.is_enabled(); }, "");
    def_ro(
        cls, "jwt_expiry_secs", [](const TALQAuthModule& self) { return self.jwt_expiry_secs(); }, "");
    def_ro(
        cls, "session_timeout_secs", [](const TALQAuthModule& self) { return self.session_timeout_secs(); }, "");
    def_ro(
        cls, "is_api_keys_enabled", [](const TALQAuthModule& self) { return self.is_api_keys_enabled(); }, "");
    def_ro(
        cls, "is_session_auth_enabled", [](const TALQAuthModule& self) { return self.is_session_auth_enabled(); }, "");
    // The list is returned by value, so changing it in Python does not change the module's
    // providers.
    def_ro(
        cls, "oauth_providers", [](const TALQAuthModule& self) { return self.oauth_providers(); }, "");
    def_method(
        cls, "validate_jwt_token",
        [](const TALQAuthModule& self, nb::handle token) {
          // A token that is rejected gives False and does not raise; only the argument's type is
          // checked first.
          return self.validate_jwt_token(checked_str_view(token, "token"));
        },
        nullptr, "token");
    def_method(
        cls, "generate_test_token",
        [](const TALQAuthModule& self, nb::handle subject, nb::handle roles, nb::handle permissions) {
          // All three arguments are converted before any signing, so a bad roles or permissions
          // list stops the call before a token is made.
          const auto sub = checked_str_view(subject, "subject");
          auto role_list = checked_str_list(roles, "roles");
          auto permission_list = checked_str_list(permissions, "permissions");
          return unwrap(self.generate_test_token(sub, std::move(role_list), std::move(permission_list)));
        },
        nullptr, "subject", "roles", "permissions");
  });
}

nb::handle jwt_manager_type() {
  return define_once<TALQJWTManager>([](nb::handle scope) {
    nb::class_<TALQJWTManager> cls(scope, "TALQJWTManager", nb::is_final(),
                                   "TALQJWTManager(secret, expiry_secs)\n--\n\n"
                                   "Issues and checks HS256 tokens inside the system; no method from Python.");
    def_init(
        cls, "TALQJWTManager",
        [](TALQJWTManager* self, nb::handle secret, nb::handle expiry_secs) {
          // The secret is taken as an owned string, because the manager keeps it after this call
          // returns; it is converted before expiry_secs, so a bad secret is reported first.
          auto text = checked_str(secret, "secret");
          new (self) TALQJWTManager(std::move(text), checked_int<std::uint64_t>(expiry_secs, "expiry_secs"));
        },
        "secret", "expiry_secs");
  });
}

nb::handle session_manager_type() {
  return define_once<TALQSessionManager>([](nb::handle scope) {
    nb::class_<TALQSessionManager> cls(scope, "TALQSessionManager", nb::is_final(),
                                       "TALQSessionManager(timeout_secs)\n--\n\nThe session store and its timeout.");
    def_init(
        cls, "TALQSessionManager",
        [](TALQSessionManager* self, nb::handle timeout_secs) {
          // The timeout is converted to an unsigned 64-bit integer before the manager is built.
          new (self) TALQSessionManager(checked_int<std::uint64_t>(timeout_secs, "timeout_secs"));
        },
        "timeout_secs");
    def_method(
        cls, "create_session",
        [](TALQSessionManager&, nb::handle user_id, nb::handle ip_address, nb::handle user_agent) {
          // The arguments are still checked although the call always raises, so a wrong type gets
          // its own error before the not-supported message; the underscored names are the keyword
          // names Python sees.
          checked_str_view(user_id, "_user_id");
          optional_str_view(ip_address, "_ip_address");
          optional_str_view(user_agent, "_user_agent");
          not_supported("session creation");
        },
        nullptr, "_user_id", "_ip_address", "_user_agent");
    def_method(
        cls, "get_session",
        [](TALQSessionManager&, nb::handle session_id) {
          checked_str_view(session_id, "_session_id");
          not_supported("session retrieval");
        },
        nullptr, "_session_id");
    // The one session call that works from Python; it reports the timeout given at construction.
    def_method(
        cls, "get_timeout", [](const TALQSessionManager& self) { return self.timeout_secs(); }, nullptr);
  });
}

nb::handle permission_type() {
  return define_once<TALQPermission>([](nb::handle scope) {
    nb::class_<TALQPermission>(scope, "TALQPermission", nb::is_final(),
                               "A permission record: id, name, description, resource and action.");
  });
}

nb::handle role_type() {
  return define_once<TALQRole>([](nb::handle scope) {
    nb::class_<TALQRole>(scope, "TALQRole", nb::is_final(), "A role record: the permissions it grants.");
  });
}

nb::handle permission_manager_type() {
  return define_once<TALQPermissionManager>([](nb::handle scope) {
    // The permission and role classes are defined first so that create_permission and create_role
    // can check their argument types against them.
    permission_type();
    role_type();
    nb::class_<TALQPermissionManager> cls(scope, "TALQPermissionManager", nb::is_final(),
                                          "TALQPermissionManager()\n--\n\n"
                                          "Permissions, roles and user roles; starts with the system roles admin "
                                          "and user.");
    // Bound with no lambda, so the manager is built by its default constructor.
    def_init(cls, "TALQPermissionManager");
    using P = TALQPermissionManager;
    def_method(
        cls, "create_permission",
        [](P&, nb::handle permission) {
          // Checks the type only; the permission is never stored, because the call always raises.
          checked_instance<TALQPermission>(permission, "_permission");
          not_supported("permission creation");
        },
        nullptr, "_permission");
    def_method(
        cls, "create_role",
        [](P&, nb::handle role) {
          checked_instance<TALQRole>(role, "_role");
          not_supported("role creation");
        },
        nullptr, "_role");
    def_method(
        cls, "assign_role_to_user",
        [](P&, nb::handle user_id, nb::handle role_id) {
          // Both identifiers are checked in order, user first, before the not-supported error is
          // raised.
          checked_str_view(user_id, "_user_id");
          checked_str_view(role_id, "_role_id");
          not_supported("role assignment");
        },
        nullptr, "_user_id", "_role_id");
    def_method(
        cls, "has_permission",
        [](P&, nb::handle user_id, nb::handle permission_id) {
          // has_permission never answers from Python; after its type checks it always raises.
          checked_str_view(user_id, "_user_id");
          checked_str_view(permission_id, "_permission_id");
          not_supported("permission checking");
        },
        nullptr, "_user_id", "_permission_id");
  });
}

nb::handle revocation_list_type() {
  return define_once<JWTRevocationList>([](nb::handle scope) {
    nb::class_<JWTRevocationList>(scope, "JWTRevocationList", nb::is_final(),
                                  "Revoked token identifiers, at most 10000.");
  });
}

nb::handle oauth_provider_type() {
  return define_once<TALQOAuthProvider>([](nb::handle scope) {
    nb::class_<TALQOAuthProvider>(scope, "TALQOAuthProvider", nb::is_final(), "OAuth provider configuration.");
  });
}

nb::handle oauth_token_type() {
  return define_once<TALQOAuthToken>([](nb::handle scope) {
    nb::class_<TALQOAuthToken>(scope, "TALQOAuthToken", nb::is_final(), "OAuth token response.");
  });
}

nb::handle oauth_user_info_type() {
  return define_once<TALQOAuthUserInfo>([](nb::handle scope) {
    nb::class_<TALQOAuthUserInfo>(scope, "TALQOAuthUserInfo", nb::is_final(), "OAuth user information.");
  });
}

nb::handle oauth_manager_type() {
  return define_once<TALQOAuthManager>([](nb::handle scope) {
    // The provider, token and user-information classes are defined first so that the methods below
    // can take and return them.
    oauth_provider_type();
    oauth_token_type();
    oauth_user_info_type();
    using O = TALQOAuthManager;
    nb::class_<O> cls(scope, "TALQOAuthManager", nb::is_final(),
                      "TALQOAuthManager()\n--\n\n"
                      "OAuth manager for handling multiple identity providers.\n\n"
                      "Keeps providers by id and builds their authorisation URLs; exchanging codes, reading user "
                      "information, refreshing and revoking tokens need an HTTP client, which is not enabled.");
    // Each manager made from Python gets its own new in-memory cache, shared with no other
    // manager.
    def_init(cls, "TALQOAuthManager", [](O* self) { new (self) O(TALQMemoryCache::create()); });
    def_method(
        cls, "register_provider",
        [](O& self, nb::handle provider) {
          // The argument must be a TALQOAuthProvider instance and is checked under the name
          // "provider".
          return self.register_provider(checked_instance<TALQOAuthProvider>(provider, "provider"));
        },
        nullptr, "provider");
    def_method(
        cls, "get_provider",
        [](const O& self, nb::handle id) { return self.get_provider(checked_str_view(id, "provider_id")); }, nullptr,
        "provider_id");
    // get_auth_url's result is returned directly, without unwrap, unlike the four calls below it.
    def_method(
        cls, "get_auth_url",
        [](const O& self, nb::handle id, nb::handle state) {
          const auto provider_id = checked_str_view(id, "provider_id");
          return self.get_auth_url(provider_id, checked_str_view(state, "state"));
        },
        nullptr, "provider_id", "state");
    def_method(
        cls, "exchange_code_for_token",
        [](const O& self, nb::handle id, nb::handle code, nb::handle redirect_uri) {
          const auto provider_id = checked_str_view(id, "provider_id");
          const auto code_text = checked_str_view(code, "code");
          // The provider id is converted before the code and the redirect URI, so errors are
          // reported in argument order; the result goes through unwrap.
          return unwrap(
              self.exchange_code_for_token(provider_id, code_text, checked_str_view(redirect_uri, "redirect_uri")));
        },
        nullptr, "provider_id", "code", "redirect_uri");
    def_method(
        cls, "get_user_info",
        [](const O& self, nb::handle id, nb::handle access_token) {
          const auto provider_id = checked_str_view(id, "provider_id");
          return unwrap(self.get_user_info(provider_id, checked_str_view(access_token, "access_token")));
        },
        nullptr, "provider_id", "access_token");
    def_method(
        cls, "refresh_token",
        [](const O& self, nb::handle id, nb::handle refresh_token) {
          const auto provider_id = checked_str_view(id, "provider_id");
          return unwrap(self.refresh_token(provider_id, checked_str_view(refresh_token, "refresh_token")));
        },
        nullptr, "provider_id", "refresh_token");
    def_method(
        cls, "revoke_token",
        [](const O& self, nb::handle id, nb::handle access_token) {
          const auto provider_id = checked_str_view(id, "provider_id");
          return unwrap(self.revoke_token(provider_id, checked_str_view(access_token, "access_token")));
        },
        nullptr, "provider_id", "access_token");
    // Takes no arguments and reads the registered providers.
    def_method(
        cls, "list_providers", [](const O& self) { return self.list_providers(); }, nullptr);
    // disable_provider and enable_provider change the manager through a non-const reference; both
    // take the provider id under the same keyword name.
    def_method(
        cls, "disable_provider",
        [](O& self, nb::handle id) { return self.disable_provider(checked_str_view(id, "provider_id")); }, nullptr,
        "provider_id");
    def_method(
        cls, "enable_provider",
        [](O& self, nb::handle id) { return self.enable_provider(checked_str_view(id, "provider_id")); }, nullptr,
        "provider_id");
  });
}

}  // namespace talq::py
