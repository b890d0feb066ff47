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
    cls.def("__int__", [](const UnitEnumBox<E>& self) { return static_cast<long>(self.value); });
    cls.def("__repr__", [](const UnitEnumBox<E>& self) {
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

}  // namespace talq::py

// Lets bound functions take and return E itself; PyName is the class name
// shown in signatures.
#define TALQ_UNIT_ENUM_CASTER(E, PyName)                                                                     \
  namespace nanobind::detail {                                                                         \
  template <>                                                                                          \
  struct type_caster<E> {                                                                              \
    NB_TYPE_CASTER(E, const_name(PyName))                                                              \
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {                                    \
      auto* box = static_cast<::talq::py::UnitEnumBox<E>*>(nullptr);                                   \
      if (!nb_type_get(&typeid(::talq::py::UnitEnumBox<E>), src.ptr(), 0, nullptr, (void**)&box) ||     \
          box == nullptr)                                                                              \
        return false;                                                                                  \
      value = box->value;                                                                              \
      return true;                                                                                     \
    }                                                                                                  \
    static handle from_cpp(E src, rv_policy, cleanup_list*) noexcept {                                 \
      PyObject* obj = ::talq::py::UnitEnumRegistry<E>::singletons[static_cast<std::size_t>(src)];      \
      Py_XINCREF(obj);                                                                                 \
      return obj;                                                                                      \
    }                                                                                                  \
  };                                                                                                   \
  }
