// What the device bindings share: the member-name text form of two enums and
// the clock the bindings stamp records with. Included by the *_py.cpp files
// only.
#pragma once

#include <string>

#include "base/env.hpp"
#include "base/system_time.hpp"
#include "device/device_kinds.hpp"
#include "device/scheduling.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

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

inline TALQSystemTime device_now() { return TALQSystemTime::now(*Env::standard()); }

}  // namespace talq::py
