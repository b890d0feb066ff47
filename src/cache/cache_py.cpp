// Python classes of the cache: TALQCachedValue, TALQCacheStats,
// TALQCacheManager (over a memory backend of its own), TALQCacheEvent with
// its three variants, TALQCacheConfig, TALQCacheBackendType,
// TALQCachePolicy and TALQCacheModule.
#include "cache/backends/memory_backend.hpp"
#include "cache/cache_py.hpp"
#include "cache/config.hpp"
#include "cache/backend.hpp"
#include "cache/events.hpp"
#include "cache/manager.hpp"
#include "cache/cache.hpp"
#include "py/toolkit.hpp"

// After Python.h, which the toolkit includes.
#include <datetime.h>

namespace talq::py {
namespace {

// Prefix given to unwrap with each manager call that returns a TALQResult.
constexpr const char* kCacheError = "Cache error: ";

// --- Events -------------------------------------------------------------------

struct CacheEventTraits {
  using Value = TALQCacheEvent;
  // The variants follow the order of the alternatives of TALQCacheEvent::kind, which index()
  // returns: 0 Invalidate, 1 InvalidatePattern, 2 Clear. kNames, fields and define all use that
  // order.
  static constexpr std::size_t kCount = 3;
  static std::size_t index(const Value& value) { return value.kind.index(); }
  static std::string_view name(std::size_t i) {
    static constexpr std::string_view kNames[] = {"Invalidate", "InvalidatePattern", "Clear"};
    return kNames[i];
  }
  // The field names of each variant. Clear, at index 2, has none.
  static std::vector<std::string_view> fields(std::size_t i) {
    if (i == 0) return {"key"};
    if (i == 1) return {"pattern"};
    return {};
  }
  template <std::size_t I, typename Cls>
  static void define(Cls& cls) {
    using Variant = DataEnumVariant<CacheEventTraits, I>;
    // if constexpr picks one branch per variant index at compile time, so each variant class gets
    // only its own constructor and getters.
    if constexpr (I == 0) {
      def_init(
          cls, "Invalidate",
          [](Variant* self, nb::handle key) {
            // Constructs the variant in place in the uninitialised storage passed as self.
            new (self) Variant{{TALQCacheEvent{TALQCacheEvent::Invalidate{checked_str(key, "key")}}}};
          },
          "key");
      // Alternative 0 is Invalidate. The getter returns its key text.
      def_ro(cls, "key", [](const Variant& self) { return std::get<0>(self.value.kind).key; });
    } else if constexpr (I == 1) {
      def_init(
          cls, "InvalidatePattern",
          [](Variant* self, nb::handle pattern) {
            new (self) Variant{{TALQCacheEvent{TALQCacheEvent::InvalidatePattern{checked_str(pattern, "pattern")}}}};
          },
          "pattern");
      // Alternative 1 is InvalidatePattern. The getter returns its pattern text.
      def_ro(cls, "pattern", [](const Variant& self) { return std::get<1>(self.value.kind).pattern; });
    } else {
      def_init(cls, "Clear", [](Variant* self) { new (self) Variant{{TALQCacheEvent{TALQCacheEvent::Clear{}}}}; });
      // A variant without fields behaves as an empty tuple.
      def_special(cls, "__len__", [](const Variant&) { return 0; });
      def_special(
          cls, "__getitem__",
          [](const Variant&, nb::handle idx) {
            (void)checked_int<std::size_t>(idx, "idx");
            // The index is still converted first, so a non-integer argument is reported by that
            // conversion. Every integer index is then out of range.
            raise(PyExc_IndexError, "tuple index out of range");
          },
          "idx");
    }
  }
};

// --- Policy durations ---------------------------------------------------------

CacheDuration checked_duration(nb::handle value, const char* name) {
  // The datetime C API is imported on first use. If the import fails, the pointer stays null and
  // the pending Python error is raised.
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw nb::python_error();
  // PyDelta_Check also accepts subclasses of timedelta.
  if (!PyDelta_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to 'timedelta'");
  }
  // timedelta keeps seconds in 0..86399 and microseconds in 0..999999, so a negative duration
  // shows only in days. For example, timedelta(seconds=-1) is days -1, seconds 86399, and is
  // refused.
  const int days = PyDateTime_DELTA_GET_DAYS(value.ptr());
  if (days < 0) raise(PyExc_ValueError, std::string("argument '") + name + "': a negative duration");
  // For example, timedelta(days=1, seconds=5, microseconds=2) gives 86405 seconds and 2000
  // nanoseconds.
  return {
      static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(PyDateTime_DELTA_GET_SECONDS(value.ptr())),
      static_cast<std::uint32_t>(PyDateTime_DELTA_GET_MICROSECONDS(value.ptr())) * 1000};
}

nb::object duration_object(const CacheDuration& duration) {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw nb::python_error();
  // timedelta allows at most 999999999 days. This check also keeps the int casts below within
  // range.
  const std::uint64_t days = duration.seconds / 86400;
  if (days > 999999999) raise(PyExc_OverflowError, "duration too large for a timedelta");
  // Nanoseconds below a whole microsecond are dropped: 1500 ns becomes 1 µs.
  PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(duration.seconds % 86400),
                                    static_cast<int>(duration.nanoseconds / 1000));
  if (delta == nullptr) throw nb::python_error();
  // steal takes over the new reference that PyDelta_FromDSU returned, so that reference is
  // released exactly once.
  return nb::steal(delta);
}

constexpr std::array<std::string_view, 3> kBackendTypeNames = {"Memory", "Redis", "Hybrid"};

}  // namespace

