// A well-formed message is read off the shared token tape. Everything else
// goes to a SAX handler over the JSON library's iterative parser, which
// words the error: it never builds a document, checks each value where it
// arrives and keeps only a small stack, so hostile nesting costs neither
// recursion nor memory.
#include "queue/internal/message_codec.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_tape.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// Same order as `Field`, which is also the order of the elements in the array form of a message.
constexpr std::array<std::string_view, 6> kFields = {"id",        "payload",     "headers",
                                                     "timestamp", "retry_count", "max_retries"};
// Each value indexes `kFields` and `seen_`; `kUnknownField` marks a key that is none of them.
enum Field : int { kId, kPayload, kHeaders, kTimestamp, kRetryCount, kMaxRetries, kUnknownField = -1 };

// Index 0 is the seconds and index 1 the nanoseconds, matching `time_field_`.
constexpr std::array<std::string_view, 2> kTimeFields = {"secs_since_epoch", "nanos_since_epoch"};

// Longest piece of the input an error text quotes.
constexpr std::size_t kMaxExcerpt = 40;

template <typename Int>
void append_integer(std::string& out, Int value) {
  // `fmt::format_int` formats into its own buffer, so no temporary string is built.
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// "0," .. "255," written once: payloads are mostly byte arrays.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      // At most three digits are written, so `to_chars` cannot fail and the comma lands in the
      // fourth slot at most. 7 becomes "7," with size 2, and 255 becomes "255," with size 4.
      auto [end, ec] = std::to_chars(text[b].data(), text[b].data() + 3, b);
      (void)ec;
      *end = ',';
      size[b] = static_cast<std::uint8_t>(end - text[b].data() + 1);
    }
  }
};
const ByteTexts kByteTexts;

bool append_string(std::string& out, std::string_view text) {
  // The check runs before anything is written, so `out` is unchanged when this returns false.
  if (!is_valid_utf8(text)) return false;
  append_json_string(out, text);
  return true;
}

std::string quoted_name(std::string_view name) { return "`" + std::string(name) + "`"; }

