// Argument helpers shared by the device bindings: class-instance and enum
// arguments refused with a TypeError that names the argument, and the clock
// the bindings stamp records with. Included by the *_py.cpp files only.
#pragma once

#include <string>

#include "base/env.hpp"
#include "device/utc_time.hpp"
#include "device/device_kinds.hpp"
#include "device/scheduling.hpp"
#include "py/common.hpp"
#include "py/unit_enum.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQDeviceType, "TALQDeviceType")
TALQ_UNIT_ENUM_CASTER(talq::TALQDeviceStatus, "TALQDeviceStatus")
TALQ_UNIT_ENUM_CASTER(talq::TALQRequestSlaClass, "TALQRequestSlaClass")

namespace talq::py {

template <typename T>
T& instance_arg(nb::handle value, const char* name, const char* class_name) {
  if (!nb::isinstance<T>(value)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to '" + class_name + "'");
  }
  return nb::cast<T&>(value);
}

template <typename E>
E enum_arg(nb::handle value, const char* name, const char* class_name) {
  return instance_arg<UnitEnumBox<E>>(value, name, class_name).value;
}

// Gives an enum class a __str__ of the member name alone (once).
template <typename E, std::size_t N>
nb::handle with_name_str(nb::handle cls, const std::array<std::string_view, N>& names) {
  nb::object own = nb::getattr(cls, "__dict__");
  if (PyMapping_HasKeyString(own.ptr(), "__str__")) return cls;
  const std::string_view* table = names.data();
  nb::setattr(cls, "__str__",
              nb::cpp_function([table](const UnitEnumBox<E>& self) { return std::string(table[static_cast<std::size_t>(self.value)]); },
                               nb::is_method(), nb::sig("def __str__(self)")));
  return cls;
}

inline UtcTime device_now() { return utc_now(*Env::standard()); }

}  // namespace talq::py
