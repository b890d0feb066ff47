"""TALQLogger from Python: construction and argument checks (Python cannot log through it)."""
import os
import subprocess
import sys

import pytest

import talq


def test_constructs_from_settings_and_file_system(tmp_path):
    config = talq.TALQLogConfig()
    config.set_json_format(True)
    fs = talq.TALQFileSystem(str(tmp_path))
    logger = talq.TALQLogger(config, fs)
    assert type(logger) is talq.TALQLogger
    assert type(talq.TALQLogger(config=config, fs=fs)) is talq.TALQLogger
    del logger
    # Nothing was logged, so the writer touched no directory.
    assert not (tmp_path / ".tqx").exists()


def test_class_surface():
    cls = talq.TALQLogger
    assert cls.__text_signature__ == "(config, fs)"
    assert not [name for name in dir(cls) if not name.startswith("_")]


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "fs"), "argument 'config': 'int' object cannot be converted to 'TALQLogConfig'"),
        (("config", None), "argument 'config': 'str' object cannot be converted to 'TALQLogConfig'"),
        ((None, None), "argument 'config': 'NoneType' object cannot be converted to 'TALQLogConfig'"),
    ],
)
def test_wrong_config_type(args, message):
    with pytest.raises(TypeError) as info:
        talq.TALQLogger(*args)
    assert str(info.value) == message


def test_wrong_fs_type(tmp_path):
    config = talq.TALQLogConfig()
    with pytest.raises(TypeError) as info:
        talq.TALQLogger(config, str(tmp_path))
    assert str(info.value) == "argument 'fs': 'str' object cannot be converted to 'TALQFileSystem'"
    with pytest.raises(TypeError) as info:
        talq.TALQLogger(fs=config, config=config)
    assert str(info.value) == "argument 'fs': 'TALQLogConfig' object cannot be converted to 'TALQFileSystem'"
    with pytest.raises(TypeError):
        talq.TALQLogger(config)


def test_interpreter_exits_promptly_with_live_loggers(tmp_path):
    # Loggers left alive at exit (a global, and one in a reference cycle) are
    # stopped and joined: the process ends without hanging or crashing.
    code = (
        "import talq\n"
        f"fs = talq.TALQFileSystem({str(tmp_path)!r})\n"
        "keep = [talq.TALQLogger(talq.TALQLogConfig(), fs) for _ in range(3)]\n"
        "cycle = [talq.TALQLogger(talq.TALQLogConfig(), fs)]\n"
        "cycle.append(cycle)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("leak", [False, True])
def test_records_of_a_run_reach_the_file_when_the_program_exits_at_once(tmp_path, leak):
    # The run logs every hook event through the context's logger; the program
    # ends right after, with the runtime released or leaked (never deallocated).
    code = (
        "import ctypes, talq\n"
        "runtime = talq.TALQAppBuilder().build()\n"
        "runtime.run()\n"
        + ("ctypes.pythonapi.Py_IncRef(ctypes.py_object(runtime))\n" if leak else "del runtime\n")
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    text = (tmp_path / ".tqx" / "logs" / "tqx.log").read_text()
    lines = text.splitlines()
    assert text.endswith("\n")
    assert lines[-1].endswith(' - "kind=Shutdown module=- phase=-" ctx={ event="TALQ.Lifecycle" }')
    assert len(lines) == 22  # one line per hook event the observer saw
