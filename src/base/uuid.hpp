// UUIDs of version 4 (random), the ids of traces, spans, queue messages and
// devices. Kept as their 16 bytes and turned into text only at the edges:
// the lower-case hexadecimal form with hyphens. parse() accepts exactly the
// texts that text() produces, so two ids are equal exactly when their texts
// are. Values; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace talq {

class Env;

struct TALQUuid {
  std::array<std::uint8_t, 16> bytes{};

  static constexpr std::size_t kTextSize = 36;

  // A fresh random id from the Env's random source (the kernel's, pooled per
  // thread, for the standard Env).
  static TALQUuid generate_v4(const Env& env);
  static TALQUuid generate_v4();
  // The canonical lower-case text only; anything else is nullopt.
  static std::optional<TALQUuid> parse(std::string_view text);

  // Writes kTextSize characters.
  void write_text(char* out) const;
  std::string text() const;

  friend bool operator==(const TALQUuid&, const TALQUuid&) = default;
};

// The text of a fresh random id: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4_text(const Env& env);
std::string uuid_v4_text();

struct TALQUuidHash {
  std::size_t operator()(const TALQUuid& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // The bytes are random already; mixing the halves is enough.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

}  // namespace talq
