"""Service mesh classes from Python: health checker, traffic manager, route actions, service status."""
import pytest

import talq

UNSUPPORTED_CHECK = "Async health check not supported from Python yet"
UNSUPPORTED_TRAFFIC = "Async traffic management not supported from Python yet"


def public(obj):
    return [n for n in dir(obj) if not n.startswith("_")]


@pytest.mark.parametrize("name", ["TALQServiceStatus", "TALQServiceDiscovery", "TALQServiceInstance",
                                  "TALQServiceMeshConfig", "TALQTrafficRoute", "TALQMatchCriteria",
                                  "TALQRouteAction", "TALQWeightedDestination"])
def test_no_constructor(name):
    cls = getattr(talq, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(1)


def test_health_checker():
    cls = talq.TALQHealthChecker
    assert cls.__text_signature__ == "(check_interval)"
    assert cls.__doc__.endswith(
        "Main health checker service.\n\nThis struct provides the core functionality for managing health checks, "
        "including\nregistering health checks, starting background monitoring, and retrieving health status.")
    for interval in (0, 30, 2**64 - 1):
        checker = cls(interval)
        with pytest.raises(RuntimeError) as err:
            checker.get_service_health_summary("s")
        assert str(err.value) == UNSUPPORTED_CHECK
    checker = cls(check_interval=30)
    with pytest.raises(RuntimeError, match=UNSUPPORTED_CHECK):
        checker.get_service_health_summary(_service_name="")
    with pytest.raises(TypeError, match="_service_name"):
        checker.get_service_health_summary(1)
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), ("30", TypeError), (1.5, TypeError)]:
        with pytest.raises(error):
            cls(bad)
    with pytest.raises(TypeError, match=r"^TALQHealthChecker\(\) missing required argument 'check_interval'$"):
        cls()
    assert public(checker) == ["get_service_health_summary"]
    assert cls.get_service_health_summary.__doc__.endswith("Get service health summary from Python")


def test_traffic_manager():
    cls = talq.service_mesh.TALQTrafficManager
    assert cls.__text_signature__ == "(enabled)"
    for enabled in (True, False):
        manager = cls(enabled)
        with pytest.raises(RuntimeError) as err:
            manager.get_traffic_routes("orders")
        assert str(err.value) == UNSUPPORTED_TRAFFIC
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="argument 'enabled'"):
            cls(bad)
    with pytest.raises(TypeError, match="missing required argument 'enabled'"):
        cls()
    manager = cls(enabled=True)
    for obj in (object(), None, talq.TALQRouteAction.Redirect("/x")):
        with pytest.raises(TypeError, match="_route"):
            manager.add_traffic_route(obj)
    with pytest.raises(TypeError, match="_service_name"):
        manager.get_traffic_routes(1)
    assert sorted(public(manager)) == ["add_traffic_route", "get_traffic_routes"]
    assert cls.add_traffic_route.__doc__.endswith("Add traffic route from Python")
    assert cls.get_traffic_routes.__doc__.endswith("Get traffic routes from Python")


def test_direct_response():
    action = talq.TALQRouteAction.DirectResponse(404, "nf")
    assert (action._0, action._1) == (404, "nf")
    assert len(action) == 2 and action[0] == 404 and action[1] == "nf"
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        action[2]
    with pytest.raises(OverflowError):
        action[-1]
    with pytest.raises(TypeError):
        action["0"]
    assert talq.TALQRouteAction.DirectResponse(_0=65535, _1="").__match_args__ == ("_0", "_1")
    with pytest.raises(OverflowError):
        talq.TALQRouteAction.DirectResponse(70000, "x")
    with pytest.raises(OverflowError):
        talq.TALQRouteAction.DirectResponse(-1, "x")
    with pytest.raises(TypeError, match="argument '_1'"):
        talq.TALQRouteAction.DirectResponse(200, None)
    with pytest.raises(TypeError, match=r"^TALQRouteAction_DirectResponse\(\) missing required argument '_1'$"):
        talq.TALQRouteAction.DirectResponse(200)
    with pytest.raises(AttributeError):
        action._0 = 500
    assert action._0 == 404


def test_route_and_redirect():
    route = talq.TALQRouteAction.Route([])
    first, second = route._0, route._0
    assert first == [] and first is not second
    assert len(route) == 1 and route[0] == []
    with pytest.raises(IndexError, match="tuple index out of range"):
        route[1]
    assert talq.TALQRouteAction.Route(()).__match_args__ == ("_0",)
    for bad in ("abc", [object()], [1], None, [talq.TALQRouteAction.Route([])]):
        with pytest.raises(TypeError, match="_0"):
            talq.TALQRouteAction.Route(bad)
    redirect = talq.TALQRouteAction.Redirect("/new")
    assert redirect._0 == "/new" and len(redirect) == 1 and redirect[0] == "/new"
    with pytest.raises(TypeError, match="_0"):
        talq.TALQRouteAction.Redirect(1)


def test_route_action_classes():
    base = talq.TALQRouteAction
    for name, signature in [("Route", "(_0)"), ("Redirect", "(_0)"), ("DirectResponse", "(_0, _1)")]:
        cls = getattr(base, name)
        assert cls.__name__ == f"TALQRouteAction_{name}"
        assert issubclass(cls, base)
        assert cls.__text_signature__ == signature
    action = base.DirectResponse(404, "nf")
    assert isinstance(action, base)
    assert action != base.DirectResponse(404, "nf")

    def describe(a):
        match a:
            case base.DirectResponse(status, body):
                return f"{status}:{body}"
            case base.Redirect(location):
                return f"-> {location}"
            case base.Route(destinations):
                return f"{len(destinations)} destinations"
    assert describe(action) == "404:nf"
    assert describe(base.Redirect("/x")) == "-> /x"
    assert describe(base.Route([])) == "0 destinations"


def test_mesh_cannot_be_created_from_python():
    cls = talq.TALQServiceMesh
    assert cls.__text_signature__ == "(config)"
    assert cls.__doc__.endswith(
        "Main service mesh struct implementing the TALQModule trait.\n\nThis struct provides comprehensive service "
        "mesh functionality, including service discovery,\nhealth checking, traffic management, load balancing, and "
        "circuit breaking.")
    for bad in (object(), None, talq.TALQHealthChecker(1)):
        with pytest.raises(TypeError, match="config"):
            cls(bad)
    assert talq.TALQServiceMeshConfig.__doc__.startswith("Configuration for the service mesh.\n\nThis struct defines")
    for name, doc in [("register_service", "Register a service from Python"),
                      ("discover_service", "Discover services from Python"),
                      ("update_service_health", "Update service health from Python"),
                      ("get_config", "Get the service mesh configuration")]:
        assert getattr(cls, name).__doc__.endswith(doc)
