"""TALQFileSystem from Python: roots, category directories, atomic writes, JSON text form."""
import os
import subprocess
import sys
import textwrap

import pytest

import talq

PRETTY = '{\n  "a": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  "b": 1\n}'


@pytest.fixture
def fs(tmp_path, monkeypatch):
    # Paths are used as passed, so tests work relative to a fresh directory.
    monkeypatch.chdir(tmp_path)
    return talq.TALQFileSystem("proj")


def temp_leftovers(directory="."):
    return [n for n in os.listdir(directory) if n.startswith(".tmp_")]


def raises_each(cases):
    """Each (call, exception type, message): the call raises exactly that."""
    for call, exception, message in cases:
        with pytest.raises(exception) as err:
            call()
        assert str(err.value) == message


def test_class_surface():
    cls = talq.TALQFileSystem
    assert cls.__text_signature__ == "(project_root)"
    assert cls.__doc__.startswith("Public-facing filesystem class.\n\nThis struct provides")
    with pytest.raises(TypeError, match="argument 'project_root'"):
        cls(b"proj")


def test_roots_and_directories(fs, tmp_path):
    assert fs.get_project_root() == "proj"
    assert not os.path.exists("proj")
    assert fs.get_app_dir() == "proj/.tqx" and os.path.isdir("proj/.tqx")
    for getter, name in [(fs.get_logs_dir, "logs"), (fs.get_cache_dir, "cache"), (fs.get_reports_dir, "reports"),
                         (fs.get_observability_dir, "observability"), (fs.get_temp_dir, "tmp")]:
        assert getter() == f"proj/.tqx/{name}" and os.path.isdir(f"proj/.tqx/{name}")
    auto = talq.TALQFileSystem.new_auto_root_py()
    assert auto.get_project_root() == str(tmp_path) and os.path.isabs(auto.get_project_root())


def test_write_json_text_form(fs):
    assert fs.write_json("o.json", '{"b":1,"a":[1,2.5,true,null]}') is None
    with open("o.json", encoding="utf-8") as f:
        assert f.read() == PRETTY
    assert fs.read_json("o.json") == PRETTY
    assert fs.read_text("o.json") == PRETTY
    assert temp_leftovers() == []


def test_invalid_json_writes_nothing(fs):
    fs.atomic_write_text("keep.json", "old")
    for bad in ["{bad", "", "[1,]", "1 2", "\ufeff{}", "[" * 129 + "]" * 129]:
        with pytest.raises(ValueError) as err:
            fs.write_json("x", bad)
        assert str(err.value).startswith("Invalid JSON: ")
        with pytest.raises(ValueError):
            fs.write_json("keep.json", bad)
    assert not os.path.exists("x")
    assert fs.read_text("keep.json") == "old"
    assert temp_leftovers() == []


def test_error_messages(fs):
    cases = [
        (lambda: fs.read_text("missing"), RuntimeError,
         "Failed to read text: read_text open failed: No such file or directory (os error 2)"),
        (lambda: fs.read_json("missing"), RuntimeError,
         "Failed to read JSON: read_text open failed: No such file or directory (os error 2)"),
        (lambda: fs.copy_file("missing", "x"), RuntimeError,
         "Failed to copy file: copy_file failed: No such file or directory (os error 2)"),
    ]
    raises_each(cases)
    fs.atomic_write_text("not.json", "nope")
    with pytest.raises(RuntimeError, match=r"^Failed to read JSON: json read failed: \S"):
        fs.read_json("not.json")


def test_category_paths(fs):
    with pytest.raises(ValueError, match=r"\.\./x"):
        fs.ensure_category_path("logs", "../x")
    with pytest.raises(ValueError):
        fs.ensure_category_path("logs", "/etc/passwd")
    assert not os.path.exists("proj/.tqx/x")
    assert fs.ensure_category_path("logs", "a/b.txt") == "proj/.tqx/logs/a/b.txt"
    assert os.path.isdir("proj/.tqx/logs/a") and not os.path.exists("proj/.tqx/logs/a/b.txt")
    assert fs.ensure_category_path("misc", "a.txt") == "proj/.tqx/a.txt"
    assert fs.normalize_under_category("tmp", "a/b/c.txt") == "proj/.tqx/tmp/c.txt"
    assert fs.normalize_under_category("logs", "") == "proj/.tqx/logs/"


