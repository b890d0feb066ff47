"""Hook kinds, module phases, events and the hook bus from Python."""
import pytest

import talq

KINDS = ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
         "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"]
PHASES = ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown",
          "AsyncInit", "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown",
          "AsyncShutdown", "AsyncAfterShutdown"]


@pytest.mark.parametrize("cls, names", [(talq.TALQHookKind, KINDS), (talq.TALQModulePhase, PHASES)])
def test_unit_enums(cls, names):
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == f"{cls.__name__}.{name}"
        assert member != value
    with pytest.raises(TypeError):
        cls()


def test_spot_values():
    assert int(talq.TALQHookKind.ConfigReload) == 8
    assert int(talq.TALQModulePhase.AsyncAfterShutdown) == 13
    assert repr(talq.TALQModulePhase.BeforeShutdown) == "TALQModulePhase.BeforeShutdown"
    assert talq.TALQHookKind.Startup != 0
    assert talq.TALQHookKind.Startup != talq.TALQHookKind.Shutdown


def test_bus_and_event():
    bus = talq.TALQHookBus()
    assert type(bus) is talq.TALQHookBus and bus is not talq.TALQHookBus()
    with pytest.raises(TypeError):
        talq.TALQHookBus(1)
    with pytest.raises(TypeError):
        talq.TALQHookEvent()
