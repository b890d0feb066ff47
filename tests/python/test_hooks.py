"""Hook kinds, module phases, events and the hook bus from Python."""
import pytest

import talq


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
