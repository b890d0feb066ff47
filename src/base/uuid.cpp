#include "base/uuid.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "base/env.hpp"

namespace talq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lower-case hexadecimal digit values; -1 for every other byte (upper-case
// digits included: only the canonical text parses).
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return table;
}();

// Where each byte's two digits start in the text form.
constexpr std::array<std::uint8_t, 16> kDigitOffsets = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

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
  // Ids come back from Python on every span end: one table look-up per digit
  // and no branch per position.
  if (text.size() != kTextSize || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  TALQUuid id;
  int invalid = 0;
  for (std::size_t i = 0; i < kDigitOffsets.size(); ++i) {
    const int high = kHexValue[static_cast<unsigned char>(text[kDigitOffsets[i]])];
    const int low = kHexValue[static_cast<unsigned char>(text[kDigitOffsets[i] + 1])];
    invalid |= high | low;  // negative once any digit is invalid
    id.bytes[i] = static_cast<std::uint8_t>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
  }
  if (invalid < 0) return std::nullopt;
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
