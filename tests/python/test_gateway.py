"""Gateway, router and routes, rate-limit and circuit-breaker settings from Python."""
import pytest

import talq

U32 = 2**32 - 1
U64 = 2**64 - 1


def public(obj):
    return [n for n in dir(obj) if not n.startswith("_")]


def test_gateway_has_only_its_constructor():
    gateway = talq.TALQGateway()
    assert public(gateway) == []
    assert talq.TALQGateway.__text_signature__ == "()"
    for args, kwargs in [((1,), {}), ((None,), {}), ((), {"config": talq.TALQGatewayConfig()})]:
        with pytest.raises(TypeError):
            talq.TALQGateway(*args, **kwargs)


def test_gateway_config():
    assert public(talq.TALQGatewayConfig()) == ["py_new_with_address"]
    make = talq.TALQGatewayConfig.py_new_with_address
    for address, port in [("127.0.0.1", 9000), ("", 0), ("::", 65535)]:
        assert type(make(address, port)) is talq.TALQGatewayConfig
    assert type(make(listen_address="x", listen_port=1)) is talq.TALQGatewayConfig


@pytest.mark.parametrize("args, error, match", [
    (("a", 65536), OverflowError, None),
    (("a", -1), OverflowError, None),
    (("a", 2**70), OverflowError, None),
    ((1, 80), TypeError, "listen_address"),
    ((b"a", 80), TypeError, "listen_address"),
    ((None, 80), TypeError, "listen_address"),
    (("a", "80"), TypeError, "listen_port"),
    (("a", 80.0), TypeError, "listen_port"),
    (("a",), TypeError, "py_new_with_address\\(\\) missing required argument 'listen_port'"),
])
def test_gateway_config_bad_arguments(args, error, match):
    with pytest.raises(error, match=match):
        talq.TALQGatewayConfig.py_new_with_address(*args)


ADDERS = ["add_get_route", "add_post_route", "add_put_route", "add_delete_route", "add_patch_route",
          "add_options_route"]
DOCS = {
    "add_get_route": "Adds a GET route to the router from Python",
    "add_post_route": "Adds a POST route to the router from Python",
    "add_put_route": "Adds a PUT route to the router from Python",
    "add_delete_route": "Adds a DELETE route to the router from Python",
    "add_patch_route": "Adds a PATCH route to the router from Python",
    "add_options_route": "Adds an OPTIONS route to the router from Python",
    "add_custom_route": "Adds a custom route to the router from Python",
    "get_route_count": "Gets the number of routes registered in the router",
    "clear_all_routes": "Clears all routes from the router",
}


def test_router_counts_adds_and_clears():
    router = talq.TALQRouter()
    assert router.get_route_count() == 0
    for adder in ADDERS:
        assert getattr(router, adder)("/items") is None
    assert router.add_custom_route("TRACE", "/items") is None
    assert router.get_route_count() == 7
    assert router.clear_all_routes() is None
    assert router.get_route_count() == 0
    assert router.clear_all_routes() is None
    router.add_get_route("/a")
    router.add_get_route("/a")
    router.add_custom_route("get", "/a")
    router.add_custom_route("", "")
    router.add_custom_route(method="x", path="/y")
    assert router.get_route_count() == 5
    assert talq.TALQRouter().get_route_count() == 0, "each router has its own routes"


def test_router_surface():
    assert sorted(public(talq.TALQRouter())) == sorted(DOCS)
    for name, doc in DOCS.items():
        assert getattr(talq.TALQRouter, name).__doc__.endswith(doc)
    assert talq.TALQRouter.__text_signature__ == "()"


@pytest.mark.parametrize("call, match", [
    (lambda r: r.add_custom_route("x"), "add_custom_route\\(\\) missing required argument 'path'"),
    (lambda r: r.add_custom_route(1, "/p"), "method"),
    (lambda r: r.add_custom_route("GET", None), "path"),
    (lambda r: r.add_get_route(b"/p"), "path"),
    (lambda r: r.add_patch_route(), "missing required argument 'path'"),
    (lambda r: r.get_route_count(1), None),
])
def test_router_bad_arguments_add_nothing(call, match):
    router = talq.TALQRouter()
    with pytest.raises(TypeError, match=match):
        call(router)
    assert router.get_route_count() == 0


