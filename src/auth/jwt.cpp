/*
 * Serialises and parses the claims payload and the header of HS256 tokens, and issues and
 * validates tokens with them. Issuing stamps iat and exp from the Env clock, writes the claims
 * JSON, appends it base64url-encoded after a fixed header and signs that text. Validation splits
 * the token, checks the header's alg, verifies the signature over the first two segments, and only
 * then parses the claims and checks exp. JSON members are read first off a token tape and, when
 * that declines, by a SAX reader that words the error.
 */
#include "auth/jwt.hpp"

#include <array>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/internal/base64url.hpp"
#include "base/json_tape.hpp"
#include "base/json_text.hpp"
#include "base/system_time.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// The three value types a wanted member may have; any other type is a type error.
enum class MemberKind { Text, Unsigned, TextList };

// One wanted member and its result: seen marks that its key was met, and only the field matching
// kind is filled.
struct Member {
  Member(std::string_view name, MemberKind kind) : name(name), kind(kind) {}

  std::string_view name;
  MemberKind kind;
  bool seen = false;
  std::string text;
  std::uint64_t number = 0;
  std::vector<std::string> list;
};

// Wording for type errors, e.g. "invalid type for `exp`: expected an integer from 0 to 2^64-1".
std::string_view expected_type(MemberKind kind) {
  switch (kind) {
    case MemberKind::Text: return "a string";
    case MemberKind::Unsigned: return "an integer from 0 to 2^64-1";
    case MemberKind::TextList: return "an array of strings";
  }
  return "";
}

// Reads the members named in `members` out of a JSON object (a well-formed
// one off the token tape first, see read_members_from_tape), by SAX events
// on nlohmann's parser (as the shared reader does, with its nesting limit),
// without building a document, so that a repeated member can be refused: other members are skipped whatever they
// hold, a named member given twice or holding the wrong type is refused.
class MemberReader {
 public:
  // Results are written into the span's members, which must outlive the reader.
  explicit MemberReader(std::span<Member> members) : members_(members) {}

