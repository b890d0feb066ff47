"""scripts/test-servers: the Redis server the tests use must be the one it
started. A port another server already serves makes the start fail (the tests
would otherwise empty someone else's databases)."""
import pathlib
import shutil
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    shutil.which("redis-server") is None or shutil.which("redis-cli") is None,
    reason="redis-server and redis-cli are not installed",
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis_only(root, port):
    """Runs start_servers with the broker left out; returns the shell's result."""
    script = (
        f'source "{ROOT}/scripts/test-servers"\n'
        "start_rabbitmq() { :; }\n"
        "trap stop_servers EXIT\n"
        "start_servers\n"
        'echo "started $TALQTEST_REDIS_URL"\n'
    )
    env = {
        "PATH": "/usr/bin:/bin:/usr/local/bin",
        "TALQ_ROOT": str(root),
        "TALQ_PYTHON": sys.executable,
        "TALQTEST_REDIS_PORT": str(port),
    }
    return subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True, timeout=60)


@pytest.fixture
def foreign_redis(tmp_path):
    port = free_port()
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--dir", str(tmp_path)],
        stdout=subprocess.DEVNULL,
    )
    try:
        for _ in range(100):
            ping = subprocess.run(["redis-cli", "-p", str(port), "ping"], capture_output=True, text=True)
            if ping.stdout.strip() == "PONG":
                break
            time.sleep(0.05)
        yield port
    finally:
        server.terminate()
        server.wait()


def test_a_port_served_by_another_redis_fails_the_start(tmp_path, foreign_redis):
    (tmp_path / "build").mkdir()
    result = start_redis_only(tmp_path, foreign_redis)
    assert result.returncode == 1, result.stdout
    assert "started" not in result.stdout
    assert f"redis-server did not start on port {foreign_redis} (is the port taken?)" in result.stderr


def test_a_free_port_starts_our_server(tmp_path):
    (tmp_path / "build").mkdir()
    port = free_port()
    result = start_redis_only(tmp_path, port)
    assert result.returncode == 0, result.stderr
    assert f"started redis://127.0.0.1:{port}/0" in result.stdout
