// The binding toolkit: the one header every *_py.cpp includes. A binding
// file converts arguments and results and nothing else; all behaviour,
// checks and parsing live in the core.
//
// How a component writes src/<component>/<component>_py.cpp:
//  1. Type factory: one function per Python class, declared in py/bindings.hpp,
//     creating the class once per process with define_once:
//       nb::handle cache_manager_type() {
//         return define_once<TALQCacheManager>([](nb::handle scope) {
//           nb::class_<TALQCacheManager> cls(scope, "TALQCacheManager", nb::is_final(),
//                                            "TALQCacheManager(capacity)\n--\n\nWhat it is for.");
//           ...
//         });
//       }
//     The docstring's first lines give the constructor's text signature.
//     A class Python may hold but neither create nor read is one line:
//     define_opaque<TALQFrame>("TALQFrame", "Protocol frame").
//  2. Arguments arrive as nb::handle (nb::arg("x").none(), so None reaches
//     the check) and are converted with the checked_* helpers (common.hpp):
//     checked_str/_str_view/_bool/_double/_int<T>/_str_list/_bytes; a bound
//     class's instance with checked_instance<T>(value, "x"). Each raises
//     TypeError "argument 'x': ..." (OverflowError out of range).
//  3. Methods: def_method(cls, "name", fn, doc, "arg1", "arg2") gives the plain
//     text signature "def name(self, arg1, arg2)"; def_static_method for
//     static ones. A get_x/set_x pair over one value: def_get_set. On the hot
//     path, a METH_FASTCALL method: def_fast_method, and a static one that
//     keeps nanobind's handling of odd calls: def_fast_static_method
//     (fast_call.hpp). A special method (__str__, __len__, __getitem__
//     ...): def_special(cls, "__len__", fn), which keeps its typed signature.
//     A constructor with arguments: def_init(cls, "TALQX", fn, "arg1",
//     "arg2=5"), "=literal" giving an optional argument its default. A
//     call that leaves a required argument out raises TypeError naming it.
//  4. Properties: def_field(cls, "name", &T::member, doc) over a record's
//     field, converted by the field's type (checked_as); def_ro / def_rw for
//     anything else (deleting raises "can't delete attribute"). An argument
//     where None means "none": checked_optional<T>(value, "x").
//  5. Results: to_str / to_str_or_none (Utf8::Lossy for outside text); a
//     fallible core call through unwrap(result, "Failed to ...: "), which
//     raises RuntimeError with that prefix and the error's display text; other
//     Python errors with raise(PyExc_ValueError, message).
//     A call that waits on files or the disk runs its core work inside
//     without_gil([&] { return core_call(...); }), between the conversions;
//     a constructor that waits so builds its value and places it with
//     place_once(self, without_gil(...)), which refuses a second __init__
//     that ran alongside.
//  6. Enums without data: define_unit_enum<E>("TALQX", kXNames, doc), and
//     a TALQ_UNIT_ENUM_CASTER(talq::E, "TALQX") line in the component's own
//     binding header (src/<component>/<component>_py.hpp, or
//     src/<component>/py/<component>_py.hpp beside a py/ folder), which every
//     binding file taking or returning E includes (another component's too);
//     bound functions then take and return E and Python gets the class
//     singletons.
//     A static method on the enum class: def_unit_enum_static; a __str__ of
//     the member name: with_name_str.
//  7. Enums with data: a traits struct and define_data_enum (data_enum.hpp);
//     error_py.cpp is the worked example.
//  8. Registration: list the factory in src/py/module.cpp's table, under the
//     component's comment in kTopLevel and in its submodule's entry of
//     kSubmodules, in the order Python must see; and the *_py.cpp file in the
//     BINDINGS of the component's talq_component() call.
#pragma once

#include "py/bindings.hpp"
#include "py/common.hpp"
#include "py/data_enum.hpp"
#include "py/fast_call.hpp"
#include "py/unit_enum.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace talq::py {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The checked conversion chosen by the C++ type: bool, an integer, a real
// number, str, a list of str, an enum without data, an optional of one of
// these (None gives none), or a copy of a bound class's instance.
template <typename T>
T checked_as(nb::handle value, const char* name);

template <typename T>
std::optional<T> checked_optional(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return checked_as<T>(value, name);
}

template <typename T>
T checked_as(nb::handle value, const char* name) {
  if constexpr (std::is_same_v<T, bool>) {
    return checked_bool(value, name);
  } else if constexpr (std::is_integral_v<T>) {
    return checked_int<T>(value, name);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(checked_double(value, name));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return checked_str(value, name);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return checked_str_list(value, name);
  } else if constexpr (std::is_enum_v<T>) {
    return checked_enum<T>(value, name);
  } else if constexpr (is_optional<T>::value) {
    return checked_optional<typename T::value_type>(value, name);
  } else {
    return checked_instance<T>(value, name);
  }
}

// A read-write property over a record's field; the setter converts with
// checked_as and names the property in its errors.
template <typename Cls, typename Record, typename Field>
void def_field(Cls& cls, const char* name, Field Record::*member, const char* doc = nullptr) {
  def_rw(
      cls, name, [member](const Record& self) { return self.*member; },
      [member, name](Record& self, nb::handle v) { self.*member = checked_as<Field>(v, name); }, doc);
}

}  // namespace talq::py
