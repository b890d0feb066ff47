// Enums without data, as Python sees them: a final class with no constructor
// and one singleton object per value, stored as a class attribute, with
// `__int__` (the value) and `__repr__` ("Class.Name"). They compare by
// identity only. Bind an enum with define_unit_enum and declare its caster
// with TALQ_UNIT_ENUM_CASTER, after which bound functions take and return the
// C++ enum directly and always hand out the singletons.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "py/common.hpp"

namespace talq::py {

// The object held by Python for one value of E.
template <typename E>
struct UnitEnumBox {
  E value;
};

template <typename E>
struct UnitEnumRegistry {
  // Borrowed pointers to the singletons, kept for the life of the process.
  static inline std::array<PyObject*, 64> singletons{};
  static inline std::string class_name;
  static inline const std::string_view* names = nullptr;
};

// Creates the class `class_name` with one attribute per entry of `names`
// (value i is names[i]). `names` must outlive the process (a constexpr table).
template <typename E, std::size_t N>
nb::handle define_unit_enum(const char* class_name, const std::array<std::string_view, N>& names, const char* doc) {
  static_assert(N <= 64);
  return define_once<UnitEnumBox<E>>([&](nb::handle scope) {
    using Registry = UnitEnumRegistry<E>;
    Registry::class_name = class_name;
    Registry::names = names.data();
    nb::class_<UnitEnumBox<E>> cls(scope, class_name, nb::is_final(), doc);
    def_special(cls, "__int__", [](const UnitEnumBox<E>& self) { return static_cast<long>(self.value); });
    def_special(cls, "__repr__", [](const UnitEnumBox<E>& self) {
      return UnitEnumRegistry<E>::class_name + "." +
             std::string(UnitEnumRegistry<E>::names[static_cast<std::size_t>(self.value)]);
    });
    for (std::size_t i = 0; i < N; ++i) {
      nb::object value = nb::cast(UnitEnumBox<E>{static_cast<E>(i)});
      Registry::singletons[i] = value.ptr();
      nb::setattr(cls, std::string(names[i]).c_str(), value);
      value.release();  // the registry's reference, never dropped
    }
  });
}

// The member that `value` is, or TypeError "argument '{name}': '{type}'
// object cannot be converted to '{class}'", like every other argument.
template <typename E>
E checked_enum(nb::handle value, const char* name) {
  return checked_instance<UnitEnumBox<E>>(value, name).value;
}

template <typename E>
nb::object unit_enum_object(E value) {
  return nb::borrow(UnitEnumRegistry<E>::singletons[static_cast<std::size_t>(value)]);
}

// Adds a static method to an enum class made by define_unit_enum, once (a
// later call finds it and does nothing): def_unit_enum_static(type,
// "from_string", [](nb::handle s) {...}, "doc", "s"), with def_static_method's
// text signature and argument handling; `doc` may be nullptr.
template <typename Fn, typename... Names>
void def_unit_enum_static(nb::handle type, const char* name, Fn&& fn, const char* doc, Names... args) {
  if (nb::hasattr(type, name)) return;
  const std::string sig = plain_signature(name, {args...}, false);
  detail::def_with_required_args<0>(
      name, std::forward<Fn>(fn),
      [&](auto&& f, auto&&... specs) {
        nb::object function = doc != nullptr
                                  ? nb::cpp_function(std::forward<decltype(f)>(f), std::move(specs)..., nb::name(name),
                                                     nb::scope(type), nb::sig(sig.c_str()), doc)
                                  : nb::cpp_function(std::forward<decltype(f)>(f), std::move(specs)..., nb::name(name),
                                                     nb::scope(type), nb::sig(sig.c_str()));
        nb::object method = nb::steal(PyStaticMethod_New(function.ptr()));
        if (!method.is_valid()) throw nb::python_error();
        nb::setattr(type, name, method);
      },
      args...);
}

// Gives an enum class a __str__ of the member name alone (once).
template <typename E, std::size_t N>
nb::handle with_name_str(nb::handle cls, const std::array<std::string_view, N>& names) {
  nb::object own = nb::getattr(cls, "__dict__");
  if (PyMapping_HasKeyString(own.ptr(), "__str__")) return cls;
  const std::string_view* table = names.data();
  nb::setattr(
      cls, "__str__",
      nb::cpp_function(
          [table](const UnitEnumBox<E>& self) { return std::string(table[static_cast<std::size_t>(self.value)]); },
          nb::is_method(), nb::sig("def __str__(self)")));
  return cls;
}

}  // namespace talq::py

// Lets bound functions take and return E itself; PyName is the class name
// shown in signatures.
#define TALQ_UNIT_ENUM_CASTER(E, PyName)                                                                            \
  namespace nanobind::detail {                                                                                      \
  template <>                                                                                                       \
  struct type_caster<E> {                                                                                           \
    NB_TYPE_CASTER(E, const_name(PyName))                                                                           \
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {                                                 \
      auto* box = static_cast<::talq::py::UnitEnumBox<E>*>(nullptr);                                                \
      if (!nb_type_get(&typeid(::talq::py::UnitEnumBox<E>), src.ptr(), 0, nullptr, (void**)&box) || box == nullptr) \
        return false;                                                                                               \
      value = box->value;                                                                                           \
      return true;                                                                                                  \
    }                                                                                                               \
    static handle from_cpp(E src, rv_policy, cleanup_list*) noexcept {                                              \
      PyObject* obj = ::talq::py::UnitEnumRegistry<E>::singletons[static_cast<std::size_t>(src)];                   \
      Py_XINCREF(obj);                                                                                              \
      return obj;                                                                                                   \
    }                                                                                                               \
  };                                                                                                                \
  }
