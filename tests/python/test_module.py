"""The module entry: import, reimport, subinterpreters, signatures (the tree
itself is in test_module_tree.py)."""
import subprocess
import sys

import pytest

import talq
from conftest import SUBINTERPRETERS


def test_method_signatures_are_plain():
    # Bound methods show "name(self, a, b)": never a "$self" placeholder or an
    # annotation made up from the argument conversion.
    wrong = []
    classes = [getattr(talq, name) for name in talq.__all__]
    for cls in [c for c in classes if isinstance(c, type)]:
        for attr, member in vars(cls).items():
            for text, *_ in getattr(member, "__nb_signature__", ()):
                if "$self" in text or "object | None" in text:
                    wrong.append(f"{cls.__name__}.{attr}: {text}")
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
