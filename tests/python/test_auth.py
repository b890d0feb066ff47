"""Auth classes from Python: the managers that Python can make, the classes
it can only see (the registrations are in test_module_tree.py)."""
import pytest

import talq

HTTP_DISABLED = "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality."


@pytest.mark.parametrize("name", ["TALQAuthConfig", "TALQPermission", "TALQRole", "JWTRevocationList",
                                  "TALQOAuthToken", "TALQOAuthUserInfo"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(talq, name)()


def test_docstrings():
    assert talq.TALQOAuthToken.__doc__.startswith("OAuth token response.")
    assert talq.TALQOAuthUserInfo.__doc__.startswith("OAuth user information.")
    assert talq.TALQOAuthManager.__doc__.startswith("OAuth manager for handling multiple identity providers.")
    assert talq.TALQOAuthManager.__text_signature__ == "()"
    assert talq.TALQAuthModule.__text_signature__ == "(config)"


def test_auth_module_needs_a_config_python_cannot_make():
    for bad in ["x", None, talq.TALQSessionManager(1)]:
        with pytest.raises(TypeError, match="argument 'config'"):
            talq.TALQAuthModule(bad)


def test_jwt_manager_construction():
    manager = talq.TALQJWTManager("s", 3600)
    assert [name for name in dir(manager) if not name.startswith("__")] == []
    talq.TALQJWTManager("", 0)
    talq.TALQJWTManager("s", 2**64 - 1)
    for expiry in [-1, 2**64]:
        with pytest.raises(OverflowError):
            talq.TALQJWTManager("s", expiry)
    with pytest.raises(TypeError, match="argument 'secret'"):
        talq.TALQJWTManager(b"s", 1)
    with pytest.raises(TypeError, match="argument 'expiry_secs'"):
        talq.TALQJWTManager("s", "1")


def test_session_manager():
    for timeout in [1800, 0, 2**64 - 1]:
        assert talq.TALQSessionManager(timeout).get_timeout() == timeout
    with pytest.raises(OverflowError):
        talq.TALQSessionManager(-1)
    with pytest.raises(TypeError, match="argument 'timeout_secs'"):
        talq.TALQSessionManager("1")
    sessions = talq.TALQSessionManager(60)
    with pytest.raises(RuntimeError, match="^Async session creation not supported from Python yet$"):
        sessions.create_session("u", None, None)
    with pytest.raises(RuntimeError, match="^Async session creation not supported from Python yet$"):
        sessions.create_session("u", "127.0.0.1", "agent")
    with pytest.raises(TypeError):
        sessions.create_session("u")
    with pytest.raises(TypeError, match="argument '_ip_address'"):
        sessions.create_session("u", 1, None)
    with pytest.raises(RuntimeError, match="^Async session retrieval not supported from Python yet$"):
        sessions.get_session("s")
    with pytest.raises(TypeError, match="argument '_session_id'"):
        sessions.get_session(None)


def test_permission_manager():
    permissions = talq.TALQPermissionManager()
    with pytest.raises(RuntimeError, match="^Async permission checking not supported from Python yet$"):
        permissions.has_permission("u", "p")
    with pytest.raises(RuntimeError, match="^Async role assignment not supported from Python yet$"):
        permissions.assign_role_to_user("u", "admin")
    with pytest.raises(TypeError, match="argument '_user_id'"):
        permissions.has_permission(1, "x")
    with pytest.raises(TypeError, match="argument '_role_id'"):
        permissions.assign_role_to_user("u", None)
    for value in [None, "admin", {}, permissions]:
        with pytest.raises(TypeError, match="argument '_role'"):
            permissions.create_role(value)
        with pytest.raises(TypeError, match="argument '_permission'"):
            permissions.create_permission(value)


def test_oauth_manager_from_python():
    oauth = talq.TALQOAuthManager()
    assert oauth.list_providers() == []
    assert oauth.get_provider("gh") is None
    assert oauth.get_auth_url("gh", "state") is None
    assert oauth.enable_provider("gh") is False
    assert oauth.disable_provider("gh") is False
    for call in [lambda: oauth.exchange_code_for_token("gh", "code", "uri"), lambda: oauth.get_user_info("", "t"),
                 lambda: oauth.refresh_token("gh", "t"), lambda: oauth.revoke_token("x", "t")]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == HTTP_DISABLED
    with pytest.raises(TypeError, match="argument 'provider'"):
        oauth.register_provider("gh")
    with pytest.raises(TypeError, match="argument 'state'"):
        oauth.get_auth_url("gh", 1)
    with pytest.raises(TypeError):
        talq.TALQOAuthManager("x")
    assert oauth.get_auth_url.__doc__ == "get_auth_url(self, provider_id, state)"
