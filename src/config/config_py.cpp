// Python classes of the configuration: TALQConfig, a standalone store that
// Python fills itself, and TALQConfigManager, whose sources Python may add
// but never load (only a manager handed out by the service context reads a
// loaded configuration).
#include <cstdint>

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "py/bindings.hpp"
#include "py/common.hpp"

namespace talq::py {
namespace {

// The UTF-8 text of a str argument without copying it; valid while the
// argument lives (the call's duration).
std::string_view str_view(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + python_type_name(value) + "' object cannot be converted to 'str'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

nb::object text_or_none(const std::string* text) {
  if (text == nullptr) return nb::none();
  return nb::str(text->data(), text->size());
}

}  // namespace

nb::handle config_type() {
  return define_once<TALQConfig>([](nb::handle scope) {
    nb::class_<TALQConfig>(scope, "TALQConfig", nb::is_final(),
                           "TALQConfig()\n--\n\n"
                           "A flat key-value store of configuration texts with typed reads. Typed reads trim "
                           "Unicode white space and answer None for a missing key or a value of the wrong form.")
        .def(nb::init<>())
        .def("set",
             [](TALQConfig& self, nb::handle key, nb::handle value) {
               self.set(checked_str(key, "key"), checked_str(value, "value"));
             },
             nb::arg("key").none(), nb::arg("value").none(), "Stores the value under the key, replacing an earlier value.")
        .def("get",
             [](const TALQConfig& self, nb::handle key) { return text_or_none(self.find(str_view(key, "key"))); },
             nb::arg("key").none(), "The value exactly as stored, or None.")
        .def("get_f64",
             [](const TALQConfig& self, nb::handle key) -> nb::object {
               const std::string* text = self.find(str_view(key, "key"));
               const std::optional<double> value = text ? parse_f64_text(*text) : std::nullopt;
               return value ? nb::float_(*value) : nb::none();
             },
             nb::arg("key").none(), "The value as a float, or None.")
        .def("get_usize",
             [](const TALQConfig& self, nb::handle key) -> nb::object {
               const std::string* text = self.find(str_view(key, "key"));
               const std::optional<std::uint64_t> value = text ? parse_u64_text(*text) : std::nullopt;
               if (!value) return nb::none();
               return nb::steal(PyLong_FromUnsignedLongLong(*value));
             },
             nb::arg("key").none(), "The value as a non-negative int of at most 64 bits, or None.")
        .def("contains",
             [](const TALQConfig& self, nb::handle key) { return self.contains(str_view(key, "key")); },
             nb::arg("key").none(), "Whether the key is stored.")
        .def("len", [](const TALQConfig& self) { return self.len(); }, "The number of stored keys.")
        .def("keys", [](const TALQConfig& self) { return self.keys(); }, "All keys, in the store's order.")
        .def("values", [](const TALQConfig& self) { return self.values(); },
             "All values, in the same order as keys().");
  });
}

nb::handle config_manager_type() {
  return define_once<TALQConfigManager>([](nb::handle scope) {
    nb::class_<TALQConfigManager>(scope, "TALQConfigManager", nb::is_final(),
                                  "TALQConfigManager()\n--\n\n"
                                  "Configuration sources and the configuration loaded from them. Python cannot "
                                  "load a manager; one obtained from the service context reads its configuration.")
        .def(nb::init<>())
        .def("add_file_source",
             [](TALQConfigManager& self, nb::handle path) { self.add_file_source(checked_str(path, "path")); },
             nb::arg("path").none(), "Appends a configuration file source.")
        .def("add_environment_source", [](TALQConfigManager& self) { self.add_environment_source(); },
             "Appends the environment source (TALQ_ variables).")
        .def("get",
             [](const TALQConfigManager& self, nb::handle key) -> nb::object {
               const std::optional<std::string> value = self.get(str_view(key, "key"));
               if (!value) return nb::none();
               return nb::str(value->data(), value->size());
             },
             nb::arg("key").none(), "The loaded value of the key exactly as stored, or None.");
  });
}

}  // namespace talq::py