  bool null() { return scalar_other("null"); }
  bool boolean(bool) { return scalar_other("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar_other("a negative integer"); }
  // A negative integer arrives through number_integer instead, so only this path can fill an
  // Unsigned member. Clearing current_ marks the member as having received its value.
  bool number_unsigned(json::number_unsigned_t value) {
    if (!at_member_value()) return root_check();
    if (in_list_) return refuse_type();
    if (current_->kind != MemberKind::Unsigned) return refuse_type();
    current_->number = value;
    current_ = nullptr;
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar_other("a floating-point number"); }
  // Inside a list every string is appended; otherwise only a Text member takes it.
  bool string(json::string_t& value) {
    if (!at_member_value()) return root_check();
    if (in_list_) {
      current_->list.push_back(std::move(value));
      return true;
    }
    if (current_->kind != MemberKind::Text) return refuse_type();
    current_->text = std::move(value);
    current_ = nullptr;
    return true;
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  // The first object opened is the root. An object as a named member's value is a type error;
  // objects inside skipped members are only counted for depth.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      root_is_object_ = true;
      return open();
    }
    if (at_member_value()) return refuse_type();
    return open();
  }
  // Only keys of the root object (depth 1) matter. current_ is reset first, so the value of an
  // unnamed member is skipped whatever it holds.
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    current_ = nullptr;
    for (auto& member : members_) {
      if (member.name != name) continue;
      if (member.seen) return fail(fmt::format("duplicate field `{}`", member.name));
      member.seen = true;
      current_ = &member;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  // A root array is refused. An array opens list mode only as the direct value of a TextList
  // member; an array inside such a list, or for another kind, is a type error.
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("expected a JSON object");
    if (at_member_value()) {
      if (in_list_ || current_->kind != MemberKind::TextList) return refuse_type();
      in_list_ = true;
    }
    return open();
  }
  // The list of a named member is always closed at depth 2 (root object 1, list 2), since nested
  // arrays inside it were already refused.
  bool end_array() {
    if (in_list_ && depth_ == 2) {
      in_list_ = false;
      current_ = nullptr;
    }
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The last token read adds nothing to a token's error; the rest is
    // the shared reader's bounded text (a number overflow quotes an excerpt).
    std::string text = reader_error_text(ex);
    // Cut at the suffix, so "...; last read: 'x'" keeps only the part before it.
    if (const auto last = text.find("; last read:"); last != std::string::npos) text.resize(last);
    return fail(std::move(text));
  }

  // The error of the reading, or empty.
  std::string finish() {
    if (!error_.empty()) return error_;
    if (!root_is_object_) return "expected a JSON object";
    for (const auto& member : members_) {
      if (!member.seen) return fmt::format("missing field `{}`", member.name);
    }
    return {};
  }

 private:
  // A value is arriving for a named member (directly, or as an element of
  // its list).
  bool at_member_value() const { return current_ != nullptr && (depth_ == 1 || (in_list_ && depth_ == 2)); }

  // A scalar outside any container means the whole text is not an object; scalars inside skipped
  // members are accepted.
  bool root_check() { return depth_ == 0 ? fail("expected a JSON object") : true; }

  bool scalar_other(std::string_view) {
    if (!at_member_value()) return root_check();
    return refuse_type();
  }

  // List elements get their own message, since only strings are allowed there.
  bool refuse_type() {
    if (in_list_) return fail(fmt::format("invalid element in `{}`: expected a string", current_->name));
    return fail(fmt::format("invalid type for `{}`: expected {}", current_->name, expected_type(current_->kind)));
  }

  // depth_ counts open arrays and objects, so the root object is depth 1; going past kMaxNesting
  // stops the parse.
  bool open() {
    if (++depth_ > kMaxNesting) return fail("recursion limit exceeded: more than 128 nested arrays and objects");
    return true;
  }

  // Only the first message is kept; returning false makes nlohmann stop parsing.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::span<Member> members_;
  // The member whose value is awaited, or null while a skipped member's value passes by.
  Member* current_ = nullptr;
  std::size_t depth_ = 0;
  bool in_list_ = false;
  bool root_is_object_ = false;
  std::string error_;
};

// The fast road: the members read off a token tape, for a well-formed
// object only. Whatever MemberReader would refuse is declined (false), and
// that reader then words the error.
bool read_members_from_tape(std::string_view json_text, std::span<Member> members) {
  using Kind = JsonToken::Kind;
  // A byte order mark is refused here; any tape failure falls back to the SAX reader.
  const auto tape = JsonTape::read(json_text, /*allow_byte_order_mark=*/false);
  if (!tape) return false;
  const auto tokens = tape->tokens();
  if (tokens[0].kind != Kind::Object) return false;
  // The key sits at index key and its value at key + 1; next() on the value's index yields the
  // following key, until the end index of the root object.
  for (std::uint32_t key = 1; key < tokens[0].end; key = tape->next(key + 1)) {
    Member* member = nullptr;
    for (auto& candidate : members) {
      if (candidate.name == tokens[key].text) member = &candidate;
    }
    if (member == nullptr) continue;
    // A duplicate is declined so that the SAX reader reports it by name.
    if (member->seen) return false;
    member->seen = true;
    const JsonToken& value = tokens[key + 1];
    switch (member->kind) {
      case MemberKind::Text:
        if (value.kind != Kind::String) return false;
        member->text.assign(value.text);
        break;
      case MemberKind::Unsigned:
        if (value.kind != Kind::Unsigned) return false;
        member->number = value.unsigned_;
        break;
      case MemberKind::TextList:
        if (value.kind != Kind::Array) return false;
        member->list.reserve(value.count);
        // Every element must be a string; a nested array or object declines, so the reader words
        // the element error.
        for (std::uint32_t i = key + 2; i < value.end; ++i) {  // strings are single tokens
          if (tokens[i].kind != Kind::String) return false;
          member->list.emplace_back(tokens[i].text);
        }
        break;
    }
  }
  for (const auto& member : members) {
    if (!member.seen) return false;
  }
  return true;
}

std::string read_members(std::string_view json_text, std::span<Member> members) {
  if (read_members_from_tape(json_text, members)) return {};
  // The tape may have set seen flags and values before declining; without this reset, the SAX
  // reader would report false duplicates.
  for (auto& member : members) member = Member(member.name, member.kind);  // the SAX reader starts afresh
  MemberReader reader(members);
  // strict rejects anything after the single JSON value.
  if (!json::sax_parse(json_text, &reader, json::input_format_t::json, /*strict=*/true)) return reader.finish();
  // This check runs after a successful parse and takes precedence over missing-member and root
  // errors.
  if (auto error = nul_byte_error(json_text); !error.empty()) return error;
  return reader.finish();
}

}  // namespace

// Builds the JSON by hand, so member order and number format stay fixed; exp and iat are written
// in decimal.
std::expected<std::string, std::string> write_claims(const JWTClaims& claims) {
  const auto valid = [](const std::vector<std::string>& list) {
    for (const auto& item : list) {
      if (!is_valid_utf8(item)) return false;
    }
    return true;
  };
  // Every text is checked before any output is built, so a failure never yields a partial object.
  if (!is_valid_utf8(claims.sub) || !valid(claims.roles) || !valid(claims.permissions)) {
    return std::unexpected<std::string>("a claim text is not valid UTF-8");
  }
  std::string out = "{\"sub\":";
  append_json_string(out, claims.sub);
  fmt::format_to(std::back_inserter(out), ",\"exp\":{},\"iat\":{}", claims.exp, claims.iat);
  const auto append_list = [&out](std::string_view key, const std::vector<std::string>& list) {
    out.append(key);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, list[i]);
    }
    out.push_back(']');
  };
  append_list(",\"roles\":", claims.roles);
  append_list(",\"permissions\":", claims.permissions);
  out.push_back('}');
  return out;
}

