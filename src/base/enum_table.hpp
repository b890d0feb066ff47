// Compile-time checks for tables indexed by an enum (names, labels, variant
// descriptions): a table must have exactly one entry per value, every one
// filled, so adding a value without its entry fails the build instead of
// printing an empty name. Use: static_assert(covers_enum<Last>(table)).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace talq {

// The number of values of an enum whose values run 0..Last.
template <auto Last>
inline constexpr std::size_t enum_count = static_cast<std::size_t>(Last) + 1;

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