nb::handle cached_value_type() {
  return define_once<TALQCachedValue>([](nb::handle scope) {
    nb::class_<TALQCachedValue> cls(scope, "TALQCachedValue", nb::is_final(),
                                    "TALQCachedValue(value, ttl_seconds)\n--\n\n"
                                    "Cached value wrapper with TTL and LRU support.");
    def_init(
        cls, "TALQCachedValue",
        [](TALQCachedValue* self, nb::handle value, nb::handle ttl_seconds) {
          // The expiry and last-access times come from the standard Env's clock at construction.
          // ttl_seconds of None gives an entry that never expires.
          new (self) TALQCachedValue(TALQCachedValue::make(checked_str(value, "value"),
                                                           checked_optional<std::uint64_t>(ttl_seconds, "ttl_seconds"),
                                                           unix_now_seconds(*Env::standard())));
        },
        "value", "ttl_seconds");
    def_static_method(
        cls, "default", [] { return TALQCachedValue::default_value(unix_now_seconds(*Env::standard())); }, nullptr);
    def_method(
        cls, "touch", [](TALQCachedValue& self) { self.touch(unix_now_seconds(*Env::standard())); }, nullptr);
    def_method(
        cls, "is_expired",
        [](const TALQCachedValue& self) { return self.is_expired(unix_now_seconds(*Env::standard())); }, nullptr);
    def_field(cls, "value", &TALQCachedValue::value, "The cached value as a string");
    def_field(cls, "expires_at", &TALQCachedValue::expires_at,
              "Optional expiration timestamp (UNIX epoch seconds)\nIf None, the value never expires based on TTL");
    def_field(cls, "last_accessed", &TALQCachedValue::last_accessed,
              "Optional last access timestamp (UNIX epoch seconds)\nUsed for LRU-based cache eviction policies");
  });
}

nb::handle cache_stats_type() {
  return define_once<TALQCacheStats>([](nb::handle scope) {
    nb::class_<TALQCacheStats> cls(scope, "TALQCacheStats", nb::is_final(), "TALQCacheStats()\n--\n\nCache statistics");
    def_init(cls, "TALQCacheStats");
    // default_stats gives the same all-zero record as TALQCacheStats().
    def_static_method(
        cls, "default_stats", [] { return TALQCacheStats{}; }, nullptr);
    def_field(cls, "hits", &TALQCacheStats::hits);
    def_field(cls, "misses", &TALQCacheStats::misses);
    def_field(cls, "entries", &TALQCacheStats::entries);
    def_field(cls, "memory_usage_bytes", &TALQCacheStats::memory_usage_bytes);
    def_field(cls, "avg_hit_rate", &TALQCacheStats::avg_hit_rate);
    def_field(cls, "hit_count", &TALQCacheStats::hit_count);
    def_field(cls, "miss_count", &TALQCacheStats::miss_count);
    def_field(cls, "eviction_count", &TALQCacheStats::eviction_count);
  });
}

nb::handle cache_manager_type() {
  return define_once<TALQCacheManager>([](nb::handle scope) {
    nb::class_<TALQCacheManager> cls(scope, "TALQCacheManager", nb::is_final(),
                                     "TALQCacheManager()\n--\n\n"
                                     "A cache of text values with time-to-live, held in memory by this object.");
    // Each manager made from Python gets a fresh memory backend of its own, unrelated to the
    // manager of any TALQCacheModule.
    def_init(cls, "TALQCacheManager",
             [](TALQCacheManager* self) { new (self) TALQCacheManager(TALQMemoryCache::create()); });
    def_method(
        cls, "get",
        [](const TALQCacheManager& self, nb::handle key) {
          // self.get yields an optional text, which unwrap takes out of the result with the Cache
          // error prefix.
          return to_str_or_none(unwrap(self.get(checked_str_view(key, "key")), kCacheError));
        },
        "", "key");
    def_method(
        cls, "set",
        [](const TALQCacheManager& self, nb::handle key, nb::handle value, nb::handle ttl_seconds) {
          // Both texts are checked before the call. ttl_seconds of None stores the value without
          // expiry.
          const std::string_view k = checked_str_view(key, "key");
          const std::string_view v = checked_str_view(value, "value");
          unwrap(self.set(k, v, checked_optional<std::uint64_t>(ttl_seconds, "ttl_seconds")), kCacheError);
        },
        "", "key", "value", "ttl_seconds");
    def_method(
        cls, "delete",
        [](const TALQCacheManager& self, nb::handle key) {
          return unwrap(self.delete_key(checked_str_view(key, "key")), kCacheError);
        },
        "", "key");
    def_method(
        cls, "exists",
        [](const TALQCacheManager& self, nb::handle key) { return self.exists(checked_str_view(key, "key")); }, "",
        "key");
    def_method(
        cls, "clear", [](const TALQCacheManager& self) { unwrap(self.clear(), kCacheError); }, "");
    // stats returns its record directly, with no result to unwrap.
    def_method(
        cls, "stats", [](const TALQCacheManager& self) { return self.stats(); }, "");
    def_method(
        cls, "cleanup_expired",
        [](const TALQCacheManager& self) { return unwrap(self.cleanup_expired(), kCacheError); }, "");
  });
}

