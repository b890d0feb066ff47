// Python classes TALQLogLevel (an enum without data) and TALQLogConfig, whose
// fields are reached through getter and setter methods, not properties.
#include "log/config.hpp"
#include "log/py/log_py.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle log_level_type() {
  return define_unit_enum<TALQLogLevel>("TALQLogLevel", kLogLevelNames, "The four log levels, ordered by severity.");
}

nb::handle log_config_type() {
  return define_once<TALQLogConfig>([](nb::handle scope) {
    using C = TALQLogConfig;
    nb::class_<C> cls(scope, "TALQLogConfig", nb::is_final(), "TALQLogConfig()\n--\n\nThe logger's settings.");
    // def_init constructs a default TALQLogConfig in place in the storage the Python object
    // provides.
    def_init(cls, "TALQLogConfig", [](C* self) { new (self) C(); });
    // Each def_get_set pairs a getter and a setter for one field. Here the getter returns the
    // lower-case level name.
    def_get_set(
        cls, "level", [](const C& self) { return std::string(log_level_lower_name(self.level)); },
        [](C& self, nb::handle level) {
          // set_level_name parses the name and reports failure through its result. That error's
          // text becomes the ValueError message, and `set` is scoped to this if.
          if (auto set = self.set_level_name(checked_str_view(level, "level")); !set) {
            raise(PyExc_ValueError, set.error().text());
          }
        });
    // The trailing "enabled" names the setter's parameter, matching the label checked_bool uses in
    // its errors.
    def_get_set(
        cls, "console_enabled", [](const C& self) { return self.console_enabled; },
        [](C& self, nb::handle v) { self.console_enabled = checked_bool(v, "enabled"); }, "enabled");
    def_get_set(
        cls, "file_enabled", [](const C& self) { return self.file_enabled; },
        [](C& self, nb::handle v) { self.file_enabled = checked_bool(v, "enabled"); }, "enabled");
    def_get_set(
        cls, "file_name", [](const C& self) { return self.file_name; },
        [](C& self, nb::handle v) { self.file_name = checked_str(v, "file_name"); });
    def_get_set(
        cls, "json_format", [](const C& self) { return self.json_format; },
        [](C& self, nb::handle v) { self.json_format = checked_bool(v, "json_format"); });
    def_get_set(
        cls, "rotate_when", [](const C& self) { return self.rotate_when; },
        [](C& self, nb::handle v) { self.rotate_when = checked_str(v, "rotate_when"); });
    def_get_set(
        cls, "max_bytes", [](const C& self) { return self.max_bytes; },
        [](C& self, nb::handle v) { self.max_bytes = checked_int<std::uint64_t>(v, "max_bytes"); });
    def_get_set(
        cls, "sampling_default", [](const C& self) { return static_cast<double>(self.sampling_default); },
        [](C& self, nb::handle v) {
          // The range check happens in set_sampling_default. A false result means the value was
          // refused, and the message here is fixed, not taken from the result.
          if (!self.set_sampling_default(checked_double(v, "sampling_default"))) {
            raise(PyExc_ValueError, "Sampling default must be between 0.0 and 1.0");
          }
        });
  });
}

}  // namespace talq::py
