// The dotted keys the document readers build.
#include <charconv>

#include "config/internal/flatten.hpp"

namespace talq {

void append_index_key(std::string& prefix, std::size_t index) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, index);
  prefix += '.';
  prefix.append(buffer, result.ptr);
}

void append_member_key(std::string& prefix, std::string_view key) {
  if (!prefix.empty()) prefix += '.';
  prefix += key;
}

}  // namespace talq
