// Python classes of the configuration: TALQConfig, a standalone store that
// Python fills itself, and TALQConfigManager, whose sources Python may add
// but never load (only a manager handed out by the service context reads a
// loaded configuration).
#include <cstdint>
#include <new>
#include <string>

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "py/bindings.hpp"
#include "py/common.hpp"

namespace talq::py {
namespace {

nb::object text_or_none(const std::string* text) {
  if (text == nullptr) return nb::none();
  return nb::str(text->data(), text->size());
}

// The getters are the hot path of configuration reads from Python, so they
// are plain fast-call methods (METH_FASTCALL | METH_KEYWORDS): one `key` argument (positional or keyword),
// without the general overload dispatch. `Method` supplies the name, the doc
// and `call(const T&, std::string_view key) -> nb::object`.
template <typename T, typename Method>
PyObject* key_method(PyObject* self, PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) noexcept {
  try {
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (positional + keywords != 1) {
      raise(PyExc_TypeError, std::string(Method::name) + "() takes exactly one argument 'key' (" +
                                 std::to_string(positional + keywords) + " given)");
    }
    if (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "key") != 0) {
      raise(PyExc_TypeError, std::string(Method::name) + "() got an unexpected keyword argument '" +
                                 nb::str(PyTuple_GET_ITEM(kwnames, 0)).c_str() + "'");
    }
    if (!nb::inst_ready(self)) raise(PyExc_TypeError, std::string(Method::name) + "(): the object is not initialized");
    return Method::call(*nb::inst_ptr<T>(self), checked_str_view(args[0], "key")).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

template <typename T, typename Method, typename Cls>
void def_key_method(Cls& cls) {
  static PyMethodDef def = {Method::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&key_method<T, Method>)),
                            METH_FASTCALL | METH_KEYWORDS, Method::doc};
  nb::object descriptor = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
  if (!descriptor.is_valid()) throw nb::python_error();
  nb::setattr(cls, Method::name, descriptor);
}

struct ConfigGet {
  static constexpr const char* name = "get";
  static constexpr const char* doc = "get($self, /, key)\n--\n\nThe value exactly as stored, or None.";
  static nb::object call(const TALQConfig& self, std::string_view key) { return text_or_none(self.find(key)); }
};

struct ConfigGetF64 {
  static constexpr const char* name = "get_f64";
  static constexpr const char* doc = "get_f64($self, /, key)\n--\n\nThe value as a float, or None.";
  static nb::object call(const TALQConfig& self, std::string_view key) {
    const std::string* text = self.find(key);
    const std::optional<double> value = text ? parse_f64_text(*text) : std::nullopt;
    return value ? nb::float_(*value) : nb::none();
  }
};

struct ConfigGetUsize {
  static constexpr const char* name = "get_usize";
  static constexpr const char* doc =
      "get_usize($self, /, key)\n--\n\nThe value as a non-negative int of at most 64 bits, or None.";
  static nb::object call(const TALQConfig& self, std::string_view key) {
    const std::string* text = self.find(key);
    const std::optional<std::uint64_t> value = text ? parse_u64_text(*text) : std::nullopt;
    if (!value) return nb::none();
    return nb::steal(PyLong_FromUnsignedLongLong(*value));
  }
};

struct ConfigContains {
  static constexpr const char* name = "contains";
  static constexpr const char* doc = "contains($self, /, key)\n--\n\nWhether the key is stored.";
  static nb::object call(const TALQConfig& self, std::string_view key) { return nb::bool_(self.contains(key)); }
};

struct ManagerGet {
  static constexpr const char* name = "get";
  static constexpr const char* doc =
      "get($self, /, key)\n--\n\nThe loaded value of the key exactly as stored, or None.";
  static nb::object call(const TALQConfigManager& self, std::string_view key) {
    const std::optional<std::string> value = self.get(key);
    if (!value) return nb::none();
    return nb::str(value->data(), value->size());
  }
};

}  // namespace

nb::handle config_type() {
  return define_once<TALQConfig>([](nb::handle scope) {
    nb::class_<TALQConfig> cls(scope, "TALQConfig", nb::is_final(),
                               "TALQConfig()\n--\n\n"
                               "A flat key-value store of configuration texts with typed reads. Typed reads trim "
                               "Unicode white space and answer None for a missing key or a value of the wrong form.");
    cls.def(nb::init<>())
        .def("set",
             [](TALQConfig& self, nb::handle key, nb::handle value) {
               self.set(checked_str(key, "key"), checked_str(value, "value"));
             },
             nb::arg("key").none(), nb::arg("value").none(),
             "Stores the value under the key, replacing an earlier value.")
        .def("len", [](const TALQConfig& self) { return self.len(); }, "The number of stored keys.")
        .def("keys", [](const TALQConfig& self) { return self.keys(); }, "All keys, in the store's order.")
        .def("values", [](const TALQConfig& self) { return self.values(); },
             "All values, in the same order as keys().");
    def_key_method<TALQConfig, ConfigGet>(cls);
    def_key_method<TALQConfig, ConfigGetF64>(cls);
    def_key_method<TALQConfig, ConfigGetUsize>(cls);
    def_key_method<TALQConfig, ConfigContains>(cls);
  });
}

nb::handle config_manager_type() {
  return define_once<TALQConfigManager>([](nb::handle scope) {
    nb::class_<TALQConfigManager> cls(scope, "TALQConfigManager", nb::is_final(),
                                      "TALQConfigManager()\n--\n\n"
                                      "Configuration sources and the configuration loaded from them. Python cannot "
                                      "load a manager; one obtained from the service context reads its "
                                      "configuration.");
    cls.def(nb::init<>())
        .def("add_file_source",
             [](TALQConfigManager& self, nb::handle path) { self.add_file_source(checked_str(path, "path")); },
             nb::arg("path").none(), "Appends a configuration file source.")
        .def("add_environment_source", [](TALQConfigManager& self) { self.add_environment_source(); },
             "Appends the environment source (TALQ_ variables).");
    def_key_method<TALQConfigManager, ManagerGet>(cls);
  });
}

}  // namespace talq::py
