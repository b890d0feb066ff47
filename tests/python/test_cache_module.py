"""The cache module from Python: configuration, policy, backend type, module."""
import socket
import subprocess
import sys
import threading
import time
from datetime import timedelta

import pytest

import talq
from conftest import server_url
from talq import TALQCacheBackendType, TALQCacheConfig, TALQCacheModule, TALQCachePolicy

U64_MAX = 2**64 - 1
INT_FIELDS = ["default_ttl_secs", "max_memory_mb", "cleanup_interval_secs", "redis_pool_size"]
MEMORY_STATUS = "Cache manager initialized with backend: Memory"


def redis_commands(url, *commands):
    """Commands over one plain connection; each reply as bytes, int, list or None."""
    address = url.split("://", 1)[1].split("/", 1)[0]
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as sock:
        request = b""
        for args in commands:
            request += b"*%d\r\n" % len(args)
            for arg in args:
                data = arg.encode() if isinstance(arg, str) else arg
                request += b"$%d\r\n%s\r\n" % (len(data), data)
        sock.sendall(request)
        reader = sock.makefile("rb")
        return [_read_reply(reader) for _ in commands]


def _read_reply(reader):
    line = reader.readline()[:-2]
    kind, rest = line[:1], line[1:]
    if kind == b"+":
        return rest
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        return None if int(rest) < 0 else reader.read(int(rest) + 2)[:-2]
    return [_read_reply(reader) for _ in range(int(rest))]


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# --- TALQCacheBackendType -----------------------------------------------------


def test_backend_type_round_trips_through_the_config():
    # The shared enum contract is in test_unit_enums.py; here each member set on
    # a configuration comes back as that very member, never another one.
    members = [TALQCacheBackendType.Memory, TALQCacheBackendType.Redis, TALQCacheBackendType.Hybrid]
    config = TALQCacheConfig()
    for member in members + members[::-1]:
        config.backend_type = member
        assert config.backend_type is member
        assert [m for m in members if m == config.backend_type] == [member]


# --- TALQCacheConfig ----------------------------------------------------------


def test_config_defaults():
    for config in (TALQCacheConfig(), TALQCacheConfig.default_config()):
        assert config.enabled is True
        assert (config.default_ttl_secs, config.max_memory_mb, config.cleanup_interval_secs) == (3600, 512, 300)
        assert config.backend_type is TALQCacheBackendType.Memory
        assert config.redis_url == "redis://127.0.0.1:6379"
        assert config.redis_pool_size == 10


def test_config_setters():
    config = TALQCacheConfig()
    for field in INT_FIELDS:
        for good in (0, U64_MAX):
            setattr(config, field, good)
            assert getattr(config, field) == good
        for bad, error in ((-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.5, TypeError)):
            with pytest.raises(error) as raised:
                setattr(config, field, bad)
            if error is TypeError:
                assert field in str(raised.value)
            assert getattr(config, field) == U64_MAX
    config.backend_type = TALQCacheBackendType.Redis
    assert config.backend_type is TALQCacheBackendType.Redis and int(config.backend_type) == 1
    for bad in (1, "Redis"):
        with pytest.raises(TypeError, match="backend_type"):
            config.backend_type = bad
    assert config.backend_type is TALQCacheBackendType.Redis
    config.redis_url = "not a url at all"
    assert config.redis_url == "not a url at all"
    config.enabled = False
    assert config.enabled is False
    with pytest.raises(TypeError, match="enabled"):
        config.enabled = 1
    for name in ["enabled", "backend_type", "redis_url"] + INT_FIELDS:
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(config, name)


def test_config_docs():
    assert TALQCacheConfig.__text_signature__ == "()"
    docs = {
        "enabled": "Whether caching is enabled",
        "default_ttl_secs": "Default time-to-live in seconds",
        "max_memory_mb": "Maximum memory usage in megabytes",
        "cleanup_interval_secs": "Interval for cleaning up expired entries in seconds",
        "backend_type": "Type of cache backend to use",
        "redis_url": "Redis connection URL (if using Redis or Hybrid backend)",
        "redis_pool_size": "Redis connection pool size",
    }
    for name, doc in docs.items():
        assert getattr(TALQCacheConfig, name).__doc__ == doc


# --- TALQCachePolicy ----------------------------------------------------------


def test_policy():
    for policy in (TALQCachePolicy(), TALQCachePolicy.default_policy()):
        assert policy.ttl == timedelta(hours=1)
        assert policy.refresh_on_access is False
        assert policy.max_size is None
    policy = TALQCachePolicy()
    for ttl in (timedelta(microseconds=1), timedelta(seconds=1.5), timedelta(0), timedelta.max):
        policy.ttl = ttl
        assert policy.ttl == ttl
    for bad in (60, 1.5, None):
        with pytest.raises(TypeError, match="ttl"):
            policy.ttl = bad
    with pytest.raises(ValueError):
        policy.ttl = timedelta(seconds=-1)
    assert policy.ttl == timedelta.max
    policy.max_size = 100
    assert policy.max_size == 100
    policy.max_size = None
    assert policy.max_size is None
    with pytest.raises(OverflowError):
        policy.max_size = -1
    policy.refresh_on_access = True
    assert policy.refresh_on_access is True
    docs = {
        "ttl": "Time-to-live for cache entries",
        "refresh_on_access": "Whether to refresh TTL on access",
        "max_size": "Maximum size for cached data in bytes",
    }
    for name, doc in docs.items():
        assert getattr(TALQCachePolicy, name).__doc__ == doc
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(policy, name)


