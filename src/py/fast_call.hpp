// Methods on the hot path of Python calls (configuration reads): a plain
// METH_FASTCALL | METH_KEYWORDS method of one argument, without nanobind's
// overload dispatch. A method is a struct:
//   struct ConfigGet {
//     static constexpr const char* name = "get";
//     static constexpr const char* arg = "key";
//     static constexpr const char* doc = "get($self, /, key)\n--\n\nThe value, or None.";
//     static nb::object call(const TALQConfig& self, nb::handle key);
//   };
// bound with def_fast_method<TALQConfig, ConfigGet>(cls). The argument may be
// given by position or by keyword; exceptions become Python errors.
#pragma once

#include <new>
#include <string>

#include "py/common.hpp"

namespace talq::py {

template <typename T, typename Method>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) noexcept {
  try {
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (positional + keywords != 1) {
      raise(PyExc_TypeError, std::string(Method::name) + "() takes exactly one argument '" + Method::arg + "' (" +
                                 std::to_string(positional + keywords) + " given)");
    }
    if (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), Method::arg) != 0) {
      raise(PyExc_TypeError, std::string(Method::name) + "() got an unexpected keyword argument '" +
                                 nb::str(PyTuple_GET_ITEM(kwnames, 0)).c_str() + "'");
    }
    if (!nb::inst_ready(self)) raise(PyExc_TypeError, std::string(Method::name) + "(): the object is not initialized");
    return Method::call(*nb::inst_ptr<T>(self), nb::handle(args[0])).release().ptr();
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
void def_fast_method(Cls& cls) {
  static PyMethodDef def = {Method::name,
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<T, Method>)),
                            METH_FASTCALL | METH_KEYWORDS, Method::doc};
  nb::object descriptor = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
  if (!descriptor.is_valid()) throw nb::python_error();
  nb::setattr(cls, Method::name, descriptor);
}

}  // namespace talq::py
