/*
 * Checks a JSON document text against the few top-level keywords the constructor takes out of a
 * schema, by one of two roads: a token tape when JsonTape::read accepts the text, else the DOM
 * parse, whose error text becomes the INVALID_JSON finding. Both roads feed one templated check
 * through an adapter, DomDocument or TapeDocument, that answers the same questions: type match,
 * compact text, member lookup, string value and enum equality. Both roads keep the same rules for
 * equality and compact text: integers and floats never compare equal, and objects are compared and
 * printed in key order. TapeDocument's cache of sorted members lasts for one validate_json call
 * only, so the validator itself never changes.
 */
#include "validation/schema_validator.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/float_text.hpp"
#include "base/json_tape.hpp"
#include "base/json_text.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// Same JSON kind and value; an integer never equals a floating-point number
// (1 is not 1.0).
bool json_equal(const json& a, const json& b) {
  // Integers are handled before the type switch because signed and unsigned are two JSON kinds
  // here: a signed 5 and an unsigned 5 must match, while a negative signed value can never equal
  // any unsigned one.
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();  // signed or unsigned
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    const bool a_unsigned = a.is_number_unsigned(), b_unsigned = b.is_number_unsigned();
    if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // With one side unsigned, s names the signed side; e.g. -1 against unsigned
    // 18446744073709551615 fails the >= 0 test instead of converting to the same bits.
    const json& s = a_unsigned ? b : a;
    const json& u = a_unsigned ? a : b;
    const auto signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  // Past this point neither side is an integer, so a float against an integer has already returned
  // false; kinds must now match exactly.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      // Equal sizes let the two key-ordered walks pair members one to one; any key mismatch means
      // the key sets differ.
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {  // both in key order
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool is_int64(const json& value) {
  // An unsigned value counts as an integer only up to 2^63-1, so 9223372036854775808 is a number
  // but not an integer for the type keyword.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  return value.is_number_integer();
}

// known tells whether the name is one of the six; an unknown name such as "null" returns true with
// known false, so check never fails a document on it.
bool matches_type(std::string_view type, const json& document, bool& known) {
  known = true;
  if (type == "string") return document.is_string();
  if (type == "number") return document.is_number();
  if (type == "integer") return is_int64(document);
  if (type == "boolean") return document.is_boolean();
  if (type == "array") return document.is_array();
  if (type == "object") return document.is_object();
  known = false;
  return true;
}

// The compact text of a value: no white space, object members in key order,
// strings with the standard escapes, floats in the JSON layout ("1000.0").
void append_compact(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out.append("null"); return;
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: out.append(std::to_string(value.get<std::int64_t>())); return;
    case json::value_t::number_unsigned: out.append(std::to_string(value.get<std::uint64_t>())); return;
    // append_float's Json layout keeps a decimal point, and the tape road calls it the same way,
    // so both roads print a float alike.
    case json::value_t::number_float: append_float(out, value.get<double>(), FloatLayout::Json); return;
    case json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_compact(out, member);
      }
      out.push_back('}');
      return;
    }
    default: out.append("null"); return;  // binary and discarded values never come out of the reader
  }
}

std::string compact_text(const json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// At most kExcerpt bytes of outside text quoted in a finding (whole UTF-8
// characters), with "..." when cut.
constexpr std::size_t kExcerpt = 40;

// Cuts at byte kExcerpt, then steps back over continuation bytes (10xxxxxx) so the cut lands on a
// character's first byte; e.g. if a two-byte character starts at byte 39, text[40] is its second
// byte and the cut moves to 39, keeping 39 bytes plus "...".
std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerpt) return std::string(text);
  std::size_t cut = kExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", text.substr(0, cut));
}

// RE2's reason reads "{what is wrong}: {the part of the pattern at fault}",
// and that part may be the whole pattern: keep a short excerpt of it.
std::string short_pattern_reason(std::string_view reason) {
  // A reason without ": " is kept whole; otherwise the part before it and the separator stay
  // intact and only the quoted pattern is shortened.
  const auto at = reason.find(": ");
  if (at == std::string_view::npos) return std::string(reason);
  return fmt::format("{}{}", reason.substr(0, at + 2), excerpt(reason.substr(at + 2)));
}

// --- The same checks over a token tape (the road of every document the
// tape reader accepts; the DOM road above words the reader's errors). ---

using Kind = JsonToken::Kind;

