"""TALQConfig and TALQConfigManager from Python."""
import math
import pathlib
import random
import re

import pytest

import talq

U64_MAX = 2**64 - 1


def store(value, key="k"):
    config = talq.TALQConfig()
    config.set(key, value)
    return config


def test_store_operations():
    config = talq.TALQConfig()
    assert (config.len(), config.keys(), config.values()) == (0, [], [])
    assert config.get("a") is None and not config.contains("a")
    config.set("a", " 1 ")
    config.set("a", " 2 ")
    config.set("", "x")
    config.set("b", "3")
    assert config.len() == 3
    assert config.get("a") == " 2 " and config.get("") == "x"
    assert config.contains("b") and not config.contains("B")
    assert dict(zip(config.keys(), config.values())) == {"a": " 2 ", "": "x", "b": "3"}


def test_only_named_methods():
    config = store("1")
    with pytest.raises(TypeError):
        len(config)
    with pytest.raises(TypeError):
        "k" in config  # noqa: B015
    with pytest.raises(TypeError):
        config["k"]  # noqa: B018


@pytest.mark.parametrize("text, expected", [
    (" +42 ", 42), ("42", 42), ("007", 7), ("\u3000 9\u00a0", 9), ("18446744073709551615", U64_MAX),
    ("18446744073709551616", None), ("-0", None), ("1_000", None), ("4.0", None), ("+", None), ("", None),
    ("0x10", None), ("\uff11", None), ("1" * 10000, None),
])
def test_get_usize(text, expected):
    assert store(text).get_usize("k") == expected


@pytest.mark.parametrize("text, expected", [
    ("1e39", 1e39), ("-inf", -math.inf), ("INFINITY", math.inf), ("1.", 1.0), (".5", 0.5), (" 2.5\u2029", 2.5),
    ("1e-400", 0.0), ("1e400", math.inf), ("0.1", 0.1), ("1" + "0" * 400, math.inf), ("0." + "0" * 10000 + "1", 0.0),
    (".", None), ("1e", None), ("1_0", None), ("1,5", None), ("0x10", None), ("", None), ("1\x00", None),
    ("nan(1)", None), ("e" + "9" * 1000, None),
])
def test_get_f64(text, expected):
    assert store(text).get_f64("k") == expected


def test_get_f64_nan():
    assert math.isnan(store("NaN").get_f64("k"))
    assert math.isnan(store("-nan").get_f64("k"))


# The rules, written independently in Python: the parsers must agree on
# random texts built from the characters that matter.
UNSIGNED = re.compile(r"\+?[0-9]+")
DECIMAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
WORDS = re.compile(r"[+-]?(inf|infinity|nan)", re.IGNORECASE)
SPACE = " \t\n\u00a0\u3000\u2028"


def reference_usize(text):
    text = text.strip(SPACE)
    if not UNSIGNED.fullmatch(text):
        return None
    value = int(text)
    return value if value <= U64_MAX else None


def reference_f64(text):
    text = text.strip(SPACE)
    if DECIMAL.fullmatch(text) or WORDS.fullmatch(text):
        return float(text)
    return None


def test_number_parsers_agree_with_reference_rules():
    rng = random.Random(1234)
    alphabet = "0123456789" * 3 + "+-..eEinfatyINF_, x" + SPACE
    config = talq.TALQConfig()
    for _ in range(20000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        config.set("k", text)
        assert config.get_usize("k") == reference_usize(text), repr(text)
        got, want = config.get_f64("k"), reference_f64(text)
        if want is not None and math.isnan(want):
            assert got is not None and math.isnan(got), repr(text)
        else:
            assert got == want, repr(text)


@pytest.mark.parametrize("call", [
    lambda c: c.set(1, "v"), lambda c: c.set("k", None), lambda c: c.get(b"k"),
    lambda c: c.get_f64(pathlib.Path("k")), lambda c: c.get_usize(1.0), lambda c: c.contains(None),
])
def test_arguments_must_be_str(call):
    with pytest.raises(TypeError, match=r"argument '(key|value)'"):
        call(talq.TALQConfig())


@pytest.mark.parametrize("call, message", [
    (lambda c: c.get(), r"get\(\) takes exactly one argument 'key' \(0 given\)"),
    (lambda c: c.get_f64("a", "b"), r"get_f64\(\) takes exactly one argument 'key' \(2 given\)"),
    (lambda c: c.get_usize(name="k"), "unexpected keyword argument 'name'"),
    (lambda c: talq.TALQConfig.contains(talq.TALQConfig.__new__(talq.TALQConfig), "k"), "not initialized"),
    (lambda c: talq.TALQConfig.get(talq.TALQConfigManager(), "k"), "doesn't apply"),
])
def test_getter_call_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(talq.TALQConfig())


def test_getters_take_key_by_keyword():
    config = store(" 7 ")
    assert (config.get(key="k"), config.get_f64(key="k"), config.get_usize(key="k"), config.contains(key="k")) == (
        " 7 ", 7.0, 7, True)
    assert talq.TALQConfigManager().get(key="k") is None


def test_unencodable_text_is_a_clean_error():
    config = talq.TALQConfig()
    with pytest.raises(UnicodeEncodeError):
        config.set("k", "\ud800")
    with pytest.raises(UnicodeEncodeError):
        config.get_f64("\udfff")
    assert config.len() == 0


def test_manager_from_python_never_loads(monkeypatch, tmp_path):
    monkeypatch.setenv("TALQ_LOG__LEVEL", "debug")
    (tmp_path / "tqx.json").write_text('{"a": 1}')
    manager = talq.TALQConfigManager()
    manager.add_file_source(str(tmp_path / "tqx.json"))
    manager.add_environment_source()
    assert manager.get("log.level") is None
    assert manager.get("a") is None
    with pytest.raises(TypeError, match="argument 'path'"):
        manager.add_file_source(tmp_path / "tqx.json")
    with pytest.raises(TypeError, match="argument 'key'"):
        manager.get(1)


@pytest.mark.parametrize("cls", [talq.TALQConfig, talq.TALQConfigManager])
def test_class_surface(cls):
    assert cls.__text_signature__ == "()"
    with pytest.raises(TypeError):
        cls(1)

