"""The queue classes from Python: messages, statistics, configuration with its
retry and dead-letter settings, the backend kind, the module and the manager."""
import re
import uuid

import pytest

from talq import (TALQDeadLetterConfig, TALQQueueBackendType, TALQQueueConfig, TALQQueueManager,
                  TALQQueueMessage, TALQQueueModule, TALQQueueStats, TALQRetryPolicy)


@pytest.mark.parametrize("payload", [b"hi", bytearray(b"hi"), [104, 105], (104, 105)])
def test_message_takes_bytes_like_payloads(payload):
    assert TALQQueueMessage(payload).get_payload_string() == "hi"


@pytest.mark.parametrize("payload, error", [("hi", TypeError), ([1, 2, 300], (TypeError, OverflowError)),
                                            ([-1], (TypeError, OverflowError)), (["a"], TypeError), (5, TypeError),
                                            (None, TypeError)])
def test_message_refuses_text_and_bad_items(payload, error):
    with pytest.raises(error) as raised:
        TALQQueueMessage(payload)
    if payload == "hi":
        assert str(raised.value).startswith("argument 'payload': ")


def test_message_payload_text_and_ids():
    assert TALQQueueMessage(b"").get_payload_string() == ""
    assert TALQQueueMessage(bytes([255, 254])).get_payload_string() == "\ufffd\ufffd"
    assert TALQQueueMessage(b"a\x00b").get_payload_string() == "a\x00b"
    text = TALQQueueMessage.py_new_with_string("h\u00e9llo")
    assert text.get_payload_string() == "h\u00e9llo"
    with pytest.raises(TypeError, match="argument 'payload'"):
        TALQQueueMessage.py_new_with_string(b"bytes")
    ids = {TALQQueueMessage(b"x").get_id() for _ in range(200)}
    assert len(ids) == 200
    for text_id in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", text_id)
        assert uuid.UUID(text_id).version == 4
    message = TALQQueueMessage(b"x")
    assert message.get_id() == message.get_id()


def test_stats_take_a_name_only():
    stats = TALQQueueStats("jobs")
    assert [a for a in dir(stats) if not a.startswith("__")] == []
    with pytest.raises(TypeError, match="queue_name"):
        TALQQueueStats(5)


def test_config_defaults_and_constructors():
    for config in (TALQQueueConfig(), TALQQueueConfig.py_new_with_memory_backend()):
        assert (config.enabled, int(config.backend_type), config.connection_string, config.max_connections,
                config.message_max_size, config.consumer_timeout_ms, config.producer_timeout_ms) == (
            True, 0, "memory://localhost", 10, 1048576, 30000, 5000)
        assert config.backend_type is TALQQueueBackendType.Memory
        assert not hasattr(config, "retry_policy")
        assert not hasattr(config, "dead_letter_config")
    redis = TALQQueueConfig.py_new_with_redis_backend("rediss://:secret@h:1/0")
    assert redis.backend_type is TALQQueueBackendType.Redis
    assert redis.connection_string == "rediss://:secret@h:1/0"
    assert redis.producer_timeout_ms == 5000
    with pytest.raises(TypeError, match="connection_string"):
        TALQQueueConfig.py_new_with_redis_backend(1)


@pytest.mark.parametrize("field, bad, error", [
    ("enabled", 1, TypeError),
    ("backend_type", 1, TypeError),
    ("backend_type", "Redis", TypeError),
    ("connection_string", b"x", TypeError),
    ("max_connections", -1, OverflowError),
    ("max_connections", 2**32, OverflowError),
    ("message_max_size", 2**64, OverflowError),
    ("consumer_timeout_ms", 1.5, TypeError),
    ("producer_timeout_ms", 2**64, OverflowError),
])
def test_config_setters_refuse_and_keep_the_field(field, bad, error):
    config = TALQQueueConfig()
    before = getattr(config, field)
    with pytest.raises(error) as raised:
        setattr(config, field, bad)
    if error is TypeError:
        assert f"argument '{field}'" in str(raised.value)
    assert getattr(config, field) == before or getattr(config, field) is before


