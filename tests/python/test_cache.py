"""The cache from Python: cached values, statistics, the manager and events."""
import json
import threading
import time

import pytest

from talq import TALQCachedValue, TALQCacheEvent, TALQCacheManager, TALQCacheStats

U64_MAX = 2**64 - 1
STAT_FIELDS = ["hits", "misses", "entries", "memory_usage_bytes", "hit_count", "miss_count", "eviction_count"]


# --- TALQCachedValue ----------------------------------------------------------


def test_cached_value_expiry():
    assert TALQCachedValue("v", 0).is_expired()
    forever = TALQCachedValue("v", None)
    assert forever.expires_at is None and not forever.is_expired()
    now = int(time.time())
    value = TALQCachedValue("v", 60)
    assert value.value == "v"
    assert now <= value.last_accessed <= now + 1
    assert value.expires_at == value.last_accessed + 60 and not value.is_expired()
    value.expires_at = int(time.time())  # equal to now: expired
    assert value.is_expired()
    # now + ttl beyond 64 bits never wraps into the past
    assert TALQCachedValue("v", U64_MAX).expires_at == U64_MAX


def test_cached_value_default_and_touch():
    value = TALQCachedValue.default()
    assert value.value == "" and value.expires_at is None
    value.last_accessed = 5
    value.touch()
    assert value.last_accessed >= int(time.time()) - 1


