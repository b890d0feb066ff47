"""The module entry and the module tree."""
import subprocess
import sys

import pytest

import talq
from conftest import SUBINTERPRETERS

SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway",
              "service_mesh", "auth", "database", "validation", "protocol"]


def test_module_identity_and_doc():
    assert talq.__doc__ == "Initialize the Python module"
    assert talq.__all__[-12:] == SUBMODULES
    for name in SUBMODULES:
        sub = getattr(talq, name)
        assert sub.__name__ == name
        assert sub.__doc__ is None


def test_top_level_order_is_the_registration_order():
    classes = talq.__all__[:-12]
    # Positions relative to each other follow the fixed table.
    assert classes.index("TALQError") < classes.index("TALQHookBus")
    assert classes[classes.index("TALQHookBus"):][:4] == [
        "TALQHookBus", "TALQHookEvent", "TALQHookKind", "TALQModulePhase"]
    assert talq.hooks.__all__ == ["TALQHookKind", "TALQModulePhase", "TALQHookEvent", "TALQHookBus"]


def test_every_registration_is_the_same_type_object():
    for name in talq.hooks.__all__:
        assert getattr(talq.hooks, name) is getattr(talq, name)
    for name in talq.__all__[:-12]:
        assert getattr(talq, name).__module__ == "builtins"


def test_method_signatures_are_plain():
    # Bound methods show "name(self, a, b)": never a "$self" placeholder or an
    # annotation made up from the argument conversion.
    wrong = []
    for name in talq.__all__[:-12]:
        cls = getattr(talq, name)
        for attr, member in vars(cls).items():
            for text, *_ in getattr(member, "__nb_signature__", ()):
                if "$self" in text or "object | None" in text:
                    wrong.append(f"{name}.{attr}: {text}")
    assert wrong == []
    assert talq.TALQPythonServiceModule.__init__.__doc__ == "__init__(self, name)"
    assert talq.TALQAppRuntime.run.__doc__ == "run(self)"


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("talq")
    try:
        import talq as again
        assert again is first
    finally:
        sys.modules["talq"] = first


def test_submodules_are_attributes_not_importable_modules():
    from talq import hooks  # noqa: F401
    with pytest.raises(ModuleNotFoundError):
        __import__("talq.hooks")
    assert "talq.hooks" not in sys.modules


@pytest.mark.parametrize("name", ["TALQHookBus", "TALQHookKind", "TALQModulePhase", "TALQHookEvent"])
def test_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(talq, name),), {})


def test_error_base_can_be_subclassed():
    sub = type("Sub", (talq.TALQError,), {})
    assert issubclass(sub, talq.TALQError)


def test_second_interpreter_is_refused():
    code = SUBINTERPRETERS + (
        "import talq\n"
        "i = create()\n"
        "try:\n"
        "    run(i, 'import talq')\n"
        "    print('imported')\n"
        "except Exception as e:\n"
        "    print('refused', type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused"), out.stdout
    assert "ImportError" in out.stdout


def test_first_import_in_a_subinterpreter_exits_cleanly():
    # The subinterpreter still lives when the process exits: talq's exit
    # hooks then run during another interpreter's finalisation.
    code = SUBINTERPRETERS + "i = create()\nrun(i, 'import talq')\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