def test_config_setters_store_and_properties_cannot_be_deleted():
    config = TALQQueueConfig()
    config.backend_type = TALQQueueBackendType.RabbitMQ
    assert config.backend_type is TALQQueueBackendType.RabbitMQ
    config.producer_timeout_ms = 2**64 - 1
    config.max_connections = 0
    config.connection_string = "anything at all"
    assert (config.producer_timeout_ms, config.max_connections, config.connection_string) == (
        2**64 - 1, 0, "anything at all")
    for name in ("enabled", "backend_type", "connection_string", "max_connections", "message_max_size",
                 "consumer_timeout_ms", "producer_timeout_ms"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(config, name)
    assert TALQQueueConfig.enabled.__doc__ == "Whether the queue system is enabled"
    assert TALQQueueConfig.backend_type.__doc__ == "The type of queue backend to use"


def test_retry_policy():
    policy = TALQRetryPolicy()
    assert (policy.max_retries, policy.initial_delay_ms, policy.max_delay_ms, policy.backoff_multiplier) == (
        3, 1000, 60000, 2.0)
    odd = TALQRetryPolicy.py_new_with_values(3, 1000, 10, 0.5)
    assert (odd.max_retries, odd.initial_delay_ms, odd.max_delay_ms, odd.backoff_multiplier) == (3, 1000, 10, 0.5)
    policy.backoff_multiplier = 3
    assert policy.backoff_multiplier == 3.0 and type(policy.backoff_multiplier) is float
    with pytest.raises(TypeError, match="argument 'max_delay_ms'"):
        TALQRetryPolicy.py_new_with_values(3, 1000, "10", 0.5)
    with pytest.raises(OverflowError):
        policy.max_retries = 2**32
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del policy.backoff_multiplier


def test_dead_letter_config():
    config = TALQDeadLetterConfig()
    assert (config.enabled, config.max_retry_count, config.dead_letter_queue_name, config.ttl_hours) == (
        False, 3, "dead_letter", 24)
    enabled = TALQDeadLetterConfig.py_new_enabled("dlq", 48)
    assert (enabled.enabled, enabled.max_retry_count, enabled.dead_letter_queue_name, enabled.ttl_hours) == (
        True, 3, "dlq", 48)
    with pytest.raises(TypeError, match="argument 'dead_letter_queue_name'"):
        TALQDeadLetterConfig.py_new_enabled(5, 48)
    with pytest.raises(OverflowError):
        TALQDeadLetterConfig.py_new_enabled("dlq", -1)


@pytest.mark.parametrize("text, value", [("REDIS", 3), ("RabbitMQ", 1), ("kafka", 2), ("\u212Aafka", 2),
                                         ("memory", 0), ("rabbit", 0), ("redis ", 0), ("", 0)])
def test_backend_type_from_string(text, value):
    member = TALQQueueBackendType.from_string(text)
    assert int(member) == value
    assert member is getattr(TALQQueueBackendType, ["Memory", "RabbitMQ", "Kafka", "Redis"][value])


def test_backend_type_from_string_refuses_non_text():
    with pytest.raises(TypeError, match="argument 's'"):
        TALQQueueBackendType.from_string(1)


def test_module_and_manager():
    module = TALQQueueModule()
    assert [a for a in dir(module) if not a.startswith("__")] == []
    with pytest.raises(TypeError):
        TALQQueueModule(TALQQueueConfig())
    with pytest.raises(TypeError):
        TALQQueueManager()
    assert TALQQueueManager.create_queue.__doc__ == (
        "create_queue(self, name)\n\nCreates the queue, or finds the one of that name; returns the name.")
    assert TALQQueueManager.get_queue.__doc__ == (
        "get_queue(self, name)\n\nAn empty tuple when the queue exists, None otherwise.")
    assert TALQQueueManager.list_queues.__doc__ == "list_queues(self)\n\nThe names of the queues."
    assert TALQQueueManager.delete_queue.__doc__ == (
        "delete_queue(self, name)\n\nDeletes the queue of that name; an unknown name is no error.")
    assert TALQQueueManager.__doc__.startswith("Central queue management component.")
    assert TALQQueueMessage.__doc__.startswith("Message structure for queue operations.")
    assert TALQQueueStats.__doc__.startswith("Statistics for queue monitoring.")
    assert TALQQueueConfig.__doc__.startswith("Main queue configuration structure.")
    assert TALQRetryPolicy.__doc__.startswith("Configuration for message retry behavior.")
    assert TALQDeadLetterConfig.__doc__.startswith("Configuration for dead letter queue functionality.")