def test_file_operations(fs):
    assert fs.exists("") is False
    assert fs.remove_file("missing") is None
    assert fs.remove_dir_all("missing") is None
    assert fs.ensure_parent_dir("name.txt") == ""
    assert fs.ensure_parent_dir("/") == "proj"
    assert fs.safe_mkdir("d/e") == "d/e" and os.path.isdir("d/e")

    fs.append_text("logs/x.log", "a")
    fs.append_text("logs/x.log", "b")
    assert fs.read_text("logs/x.log") == "ab"
    fs.copy_file("logs/x.log", "copy/y.log")
    assert fs.read_text("copy/y.log") == "ab"
    with pytest.raises(RuntimeError, match="^Failed to copy file: copy_file failed: .*same file"):
        fs.copy_file("copy/y.log", "copy/./y.log")
    assert fs.read_text("copy/y.log") == "ab"
    fs.remove_dir_all("copy")
    assert not fs.exists("copy")


def test_atomic_write_bytes_arguments(fs):
    fs.atomic_write_bytes("b1", b"\x00\xff")
    fs.atomic_write_bytes("b2", bytearray(b"ab"))
    fs.atomic_write_bytes("b3", [0, 1, 255])
    with open("b3", "rb") as f:
        assert f.read() == b"\x00\x01\xff"
    with pytest.raises(TypeError, match="argument 'data'"):
        fs.atomic_write_bytes("b4", "text")
    with pytest.raises(OverflowError):
        fs.atomic_write_bytes("b4", [256])
    with pytest.raises(TypeError, match="argument 'path'"):
        fs.atomic_write_bytes(1, b"")
    with pytest.raises(TypeError, match="argument 'text'"):
        fs.append_text(path="p", text=None)
    assert not os.path.exists("b4")
    fs.copy_file(**{"from": "b1", "to": "b5"})
    with open("b5", "rb") as f:
        assert f.read() == b"\x00\xff"


def test_hostile_inputs(fs):
    """Every path and JSON text ends in a value, None or a clean exception."""
    os.mkdir("adir")
    with open("bad_utf8", "wb") as f:
        f.write(b"ok\xff")
    with open("deep.json", "w") as f:
        f.write("[" * 100_000 + "]" * 100_000)
    os.makedirs("real")
    os.symlink("real", "via")
    with open("victim", "w") as f:
        f.write("untouched")
    os.symlink("victim", "link")

    cases = [
        # call, expected result or (exception, message start)
        (lambda: fs.read_text("bad_utf8"),
         (RuntimeError, "Failed to read text: read_text read failed: stream did not contain valid UTF-8")),
        (lambda: fs.read_json("bad_utf8"), (RuntimeError, "Failed to read JSON: read_text read failed: ")),
        (lambda: fs.read_json("deep.json"), (RuntimeError, "Failed to read JSON: json read failed: recursion")),
        (lambda: fs.write_json("x", "[" * 100_000), (ValueError, "Invalid JSON: ")),
        (lambda: fs.write_json("x", '"\\ud800"'), (ValueError, "Invalid JSON: ")),
        (lambda: fs.write_json("x", '"\ud800"'), (UnicodeEncodeError, "'utf-8' codec can't encode")),
        (lambda: fs.read_text("adir"), (RuntimeError, "Failed to read text: read_text read failed: Is a directory")),
        (lambda: fs.atomic_write_text("adir", "x"), (RuntimeError, "Failed to write text: atomic_write_text rename")),
        (lambda: fs.append_text("adir", "x"), (RuntimeError, "Failed to append text: append_text open failed: ")),
        (lambda: fs.remove_file("adir"), (RuntimeError, "Failed to remove file: remove_file failed: ")),
        (lambda: fs.safe_mkdir("bad_utf8"), (RuntimeError, "Failed to create directory: safe_mkdir failed: File exists")),
        (lambda: fs.read_text("a\0b"), (RuntimeError, "Failed to read text: read_text open failed: file name contained")),
        (lambda: fs.atomic_write_text("n\0/x", "x"), (RuntimeError, "Failed to write text: safe_mkdir failed: ")),
        (lambda: fs.exists("bad_utf8\0"), False),
        (lambda: fs.atomic_write_text("via/f.txt", "through"), None),
        (lambda: fs.read_text("real/f.txt"), "through"),
        (lambda: fs.atomic_write_text("link", "new"), None),
        (lambda: fs.read_text("victim"), "untouched"),
        (lambda: fs.normalize_under_category("logs", "../../../etc/passwd"), "proj/.tqx/logs/passwd"),
    ]
    for i, (call, expected) in enumerate(cases):
        if isinstance(expected, tuple):
            with pytest.raises(expected[0]) as err:
                call()
            assert str(err.value).startswith(expected[1]), (i, str(err.value))
        else:
            assert call() == expected, i
    assert not os.path.islink("link")
    assert not os.path.exists("n") and not os.path.exists("x")
    assert temp_leftovers() == [] and temp_leftovers("real") == []


