#include "base/uuid.hpp"

#include <memory>

#include "base/env.hpp"

namespace talq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

TALQUuid TALQUuid::generate_v4(const Env& env) {
  TALQUuid id;
  env.random_bytes(id.bytes);
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

TALQUuid TALQUuid::generate_v4() {
  static const std::shared_ptr<const Env> env = Env::standard();
  return generate_v4(*env);
}

std::string uuid_v4_text(const Env& env) { return TALQUuid::generate_v4(env).text(); }

std::string uuid_v4_text() { return TALQUuid::generate_v4().text(); }

std::optional<TALQUuid> TALQUuid::parse(std::string_view text) {
  if (text.size() != kTextSize) return std::nullopt;
  TALQUuid id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < kTextSize;) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

void TALQUuid::write_text(char* out) const {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xF];
  }
}

std::string TALQUuid::text() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

}  // namespace talq
