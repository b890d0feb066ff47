// The four module descriptor classes: the same record and surface each; they
// differ in which builder methods accept them.
#include "app/python_modules.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// Defines the Python class for descriptor type T once, with the same constructor and record-backed
// properties for every descriptor type.
template <typename T>
nb::handle define_descriptor(const char* class_name, const char* doc) {
  return define_once<T>([&](nb::handle scope) {
    // The text signature "(name)" leads the docstring.
    static const std::string full_doc = std::string(class_name) + "(name)\n--\n\n" + doc;
    nb::class_<T> cls(scope, class_name, nb::is_final(), full_doc.c_str());
    // The constructor places a record holding only the checked name, so every other field keeps
    // the record's defaults.
    def_init(
        cls, class_name, [](T* self, nb::handle name) { new (self) T(ModuleDescriptor{checked_str(name, "name")}); },
        "name");
    // Each setter converts first and replaces the field only on success.
    def_rw(
        cls, "name", [](const T& self) { return self.record.name; },
        [](T& self, nb::handle value) { self.record.name = checked_str(value, "name"); });
    def_rw(
        cls, "is_critical", [](const T& self) { return self.record.is_critical; },
        [](T& self, nb::handle value) { self.record.is_critical = checked_bool(value, "is_critical"); });
    // The priority is held as a 32-bit signed integer, the value the sorter compares when it
    // places higher priorities first.
    def_rw(
        cls, "priority", [](const T& self) { return self.record.priority; },
        [](T& self, nb::handle value) { self.record.priority = checked_int<std::int32_t>(value, "priority"); });
    // The whole list is replaced; the sorter matches these names as exact bytes against module
    // names.
    def_rw(
        cls, "dependencies", [](const T& self) { return self.record.dependencies; },
        [](T& self, nb::handle value) { self.record.dependencies = checked_str_list(value, "dependencies"); });
  });
}

}  // namespace

nb::handle python_module_type() {
  return define_descriptor<TALQPythonModule>(
      "TALQPythonModule", "Describes a module (name, criticality, priority, dependencies); no builder accepts it.");
}

nb::handle python_module_adapter_type() {
  return define_descriptor<TALQPythonModuleAdapter>(
      "TALQPythonModuleAdapter", "Describes an asynchronous module for with_tqx_module and with_python_module.");
}

nb::handle python_service_module_type() {
  return define_descriptor<TALQPythonServiceModule>("TALQPythonServiceModule",
                                                    "Describes a synchronous module for with_module and with_modules.");
}

nb::handle python_async_service_module_type() {
  return define_descriptor<TALQPythonAsyncServiceModule>(
      "TALQPythonAsyncServiceModule", "Describes an asynchronous module for with_async_module and with_async_modules.");
}

}  // namespace talq::py
