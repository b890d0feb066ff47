"""The application road: build, run, hooks, built-in modules and the service context."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import talq


def service(name, priority=0, deps=(), critical=True):
    m = talq.TALQPythonServiceModule(name)
    m.priority, m.dependencies, m.is_critical = priority, list(deps), critical
    return m


def run_app(builder):
    """Builds and runs; the runtime is released so its logger flushes."""
    runtime = builder.build()
    runtime.run()
    data_root = runtime.get_context().fs().get_app_dir()
    del runtime
    return data_root


def read_log(workdir):
    return (workdir / ".tqx" / "logs" / "tqx.log").read_text().splitlines()


def started_modules(lines):
    return [line.split("module=")[1].split(" ")[0] for line in lines if "phase=before_start" in line]


def test_empty_application_summary_and_log(workdir):
    run_app(talq.TALQAppBuilder())
    summary = json.loads((workdir / ".tqx" / "observability" / "lifecycle_analytics.json").read_text())
    assert list(summary) == ["per_kind", "per_module", "per_phase", "timestamp", "total_events"]
    assert summary["total_events"] == 15
    assert summary["per_kind"] == {"AfterModulesInit": 1, "AfterModulesStart": 2, "BeforeModulesInit": 1,
                                   "BeforeModulesShutdown": 4, "BeforeModulesStart": 7}
    assert summary["per_module"] == {"TALQ.LifecycleObserver": 7, "TALQ.LogAnalytics": 3}
    assert summary["per_phase"] == {"after_shutdown": 1, "after_start": 2, "before_shutdown": 1,
                                    "before_start": 2, "init": 1, "shutdown": 1, "start": 2}
    lines = read_log(workdir)
    assert len(lines) == 22
    assert "kind=AfterModulesInit module=- phase=-" in lines[0]
    assert "kind=Shutdown module=- phase=-" in lines[-1]
    assert sum("summary_path=" in line for line in lines) == 1


def test_json_log_lines(workdir):
    builder = talq.TALQAppBuilder()
    config = talq.TALQLogConfig()
    config.set_json_format(True)
    builder.with_logging(config)
    run_app(builder)
    records = [json.loads(line) for line in read_log(workdir)]
    assert len(records) == 22


def test_start_order_follows_priority_and_dependencies(workdir):
    builder = talq.TALQAppBuilder()
    builder.with_modules([service("a", 0), service("b", 10), service("c", 5), service("late", -1),
                          service("dep", 100, ["a"])])
    run_app(builder)
    assert started_modules(read_log(workdir)) == [
        "b", "c", "a", "TALQ.LogAnalytics", "TALQ.LifecycleObserver", "late", "dep"]


@pytest.mark.parametrize("modules, message", [
    ([service("a", deps=["zz"])], "Module a depends on missing module: zz"),
    ([service("c"), service("a", deps=["b"]), service("b", deps=["a"])], "Circular dependency detected: b -> a"),
])
def test_build_errors_and_the_builder_is_emptied(workdir, modules, message):
    builder = talq.TALQAppBuilder()
    builder.with_modules(modules)
    with pytest.raises(RuntimeError) as info:
        builder.build()
    assert str(info.value) == message
    runtime = builder.build()  # empty now: only the built-ins
    runtime.run()


def test_every_with_method(workdir):
    builder = talq.TALQAppBuilder()
    builder.with_module(service("s1"))
    builder.with_modules((service("s2"),))
    builder.with_tqx_module(talq.TALQPythonModuleAdapter("t1"))
    builder.with_tqx_modules([talq.TALQPythonModuleAdapter("t2")])
    builder.with_python_module(talq.TALQPythonModuleAdapter("t3"))
    builder.with_async_module(talq.TALQPythonAsyncServiceModule("a1"))
    builder.with_async_modules([talq.TALQPythonAsyncServiceModule("a2")])
    builder.with_observability(talq.TALQObservabilityConfig())
    assert builder.with_config("missing.yaml") is None
    run_app(builder)
    lines = read_log(workdir)
    for name in ["t1", "t2", "t3", "a1", "a2"]:
        assert any(f"module={name} phase=async_start" in line for line in lines)
        assert any(f"module={name} phase=async_after_shutdown" in line for line in lines)
    for name in ["s1", "s2"]:
        assert any(f"module={name} phase=after_shutdown" in line for line in lines)


@pytest.mark.parametrize("method, value", [
    ("with_module", talq.TALQPythonModuleAdapter("x")),
    ("with_module", talq.TALQPythonModule("x")),
    ("with_modules", "abc"),
    ("with_modules", [talq.TALQPythonServiceModule("ok"), talq.TALQPythonModule("bad")]),
    ("with_tqx_module", talq.TALQPythonServiceModule("x")),
    ("with_async_modules", [talq.TALQPythonModuleAdapter("x")]),
    ("with_config", 5),
])
def test_builder_refuses_wrong_arguments(workdir, method, value):
    builder = talq.TALQAppBuilder()
    with pytest.raises(TypeError):
        getattr(builder, method)(value)
    run_app(builder)
    assert "module=ok" not in "\n".join(read_log(workdir))


def test_descriptor_changes_after_registration_do_not_reach_the_builder(workdir):
    m = service("x", 0)
    builder = talq.TALQAppBuilder()
    builder.with_module(m)
    m.priority = -100  # would put it after the built-ins
    run_app(builder)
    assert started_modules(read_log(workdir))[0] == "x"


def test_analytics_disabled_from_environment(workdir, monkeypatch):
    monkeypatch.setenv("TALQ_ANALYTICS__ENABLED", "off")
    run_app(talq.TALQAppBuilder())
    assert not (workdir / ".tqx" / "observability" / "lifecycle_analytics.json").exists()
    assert not any("summary_path=" in line for line in read_log(workdir))


def test_second_run_logs_no_line_twice(workdir):
    runtime = talq.TALQAppBuilder().build()
    runtime.run()
    runtime.run()
    del runtime
    lines = read_log(workdir)
    assert sum("kind=Startup" in line for line in lines) == 1  # only the second run's, once
    assert sum("kind=AfterModulesInit" in line for line in lines) == 2


def test_config_files_and_environment(workdir, monkeypatch):
    (workdir / "a.yaml").write_text("log:\n  level: error\nx: from_a\n")
    (workdir / "b.toml").write_text('x = "from_b"\n')
    monkeypatch.setenv("TALQ_FS__APP_DATA_ROOT", "data")
    builder = talq.TALQAppBuilder()
    builder.with_config("a.yaml")
    builder.with_config("b.toml")
    runtime = builder.build()
    context = runtime.get_context()
    assert context.config().get("x") == "from_b"
    assert context.fs().get_app_dir() == str(workdir / "data")
    runtime.run()
    del runtime, context
    # log.level error: the observer's Info lines are filtered out.
    assert not (workdir / "data" / "logs" / "tqx.log").exists() or read_log_at(workdir / "data") == []


def read_log_at(root):
    return (root / "logs" / "tqx.log").read_text().splitlines()


def test_unreadable_config_file_fails_the_build(workdir):
    (workdir / "dir.yaml").mkdir()
    os.mkfifo(workdir / "pipe.yaml")
    key = "k" * 1000
    (workdir / "deep.json").write_text("".join(f'{{"{key}":' for _ in range(127)) + "{" +
                                       ",".join(f'"x{i}":1' for i in range(20000)) + "}" * 128)
    for name, message in [("dir.yaml", "IO error: Is a directory (os error 21)"),
                          ("pipe.yaml", "IO error: not a regular file (a FIFO)"),
                          ("deep.json", "Configuration error: deep.json flattens to more than 67108864 bytes of "
                                        "keys and values")]:
        builder = talq.TALQAppBuilder()
        builder.with_config(name)
        with pytest.raises(RuntimeError) as err:
            builder.build()
        assert str(err.value) == message


def test_config_text_after_the_value_makes_the_file_add_nothing(workdir):
    (workdir / "nul.json").write_bytes(b'{"a": 1}\x00 this is not JSON')
    builder = talq.TALQAppBuilder()
    builder.with_config("nul.json")
    assert builder.build().get_context().config().get("a") is None


def test_service_context_defaults(workdir, monkeypatch):
    context = talq.TALQServiceContext()
    assert context.fs().get_app_dir() == str(workdir / ".tqx")
    assert context.metrics_registry() is None
    assert context.fs() is not context.fs()
    monkeypatch.setenv("TALQ_LOG__LEVEL", "debug")
    assert talq.TALQServiceContext().config().get("log.level") == "debug"


def test_service_context_survives_a_broken_config_file(workdir):
    (workdir / "config").mkdir()
    (workdir / "config" / "tqx.json").mkdir()  # a directory where a file should be
    context = talq.TALQServiceContext()
    assert context.fs().get_app_dir() == str(workdir / ".tqx")


def test_service_context_in_a_deleted_directory(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    code = textwrap.dedent(f"""
        import os, talq
        os.chdir({str(gone)!r}); os.rmdir({str(gone)!r})
        try:
            talq.TALQServiceContext()
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("Failed to create service context: detect project root failed: "), out
    assert "(os error 2)" in out.stdout


