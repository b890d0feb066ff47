// Methods on the hot path of Python calls (configuration reads, span starts
// and ends): a plain METH_FASTCALL | METH_KEYWORDS method, without nanobind's
// overload dispatch. A method is a struct naming its arguments:
//   struct ConfigGet {
//     static constexpr const char* name = "get";
//     static constexpr std::array<const char*, 1> args = {"key"};
//     static constexpr const char* doc = "get($self, /, key)\n--\n\nThe value, or None.";
//     static nb::object call(const TALQConfig& self, nb::handle key);
//   };
// bound with def_fast_method<TALQConfig, ConfigGet>(cls); `call` takes one
// nb::handle per name. Every argument is required and may be given by
// position or by keyword; exceptions become Python errors.
//
// Static methods on the hot path (a check called once per value of a large
// batch): def_fast_static_method, below.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "py/common.hpp"

namespace talq::py {

namespace fast_call_detail {

// Called inside a catch block: the exception in flight becomes the pending
// Python error (a Python error as it is, std::bad_alloc as MemoryError, any
// other std::exception as RuntimeError).
inline void set_python_error() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

[[noreturn]] inline void wrong_count(const char* method, std::size_t expected, Py_ssize_t given, const char* only_arg) {
  if (expected == 1) {
    raise(PyExc_TypeError, std::string(method) + "() takes exactly one argument '" + only_arg + "' (" +
                               std::to_string(given) + " given)");
  }
  raise(PyExc_TypeError, std::string(method) + "() takes exactly " + std::to_string(expected) + " arguments (" +
                             std::to_string(given) + " given)");
}

// Puts the call's arguments in the order of `names`, raising TypeError for a
// missing, surplus, unknown or repeated one.
template <std::size_t N>
std::array<PyObject*, N> bind_arguments(const char* method, const std::array<const char*, N>& names,
                                        PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) {
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (positional + keywords != static_cast<Py_ssize_t>(N)) wrong_count(method, N, positional + keywords, names[0]);
  std::array<PyObject*, N> slots{};
  for (Py_ssize_t i = 0; i < positional; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    std::size_t j = 0;
    while (j < N && PyUnicode_CompareWithASCIIString(keyword, names[j]) != 0) ++j;
    if (j == N) {
      raise(PyExc_TypeError,
            std::string(method) + "() got an unexpected keyword argument '" + nb::str(keyword).c_str() + "'");
    }
    if (slots[j] != nullptr) {
      raise(PyExc_TypeError, std::string(method) + "() got multiple values for argument '" + names[j] + "'");
    }
    slots[j] = args[positional + k];
  }
  return slots;
}

}  // namespace fast_call_detail

template <typename T, typename Method>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) noexcept {
  try {
    const auto slots = fast_call_detail::bind_arguments(Method::name, Method::args, args, positional, kwnames);
    if (!nb::inst_ready(self)) raise(PyExc_TypeError, std::string(Method::name) + "(): the object is not initialized");
    T& target = *nb::inst_ptr<T>(self);
    return std::apply([&](auto... arg) { return Method::call(target, nb::handle(arg)...); }, slots).release().ptr();
  } catch (...) {
    fast_call_detail::set_python_error();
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

namespace fast_call_detail {

// The same method bound by nanobind (def_static_method): it takes every call
// the fast path leaves alone. Set once when the class is made, kept for the
// life of the process like the class.
template <typename Method>
inline PyObject* fast_static_fallback = nullptr;

template <typename Fn>
struct handle_arity;
template <typename... H>
struct handle_arity<nb::object (*)(H...)> {
  static constexpr std::size_t value = sizeof...(H);
};

template <typename Method, std::size_t... I>
PyObject* call_with_handles(PyObject* const* args, std::index_sequence<I...>) {
  return Method::call(nb::handle(args[I])...).release().ptr();
}

}  // namespace fast_call_detail

template <typename Method>
PyObject* fast_static_method(PyObject*, PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) noexcept {
  constexpr std::size_t arity = fast_call_detail::handle_arity<decltype(&Method::call)>::value;
  if (kwnames != nullptr || positional != static_cast<Py_ssize_t>(arity)) {
    return PyObject_Vectorcall(fast_call_detail::fast_static_fallback<Method>, args,
                               static_cast<std::size_t>(positional), kwnames);
  }
  try {
    return fast_call_detail::call_with_handles<Method>(args, std::make_index_sequence<arity>());
  } catch (...) {
    fast_call_detail::set_python_error();
  }
  return nullptr;
}

// A static method of nb::handle arguments returning nb::object:
//   struct CheckEmail {
//     static constexpr const char* name = "validate_email";
//     static nb::object call(nb::handle value);
//   };
//   def_fast_static_method<CheckEmail>(cls, "doc or nullptr", "value");
// It is bound with def_static_method first (same signature, docstring and
// argument handling), then replaced by a METH_FASTCALL builtin with the same
// name, qualified name and docstring. A call with exactly the arguments by
// position runs Method::call directly, without nanobind's dispatch; every
// other call (keywords, an argument left out or one too many) goes to the
// nanobind function, so it behaves and words its errors as before.
template <typename Method, typename Cls, typename... Names>
void def_fast_static_method(Cls& cls, const char* doc, Names... args) {
  static_assert(sizeof...(Names) == fast_call_detail::handle_arity<decltype(&Method::call)>::value,
                "one name per argument");
  def_static_method(cls, Method::name, &Method::call, doc, args...);
  nb::object bound = nb::getattr(cls, Method::name);
  fast_call_detail::fast_static_fallback<Method> = bound.inc_ref().ptr();
  static const std::string docstring = nb::cast<std::string>(nb::getattr(bound, "__doc__"));
  static PyMethodDef def = {Method::name,
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_static_method<Method>)),
                            METH_FASTCALL | METH_KEYWORDS, docstring.c_str()};
  nb::object module_name = nb::getattr(bound, "__module__");
  nb::object function = nb::steal(PyCFunction_NewEx(&def, cls.ptr(), module_name.ptr()));
  if (!function.is_valid()) throw nb::python_error();
  nb::object method = nb::steal(PyStaticMethod_New(function.ptr()));
  if (!method.is_valid()) throw nb::python_error();
  nb::setattr(cls, Method::name, method);
}

}  // namespace talq::py
