// TALQConfig: the flat configuration store, a map from dotted key texts
// ("log.level") to value texts, with typed reads.
//
// Values are stored as given; typing happens only when a value is read, and
// every typed getter answers nullopt both for a missing key and for a value of
// the wrong form, so callers apply their own default. A TALQConfig is a plain
// value: copies are independent. It has no lock; one thread uses an instance
// at a time (the configuration manager guards its own copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talq {

// Lets the map be searched with a string_view without building a string.
struct ConfigKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

class TALQConfig {
 public:
  using Map = std::unordered_map<std::string, std::string, ConfigKeyHash, std::equal_to<>>;

  TALQConfig() = default;
  explicit TALQConfig(Map values) : values_(std::move(values)) {}

  // Inserts the pair, replacing the value of an existing key.
  void set(std::string key, std::string value) { values_.insert_or_assign(std::move(key), std::move(value)); }

  // The stored value exactly as stored (untrimmed).
  std::optional<std::string> get_str(std::string_view key) const;
  std::optional<std::string> get(std::string_view key) const { return get_str(key); }
  // The stored value without a copy; null when absent. Valid until the store changes.
  const std::string* find(std::string_view key) const;

  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<float> get_f32(std::string_view key) const;
  std::optional<double> get_f64(std::string_view key) const;
  std::optional<std::uint64_t> get_u64(std::string_view key) const;

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t len() const { return values_.size(); }
  // Both walk the map in its own order, so the n-th value belongs to the n-th key.
  std::vector<std::string> keys() const;
  std::vector<std::string> values() const;

  const Map& map() const { return values_; }
  Map& map() { return values_; }

 private:
  Map values_;
};

// --- Value texts --------------------------------------------------------------
// The rules behind the typed getters, usable on any text.

// Removes every character with the Unicode White_Space property from both
// ends. A text that is not valid UTF-8 is trimmed up to its first bad byte.
std::string_view trim_unicode_whitespace(std::string_view text);

// After trimming and lower-casing ASCII letters: "1", "on", "yes", "true" are
// true; "0", "no", "off", "false" are false; anything else is nullopt.
std::optional<bool> parse_bool_text(std::string_view text);

// After trimming: an optional "+" and one or more ASCII digits, at most
// 18446744073709551615. Leading zeros are allowed; nothing else is.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);

// After trimming: an optional sign, then inf, infinity or nan in any letter
// case, or digits with an optional point and an optional exponent (digits on
// at least one side of the point). The result is the nearest value of the
// width; magnitudes past its range give an infinity of that sign.
std::optional<double> parse_f64_text(std::string_view text);
std::optional<float> parse_f32_text(std::string_view text);

}  // namespace talq
