// base64url without padding (RFC 4648 section 5), the encoding of every
// segment of a compact JSON Web Token. Pure functions, callable from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talq {

void append_base64url(std::string& out, std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// Only the canonical form is read: the URL-safe alphabet, no padding, no
// white space, and zero bits where the last character has spare ones.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace talq
