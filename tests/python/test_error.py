"""TALQError as Python values: variants, texts, matching and argument checks."""
import pytest

import talq

E = talq.TALQError

TUPLE_VARIANTS = ["Io", "Serialization", "Config", "Hook", "Prometheus", "ServiceMesh", "InvalidState",
                  "InvalidInput", "SecurityViolation", "Other", "ExternalError", "PoolError", "DeviceError",
                  "RedisError", "HttpClientError", "TomlError", "YamlError", "Queue"]
STRUCT_VARIANTS = {
    "DeviceNotFound": ("device_id",),
    "DeviceAllocationFailed": ("device_id", "reason"),
    "AllocationNotFound": ("allocation_id",),
    "ModuleNotFound": ("module_name",),
    "ModuleInitFailed": ("module_name", "reason"),
    "ModuleStartFailed": ("module_name", "reason"),
    "ModuleShutdownFailed": ("module_name", "reason"),
    "CircularDependency": ("modules",),
    "MissingDependency": ("module_name", "dependency"),
}


@pytest.mark.parametrize("make, text", [
    (lambda: E.io("disk"), "IO error: disk"),
    (lambda: E.serialization("s"), "Serialization error: s"),
    (lambda: E.config("c"), "Configuration error: c"),
    (lambda: E.hook("h"), "Hook error: h"),
    (lambda: E.from_str("x"), "x"),
    (lambda: E.from_str(""), ""),
    (lambda: E.ModuleInitFailed("api", "timeout"), "Module initialization failed for api: timeout"),
    (lambda: E.MissingDependency("api", "db"), "Module api depends on missing module: db"),
    (lambda: E.DeviceAllocationFailed("gpu0", "busy"), "Device allocation failed for gpu0: busy"),
    (lambda: E.CircularDependency(["a", "b"]), "Circular dependency detected: a -> b"),
    (lambda: E.CircularDependency(("a",)), "Circular dependency detected: a"),
    (lambda: E.CircularDependency([]), "Circular dependency detected: "),
])
def test_display_text(make, text):
    assert str(make()) == text


def test_debug_text():
    assert repr(E.Io('a"b\n\x1b')) == 'Io("a\\"b\\n\\u{1b}")'
    assert repr(E.ModuleInitFailed("api", "timeout")) == 'ModuleInitFailed { module_name: "api", reason: "timeout" }'
    assert repr(E.CircularDependency(["a", "b"])) == 'CircularDependency { modules: ["a", "b"] }'


def test_variant_classes_and_predicates():
    assert len(TUPLE_VARIANTS) + len(STRUCT_VARIANTS) == 27
    for name in TUPLE_VARIANTS + list(STRUCT_VARIANTS):
        cls = getattr(E, name)
        assert cls.__name__ == f"TALQError_{name}"
        assert issubclass(cls, E)
    other = E.from_str("x")
    assert type(other) is E.Other
    predicates = [p for p in dir(E) if p.startswith("is_")]
    assert len(predicates) == 27
    assert [p for p in predicates if getattr(other, p)()] == ["is_other"]
    assert E.io("x").is_io() and E.DeviceNotFound("d").is_device_not_found()


def test_tuple_variant_surface():
    e = E.io("disk")
    assert (e._0, e[0], len(e)) == ("disk", "disk", 1)
    assert E.Io.__match_args__ == ("_0",)
    with pytest.raises(IndexError, match="tuple index out of range"):
        e[1]
    with pytest.raises(OverflowError):
        e[-1]
    with pytest.raises(TypeError, match="argument 'idx': "):
        e["0"]


def test_struct_variant_surface_and_match():
    e = E.ModuleInitFailed("api", "timeout")
    assert (e.module_name, e.reason) == ("api", "timeout")
    match e:
        case E.ModuleInitFailed(m, r):
            assert (m, r) == ("api", "timeout")
        case _:
            pytest.fail("no match")
    for name, fields in STRUCT_VARIANTS.items():
        assert getattr(E, name).__match_args__ == fields
        assert getattr(E, name).__text_signature__ == f"({', '.join(fields)})"
    with pytest.raises(TypeError):
        len(e)
    c = E.CircularDependency(["a", "b"])
    c.modules.append("c")
    assert c.modules == ["a", "b"]


@pytest.mark.parametrize("call", [
    lambda: E(),
    lambda: E.CircularDependency("ab"),
    lambda: E.CircularDependency(["a", 1]),
    lambda: E.Io(3),
    lambda: E.Io(),
    lambda: E.Io("a", "b"),
    lambda: E.ModuleInitFailed("api"),
    lambda: E.io(None),
])
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_named_argument_in_type_error():
    with pytest.raises(TypeError, match="argument 'reason': "):
        E.ModuleInitFailed("api", 5)


def test_objects_are_immutable_values_not_exceptions():
    e = E.io("disk")
    assert e != E.io("disk")
    assert hash(e) != hash(E.io("disk")) or e is not E.io("disk")
    with pytest.raises(AttributeError):
        e._0 = "x"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e._0
    with pytest.raises(AttributeError):
        e.extra = 1
    with pytest.raises(TypeError):
        raise e
