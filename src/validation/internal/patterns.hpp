// Regular expressions of the validation component, on RE2: matching takes
// time linear in the text whatever the pattern, so caller-supplied patterns
// (the schema validator's "pattern") cannot stall a thread.
//
// The dialect the rules rely on: case-sensitive; `^` and `$` anchor at the
// very start and end of the whole text (RE2's `$` never matches before a
// final line feed); `\d` is any Unicode decimal digit (general category Nd),
// which RE2 spells \p{Nd}, so caller patterns are rewritten before compiling.
//
// The fixed patterns are compiled once per process, on first use from any
// thread (a function-local static), and then only read. Every function here
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace talq {

enum class FixedPattern { Email, Ip, Uuid, Base64, Alphanumeric, Numeric };

// Whether the fixed pattern matches somewhere in `text`.
bool matches(FixedPattern pattern, std::string_view text);

// A pattern that is one class of ASCII bytes over the whole text.
struct WholeTextClass {
  std::array<std::uint8_t, 256> bytes{};  // 1 where the byte is in the class
  bool allows_empty = false;
};

// A caller's pattern, compiled afresh. The error is RE2's reason ("missing ):
// (", "pattern too large - compile failed").
class CompiledPattern {
 public:
  static std::expected<CompiledPattern, std::string> compile(std::string_view pattern);
  CompiledPattern(CompiledPattern&&) noexcept;
  CompiledPattern& operator=(CompiledPattern&&) noexcept;
  ~CompiledPattern();

  // Whether the pattern matches somewhere in `text` (unanchored search).
  bool search(std::string_view text) const;

 private:
  explicit CompiledPattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
  std::optional<WholeTextClass> whole_text_class_;  // answers instead of re_ when set
};

// Rewrites `\d` to `\p{Nd}` and `\D` to `\P{Nd}` (also inside brackets),
// leaving escaped backslashes and \Q...\E quoted text alone.
std::string unicode_digit_classes(std::string_view pattern);

}  // namespace talq