def test_route():
    route = talq.TALQRoute("GET", "/x")
    assert public(route) == []
    assert talq.TALQRoute.__text_signature__ == "(method, path)"
    talq.TALQRoute(method="", path="")
    with pytest.raises(TypeError, match="path"):
        talq.TALQRoute("GET", 1)
    with pytest.raises(TypeError, match=r"^TALQRoute\(\) missing required argument 'path'$"):
        talq.TALQRoute("GET")


RATE_FIELDS = [("requests_per_second", 10, U32), ("burst_size", 20, U32), ("window_seconds", 60, U64)]
BREAKER_FIELDS = [("failure_threshold", 5, U32), ("success_threshold", 3, U32), ("timeout_seconds", 60, U64),
                  ("monitoring_period_seconds", 30, U64)]


@pytest.mark.parametrize("cls, fields", [(talq.TALQRateLimitConfig, RATE_FIELDS),
                                         (talq.TALQCircuitBreakerConfig, BREAKER_FIELDS)])
def test_settings_getters_and_setters(cls, fields):
    config = cls()
    assert [getattr(config, f"get_{name}")() for name, _, _ in fields] == [d for _, d, _ in fields]
    for name, default, top in fields:
        setter, getter = getattr(config, f"set_{name}"), getattr(config, f"get_{name}")
        for value in (0, top, 7):
            assert setter(value) is None
            assert getter() == value
        for bad in (top + 1, -1):
            with pytest.raises(OverflowError):
                setter(bad)
            assert getter() == 7, "a refused value leaves the field unchanged"
        with pytest.raises(TypeError, match="value"):
            setter("1")
        setter(value=default)
    values = [top for _, _, top in fields]
    made = cls.py_new_with_values(*values)
    assert [getattr(made, f"get_{name}")() for name, _, _ in fields] == values
    with pytest.raises(TypeError, match=fields[1][0]):
        cls.py_new_with_values(1, None, *values[2:])
    with pytest.raises(TypeError):
        cls(1)


def test_spot_settings():
    config = talq.TALQRateLimitConfig()
    with pytest.raises(OverflowError):
        config.set_requests_per_second(2**32)
    assert config.get_requests_per_second() == 10
    config.set_window_seconds(2**32)
    assert config.get_window_seconds() == 2**32
    config.set_burst_size(0)
    assert config.get_burst_size() == 0


def test_stats_and_metrics_records():
    stats = talq.RateLimitStats(3, U64)
    assert (stats.get_current_tokens(), stats.get_total_requests()) == (3, U64)
    assert sorted(public(stats)) == ["get_current_tokens", "get_total_requests"]
    with pytest.raises(TypeError, match="missing required argument 'total_requests'"):
        talq.RateLimitStats(1)
    with pytest.raises(OverflowError):
        talq.RateLimitStats(-1, 0)

    metrics = talq.CircuitBreakerMetrics("bogus", 1, 2, 3, 4)
    assert metrics.get_state() == "bogus"
    assert [metrics.get_failure_count(), metrics.get_success_count(), metrics.get_consecutive_failures(),
            metrics.get_consecutive_successes()] == [1, 2, 3, 4]
    assert talq.CircuitBreakerMetrics("", 0, 0, 0, U64).get_consecutive_successes() == U64
    with pytest.raises(TypeError, match="state"):
        talq.CircuitBreakerMetrics(1, 1, 2, 3, 4)
    with pytest.raises(TypeError, match="missing required argument 'consecutive_successes'"):
        talq.CircuitBreakerMetrics("Open", 1, 2, 3)


@pytest.mark.parametrize("name", ["TALQRateLimiter", "TALQSlidingWindowRateLimiter", "TALQCircuitBreaker"])
def test_state_holders_cannot_be_created(name):
    cls = getattr(talq, name)
    with pytest.raises(TypeError):
        cls()
    assert public(cls) == []
