// Trace and span identifiers: UUID version 4 values whose text is the
// lower-case hexadecimal form with hyphens. They are kept as their 16 bytes
// and turned into text only at the edges; parse() accepts exactly the texts
// that text() produces, so an id compares equal to another exactly when the
// texts do.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace talq {

struct TALQUuid {
  std::array<std::uint8_t, 16> bytes{};

  static constexpr std::size_t kTextSize = 36;

  // A fresh random (version 4) id from the kernel's random source; the
  // system's UUID library makes it when that source is unavailable.
  static TALQUuid generate_v4();
  // The canonical lower-case text only; anything else is nullopt.
  static std::optional<TALQUuid> parse(std::string_view text);

  // Writes kTextSize characters.
  void write_text(char* out) const;
  std::string text() const;

  friend bool operator==(const TALQUuid&, const TALQUuid&) = default;
};

struct TALQUuidHash {
  std::size_t operator()(const TALQUuid& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // The bytes are random already; mixing the halves is enough.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

using TALQTraceId = TALQUuid;
using TALQSpanId = TALQUuid;

}  // namespace talq
