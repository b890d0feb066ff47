// The UTF-8 check every text boundary of the system uses. Pure; safe from any
// thread.
#pragma once

#include <string_view>

namespace talq {

// True when `text` is valid UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace talq
