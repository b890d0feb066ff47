// Python classes of the configuration: TALQConfig, a standalone store that
// Python fills itself, and TALQConfigManager, whose sources Python may add
// but never load (only a manager handed out by the service context reads a
// loaded configuration).
#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

struct ConfigGet {
  static constexpr std::array<const char*, 1> args = {"key"};
  static constexpr const char* name = "get";
  static constexpr const char* doc = "get($self, /, key)\n--\n\nThe value exactly as stored, or None.";
  // The stored text is returned through to_str_or_none, so a missing key gives None;
  // checked_str_view only lends a view of the Python string for this lookup.
  static nb::object call(const TALQConfig& self, nb::handle key) {
    return to_str_or_none(self.find(checked_str_view(key, "key")));
  }
};

struct ConfigGetF64 {
  static constexpr std::array<const char*, 1> args = {"key"};
  static constexpr const char* name = "get_f64";
  static constexpr const char* doc = "get_f64($self, /, key)\n--\n\nThe value as a float, or None.";
  // get_f64 is the store's typed read: a stored text that does not read as a number gives None,
  // just like a missing key, and never raises.
  static nb::object call(const TALQConfig& self, nb::handle key) {
    const std::optional<double> value = self.get_f64(checked_str_view(key, "key"));
    return value ? nb::float_(*value) : nb::none();
  }
};

struct ConfigGetUsize {
  static constexpr std::array<const char*, 1> args = {"key"};
  static constexpr const char* name = "get_usize";
  static constexpr const char* doc =
      "get_usize($self, /, key)\n--\n\nThe value as a non-negative int of at most 64 bits, or None.";
  static nb::object call(const TALQConfig& self, nb::handle key) {
    const std::optional<std::uint64_t> value = self.get_u64(checked_str_view(key, "key"));
    if (!value) return nb::none();
    // PyLong_FromUnsignedLongLong returns a new reference, so nb::steal takes it over without
    // adding one; the whole unsigned 64-bit range, up to 18446744073709551615, arrives as an exact
    // Python int.
    return nb::steal(PyLong_FromUnsignedLongLong(*value));
  }
};

struct ConfigContains {
  static constexpr std::array<const char*, 1> args = {"key"};
  static constexpr const char* name = "contains";
  static constexpr const char* doc = "contains($self, /, key)\n--\n\nWhether the key is stored.";
  static nb::object call(const TALQConfig& self, nb::handle key) {
    // Presence only: the value is never converted, so a key whose value would fail every typed
    // read still answers True.
    return nb::bool_(self.contains(checked_str_view(key, "key")));
  }
};

// Reads the manager's loaded configuration rather than its sources; the descriptor shape matches
// the TALQConfig reads so the same def_fast_method template registers it.
struct ManagerGet {
  static constexpr std::array<const char*, 1> args = {"key"};
  static constexpr const char* name = "get";
  static constexpr const char* doc =
      "get($self, /, key)\n--\n\nThe loaded value of the key exactly as stored, or None.";
  static nb::object call(const TALQConfigManager& self, nb::handle key) {
    return to_str_or_none(self.get(checked_str_view(key, "key")));
  }
};

}  // namespace

nb::handle config_type() {
  // nb::is_final() keeps Python from subclassing the type; the lambda gets the scope the class is
  // registered in.
  return define_once<TALQConfig>([](nb::handle scope) {
    nb::class_<TALQConfig> cls(scope, "TALQConfig", nb::is_final(),
                               "TALQConfig()\n--\n\n"
                               "A flat key-value store of configuration texts with typed reads. Typed reads trim "
                               "Unicode white space and answer None for a missing key or a value of the wrong form.");
    def_init(cls, "TALQConfig");
    def_method(
        cls, "set",
        [](TALQConfig& self, nb::handle key, nb::handle value) {
          // Both arguments go through checked_str, which yields owned strings for the store,
          // whereas every lookup needs only a checked_str_view.
          self.set(checked_str(key, "key"), checked_str(value, "value"));
        },
        "Stores the value under the key, replacing an earlier value.", "key", "value");
    def_method(
        cls, "len", [](const TALQConfig& self) { return self.len(); }, "The number of stored keys.");
    def_method(
        cls, "keys", [](const TALQConfig& self) { return self.keys(); }, "All keys, in the store's order.");
    def_method(
        cls, "values", [](const TALQConfig& self) { return self.values(); },
        "All values, in the same order as keys().");
    // The four keyed reads come from the descriptor structs above, each supplying its argument
    // names, Python name and text-signature docstring; the other methods are plain def_method
    // lambdas.
    def_fast_method<TALQConfig, ConfigGet>(cls);
    def_fast_method<TALQConfig, ConfigGetF64>(cls);
    def_fast_method<TALQConfig, ConfigGetUsize>(cls);
    def_fast_method<TALQConfig, ConfigContains>(cls);
  });
}

nb::handle config_manager_type() {
  // Only source setup and get are bound; no method that loads is exposed, which is how Python is
  // kept from loading a manager.
  return define_once<TALQConfigManager>([](nb::handle scope) {
    nb::class_<TALQConfigManager> cls(scope, "TALQConfigManager", nb::is_final(),
                                      "TALQConfigManager()\n--\n\n"
                                      "Configuration sources and the configuration loaded from them. Python cannot "
                                      "load a manager; one obtained from the service context reads its "
                                      "configuration.");
    def_init(cls, "TALQConfigManager");
    def_method(
        cls, "add_file_source",
        [](TALQConfigManager& self, nb::handle path) { self.add_file_source(checked_str(path, "path")); },
        "Appends a configuration file source.", "path");
    def_method(
        cls, "add_environment_source", [](TALQConfigManager& self) { self.add_environment_source(); },
        "Appends the environment source (TALQ_ variables).");
    def_fast_method<TALQConfigManager, ManagerGet>(cls);
  });
}

}  // namespace talq::py
