// Python classes TALQLogLevel (an enum without data) and TALQLogConfig, whose
// fields are reached through getter and setter methods, not properties.
#include <cmath>

#include "log/log_config.hpp"
#include "py/bindings.hpp"
#include "py/common.hpp"
#include "py/unit_enum.hpp"

namespace talq::py {
nb::handle log_level_type() {
  // Builds the Python TALQLogLevel class from kLogLevelNames, one data-free member per name.
  return define_unit_enum<TALQLogLevel>("TALQLogLevel", kLogLevelNames, "The four log levels, ordered by severity.");
}

nb::handle log_config_type() {
  // The class is defined inside this lambda, which receives the module scope to add it to.
  return define_once<TALQLogConfig>([](nb::handle scope) {
    using C = TALQLogConfig;
    // The docstring begins with "Name(signature)", then "--" and a blank line. Python's inspect
    // reads that first line as the text signature.
    nb::class_<C> cls(scope, "TALQLogConfig", nb::is_final(), "TALQLogConfig()\n--\n\nThe logger's settings.");
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    cls.def("set_level",
            [](C& self, nb::handle level) {
              // nb::arg("level").none() lets None reach this lambda, so checked_str decides how to
              // reject it and names the argument "level".
              const std::string name = checked_str(level, "level");
              auto parsed = parse_log_level(name);
              // An unknown name raises ValueError before any assignment, so the stored level stays
              // as it was.
              if (!parsed) raise(PyExc_ValueError, "Invalid log level: " + name);
              self.level = *parsed;
            },
            nb::arg("level").none(), nb::sig("def set_level(self, level)"));
    // The getter always returns the lower-case name. After set_level("WARNING"), get_level() gives
    // "warn".
    cls.def("get_level", [](const C& self) { return std::string(log_level_lower_name(self.level)); },
            nb::sig("def get_level(self)"));
    cls.def("set_console_enabled", [](C& self, nb::handle v) { self.console_enabled = checked_bool(v, "enabled"); },
            nb::arg("enabled").none(), nb::sig("def set_console_enabled(self, enabled)"));
    cls.def("get_console_enabled", [](const C& self) { return self.console_enabled; },
            nb::sig("def get_console_enabled(self)"));
    cls.def("set_file_enabled", [](C& self, nb::handle v) { self.file_enabled = checked_bool(v, "enabled"); },
            nb::arg("enabled").none(), nb::sig("def set_file_enabled(self, enabled)"));
    cls.def("get_file_enabled", [](const C& self) { return self.file_enabled; }, nb::sig("def get_file_enabled(self)"));
    cls.def("set_file_name", [](C& self, nb::handle v) { self.file_name = checked_str(v, "file_name"); },
            nb::arg("file_name").none(), nb::sig("def set_file_name(self, file_name)"));
    cls.def("get_file_name", [](const C& self) { return self.file_name; }, nb::sig("def get_file_name(self)"));
    cls.def("set_json_format", [](C& self, nb::handle v) { self.json_format = checked_bool(v, "json_format"); },
            nb::arg("json_format").none(), nb::sig("def set_json_format(self, json_format)"));
    cls.def("get_json_format", [](const C& self) { return self.json_format; }, nb::sig("def get_json_format(self)"));
    cls.def("set_rotate_when", [](C& self, nb::handle v) { self.rotate_when = checked_str(v, "rotate_when"); },
            nb::arg("rotate_when").none(), nb::sig("def set_rotate_when(self, rotate_when)"));
    cls.def("get_rotate_when", [](const C& self) { return self.rotate_when; }, nb::sig("def get_rotate_when(self)"));
    // The value must convert to an unsigned 64-bit integer. checked_int does the conversion and
    // rejects values it cannot take.
    cls.def("set_max_bytes", [](C& self, nb::handle v) { self.max_bytes = checked_int<std::uint64_t>(v, "max_bytes"); },
            nb::arg("max_bytes").none(), nb::sig("def set_max_bytes(self, max_bytes)"));
    cls.def("get_max_bytes", [](const C& self) { return self.max_bytes; }, nb::sig("def get_max_bytes(self)"));
    cls.def("set_sampling_default",
            [](C& self, nb::handle v) {
              // The double is narrowed to float before the range test, so the test checks the
              // value that is actually stored. For example, 1.0000000001 rounds to 1.0f and is
              // accepted.
              const float value = static_cast<float>(checked_double(v, "sampling_default"));
              // NaN fails both comparisons, so it is refused too.
              if (!(value >= 0.0f && value <= 1.0f)) {
                raise(PyExc_ValueError, "Sampling default must be between 0.0 and 1.0");
              }
              self.sampling_default = value;
            },
            nb::arg("sampling_default").none(), nb::sig("def set_sampling_default(self, sampling_default)"));
    // The float is widened back to double. A stored 0.1f reads back as 0.10000000149011612, not
    // 0.1.
    cls.def("get_sampling_default", [](const C& self) { return static_cast<double>(self.sampling_default); },
            nb::sig("def get_sampling_default(self)"));
  });
}

}  // namespace talq::py
