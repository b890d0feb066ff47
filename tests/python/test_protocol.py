"""The protocol manager, its replies and statistics, and the protocol enums from Python."""
import json
import threading
import time

import pytest

import talq

OPAQUE = {
    "TALQProtocolStats": "Protocol statistics",
    "TALQConnectionInfo": "Connection information",
    "TALQFrame": "Protocol frame",
    "TALQFrameHeader": "Frame header",
    "TALQProtocolConfig": "Protocol configuration",
    "TALQMessageFlags": "Message flags for protocol messages",
    "TALQConnectionStats": "Connection statistics",
}

SENT = list(b"Message sent successfully")


def public(obj):
    return [n for n in dir(obj) if not n.startswith("_")]


def test_first_reply_is_exact():
    manager = talq.TALQProtocolManager()
    before = time.time_ns() // 1_000_000
    reply = manager.send_message("node-1", b"hi")
    after = time.time_ns() // 1_000_000
    assert type(reply) is bytes
    timestamp = json.loads(reply)["timestamp"]
    assert before <= timestamp <= after
    expected = ('{"success":true,"sequence_number":0,"target_id":"node-1","response_data":[77,101,115,115,97,103,'
                '101,32,115,101,110,116,32,115,117,99,99,101,115,115,102,117,108,108,121],"timestamp":%d}' % timestamp)
    assert reply == expected.encode()


def test_sequence_numbers_per_manager():
    a, b = talq.TALQProtocolManager(), talq.TALQProtocolManager()
    assert [json.loads(a.send_message("t", b""))["sequence_number"] for _ in range(3)] == [0, 1, 2]
    assert json.loads(b.send_message("t", b""))["sequence_number"] == 0
    assert json.loads(a.send_message("t", b""))["sequence_number"] == 3


def test_sequence_numbers_across_threads():
    manager = talq.TALQProtocolManager()
    seen = []

    def worker():
        numbers = [json.loads(manager.send_message("t", b"x"))["sequence_number"] for _ in range(500)]
        seen.extend(numbers)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(seen) == list(range(2000))


def test_reply_never_holds_the_payload():
    manager = talq.TALQProtocolManager()
    for data in [b"", b"\x00" * 10, bytes(range(256))]:
        reply = json.loads(manager.send_message("t", data))
        assert reply["success"] is True
        assert reply["response_data"] == SENT
        assert set(reply) == {"success", "sequence_number", "target_id", "response_data", "timestamp"}


@pytest.mark.parametrize("target", [
    "", "node-1", 'q"uote\\back', "line\nbreak", "".join(map(chr, range(0x20))), "\x7f", "grüße 🚀 日本",
    "nul\x00inside",
])
def test_targets_are_escaped_into_valid_json(target):
    reply = talq.TALQProtocolManager().send_message(target, b"")
    assert json.loads(reply)["target_id"] == target


def test_escape_forms():
    reply = talq.TALQProtocolManager().send_message('"\\\b\t\n\f\r\x00\x1f\x0b\x7f é', b"")
    assert b'"target_id":"\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f\\u000b\x7f \xc3\xa9"' in reply


def test_large_payload_gives_a_normal_reply():
    manager = talq.TALQProtocolManager()
    reply = manager.send_message("big", bytes(64 * 1024 * 1024))
    assert json.loads(reply)["success"] is True
    assert len(reply) < 300


@pytest.mark.parametrize("call, match", [
    (lambda m: m.send_message("t", "text"), "data"),
    (lambda m: m.send_message("t", bytearray(b"x")), "data"),
    (lambda m: m.send_message("t", [1, 2]), "data"),
    (lambda m: m.send_message(1, b"x"), "target"),
    (lambda m: m.send_message(b"t", b"x"), "target"),
    (lambda m: m.send_message(None, b"x"), "target"),
    (lambda m: m.send_message("t"), "send_message\\(\\) missing required argument 'data'"),
    (lambda m: m.send_message_with_flags("t", b"x", None), "_flags"),
    (lambda m: m.send_message_with_flags("t", b"x", object()), "_flags"),
    (lambda m: m.initialize(None), "config"),
    (lambda m: m.initialize(talq.TALQProtocolType.Global), "config"),
    (lambda m: m.get_connection_info(1), "connection_id"),
    (lambda m: m.close_connection(None), "connection_id"),
])
def test_bad_arguments_use_no_number(call, match):
    manager = talq.TALQProtocolManager()
    with pytest.raises(TypeError, match=match):
        call(manager)
    assert json.loads(manager.send_message("t", b""))["sequence_number"] == 0


def test_lone_surrogate_in_target_is_a_clean_error():
    manager = talq.TALQProtocolManager()
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        manager.send_message("a\ud800b", b"x")
    assert json.loads(manager.send_message("t", b""))["sequence_number"] == 0


def test_connections_are_never_found():
    manager = talq.TALQProtocolManager()
    assert manager.get_connection_info("c1") is None
    assert manager.close_connection("c1") is False
    assert manager.close_connection("") is False


def test_properties():
    manager = talq.TALQProtocolManager()
    first, second = manager.stats, manager.stats
    assert type(first) is talq.TALQProtocolStats
    assert first is not second
    assert public(first) == []
    protocol = manager.default_protocol
    assert protocol is talq.TALQProtocolType.Global
    assert int(protocol) == 0 and repr(protocol) == "TALQProtocolType.Global"
    for name in ("stats", "default_protocol"):
        with pytest.raises(AttributeError):
            setattr(manager, name, None)
        with pytest.raises(AttributeError):
            delattr(manager, name)


def test_manager_surface():
    cls = talq.TALQProtocolManager
    assert cls.__doc__.endswith("Protocol manager")
    assert cls.__text_signature__ == "()"
    with pytest.raises(TypeError):
        cls(1)
    docs = {
        "initialize": "Initialize manager",
        "send_message": "Send message (sync version for Python)",
        "send_message_with_flags": "Send message with flags (sync version for Python)",
        "get_connection_info": "Get connection info (sync version for Python)",
        "close_connection": "Close connection (sync version for Python)",
    }
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__.endswith(doc)
    assert sorted(public(cls)) == sorted(list(docs) + ["default_protocol", "stats"])


@pytest.mark.parametrize("name", sorted(OPAQUE))
def test_opaque_classes(name):
    cls = getattr(talq, name)
    assert cls.__doc__ == OPAQUE[name]
    assert public(cls) == []
    with pytest.raises(TypeError):
        cls()
