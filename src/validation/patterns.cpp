#include "validation/patterns.hpp"

#include <re2/re2.h>

namespace talq::validation {
namespace {

RE2::Options pattern_options() {
  RE2::Options options;  // UTF-8, case-sensitive, single-line: `$` only at the end
  options.set_log_errors(false);
  options.set_never_capture(true);  // only "is there a match" is ever asked
  return options;
}

// The texts as the rules define them, with `\d` already in RE2's spelling.
// The IPv4 pattern keeps ASCII digits: an address written in another
// script's digits is not an address.
const char* pattern_text(FixedPattern pattern) {
  switch (pattern) {
    case FixedPattern::Email: return R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)";
    case FixedPattern::Ip: return R"(^([0-9]{1,3}\.){3}[0-9]{1,3}$)";
    case FixedPattern::Uuid:
      return R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)";
    case FixedPattern::Base64: return R"(^[A-Za-z0-9+/]*={0,2}$)";
    case FixedPattern::Alphanumeric: return R"(^[a-zA-Z0-9]+$)";
    case FixedPattern::Numeric: return R"(^-?\p{Nd}+(\.\p{Nd}+)?$)";
  }
  return "";
}

template <FixedPattern P>
const RE2& fixed() {
  static const RE2 re(pattern_text(P), pattern_options());
  return re;
}

// Every fixed pattern is anchored at both ends (^...$), so a match anchored
// at both ends is the same answer; asking for it directly skips RE2's
// argument handling.
bool whole_match(const RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

}  // namespace

bool matches(FixedPattern pattern, std::string_view text) {
  switch (pattern) {
    case FixedPattern::Email: return whole_match(fixed<FixedPattern::Email>(), text);
    case FixedPattern::Ip: return whole_match(fixed<FixedPattern::Ip>(), text);
    case FixedPattern::Uuid: return whole_match(fixed<FixedPattern::Uuid>(), text);
    case FixedPattern::Base64: return whole_match(fixed<FixedPattern::Base64>(), text);
    case FixedPattern::Alphanumeric: return whole_match(fixed<FixedPattern::Alphanumeric>(), text);
    case FixedPattern::Numeric: return whole_match(fixed<FixedPattern::Numeric>(), text);
  }
  return false;
}

std::string unicode_digit_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 == pattern.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = pattern[i + 1];
    if (next == 'd') {
      out.append("\\p{Nd}");
    } else if (next == 'D') {
      out.append("\\P{Nd}");
    } else if (next == 'Q') {
      // Quoted text runs to \E (or to the end) and is copied as it stands.
      const std::size_t end = pattern.find("\\E", i + 2);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out.append(pattern.substr(i, stop - i));
      i = stop;
      continue;
    } else {
      out.push_back(c);
      out.push_back(next);
    }
    i += 2;
  }
  return out;
}

CompiledPattern::CompiledPattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
CompiledPattern::CompiledPattern(CompiledPattern&&) noexcept = default;
CompiledPattern& CompiledPattern::operator=(CompiledPattern&&) noexcept = default;
CompiledPattern::~CompiledPattern() = default;

std::expected<CompiledPattern, std::string> CompiledPattern::compile(std::string_view pattern) {
  const std::string translated = unicode_digit_classes(pattern);
  auto re = std::make_unique<RE2>(re2::StringPiece(translated.data(), translated.size()), pattern_options());
  if (!re->ok()) return std::unexpected(re->error());
  return CompiledPattern(std::move(re));
}

bool CompiledPattern::search(std::string_view text) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace talq::validation