// A SAX handler that builds the message while parsing. `stack_` follows the containers of the
// accepted shape, `skip_depth_` swallows the value of an unknown field, and `depth_` counts every
// open container, skipped ones included. A key sets `pending_`, and `next_slot` turns it into the
// field that the next value fills.
class MessageReader {
 public:
  // --- events of the parser; false stops it ---
  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Bool); }
  bool number_integer(json::number_integer_t v) {
    // The parser reports non-negative integers as unsigned.
    number_negative_ = v;
    // Kept only so that an error can quote the number.
    return scalar(Kind::Negative);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    number_ = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Float); }
  bool string(json::string_t& v) {
    // Points at the parser's string, which `scalar` moves out of before returning.
    string_ = &v;
    return scalar(Kind::String);
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool key(json::string_t& k);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A syntax error does not replace a text that a handler has already set.
    if (error_.empty()) error_ = reader_error_text(ex);
    return false;
  }

  TALQQueueMessage& message() { return message_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { Null, Bool, Negative, Unsigned, Float, String, Object, Array };
  // What the next value is for.
  enum class Slot { Message, Field, PayloadByte, HeaderValue, TimeField, Skip, Invalid };
  // The open containers of the accepted shape.
  enum class Where : std::uint8_t { Root, Object, Array, Payload, Headers, TimeObject, TimeArray };

  static std::string_view kind_name(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return "boolean";
      case Kind::Negative: return "integer";
      case Kind::Unsigned: return "integer";
      case Kind::Float: return "floating point number";
      case Kind::String: return "string";
      case Kind::Object: return "map";
      case Kind::Array: return "sequence";
    }
    return "value";
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool invalid_type(Kind got, std::string_view expected) {
    return fail("invalid type: " + std::string(kind_name(got)) + ", expected " + std::string(expected));
  }

  // Takes the slot of the next value, advancing array positions.
  Slot next_slot() {
    switch (stack_.back()) {
      case Where::Root: return Slot::Message;
      case Where::Object:
        // The value of an unknown key in the message object is skipped whole.
        if (pending_ == kUnknownField) return Slot::Skip;
        field_ = pending_;
        return Slot::Field;
      case Where::Array:
        // In the array form, position picks the field: a seventh element is refused as trailing
        // characters.
        if (index_ >= kFields.size()) {
          fail("trailing characters");
          return Slot::Invalid;
        }
        field_ = static_cast<int>(index_++);
        return Slot::Field;
      case Where::Payload: return Slot::PayloadByte;
      case Where::Headers: return Slot::HeaderValue;
      case Where::TimeObject: return Slot::TimeField;
      case Where::TimeArray:
        // The array form of a timestamp takes exactly two elements; a third is refused.
        if (time_index_ >= kTimeFields.size()) {
          fail("trailing characters");
          return Slot::Invalid;
        }
        time_field_ = static_cast<int>(time_index_++);
        return Slot::TimeField;
    }
    return Slot::Invalid;
  }

  // An integer within 0..max, or an error naming what was expected.
  std::optional<std::uint64_t> checked(Kind kind, std::uint64_t max, std::string_view expected) {
    // For example, 256 as a byte gives "invalid value: integer `256`, expected u8", -1 gives
    // "integer `-1`", and a string gives "invalid type: string, expected u8".
    if (kind == Kind::Unsigned && number_ <= max) return number_;
    if (kind == Kind::Unsigned) {
      fail("invalid value: integer `" + std::to_string(number_) + "`, expected " + std::string(expected));
    } else if (kind == Kind::Negative) {
      fail("invalid value: integer `" + std::to_string(number_negative_) + "`, expected " + std::string(expected));
    } else {
      invalid_type(kind, expected);
    }
    return std::nullopt;
  }

  bool scalar(Kind kind) {
    // Inside a skipped unknown field, every scalar is accepted and dropped.
    if (skip_depth_ > 0) return true;
    switch (next_slot()) {
      case Slot::Invalid: return false;
      case Slot::Skip: return true;
      case Slot::Message: return invalid_type(kind, "a message object or array");
      case Slot::PayloadByte: {
        auto byte = checked(kind, 255, "u8");
        if (!byte) return false;
        message_.payload.push_back(static_cast<std::uint8_t>(*byte));
        return true;
      }
      case Slot::HeaderValue:
        if (kind != Kind::String) return invalid_type(kind, "a string");
        // `insert_or_assign`, so when a header name repeats, its last value is kept.
        message_.headers.insert_or_assign(std::move(header_key_), std::move(*string_));
        return true;
      case Slot::TimeField: {
        auto value = checked(
            kind,
            time_field_ == 0 ? std::numeric_limits<std::uint64_t>::max() : std::numeric_limits<std::uint32_t>::max(),
            time_field_ == 0 ? "u64" : "u32");
        if (!value) return false;
        (time_field_ == 0 ? secs_ : nanos_) = *value;
        return true;
      }
      case Slot::Field: break;
    }
    switch (field_) {
      case kId:
        if (kind != Kind::String) return invalid_type(kind, "a string");
        message_.id = std::move(*string_);
        return true;
      case kRetryCount:
      case kMaxRetries: {
        auto value = checked(kind, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!value) return false;
        (field_ == kRetryCount ? message_.retry_count : message_.max_retries) = static_cast<std::uint32_t>(*value);
        return true;
      }
      case kPayload: return invalid_type(kind, "a sequence of bytes");
      case kHeaders: return invalid_type(kind, "a map of strings");
      // Covers the timestamp field, which takes only a container.
      default: return invalid_type(kind, "a timestamp object or array");
    }
  }

  bool open(Kind kind) {
    // `depth_` is raised before the skip check, so nesting inside an unknown field also counts
    // toward the limit.
    if (++depth_ > kMaxNesting) return fail("recursion limit exceeded: more than 128 nested arrays and objects");
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const bool object = kind == Kind::Object;
    switch (next_slot()) {
      case Slot::Invalid: return false;
      case Slot::Skip: skip_depth_ = 1; return true;
      case Slot::Message: stack_.push_back(object ? Where::Object : Where::Array); return true;
      case Slot::PayloadByte: return invalid_type(kind, "u8");
      case Slot::HeaderValue: return invalid_type(kind, "a string");
      case Slot::TimeField: return invalid_type(kind, time_field_ == 0 ? "u64" : "u32");
      case Slot::Field: break;
    }
    switch (field_) {
      case kPayload:
        if (object) return invalid_type(kind, "a sequence of bytes");
        stack_.push_back(Where::Payload);
        return true;
      case kHeaders:
        if (!object) return invalid_type(kind, "a map of strings");
        stack_.push_back(Where::Headers);
        return true;
      case kTimestamp:
        stack_.push_back(object ? Where::TimeObject : Where::TimeArray);
        // Reset for each timestamp container, so counts from an earlier one cannot carry over.
        time_seen_ = {false, false};
        time_index_ = 0;
        return true;
      case kId: return invalid_type(kind, "a string");
      // Covers `retry_count` and `max_retries`.
      default: return invalid_type(kind, "u32");
    }
  }

  bool close() {
    // Decremented in every case, skipped containers included, to mirror `open`.
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Where where = stack_.back();
    stack_.pop_back();
    switch (where) {
      case Where::Object:
        for (std::size_t i = 0; i < kFields.size(); ++i) {
          // Only the object form sets `seen_`; the array form is checked by its count below.
          if (!seen_[i]) return fail("missing field " + quoted_name(kFields[i]));
        }
        return true;
      case Where::Array:
        // More than six elements were already refused in `next_slot`, so only too few are left to
        // catch here.
        if (index_ < kFields.size()) {
          return fail("invalid length " + std::to_string(index_) + ", expected a message of 6 elements");
        }
        return true;
      case Where::TimeObject:
        for (std::size_t i = 0; i < kTimeFields.size(); ++i) {
          if (!time_seen_[i]) return fail("missing field " + quoted_name(kTimeFields[i]));
        }
        return set_timestamp();
      case Where::TimeArray:
        if (time_index_ < kTimeFields.size()) {
          return fail("invalid length " + std::to_string(time_index_) + ", expected a timestamp of 2 elements");
        }
        return set_timestamp();
      // Closing the payload or the headers needs no check.
      default: return true;
    }
  }

  // Carries whole seconds out of the nanoseconds; the result must fit the
  // system time.
  bool set_timestamp() {
    // For example, 10 seconds and 2500000000 nanoseconds become 12 seconds and 500000000
    // nanoseconds. The first test catches overflow of the u64 sum, and the second requires the
    // result to fit an `int64_t`.
    const std::uint64_t carry = nanos_ / 1'000'000'000;
    if (secs_ > std::numeric_limits<std::uint64_t>::max() - carry ||
        secs_ + carry > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("overflow deserializing timestamp");
    }
    message_.timestamp = {static_cast<std::int64_t>(secs_ + carry), static_cast<std::uint32_t>(nanos_ % 1'000'000'000)};
    return true;
  }

  // Starts with `Root`, so the first value gets `Slot::Message` and must be the message's object
  // or array.
  std::vector<Where> stack_{Where::Root};
  TALQQueueMessage message_;
  std::string error_;
  std::array<bool, 6> seen_{};
  std::array<bool, 2> time_seen_{};
  // Set by each key in the message object: the known field it names, or `kUnknownField`.
  int pending_ = kUnknownField;
  int field_ = kUnknownField;
  int time_field_ = 0;
  std::size_t index_ = 0;
  std::size_t time_index_ = 0;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  std::uint64_t number_ = 0;
  std::int64_t number_negative_ = 0;
  std::uint64_t secs_ = 0;
  std::uint64_t nanos_ = 0;
  std::string header_key_;
  json::string_t* string_ = nullptr;
};

bool MessageReader::key(json::string_t& k) {
  if (skip_depth_ > 0) return true;
  switch (stack_.back()) {
    case Where::Object: {
      // Unknown names are accepted, and their values are skipped. A repeat of a known field is
      // refused at its key, before its value is read.
      pending_ = kUnknownField;
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (k == kFields[i]) {
          if (seen_[i]) return fail("duplicate field " + quoted_name(kFields[i]));
          seen_[i] = true;
          pending_ = static_cast<int>(i);
          break;
        }
      }
      return true;
    }
    // Held until the header's value arrives in `scalar`.
    case Where::Headers: header_key_ = std::move(k); return true;
    case Where::TimeObject:
      for (std::size_t i = 0; i < kTimeFields.size(); ++i) {
        if (k == kTimeFields[i]) {
          if (time_seen_[i]) return fail("duplicate field " + quoted_name(kTimeFields[i]));
          time_seen_[i] = true;
          time_field_ = static_cast<int>(i);
          return true;
        }
      }
      // Unlike the message object, the timestamp object refuses unknown keys. A name longer than
      // 40 characters is quoted cut to a UTF-8 prefix, followed by "...".
      return fail("unknown field " +
                  quoted_name(k.size() > kMaxExcerpt ? std::string(utf8_prefix(k, kMaxExcerpt)) + "..." : k) +
                  ", expected `secs_since_epoch` or `nanos_since_epoch`");
    default: return true;
  }
}

// The fast road: the message read off a token tape. It answers only for a
// well-formed message; anything else (a duplicate, a missing or mistyped
// field, a value out of range) is left to the SAX reader, which words the
// error, so both roads give the same message and the same error texts.
class TapeMessageReader {
 public:
  explicit TapeMessageReader(const JsonTape& tape) : tape_(tape), tokens_(tape.tokens()) {}

  std::optional<TALQQueueMessage> read() {
    TALQQueueMessage message;
    // Token 0 is the root value. A container token's `count` holds its element count and `end`
    // marks the end of its tokens, and `tape_.next` steps from one value to the one after it.
    const JsonToken& root = tokens_[0];
    if (root.kind == Kind::Array) {
      if (root.count != kFields.size()) return std::nullopt;
      std::uint32_t i = 1;
      // `i` starts at the first element and is advanced to the next value after each field.
      for (std::size_t field = 0; field < kFields.size(); ++field, i = tape_.next(i)) {
        if (!read_field(static_cast<int>(field), i, message)) return std::nullopt;
      }
      return message;
    }
    if (root.kind != Kind::Object) return std::nullopt;
    std::array<bool, 6> seen{};
    // `key + 1` is the key's value, and `next` of that value gives the following key. Keys that
    // match no field are passed over without reading their values.
    for (std::uint32_t key = 1; key < root.end; key = tape_.next(key + 1)) {
      const std::string_view name = tokens_[key].text;
      for (std::size_t field = 0; field < kFields.size(); ++field) {
        if (name != kFields[field]) continue;
        // A duplicate is not refused here but handed to the SAX reader, so the error is worded the
        // same way on both roads.
        if (seen[field] || !read_field(static_cast<int>(field), key + 1, message)) return std::nullopt;
        seen[field] = true;
        break;
      }
    }
    for (const bool field_seen : seen) {
      if (!field_seen) return std::nullopt;
    }
    return message;
  }

 private:
  using Kind = JsonToken::Kind;

  std::optional<std::uint64_t> unsigned_at(std::uint32_t i, std::uint64_t max) const {
    const JsonToken& token = tokens_[i];
    if (token.kind != Kind::Unsigned || token.unsigned_ > max) return std::nullopt;
    return token.unsigned_;
  }

  bool read_field(int field, std::uint32_t i, TALQQueueMessage& message) const {
    const JsonToken& token = tokens_[i];
    switch (field) {
      case kId:
        if (token.kind != Kind::String) return false;
        message.id.assign(token.text);
        return true;
      case kPayload: {
        if (token.kind != Kind::Array) return false;
        // The payload is resized before it is checked; on failure the whole message is dropped
        // anyway.
        message.payload.resize(token.count);
        // Byte values are scalars: the elements are the tokens that follow.
        for (std::uint32_t n = 0; n < token.count; ++n) {
          const JsonToken& byte = tokens_[i + 1 + n];
          if (byte.kind != Kind::Unsigned || byte.unsigned_ > 255) return false;
          message.payload[n] = static_cast<std::uint8_t>(byte.unsigned_);
        }
        return true;
      }
      case kHeaders:
        if (token.kind != Kind::Object) return false;
        for (std::uint32_t key = i + 1; key < token.end; key = tape_.next(key + 1)) {
          const JsonToken& value = tokens_[key + 1];
          if (value.kind != Kind::String) return false;
          // `insert_or_assign`, so a repeated header name keeps its last value, as in the SAX
          // reader.
          message.headers.insert_or_assign(std::string(tokens_[key].text), std::string(value.text));
        }
        return true;
      case kTimestamp: return read_timestamp(i, message);
      default: {
        const auto value = unsigned_at(i, std::numeric_limits<std::uint32_t>::max());
        if (!value) return false;
        (field == kRetryCount ? message.retry_count : message.max_retries) = static_cast<std::uint32_t>(*value);
        return true;
      }
    }
  }

  bool read_timestamp(std::uint32_t i, TALQQueueMessage& message) const {
    const JsonToken& token = tokens_[i];
    std::optional<std::uint64_t> secs, nanos;
    if (token.kind == Kind::Array) {
      if (token.count != 2) return false;
      secs = unsigned_at(i + 1, std::numeric_limits<std::uint64_t>::max());
      nanos = unsigned_at(tape_.next(i + 1), std::numeric_limits<std::uint32_t>::max());
    } else if (token.kind == Kind::Object) {
      // Two entries, each name at most once and no other names: this is the same shape the SAX
      // reader accepts.
      if (token.count != 2) return false;
      for (std::uint32_t key = i + 1; key < token.end; key = tape_.next(key + 1)) {
        const std::string_view name = tokens_[key].text;
        if (name == kTimeFields[0] && !secs) {
          secs = unsigned_at(key + 1, std::numeric_limits<std::uint64_t>::max());
          if (!secs) return false;
        } else if (name == kTimeFields[1] && !nanos) {
          nanos = unsigned_at(key + 1, std::numeric_limits<std::uint32_t>::max());
          if (!nanos) return false;
        } else {
          return false;
        }
      }
    } else {
      return false;
    }
    if (!secs || !nanos) return false;
    const std::uint64_t carry = *nanos / 1'000'000'000;
    // A u32 carries at most 4 whole seconds, so the bound cannot underflow. This single test
    // matches both of `set_timestamp`'s tests.
    if (*secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - carry) return false;
    message.timestamp = {static_cast<std::int64_t>(*secs + carry), static_cast<std::uint32_t>(*nanos % 1'000'000'000)};
    return true;
  }

  const JsonTape& tape_;
  std::span<const JsonToken> tokens_;
};

}  // namespace

TALQResult<> encode_message(const TALQQueueMessage& message, std::string& out) {
  // After this check the seconds are non-negative, so the cast below keeps their value.
  if (message.timestamp.secs < 0) return fail(serialization_error("time is before the Unix epoch"));
  // On a UTF-8 failure, `out` is cut back to this size, so whatever the caller had before stays
  // intact.
  const std::size_t start = out.size();
  auto refuse = [&](std::string_view what) {
    out.resize(start);
    return fail(serialization_error(std::string(what) + " is not valid UTF-8"));
  };
  out += "{\"id\":";
  if (!append_string(out, message.id)) return refuse("id");
  out += ",\"payload\":[";
  if (!message.payload.empty()) {
    // Each byte's text ends with a comma. Payload {1, 200} is written as "1,200," and the last
    // comma becomes ']'.
    for (std::uint8_t byte : message.payload) out.append(kByteTexts.text[byte].data(), kByteTexts.size[byte]);
    out.back() = ']';  // replaces the last comma
  } else {
    out += ']';
  }
  out += ",\"headers\":{";
  bool first = true;
  // Headers are written in the map's own iteration order.
  for (const auto& [key, value] : message.headers) {
    if (!first) out += ',';
    first = false;
    if (!append_string(out, key)) return refuse("header name");
    out += ':';
    if (!append_string(out, value)) return refuse("header value");
  }
  out += "},\"timestamp\":{\"secs_since_epoch\":";
  append_integer(out, static_cast<std::uint64_t>(message.timestamp.secs));
  out += ",\"nanos_since_epoch\":";
  append_integer(out, message.timestamp.nanos);
  out += "},\"retry_count\":";
  append_integer(out, message.retry_count);
  out += ",\"max_retries\":";
  append_integer(out, message.max_retries);
  out += '}';
  return {};
}

TALQResult<std::string> encode_message(const TALQQueueMessage& message) {
  std::string out;
  // 128 bytes for the fixed text, plus up to 4 per byte ("255,").
  out.reserve(128 + message.payload.size() * 4);
  if (auto done = encode_message(message, out); !done) return fail(std::move(done.error()));
  return out;
}

TALQResult<> encode_message_array(std::span<const TALQQueueMessage> messages, std::string& out) {
  const std::size_t start = out.size();
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    if (auto done = encode_message(messages[i], out); !done) {
      // The whole array is removed, its '[' included, so `out` is left as it was on entry.
      out.resize(start);
      return done;
    }
  }
  out += ']';
  return {};
}

TALQResult<TALQQueueMessage> decode_message(std::string_view bytes) {
  // Byte order marks are refused. If the tape cannot be read or does not hold a well-formed
  // message, the SAX reader parses the bytes again from the start.
  if (const auto tape = JsonTape::read(bytes, /*allow_byte_order_mark=*/false)) {
    if (auto message = TapeMessageReader(*tape).read()) return std::move(*message);
  }
  MessageReader reader;
  const bool ok = json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &reader);
  if (!ok) {
    // "invalid JSON" is used when the parse failed without setting any text.
    return fail(serialization_error(reader.error().empty() ? std::string("invalid JSON") : reader.error()));
  }
  // The parser takes a NUL between tokens for the end of the input; inside
  // a value it is refused, so one found now follows the value.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) {
    return fail(serialization_error("trailing characters (a NUL byte after the value)"));
  }
  return std::move(reader.message());
}

}  // namespace talq
