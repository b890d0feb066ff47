"""TALQLogLevel and TALQLogConfig from Python."""
import math

import pytest

import talq


def test_defaults():
    c = talq.TALQLogConfig()
    assert talq.TALQLogConfig.__text_signature__ == "()"
    assert (c.get_level(), c.get_console_enabled(), c.get_file_enabled(), c.get_file_name(), c.get_json_format(),
            c.get_rotate_when(), c.get_max_bytes(), c.get_sampling_default()) == \
        ("info", True, True, "tqx.log", False, "size", 10485760, 1.0)
    assert talq.TALQLogConfig().get_level() == "info"  # objects are independent


def test_setters_round_trip():
    c = talq.TALQLogConfig()
    for text, level in [("ERROR", "error"), ("Warning", "warn"), ("warn", "warn"), ("debug", "debug")]:
        assert c.set_level(text) is None
        assert c.get_level() == level
    c.set_console_enabled(False)
    c.set_file_enabled(enabled=False)
    c.set_file_name("")
    c.set_json_format(True)
    c.set_rotate_when("anything at all")
    c.set_max_bytes(0)
    c.set_sampling_default(0.1)
    assert (c.get_console_enabled(), c.get_file_enabled(), c.get_file_name(), c.get_json_format(),
            c.get_rotate_when(), c.get_max_bytes()) == (False, False, "", True, "anything at all", 0)
    assert c.get_sampling_default() == 0.10000000149011612
    c.set_max_bytes(2**64 - 1)
    assert c.get_max_bytes() == 2**64 - 1
    for edge in (0.0, 1.0, 1):
        c.set_sampling_default(edge)
        assert c.get_sampling_default() == float(edge)


def test_refusals_leave_the_object_unchanged():
    c = talq.TALQLogConfig()
    for bad in ["verbose", " info", "", "INFO "]:
        with pytest.raises(ValueError) as err:
            c.set_level(bad)
        assert str(err.value) == f"Invalid log level: {bad}"
    for bad in [1.01, -0.01, math.nan, math.inf, 1e300]:
        with pytest.raises(ValueError) as err:
            c.set_sampling_default(bad)
        assert str(err.value) == "Sampling default must be between 0.0 and 1.0"
    with pytest.raises(OverflowError):
        c.set_max_bytes(-1)
    with pytest.raises(OverflowError):
        c.set_max_bytes(2**64)
    cases = [(c.set_file_name, 5, "file_name"), (c.set_console_enabled, 1, "enabled"), (c.set_level, None, "level"),
             (c.set_json_format, "yes", "json_format"), (c.set_max_bytes, 1.5, "max_bytes"),
             (c.set_sampling_default, "0.5", "sampling_default"), (c.set_rotate_when, b"size", "rotate_when")]
    for setter, value, name in cases:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            setter(value)
    assert (c.get_level(), c.get_sampling_default(), c.get_max_bytes(), c.get_file_name(), c.get_console_enabled()) == \
        ("info", 1.0, 10485760, "tqx.log", True)
