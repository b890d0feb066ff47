"""Hook kinds, module phases, events and the hook bus from Python."""
import pytest

import talq


def test_bus_and_event():
    bus = talq.TALQHookBus()
    assert type(bus) is talq.TALQHookBus and bus is not talq.TALQHookBus()
    with pytest.raises(TypeError):
        talq.TALQHookBus(1)
    with pytest.raises(TypeError):
        talq.TALQHookEvent()