# --- TALQCacheModule ----------------------------------------------------------


def test_module_over_memory():
    module = TALQCacheModule(TALQCacheConfig())
    assert module.get_cache_manager_status() == MEMORY_STATUS
    config = module.config
    config.backend_type = TALQCacheBackendType.Hybrid
    assert module.get_cache_manager_status() == MEMORY_STATUS  # a copy
    module.config = config
    assert module.get_cache_manager_status() == "Cache manager initialized with backend: Hybrid"
    assert module.config is not module.config
    for bad in (None, 1, TALQCachePolicy()):
        with pytest.raises(TypeError, match="config"):
            module.config = bad
        with pytest.raises(TypeError, match="config"):
            TALQCacheModule(bad)
    with pytest.raises(TypeError, match=r"^TALQCacheModule\(\) missing required argument 'config'$"):
        TALQCacheModule()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del module.config
    assert TALQCacheModule.__text_signature__ == "(config)"
    assert TALQCacheModule.config.__doc__ == "Cache configuration"
    assert TALQCacheModule.get_cache_manager_status.__doc__.endswith(
        "Get cache manager status for Python (Python wrapper)"
    )


def test_module_falls_back_quietly():
    """Closed port, unusable URLs: a module, the configured kind, no output."""
    urls = [
        f"redis://127.0.0.1:{closed_port()}",
        "",
        "not a url",
        "rediss://127.0.0.1:6379",
        "redis://127.0.0.1:99999",
        "redis://127.0.0.1\x00:6379",
        "redis://" + "x" * 10000,
    ]
    code = (
        "import talq\n"
        "for url in %r:\n"
        "    for kind in (talq.TALQCacheBackendType.Redis, talq.TALQCacheBackendType.Hybrid):\n"
        "        config = talq.TALQCacheConfig(); config.backend_type = kind; config.redis_url = url\n"
        "        module = talq.TALQCacheModule(config)\n"
        "        assert module.get_cache_manager_status().endswith(repr(kind).split('.')[1]), url\n"
    ) % (urls,)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and done.stderr == ""


def test_module_init_twice_at_once_initialises_once():
    """Two __init__ calls on one object while the first waits on a closed
    port: one builds the module, the other is refused."""
    config = TALQCacheConfig()
    config.backend_type = TALQCacheBackendType.Redis
    config.redis_url = f"redis://127.0.0.1:{closed_port()}"  # the constructor retries ~1.5 s
    module = TALQCacheModule.__new__(TALQCacheModule)
    outcomes = []

    def init():
        try:
            module.__init__(config)
            outcomes.append("built")
        except TypeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=init) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert sorted(outcomes) == [
        "__init__(): attempted to initialize an already-initialized instance of type 'builtins.TALQCacheModule'",
        "built",
    ]
    assert module.get_cache_manager_status() == "Cache manager initialized with backend: Redis"


def client_ids(url):
    """The ids of the server's other connections, and the commands they sent."""
    own, listing = redis_commands(url, ["CLIENT", "ID"], ["CLIENT", "LIST"])
    ids = {int(line.split(b" ")[0][3:]) for line in listing.splitlines()}
    return ids - {own}


def test_module_connects_to_a_live_server_and_sends_no_data_command():
    url = server_url("TALQTEST_REDIS_URL")
    redis_commands(url, ["CONFIG", "RESETSTAT"])
    for kind in (TALQCacheBackendType.Redis, TALQCacheBackendType.Hybrid, TALQCacheBackendType.Memory):
        config = TALQCacheConfig()
        config.backend_type = kind
        config.redis_url = url
        config.enabled = False  # changes nothing
        before = client_ids(url)
        module = TALQCacheModule(config)
        # The server registers a connection a moment after it was opened.
        expected = 0 if kind is TALQCacheBackendType.Memory else 1
        deadline = time.monotonic() + (5 if expected else 0.2)
        while len(client_ids(url) - before) < expected and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(client_ids(url) - before) == expected, kind
        assert module.get_cache_manager_status().endswith(repr(kind).split(".")[1])
        del module
    stats = redis_commands(url, ["INFO", "commandstats"])[0]
    for command in (b"cmdstat_get", b"cmdstat_set", b"cmdstat_keys", b"cmdstat_dbsize", b"cmdstat_ping"):
        assert command not in stats


def test_registered_in_cache_submodule():
    for name in ("TALQCacheModule", "TALQCacheConfig", "TALQCacheBackendType", "TALQCachePolicy"):
        assert getattr(talq, name) is getattr(talq.cache, name)