def test_path_results_replace_invalid_utf8(tmp_path, monkeypatch):
    odd = os.path.join(os.fsencode(tmp_path), b"d\xff")
    os.mkdir(odd)
    monkeypatch.chdir(odd)
    auto = talq.TALQFileSystem.new_auto_root_py()
    assert auto.get_project_root() == str(tmp_path) + "/d\ufffd"
    # A str that cannot be UTF-8 is refused by the conversion, not a crash.
    with pytest.raises(UnicodeEncodeError):
        talq.TALQFileSystem(os.fsdecode(b"p\xff"))


def test_fifos_and_devices_are_refused_without_waiting(tmp_path):
    # In a child process, so that a wait that comes back would fail the test
    # by its timeout instead of hanging the run.
    code = textwrap.dedent("""
        import os, talq
        os.mkfifo("fifo")
        with open("plain", "w") as f:
            f.write("x")
        fs = talq.TALQFileSystem(".")
        calls = [
            lambda: fs.read_text("fifo"),
            lambda: fs.read_json("fifo"),
            lambda: fs.copy_file("fifo", "copy"),
            lambda: fs.copy_file("plain", "fifo"),
            lambda: fs.append_text("fifo", "x"),
            lambda: fs.read_text("/dev/zero"),
        ]
        for call in calls:
            try:
                call()
                print("returned")
            except RuntimeError as e:
                print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "Failed to read text: read_text open failed: not a regular file (a FIFO)",
        "Failed to read JSON: read_text open failed: not a regular file (a FIFO)",
        "Failed to copy file: copy_file failed: the source path is neither a regular file nor a symlink to a "
        "regular file",
        "Failed to copy file: copy_file failed: not a regular file (a FIFO)",
        "Failed to append text: append_text open failed: not a regular file (a FIFO)",
        "Failed to read text: read_text open failed: not a regular file (a character device)",
    ]
    assert not (tmp_path / "copy").exists()


def test_links_planted_at_write_targets_are_not_followed(fs):
    os.makedirs("outside")
    with open("victim", "w") as f:
        f.write("untouched")
    os.symlink("victim", "link")
    os.symlink("nowhere", "dangling")
    logs = fs.get_logs_dir()
    os.symlink(os.path.abspath("outside"), os.path.join(logs, "planted"))
    cases = [
        (lambda: fs.append_text("link", "x"), RuntimeError,
         "Failed to append text: append_text open failed: the target is a symbolic link"),
        (lambda: fs.append_text("dangling", "x"), RuntimeError,
         "Failed to append text: append_text open failed: the target is a symbolic link"),
        (lambda: fs.copy_file("victim", "dangling"), RuntimeError,
         "Failed to copy file: copy_file failed: the target is a symbolic link"),
        (lambda: fs.ensure_category_path("logs", "planted/sub/x.txt"), ValueError,
         "Invalid input: path escapes the category directory: planted/sub/x.txt"),
    ]
    raises_each(cases)
    assert fs.read_text("victim") == "untouched"
    assert not os.path.exists("nowhere") and os.listdir("outside") == []

    # A trailing slash names the link too: the link goes, its target's content stays.
    with open("outside/keep", "w") as f:
        f.write("k")
    os.symlink("outside", "dir_link")
    assert fs.remove_dir_all("dir_link/") is None
    assert not os.path.lexists("dir_link") and os.listdir("outside") == ["keep"]


def test_replacing_a_file_keeps_its_permission_bits(fs):
    fs.atomic_write_text("private", "secret")
    os.chmod("private", 0o600)
    fs.atomic_write_text("private", "new secret")
    fs.write_json("private", "{}")
    assert os.stat("private").st_mode & 0o777 == 0o600
    assert fs.read_text("private") == "{}"


def test_json_text_ends_with_the_value_and_errors_quote_an_excerpt(fs):
    with open("nul.json", "wb") as f:
        f.write(b'{"a": 1}\x00 this is not JSON')
    with pytest.raises(RuntimeError, match="^Failed to read JSON: json read failed: .*unexpected NUL byte"):
        fs.read_json("nul.json")
    with pytest.raises(ValueError, match="^Invalid JSON: .*unexpected NUL byte"):
        fs.write_json("out.json", '{"a": 1}\x00 this is not JSON')
    assert not os.path.exists("out.json")

    # An unclosed string reads to the end of the input: the message quotes 32 bytes of it.
    with open("big.json", "w") as f:
        f.write('{"password": "hunter2' + "x" * 5_000_000)
    with pytest.raises(RuntimeError) as err:
        fs.read_json("big.json")
    assert str(err.value).endswith("""missing closing quote; last read: '"hunter2xxxxxxxxxxxxxxxxxxxxxxxx…'""")
    with pytest.raises(ValueError) as err:
        fs.write_json("out.json", '["' + "é" * 100)
    assert str(err.value).endswith("""last read: '\"ééééééééééééééé…'""")
    with pytest.raises(ValueError) as err:
        fs.write_json("out.json", "[tru")
    assert str(err.value).endswith("last read: '[tru'")  # short tokens stay whole
