// Shared helpers of the binding layer. Every *_py.cpp file includes this one
// header; it gathers the conventions of the Python surface so each binding
// file stays a list of definitions:
//   - class creation in a scope whose name makes `__module__` read "builtins",
//     once per class and process (define_once);
//   - TALQError -> RuntimeError with a method's own prefix (raise_error, unwrap);
//   - checked integer and argument conversion that names the argument;
//   - properties that refuse deletion with "can't delete attribute";
//   - enums without data (unit_enum.hpp) and with data (__match_args__ etc.).
#pragma once

#include <concepts>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/error.hpp"

namespace talq::py {

namespace nb = nanobind;

// The scope every class is created in: a private module object named
// "builtins", so that nanobind gives each type that `__module__`. Types are
// attached to the real modules by the registration table (module.cpp).
nb::handle class_scope();

// Returns the type object bound to T, creating it with `define(scope)` the
// first time. Every later registration of the class uses the same object.
template <typename T, typename Define>
nb::handle define_once(Define&& define) {
  nb::handle type = nb::type<T>();
  if (!type.is_valid()) {
    define(class_scope());
    type = nb::type<T>();
  }
  return type;
}

// --- Errors -----------------------------------------------------------------

// Raises RuntimeError("{prefix}{error's display text}").
[[noreturn]] void raise_error(const TALQError& error, std::string_view prefix = {});
// Raises the given Python exception type with a UTF-8 message (invalid bytes
// are replaced, never a decoding failure).
[[noreturn]] void raise(PyObject* exception_type, std::string_view message);

template <typename T>
T unwrap(TALQResult<T>&& result, std::string_view prefix = {}) {
  if (!result) raise_error(result.error(), prefix);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// --- Argument conversion ----------------------------------------------------

// Python's name for the type of `value` ("str", "NoneType").
std::string python_type_name(nb::handle value);

// An int within T's range. A value that is not an int raises TypeError
// "argument '{name}': '{type}' object cannot be interpreted as an integer";
// one out of range raises OverflowError.
long long checked_long_long(nb::handle value, const char* name, long long min, long long max);
unsigned long long checked_unsigned(nb::handle value, const char* name, unsigned long long max);

template <std::integral T>
T checked_int(nb::handle value, const char* name) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(
        checked_long_long(value, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else {
    return static_cast<T>(checked_unsigned(value, name, std::numeric_limits<T>::max()));
  }
}

// A str, or TypeError "argument '{name}': ...".
std::string checked_str(nb::handle value, const char* name);
// The UTF-8 text of a str argument without a copy, valid while the argument
// lives (the call's duration).
std::string_view checked_str_view(nb::handle value, const char* name);
// A bool only: an int is refused.
bool checked_bool(nb::handle value, const char* name);
// Any real number (float, int, or an object with __float__ or __index__).
double checked_double(nb::handle value, const char* name);
// A list or tuple (any sequence) of str; a lone str is refused rather than
// split into characters.
std::vector<std::string> checked_str_list(nb::handle value, const char* name);
// bytes, bytearray or a sequence of ints 0..255; a str is refused.
std::vector<std::uint8_t> checked_bytes(nb::handle value, const char* name);

// --- Properties -------------------------------------------------------------

// A function object that raises AttributeError "can't delete attribute";
// used as the deleter of every property.
nb::handle property_deleter();
nb::object make_property(nb::handle getter, nb::handle setter, const char* doc);

// Read-only property: assignment raises AttributeError, deletion raises
// AttributeError "can't delete attribute".
template <typename Cls, typename Getter>
void def_ro(Cls& cls, const char* name, Getter&& getter, const char* doc = nullptr) {
  nb::object fget = nb::cpp_function(std::forward<Getter>(getter), nb::is_method(), nb::is_getter());
  nb::setattr(cls, name, make_property(fget, nb::none(), doc));
}

// Read-write property; the setter does its own argument checks.
template <typename Cls, typename Getter, typename Setter>
void def_rw(Cls& cls, const char* name, Getter&& getter, Setter&& setter, const char* doc = nullptr) {
  nb::object fget = nb::cpp_function(std::forward<Getter>(getter), nb::is_method(), nb::is_getter());
  nb::object fset = nb::cpp_function(std::forward<Setter>(setter), nb::is_method());
  nb::setattr(cls, name, make_property(fget, fset, doc));
}

// --- Enums with data --------------------------------------------------------

// Sets `__match_args__` on a variant class.
void set_match_args(nb::handle cls, std::initializer_list<std::string_view> names);

}  // namespace talq::py