def test_cached_value_argument_errors():
    for ttl in (-1, 2**64):
        with pytest.raises(OverflowError):
            TALQCachedValue("v", ttl)
    with pytest.raises(TypeError, match="value"):
        TALQCachedValue(1, None)
    with pytest.raises(TypeError, match="ttl_seconds"):
        TALQCachedValue("v", "1")
    with pytest.raises(TypeError, match=r"^TALQCachedValue\(\) missing required argument 'ttl_seconds'$"):
        TALQCachedValue("v")
    value = TALQCachedValue("v", None)
    with pytest.raises(OverflowError):
        value.expires_at = -1
    assert value.expires_at is None
    with pytest.raises(TypeError, match="value"):
        value.value = None
    for name in ("value", "expires_at", "last_accessed"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(value, name)


def test_cached_value_docs():
    assert TALQCachedValue.__text_signature__ == "(value, ttl_seconds)"
    assert TALQCachedValue.__doc__.startswith("Cached value wrapper with TTL and LRU support.")
    assert TALQCachedValue.value.__doc__ == "The cached value as a string"
    assert TALQCachedValue.expires_at.__doc__ == (
        "Optional expiration timestamp (UNIX epoch seconds)\nIf None, the value never expires based on TTL"
    )
    assert TALQCachedValue.last_accessed.__doc__ == (
        "Optional last access timestamp (UNIX epoch seconds)\nUsed for LRU-based cache eviction policies"
    )


# --- TALQCacheStats -----------------------------------------------------------


def test_stats_fields():
    for stats in (TALQCacheStats(), TALQCacheStats.default_stats()):
        assert [getattr(stats, f) for f in STAT_FIELDS] == [0] * 7
        assert stats.avg_hit_rate == 0.0 and isinstance(stats.avg_hit_rate, float)
    stats = TALQCacheStats()
    for field in STAT_FIELDS:
        setattr(stats, field, U64_MAX)
        assert getattr(stats, field) == U64_MAX
        for bad in (-1, 2**64):
            with pytest.raises(OverflowError):
                setattr(stats, field, bad)
        assert getattr(stats, field) == U64_MAX
        with pytest.raises(TypeError, match=field):
            setattr(stats, field, "1")
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(stats, field)
    stats.avg_hit_rate = 0.75
    assert stats.avg_hit_rate == 0.75
    with pytest.raises(TypeError, match="avg_hit_rate"):
        stats.avg_hit_rate = "x"
    assert TALQCacheStats.__text_signature__ == "()"
    assert TALQCacheStats.__doc__ == "Cache statistics"


# --- TALQCacheManager ---------------------------------------------------------


TEXTS = [
    "",
    "plain",
    'quote " and backslash \\',
    "controls \x00\x01\x1b\x7f\n\r\t",
    "non-ASCII é € 😀 \u2028",
    "x" * (1 << 20),
    # JSON text, the common case: a quote every few bytes, escapes and
    # non-ASCII in between, runs across the codec's 16-byte blocks.
    *(json.dumps([{"id": i, "name": f"n\u00e9 \"{i}\"\\\n", "tags": ["a" * (i % 20), "😀"]} for i in range(2000)],
                 ensure_ascii=ascii_only) for ascii_only in (False, True)),
]


def test_manager_round_trips_any_text():
    manager = TALQCacheManager()
    for i, text in enumerate(TEXTS):
        key = f"k{i}"
        assert manager.set(key, text, None) is None
        assert manager.get(key) == text
        assert manager.exists(key)
    # Keys that differ after a NUL stay apart.
    manager.set("a\x00b", "1", None)
    manager.set("a\x00c", "2", None)
    assert (manager.get("a\x00b"), manager.get("a\x00c")) == ("1", "2")


def test_manager_basic_operations():
    manager = TALQCacheManager()
    assert manager.get("never") is None
    manager.set("k", "v", ttl_seconds=None)
    assert manager.exists("k")
    assert manager.delete("k") is True
    assert manager.delete("k") is False
    assert manager.clear() is None
    assert manager.cleanup_expired() == 0
    manager.set(key="a", value="b", ttl_seconds=U64_MAX)
    assert manager.get("a") == "b"


def test_manager_expiry():
    manager = TALQCacheManager()
    manager.set("zero", "v", 0)
    assert manager.exists("zero") is False
    manager.set("zero", "v", 0)
    assert manager.get("zero") is None
    # Expiry counts whole seconds of the wall clock: an entry set with ttl 2
    # lives at least one full second, and has gone once the clock's whole
    # seconds have moved on by two from the set.
    manager.set("two", "v", 2)
    stored_at = int(time.time())
    assert manager.get("two") == "v"
    while int(time.time()) < stored_at + 2:
        time.sleep(0.05)
    assert manager.get("two") is None
    manager.set("a", "v", 0)
    manager.set("b", "v", 0)
    manager.set("c", "v", None)
    assert manager.cleanup_expired() == 2


def test_manager_argument_errors_leave_the_cache_untouched():
    manager = TALQCacheManager()
    for call, missing in ((lambda: manager.set("k", "v"), "ttl_seconds"),
                          (lambda: manager.set(key="k", ttl_seconds=None), "value"),
                          (lambda: manager.get(), "key")):
        with pytest.raises(TypeError, match=rf"^(set|get)\(\) missing required argument '{missing}'$"):
            call()
    for ttl in (-1, 2**64):
        with pytest.raises(OverflowError):
            manager.set("k", "v", ttl)
    for args, name in ((("k", 1, None), "value"), ((1, "v", None), "key"), (("k", "v", 1.5), "ttl_seconds")):
        with pytest.raises(TypeError, match=name):
            manager.set(*args)
    with pytest.raises(TypeError, match="key"):
        manager.get(None)
    assert manager.exists("k") is False
    stats = manager.stats()
    assert (stats.hits, stats.misses) == (0, 0)


def test_manager_counts_only_get():
    manager = TALQCacheManager()
    manager.set("k", "v", None)
    manager.set("gone", "v", 0)
    assert manager.get("k") == "v"
    assert manager.get("absent") is None
    manager.exists("k")
    manager.delete("nothing")
    manager.cleanup_expired()
    stats = manager.stats()
    assert (stats.hits, stats.misses) == (1, 1)
    assert [getattr(stats, f) for f in STAT_FIELDS[2:]] == [0] * 5 and stats.avg_hit_rate == 0.0
    manager.clear()
    assert manager.stats().hits == 1
    # Each stats() is a new copy that follows nothing.
    first = manager.stats()
    first.hits = 99
    assert manager.stats().hits == 1 and manager.stats() is not manager.stats()


def test_deleting_an_expired_entry():
    manager = TALQCacheManager()
    manager.set("k", "v", 0)
    assert manager.delete("k") is True  # stored, though expired
    manager.set("k", "v", 0)
    assert manager.get("k") is None  # removed by the read
    assert manager.delete("k") is False


def test_managers_share_nothing():
    first, second = TALQCacheManager(), TALQCacheManager()
    first.set("k", "v", None)
    assert second.get("k") is None
    assert second.stats().misses == 1 and first.stats().misses == 0


def test_manager_from_threads():
    manager = TALQCacheManager()
    errors = []

    def work(t):
        for i in range(500):
            key = f"{t}:{i % 20}"
            manager.set(key, key * 3, None)
            if manager.get(key) != key * 3:
                errors.append(key)
            manager.get(f"absent:{key}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    stats = manager.stats()
    assert (stats.hits, stats.misses) == (4000, 4000)


def test_manager_signatures():
    assert TALQCacheManager.__text_signature__ == "()"
    assert TALQCacheManager.set.__doc__ == "set(self, key, value, ttl_seconds)"
    assert TALQCacheManager.get.__doc__ == "get(self, key)"
    assert TALQCacheManager.stats.__doc__ == "stats(self)"


# --- Events -------------------------------------------------------------------


def test_event_variants():
    with pytest.raises(TypeError):
        TALQCacheEvent()
    invalidate = TALQCacheEvent.Invalidate("k")
    pattern = TALQCacheEvent.InvalidatePattern("^u")
    clear = TALQCacheEvent.Clear()
    assert invalidate.key == "k" and pattern.pattern == "^u"
    for event in (invalidate, pattern, clear):
        assert isinstance(event, TALQCacheEvent)
    assert TALQCacheEvent.Invalidate.__match_args__ == ("key",)
    assert TALQCacheEvent.InvalidatePattern.__match_args__ == ("pattern",)
    assert TALQCacheEvent.Clear.__match_args__ == ()
    assert TALQCacheEvent.Invalidate.__name__ == "TALQCacheEvent_Invalidate"
    with pytest.raises(AttributeError):
        invalidate.key = "other"
    with pytest.raises(TypeError, match="key"):
        TALQCacheEvent.Invalidate(1)


def test_clear_event_is_an_empty_tuple():
    clear = TALQCacheEvent.Clear()
    assert len(clear) == 0
    with pytest.raises(IndexError, match="tuple index out of range"):
        clear[0]
    with pytest.raises(OverflowError):
        clear[-1]
    with pytest.raises(TypeError, match="idx"):
        clear["a"]


def test_events_match():
    def describe(event):
        match event:
            case TALQCacheEvent.Invalidate(key):
                return f"key {key}"
            case TALQCacheEvent.InvalidatePattern(pattern):
                return f"pattern {pattern}"
            case TALQCacheEvent.Clear():
                return "clear"

    assert describe(TALQCacheEvent.Invalidate("k")) == "key k"
    assert describe(TALQCacheEvent.InvalidatePattern("p")) == "pattern p"
    assert describe(TALQCacheEvent.Clear()) == "clear"