std::expected<JWTClaims, std::string> read_claims(std::string_view json_text) {
  // The members' order here is the order that the JWTClaims construction below indexes by.
  std::array<Member, 5> members = {Member{"sub", MemberKind::Text}, Member{"exp", MemberKind::Unsigned},
                                   Member{"iat", MemberKind::Unsigned}, Member{"roles", MemberKind::TextList},
                                   Member{"permissions", MemberKind::TextList}};
  if (auto error = read_members(json_text, members); !error.empty()) return std::unexpected(std::move(error));
  return JWTClaims{std::move(members[0].text), members[1].number, members[2].number, std::move(members[3].list),
                   std::move(members[4].list)};
}

std::expected<std::string, std::string> read_header_alg(std::string_view json_text) {
  std::array<Member, 1> members = {Member{"alg", MemberKind::Text}};
  if (auto error = read_members(json_text, members); !error.empty()) return std::unexpected(std::move(error));
  return std::move(members[0].text);
}

namespace {

// The header every issued token carries, already encoded:
// {"typ":"JWT","alg":"HS256"}.
constexpr std::string_view kEncodedHeader = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";

TALQError decoding_failed(std::string_view reason) {
  return TALQError::Other(fmt::format("JWT decoding failed: {}", reason));
}

}  // namespace

// key_ is built from secret_, which works only because secret_ is declared first and so is
// initialised before key_.
TALQJWTManager::TALQJWTManager(std::string secret, std::uint64_t expiry_secs, std::shared_ptr<const Env> env)
    : secret_(std::move(secret)), key_(secret_), expiry_secs_(expiry_secs), env_(std::move(env)) {}

TALQResult<std::string> TALQJWTManager::generate_token(std::string_view subject, std::vector<std::string> roles,
                                                       std::vector<std::string> permissions) const {
  const TALQSystemTime clock = TALQSystemTime::now(*env_);
  if (clock.secs < 0) return fail(TALQError::Other("System time error: the clock reads before the Unix epoch"));
  const auto now = static_cast<std::uint64_t>(clock.secs);
  // Checked before adding: with expiry_secs_ = 3600, any now above 2^64-1-3600 is refused instead
  // of wrapping.
  if (now > std::numeric_limits<std::uint64_t>::max() - expiry_secs_) {
    return fail(TALQError::Other("JWT encoding failed: the expiry time does not fit in 64 bits"));
  }
  const JWTClaims claims{std::string(subject), now + expiry_secs_, now, std::move(roles), std::move(permissions)};
  const auto payload = write_claims(claims);
  if (!payload) return fail(TALQError::Other(fmt::format("JWT encoding failed: {}", payload.error())));

  // The signing input is the header and payload segments joined by '.', exactly the text that
  // validate_token later verifies.
  std::string token(kEncodedHeader);
  token.push_back('.');
  append_base64url(token, *payload);
  const auto signature = key_.sign(token);
  if (!signature) return fail(TALQError::Other("JWT encoding failed: HMAC-SHA-256 is not available"));
  token.push_back('.');
  append_base64url(token, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
  return token;
}

TALQResult<JWTClaims> TALQJWTManager::validate_token(std::string_view token) const {
  const auto first_dot = token.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  // Exactly two dots are needed: "a.b" and "a.b.c.d" both fail, while empty segments pass here and
  // fail later.
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return fail(decoding_failed("malformed token: expected three segments separated by '.'"));
  }
  const std::string_view header_segment = token.substr(0, first_dot);
  const std::string_view payload_segment = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_segment = token.substr(second_dot + 1);

  const auto header = base64url_decode(header_segment);
  if (!header) return fail(decoding_failed("malformed header: not base64url"));
  const auto alg = read_header_alg(*header);
  if (!alg) return fail(decoding_failed(fmt::format("malformed header: {}", alg.error())));
  // The algorithm is fixed before the signature is checked, so a header naming another algorithm
  // never reaches verification.
  if (*alg != "HS256") return fail(decoding_failed("wrong algorithm: only HS256 is accepted"));

  const auto signature = base64url_decode(signature_segment);
  // verify() rejects any decoded signature that is not 32 bytes long; claims of a token whose
  // signature fails are never parsed.
  if (!signature || !key_.verify(token.substr(0, second_dot), *signature)) {
    return fail(decoding_failed("invalid signature"));
  }

  const auto payload = base64url_decode(payload_segment);
  if (!payload) return fail(decoding_failed("malformed claims: not base64url"));
  auto claims = read_claims(*payload);
  if (!claims) return fail(decoding_failed(fmt::format("malformed claims: {}", claims.error())));

  const TALQSystemTime clock = TALQSystemTime::now(*env_);
  if (clock.secs < 0) return fail(decoding_failed("the clock reads before the Unix epoch"));
  const auto now = static_cast<std::uint64_t>(clock.secs);
  // Written so that the unsigned subtraction cannot wrap: with exp = 1000, now = 1060 passes and
  // now = 1061 fails. iat is not compared with the clock.
  if (claims->exp < now && now - claims->exp > kExpiryLeewaySecs) {
    return fail(decoding_failed(fmt::format("token expired at {} (now {})", claims->exp, now)));
  }
  return std::move(*claims);
}

}  // namespace talq
