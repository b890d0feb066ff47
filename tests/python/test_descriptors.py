"""The four module descriptor classes."""
import pytest

import talq

CLASSES = [talq.TALQPythonModule, talq.TALQPythonServiceModule, talq.TALQPythonModuleAdapter,
           talq.TALQPythonAsyncServiceModule]


@pytest.mark.parametrize("cls", CLASSES)
def test_defaults_and_construction(cls):
    m = cls("db")
    assert (m.name, m.is_critical, m.priority, m.dependencies) == ("db", True, 0, [])
    assert cls(name="kw").name == "kw"
    assert cls.__text_signature__ is None or cls.__text_signature__ == "(name)"
    for bad in [(), ("a", "b"), (1,)]:
        with pytest.raises(TypeError):
            cls(*bad)


@pytest.mark.parametrize("cls", CLASSES)
def test_properties_set_and_refuse(cls):
    m = cls("db")
    m.name, m.is_critical, m.priority = "api", False, -2**31
    m.dependencies = ("a", "b", "a")
    assert (m.name, m.is_critical, m.priority, m.dependencies) == ("api", False, -2**31, ["a", "b", "a"])
    m.dependencies.append("c")
    assert m.dependencies == ["a", "b", "a"]

    failures = [("priority", 2**31, OverflowError), ("priority", "1", TypeError),
                ("dependencies", "config", TypeError), ("dependencies", ["a", 1], TypeError),
                ("name", 5, TypeError), ("is_critical", 1, TypeError)]
    for prop, value, exc in failures:
        before = getattr(m, prop)
        with pytest.raises(exc) as info:
            setattr(m, prop, value)
        if exc is TypeError:
            assert f"'{prop}'" in str(info.value)
        assert getattr(m, prop) == before
    for prop in ["name", "is_critical", "priority", "dependencies"]:
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(m, prop)