nb::handle cache_event_type() {
  // The empty callback adds no members beyond those each variant defines.
  return define_data_enum<CacheEventTraits>("TALQCacheEvent", "An invalidation event of the cache.", [](auto&) {});
}

nb::handle cache_backend_type_type() {
  return define_unit_enum<TALQCacheBackendType>("TALQCacheBackendType", kBackendTypeNames,
                                                "The kind of cache backend.");
}

nb::handle cache_config_type() {
  return define_once<TALQCacheConfig>([](nb::handle scope) {
    nb::class_<TALQCacheConfig> cls(scope, "TALQCacheConfig", nb::is_final(),
                                    "TALQCacheConfig()\n--\n\nSettings of a cache module.");
    def_init(cls, "TALQCacheConfig");
    def_static_method(
        cls, "default_config", [] { return TALQCacheConfig{}; }, nullptr);
    def_field(cls, "enabled", &TALQCacheConfig::enabled, "Whether caching is enabled");
    def_field(cls, "default_ttl_secs", &TALQCacheConfig::default_ttl_secs, "Default time-to-live in seconds");
    def_field(cls, "max_memory_mb", &TALQCacheConfig::max_memory_mb, "Maximum memory usage in megabytes");
    def_field(cls, "cleanup_interval_secs", &TALQCacheConfig::cleanup_interval_secs,
              "Interval for cleaning up expired entries in seconds");
    def_field(cls, "backend_type", &TALQCacheConfig::backend_type, "Type of cache backend to use");
    def_field(cls, "redis_url", &TALQCacheConfig::redis_url, "Redis connection URL (if using Redis or Hybrid backend)");
    def_field(cls, "redis_pool_size", &TALQCacheConfig::redis_pool_size, "Redis connection pool size");
  });
}

nb::handle cache_policy_type() {
  return define_once<TALQCachePolicy>([](nb::handle scope) {
    nb::class_<TALQCachePolicy> cls(scope, "TALQCachePolicy", nb::is_final(),
                                    "TALQCachePolicy()\n--\n\nA policy for single cache entries.");
    def_init(cls, "TALQCachePolicy");
    def_static_method(
        cls, "default_policy", [] { return TALQCachePolicy{}; }, nullptr);
    // ttl crosses the boundary as a timedelta both ways. Reading builds a new timedelta from the
    // stored seconds and nanoseconds, and writing checks and converts the value through
    // checked_duration.
    def_rw(
        cls, "ttl", [](const TALQCachePolicy& self) { return duration_object(self.ttl); },
        [](TALQCachePolicy& self, nb::handle v) { self.ttl = checked_duration(v, "ttl"); },
        "Time-to-live for cache entries");
    def_field(cls, "refresh_on_access", &TALQCachePolicy::refresh_on_access, "Whether to refresh TTL on access");
    def_rw(
        cls, "max_size", [](const TALQCachePolicy& self) { return self.max_size; },
        [](TALQCachePolicy& self, nb::handle v) {
          // None clears the limit. Any other value must convert to a size_t.
          self.max_size = v.is_none() ? std::nullopt : std::optional(checked_int<std::size_t>(v, "max_size"));
        },
        "Maximum size for cached data in bytes");
  });
}

nb::handle cache_module_type() {
  return define_once<TALQCacheModule>([](nb::handle scope) {
    nb::class_<TALQCacheModule> cls(scope, "TALQCacheModule", nb::is_final(),
                                    "TALQCacheModule(config)\n--\n\n"
                                    "A cache built from a configuration: memory, Redis or both, falling back to "
                                    "memory when Redis cannot be reached.");
    def_init(
        cls, "TALQCacheModule",
        [](TALQCacheModule* self, nb::handle config) {
          // The configuration is copied out while the GIL is still held, before Python objects
          // become off-limits.
          TALQCacheConfig copy = checked_instance<TALQCacheConfig>(config, "config");
          // Connecting to Redis may take a while; other Python threads go on.
          place_once(self, without_gil([&] { return TALQCacheModule(std::move(copy)); }));
        },
        "config");
    def_rw(
        cls, "config", [](const TALQCacheModule& self) { return self.config(); },
        [](TALQCacheModule& self, nb::handle v) { self.set_config(checked_instance<TALQCacheConfig>(v, "config")); },
        "Cache configuration");
    def_method(
        cls, "get_cache_manager_status", [](const TALQCacheModule& self) { return self.get_cache_manager_status(); },
        "Get cache manager status for Python (Python wrapper)");
  });
}

}  // namespace talq::py