// Mirrors matches_type on one token: Integer and Unsigned are the tape's integer kinds, with the
// same 2^63-1 limit for an Unsigned to count as integer.
bool tape_matches_type(std::string_view type, const JsonToken& token, bool& known) {
  known = true;
  if (type == "string") return token.kind == Kind::String;
  if (type == "number") return token.kind == Kind::Integer || token.kind == Kind::Unsigned || token.kind == Kind::Float;
  if (type == "integer") {
    return token.kind == Kind::Integer ||
           (token.kind == Kind::Unsigned && token.unsigned_ <= std::numeric_limits<std::int64_t>::max());
  }
  if (type == "boolean") return token.kind == Kind::True || token.kind == Kind::False;
  if (type == "array") return token.kind == Kind::Array;
  if (type == "object") return token.kind == Kind::Object;
  known = false;
  return true;
}

// append_compact's text of the tape's value at `index`.
void append_compact(std::string& out, const JsonTape& tape, std::uint32_t index) {
  const JsonToken& token = tape.tokens()[index];
  switch (token.kind) {
    case Kind::Null: out.append("null"); return;
    case Kind::False: out.append("false"); return;
    case Kind::True: out.append("true"); return;
    case Kind::Integer: out.append(std::to_string(token.integer)); return;
    case Kind::Unsigned: out.append(std::to_string(token.unsigned_)); return;
    case Kind::Float: append_float(out, token.number, FloatLayout::Json); return;
    case Kind::String: append_json_string(out, token.text); return;
    case Kind::Array:
      out.push_back('[');
      // tape.next steps over a whole item, nested values included, so the loop visits each item
      // once up to token.end; the comma goes before every item but the first.
      for (std::uint32_t i = index + 1; i < token.end; i = tape.next(i)) {
        if (i != index + 1) out.push_back(',');
        append_compact(out, tape, i);
      }
      out.push_back(']');
      return;
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      // sorted_members gives the key tokens' indexes in key order; each member's value token sits
      // right after its key, hence key + 1.
      for (const std::uint32_t key : tape.sorted_members(index)) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, tape.tokens()[key].text);
        out.push_back(':');
        append_compact(out, tape, key + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

// The members of the tape's objects in key order, each object's sorted at
// most once per document: an enum of many objects against a document object
// of many members would otherwise sort that object again for every value.
using SortedMembers = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;
// Objects with at most this many members are sorted anew on each comparison instead of being
// cached in SortedMembers.
constexpr std::uint32_t kSortedAfresh = 16;

// json_equal between a schema value and the tape's value at `index`.
bool json_equal(const json& a, const JsonTape& tape, std::uint32_t index, SortedMembers& sorted) {
  const JsonToken& b = tape.tokens()[index];
  const bool b_int = b.kind == Kind::Integer || b.kind == Kind::Unsigned;
  // As in the DOM json_equal, both sides must be integers of either signedness or neither; a
  // schema 1.0 never matches a document 1.
  if (a.is_number_integer() || b_int) {
    if (!(a.is_number_integer() && b_int)) return false;
    if (a.is_number_unsigned()) {
      // "-0" is a signed zero on the tape, as in the full reader's tree.
      return b.kind == Kind::Unsigned ? a.get<std::uint64_t>() == b.unsigned_
                                      : b.integer == 0 && a.get<std::uint64_t>() == 0;
    }
    // A signed schema value matches an Unsigned token only when non-negative; e.g. -3 never equals
    // an Unsigned token.
    const auto value = a.get<std::int64_t>();
    return b.kind == Kind::Integer ? value == b.integer
                                   : value >= 0 && static_cast<std::uint64_t>(value) == b.unsigned_;
  }
  switch (a.type()) {
    case json::value_t::null: return b.kind == Kind::Null;
    case json::value_t::boolean: return b.kind == (a.get<bool>() ? Kind::True : Kind::False);
    case json::value_t::number_float: return b.kind == Kind::Float && a.get<double>() == b.number;
    case json::value_t::string: return b.kind == Kind::String && a.get_ref<const std::string&>() == b.text;
    case json::value_t::array: {
      if (b.kind != Kind::Array) return false;
      const auto& items = a.get_ref<const json::array_t&>();
      // b.count is the array's item count, so a length mismatch fails before any item is walked; i
      // then advances by tape.next in step with the schema items.
      if (items.size() != b.count) return false;
      std::uint32_t i = index + 1;
      for (const json& item : items) {
        if (!json_equal(item, tape, i, sorted)) return false;
        i = tape.next(i);
      }
      return true;
    }
    case json::value_t::object: {
      if (b.kind != Kind::Object) return false;
      const auto& members = a.get_ref<const json::object_t&>();
      // A quick reject on the member count; the exact test compares distinct keys below.
      if (members.size() > b.count) return false;
      // Distinct keys, in the map's byte order; a small object's are sorted
      // afresh, which costs less than keeping them.
      std::vector<std::uint32_t> small;
      const std::vector<std::uint32_t>* keys = &small;
      if (b.count <= kSortedAfresh) {
        small = tape.sorted_members(index);
      } else {
        // try_emplace adds an entry for the object's token index only on first sight, and only
        // then is it sorted; e.g. an enum of 50 objects against one 200-member document object
        // sorts that object once.
        auto [at, added] = sorted.try_emplace(index);
        if (added) at->second = tape.sorted_members(index);
        keys = &at->second;
      }
      // Equal distinct-key counts plus the walk in the same key order mean both sides hold the
      // same keys with equal values.
      if (keys->size() != members.size()) return false;
      std::size_t k = 0;
      for (const auto& [name, member] : members) {
        const std::uint32_t key = (*keys)[k];
        if (name != tape.tokens()[key].text || !json_equal(member, tape, key + 1, sorted)) return false;
        ++k;
      }
      return true;
    }
    default: return false;
  }
}

// Whether the object at `index` has a member named `name`.
bool has_member(const JsonTape& tape, std::uint32_t index, std::string_view name) {
  const JsonToken& object = tape.tokens()[index];
  // i is always a key token: next(i + 1) skips that key's value and lands on the next key, so only
  // names are compared, in one linear scan.
  for (std::uint32_t i = index + 1; i < object.end; i = tape.next(i + 1)) {
    if (tape.tokens()[i].text == name) return true;
  }
  return false;
}

// The two roads' documents, as the checks ask about them.
struct DomDocument {
  const json& value;

  bool matches_type(std::string_view type, bool& known) const { return talq::matches_type(type, value, known); }
  std::string compact_text() const { return talq::compact_text(value); }
  bool is_object() const { return value.is_object(); }
  // The name count is ignored; contains searches the object directly.
  auto member_lookup(std::size_t) const {
    return [this](const std::string& name) { return value.contains(name); };
  }
  std::optional<std::string_view> string() const {
    if (!value.is_string()) return std::nullopt;
    return value.get_ref<const std::string&>();
  }
  bool equals(const json& allowed) const { return json_equal(allowed, value); }
};

struct TapeDocument {
  const JsonTape& tape;
  // mutable so the const equals can fill the cache; it belongs to this adapter, which
  // validate_json makes afresh on each call, so concurrent calls share none of it.
  mutable SortedMembers sorted = {};

  bool matches_type(std::string_view type, bool& known) const {
    return tape_matches_type(type, tape.tokens()[0], known);
  }
  std::string compact_text() const {
    std::string out;
    append_compact(out, tape, 0);
    return out;
  }
  bool is_object() const { return tape.tokens()[0].kind == Kind::Object; }
  // A scan of the members per name while that stays small; else the keys
  // sorted once, so a long list of names against a large object stays
  // n log n.
  std::function<bool(const std::string&)> member_lookup(std::size_t names) const {
    const std::uint32_t count = tape.tokens()[0].count;
    // With 10 names against a 100-member object the product 1000 is within 1024 and each name
    // scans; with 20 names (2000) the keys are sorted once and each name is found by binary
    // search.
    if (names * count <= 1024) return [this](const std::string& name) { return has_member(tape, 0, name); };
    std::vector<std::string_view> keys;
    keys.reserve(count);
    // binary_search needs the byte order sorted_members gives; the views refer to the tape, so the
    // lookup must not outlive it.
    for (const std::uint32_t key : tape.sorted_members(0)) keys.push_back(tape.tokens()[key].text);
    return [keys = std::move(keys)](const std::string& name) {
      return std::binary_search(keys.begin(), keys.end(), std::string_view(name));
    };
  }
  std::optional<std::string_view> string() const {
    if (tape.tokens()[0].kind != Kind::String) return std::nullopt;
    return tape.tokens()[0].text;
  }
  bool equals(const json& allowed) const { return json_equal(allowed, tape, 0, sorted); }
};

// minLength and maxLength take a non-negative integer only.
std::optional<std::uint64_t> length_bound(const json& schema, const char* keyword) {
  // Only an unsigned JSON integer counts; 3.0 (a float) or -1 leaves the bound absent, so the
  // keyword is ignored.
  const auto it = schema.find(keyword);
  if (it == schema.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// A schema that does not parse sets only schema_error_; one that parses but is no object, e.g.
// [1], leaves checks_ false, so every JSON document then passes.
TALQSchemaValidator::TALQSchemaValidator(std::string_view schema_text) {
  auto parsed = parse_json(schema_text);
  if (!parsed) {
    schema_error_ = std::move(parsed.error());
    return;
  }
  const json& schema = *parsed;
  if (!schema.is_object()) return;
  checks_ = true;
  if (const auto it = schema.find("type"); it != schema.end() && it->is_string()) {
    type_ = it->get<std::string>();
  }
  // An empty array, or one with no string entries, still sets required_, which then checks
  // nothing.
  if (const auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    required_.emplace();
    for (const json& key : *it) {
      if (key.is_string()) required_->push_back(key.get<std::string>());
    }
  }
  min_length_ = length_bound(schema, "minLength");
  max_length_ = length_bound(schema, "maxLength");
  if (const auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
    auto compiled = CompiledPattern::compile(it->get_ref<const std::string&>());
    // A failed compile leaves pattern_ empty and stores a shortened reason, which check reports on
    // every document, string or not.
    if (compiled) {
      pattern_.emplace(std::move(*compiled));
    } else {
      pattern_error_ = short_pattern_reason(compiled.error());
    }
  }
  // The enum array is copied whole for check to compare against; an empty array lets no document
  // through.
  if (const auto it = schema.find("enum"); it != schema.end() && it->is_array()) enum_ = *it;
}

template <typename Document>
void TALQSchemaValidator::check(const Document& document, TALQValidationResult& result) const {
  // The finding quotes the document's full compact text; e.g. type "string" against {"b":1,"a":2}
  // reads Expected string, got {"a":2,"b":1}.
  if (type_) {
    bool known = false;
    if (!document.matches_type(*type_, known) && known) {
      result.add_error("root", fmt::format("Expected {}, got {}", *type_, document.compact_text()), "TYPE_MISMATCH");
    }
  }

  // A missing name is reported under its own name, once per entry, so a name listed twice gives
  // two findings; a document that is not an object skips this keyword.
  if (required_ && document.is_object()) {
    const auto has = document.member_lookup(required_->size());
    for (const std::string& name : *required_) {
      if (!has(name)) result.add_error(name, "Field is required", "REQUIRED");
    }
  }

  const std::optional<std::string_view> text = document.string();
  if (text) {
    // Lengths are UTF-8 bytes: with minLength 2, "é" passes, being two bytes though one character.
    if (min_length_ && text->size() < *min_length_) {
      result.add_error("root", fmt::format("String must be at least {} characters", *min_length_), "MIN_LENGTH");
    }
    if (max_length_ && text->size() > *max_length_) {
      result.add_error("root", fmt::format("String must be at most {} characters", *max_length_), "MAX_LENGTH");
    }
  }

  // A pattern that failed to compile is reported for any document; the match itself runs only on a
  // string document.
  if (!pattern_error_.empty()) {
    result.add_error("root", fmt::format("Pattern does not compile: {}", pattern_error_), "INVALID_PATTERN");
  } else if (pattern_ && text && !pattern_->search(*text)) {
    result.add_error("root", "String does not match required pattern", "PATTERN");
  }

  // Stops at the first allowed value equal to the document; integers and floats stay distinct, so
  // enum [1] rejects 1.0.
  if (enum_) {
    bool found = false;
    for (const json& allowed : *enum_) {
      if (document.equals(allowed)) {
        found = true;
        break;
      }
    }
    if (!found) result.add_error("root", "Value must be one of the allowed values", "ENUM");
  }
}

TALQValidationResult TALQSchemaValidator::validate_json(std::string_view document_text) const {
  TALQValidationResult result;
  // Added first, yet the document is still read; the is_valid tests below are what keep the checks
  // from running.
  if (!schema_error_.empty()) {
    result.add_error("root", fmt::format("Schema is not valid JSON: {}", schema_error_), "INVALID_SCHEMA");
  }
  // Most documents go by the token tape; the reader's errors, and the few
  // texts the tape declines, take the DOM road.
  if (const auto tape = JsonTape::read(document_text, /*allow_byte_order_mark=*/false)) {
    // The checks run only when no finding exists yet, that is, when the schema parsed.
    if (result.is_valid() && checks_) check(TapeDocument{*tape}, result);
    return result;
  }
  auto parsed = parse_json(document_text);
  // After a failed parse, parsed holds no value; the is_valid test below is what keeps check from
  // dereferencing it.
  if (!parsed) {
    result.add_error("root", fmt::format("Document is not valid JSON: {}", parsed.error()), "INVALID_JSON");
  }
  if (result.is_valid() && checks_) check(DomDocument{*parsed}, result);
  return result;
}

}  // namespace talq
