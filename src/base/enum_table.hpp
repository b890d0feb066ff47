// Compile-time checks for tables indexed by an enum (names, labels, variant
// descriptions): a table must have exactly one entry per value, every one
// filled, so adding a value without its entry fails the build instead of
// printing an empty name or reading past the table's end. Use:
// static_assert(covers_enum<Last>(table)), or enum_count<Last> for a size.
//
// `Last` names the enum's last value, and the build checks that it is: a
// value appended after it (or a gap before it) fails the build, so neither
// the count nor the tables can silently fall behind the enum. The enums
// carry no Count member for this, which would show in Python and switches.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace talq {
namespace enum_table_detail {

// The compiler's spelling of V: its name for an enumerator ("E::Name"), a
// cast for any other value ("(E)7").
template <auto V>
constexpr std::string_view value_spelling() {
  constexpr std::string_view text = __PRETTY_FUNCTION__;
  constexpr std::size_t at = text.find("V = ");
  return text.substr(at + 4);
}

template <auto V>
constexpr bool names_an_enumerator() {
  return !value_spelling<V>().starts_with('(');
}

template <auto Last, std::size_t... I>
constexpr bool enumerators_up_to(std::index_sequence<I...>) {
  using E = decltype(Last);
  using U = std::underlying_type_t<E>;
  return (names_an_enumerator<static_cast<E>(static_cast<U>(I))>() && ...);
}

}  // namespace enum_table_detail

// True when the values 0..Last are all enumerators of Last's enum and the
// value after Last is none.
template <auto Last>
constexpr bool is_last_enumerator() {
  using E = decltype(Last);
  static_assert(std::is_enum_v<E>);
  using U = std::underlying_type_t<E>;
  constexpr std::size_t count = static_cast<std::size_t>(Last) + 1;
  return enum_table_detail::enumerators_up_to<Last>(std::make_index_sequence<count>{}) &&
         !enum_table_detail::names_an_enumerator<static_cast<E>(static_cast<U>(count))>();
}

template <auto Last>
consteval std::size_t checked_enum_count() {
  static_assert(is_last_enumerator<Last>(),
                "not the enum's last value: a value was added after it; give it its table entries and name it here");
  return static_cast<std::size_t>(Last) + 1;
}

// The number of values of an enum whose values run 0..Last.
template <auto Last>
inline constexpr std::size_t enum_count = checked_enum_count<Last>();

template <typename Entry>
constexpr std::string_view entry_name(const Entry& entry) {
  if constexpr (std::is_convertible_v<Entry, std::string_view>) {
    return entry;
  } else {
    return entry.name;
  }
}

// True when `table` has one non-empty entry (a name, or an entry with a
// `name` member) for each value 0..Last.
template <auto Last, typename Entry, std::size_t N>
constexpr bool covers_enum(const std::array<Entry, N>& table) {
  if (N != enum_count<Last>) return false;
  for (const Entry& entry : table) {
    if (entry_name(entry).empty()) return false;
  }
  return true;
}

}  // namespace talq