def test_a_program_that_logs_and_exits_at_once_loses_nothing(tmp_path):
    code = textwrap.dedent("""
        import talq
        b = talq.TALQAppBuilder()
        b.with_modules([talq.TALQPythonServiceModule(f"m{i}") for i in range(50)])
        r = b.build()
        r.run()
        keep = r  # still alive at interpreter exit
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = (tmp_path / ".tqx" / "logs" / "tqx.log").read_text().splitlines()
    assert "kind=Shutdown module=- phase=-" in lines[-1]
    assert sum("phase=after_start" in line for line in lines) == 52


def run_program(code, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_a_forked_child_exits_cleanly_and_each_record_is_written_once(workdir):
    out = run_program("""
        import os, sys, threading, talq
        runtime = talq.TALQAppBuilder().build()
        runtime.run()  # 22 records the parent's writer still holds at the fork
        pid = os.fork()
        if pid == 0:
            threading.Thread(target=lambda: None).start()
            runtime.run()  # the child's own 26 (the observer is registered by now, so it sees 4 more)
            sys.exit(0)  # a normal exit, exit hooks included
        print(os.waitpid(pid, 0)[1])
    """, workdir)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0"], out.stderr
    assert out.stderr == ""
    assert len(read_log(workdir)) == 22 + 26


def test_a_fifo_planted_as_the_log_file_holds_up_nothing(workdir):
    out = run_program("""
        import os, talq
        os.makedirs(".tqx/logs")
        os.mkfifo(".tqx/logs/tqx.log")
        runtime = talq.TALQAppBuilder().build()
        runtime.run()
        del runtime
        print("released")
    """, workdir)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "released\n"


def test_build_and_context_while_another_thread_changes_os_environ(workdir):
    # Setting a variable may move the environment's array and free the old
    # one; both calls read the files without the interpreter lock.
    out = run_program("""
        import os, threading, time, talq
        stop = False
        def churn():
            i = 0
            while not stop:
                os.environ[f"TALQ_CHURN_{i}"] = "v" * 64
                i += 1
                if i % 2000 == 0:
                    for k in [k for k in os.environ if k.startswith("TALQ_CHURN_")]:
                        del os.environ[k]
        thread = threading.Thread(target=churn)
        thread.start()
        os.environ["TALQ_LOG__LEVEL"] = "debug"
        rounds, deadline = 0, time.monotonic() + 1.5
        try:
            while time.monotonic() < deadline:
                talq.TALQAppBuilder().build()
                assert talq.TALQServiceContext().config().get("log.level") == "debug"
                rounds += 1
        finally:
            stop = True
            thread.join()
        print(rounds > 0)
    """, workdir)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "True\n"


@pytest.mark.parametrize("name", ["x/", "a/."])
def test_a_log_file_name_that_names_a_directory_fails_the_build(workdir, name):
    config = talq.TALQLogConfig()
    config.set_file_name(name)
    builder = talq.TALQAppBuilder()
    builder.with_logging(config)
    with pytest.raises(RuntimeError) as err:
        builder.build()
    assert str(err.value) == f"Invalid input: log file name does not name a file: {name}"


def test_a_forked_child_writes_its_log(workdir):
    runtime = talq.TALQAppBuilder().build()  # its logger's writer lives in the parent
    pid = os.fork()
    if pid == 0:
        try:
            runtime.run()
            del runtime
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0
    assert len(read_log(workdir)) == 22
