#include "validation/internal/patterns.hpp"

#include <re2/re2.h>

namespace talq {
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
    case FixedPattern::Uuid: return R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)";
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

namespace {

// The pattern when it is one bracket class of printable ASCII characters
// and ranges over the whole text, "^[a-z0-9_-]+$" (or "*"): the byte table
// of the class and whether the text may be empty. Such a class never
// matches a byte of a multi-byte character, so a byte scan answers exactly
// as RE2 would, several times faster than its automaton.
std::optional<WholeTextClass> whole_text_class(std::string_view pattern) {
  if (pattern.size() < 5 || !pattern.starts_with("^[") || !pattern.ends_with("$")) return std::nullopt;
  const char quantifier = pattern[pattern.size() - 2];
  if ((quantifier != '+' && quantifier != '*') || pattern[pattern.size() - 3] != ']') return std::nullopt;
  const std::string_view items = pattern.substr(2, pattern.size() - 5);
  if (items.empty() || items.front() == '^') return std::nullopt;
  const auto plain = [](char c) { return c >= 0x20 && c <= 0x7E && c != '\\' && c != '[' && c != ']'; };
  WholeTextClass out;
  out.allows_empty = quantifier == '*';
  const auto add = [&out](unsigned c) { out.bytes[c] = 1; };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char c = items[i];
    if (!plain(c)) return std::nullopt;
    if (i + 2 < items.size() && items[i + 1] == '-') {  // a range; "-" first or last is itself
      const char last = items[i + 2];
      if (!plain(last) || last < c) return std::nullopt;
      for (unsigned b = static_cast<unsigned char>(c); b <= static_cast<unsigned char>(last); ++b) add(b);
      i += 2;
      continue;
    }
    add(static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace

CompiledPattern::CompiledPattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
CompiledPattern::CompiledPattern(CompiledPattern&&) noexcept = default;
CompiledPattern& CompiledPattern::operator=(CompiledPattern&&) noexcept = default;
CompiledPattern::~CompiledPattern() = default;

std::expected<CompiledPattern, std::string> CompiledPattern::compile(std::string_view pattern) {
  const std::string translated = unicode_digit_classes(pattern);
  auto re = std::make_unique<RE2>(re2::StringPiece(translated.data(), translated.size()), pattern_options());
  if (!re->ok()) return std::unexpected(re->error());
  CompiledPattern compiled(std::move(re));
  compiled.whole_text_class_ = whole_text_class(translated);
  return compiled;
}

bool CompiledPattern::search(std::string_view text) const {
  if (whole_text_class_) {
    if (text.empty()) return whole_text_class_->allows_empty;
    const auto& table = whole_text_class_->bytes;
    for (const char c : text) {
      if (table[static_cast<unsigned char>(c)] == 0) return false;
    }
    return true;
  }
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace talq
