/*
 * Writes protocol frames and replies as compact JSON, and measures a frame's text without building
 * it. Both the measurer and the writer drive walk_text, so plain runs, escapes and invalid bytes
 * are counted exactly as they are written. Frame texts are strict and stop at the first invalid
 * UTF-8 byte, while a reply's target is lossy and gets a fixed replacement instead. Byte arrays
 * are sized by counting digits and written from a precomputed digit table.
 */
#include "protocol/frame_json.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <unicode/utf8.h>

namespace talq {
namespace {

// The escape of each ASCII byte that needs one; empty for the others.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> table{};
  constexpr std::array<std::string_view, 32> kControls = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  // Bytes 0 to 31 take their control escape; 127 is not set here, so it keeps an empty entry and
  // is written as it stands.
  for (std::size_t c = 0; c < kControls.size(); ++c) table[c] = kControls[c];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  return table;
}();

std::string invalid_utf8_message(std::size_t index, std::uint8_t byte) {
  return fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", index, byte);
}

// Walks a text, calling on_safe(begin, end) for runs written as they stand,
// on_escape(escape) for escaped ASCII and on_invalid(index, byte) for a byte
// that starts no valid UTF-8 sequence. Returns false if on_invalid did.
template <typename Safe, typename Escape, typename Invalid>
bool walk_text(std::string_view text, Safe&& on_safe, Escape&& on_escape, Invalid&& on_invalid) {
  // Bytes are read as unsigned so lead bytes from 0x80 up compare as large values; the index is a
  // signed integer that U8_NEXT advances in place.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  std::int64_t run = 0;
  while (i < length) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if (kEscapes[b].empty()) {
        ++i;
        continue;
      }
      // The pending plain run is flushed before the escape so output keeps source order; the run
      // then restarts just after the escaped byte.
      on_safe(run, i);
      on_escape(kEscapes[b]);
      run = ++i;
      continue;
    }
    const std::int64_t start = i;
    UChar32 c;
    // Advances i past one sequence and sets c negative when the bytes at start form no valid UTF-8
    // sequence; a valid multibyte character simply stays inside the current run.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0) continue;
    on_safe(run, start);
    if (!on_invalid(start, b)) return false;
    // The run resumes after the bytes U8_NEXT consumed, so an invalid sequence is reported or
    // replaced once, not once per byte.
    run = i;
  }
  // Flushes the final run; for an empty text this is on_safe(0, 0).
  on_safe(run, length);
  return true;
}

// Strict: the error names the first invalid byte.
std::expected<std::size_t, std::string> quoted_length(std::string_view text) {
  std::size_t length = 2;
  std::string error;
  const bool ok = walk_text(
      text, [&](std::int64_t begin, std::int64_t end) { length += static_cast<std::size_t>(end - begin); },
      [&](std::string_view escape) { length += escape.size(); },
      [&](std::int64_t index, std::uint8_t byte) {
        error = invalid_utf8_message(static_cast<std::size_t>(index), byte);
        return false;
      });
  if (!ok) return std::unexpected(std::move(error));
  return length;
}

// error must be non-null when lossy is false. The closing quote is appended even on failure, so
// out then holds a partial text that the caller must discard.
bool append_quoted(std::string& out, std::string_view text, bool lossy, std::string* error) {
  out += '"';
  const bool ok = walk_text(
      text, [&](std::int64_t begin, std::int64_t end) { out.append(text.data() + begin, text.data() + end); },
      [&](std::string_view escape) { out += escape; },
      [&](std::int64_t index, std::uint8_t byte) {
        if (!lossy) {
          *error = invalid_utf8_message(static_cast<std::size_t>(index), byte);
          return false;
        }
        // In lossy mode this three-byte replacement stands for the invalid sequence and the walk
        // goes on.
        out += "\xEF\xBF\xBD";
        return true;
      });
  out += '"';
  return ok;
}

constexpr std::size_t decimal_length(std::uint64_t value) {
  // Zero has one digit; 1000, for example, divides three times and gives 4.
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

void append_decimal(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest uint64 value, so to_chars cannot run out of room and its
  // error code is left unchecked.
  char buffer[20];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// "[1,2,3]": brackets, a comma between numbers, and each number's digits.
std::size_t byte_array_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 2;
  // Every byte has one digit, and one more from 10 and from 100 on; sums are
  // taken in blocks small enough for 32-bit lanes to vectorise well.
  std::size_t digits = bytes.size();
  // A block adds at most 2 per byte, 131072 in all, far below the 32-bit limit of extra.
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t start = 0; start < bytes.size(); start += kBlock) {
    const std::size_t end = std::min(bytes.size(), start + kBlock);
    std::uint32_t extra = 0;
    for (std::size_t i = start; i < end; ++i) {
      extra += static_cast<std::uint32_t>(bytes[i] >= 10) + static_cast<std::uint32_t>(bytes[i] >= 100);
    }
    digits += extra;
  }
  // For example [5,42,200]: digits 3 + 0 + 1 + 2 = 6, plus 2 brackets and 2 commas, gives 10.
  return 2 + (bytes.size() - 1) + digits;
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr auto kNumbers = [] {
    // For example 205 is stored as 2, 0, 5 with count 3, and 7 as 7 with count 1.
    std::array<std::array<char, 4>, 256> table{};  // digits, then the count in [3]
    for (int b = 0; b < 256; ++b) {
      auto& entry = table[static_cast<std::size_t>(b)];
      int n = 0;
      if (b >= 100) entry[n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) entry[n++] = static_cast<char>('0' + b / 10 % 10);
      entry[n++] = static_cast<char>('0' + b % 10);
      entry[3] = static_cast<char>(n);
    }
    return table;
  }();
  out.reserve(out.size() + byte_array_length(bytes));
  out += '[';
  bool first = true;
  for (std::uint8_t b : bytes) {
    if (!first) out += ',';
    first = false;
    const auto& entry = kNumbers[b];
    out.append(entry.data(), static_cast<std::size_t>(entry[3]));
  }
  out += ']';
}

constexpr std::string_view kHeaderOpen = R"({"header":{"frame_type":)";
constexpr std::string_view kSequenceKey = R"(,"sequence_number":)";
constexpr std::string_view kLengthKey = R"(,"length":)";
constexpr std::string_view kTimestampKey = R"(,"timestamp":)";
constexpr std::string_view kFlagsKey = R"(,"flags":)";
constexpr std::string_view kPayloadKey = R"(},"payload":)";
constexpr std::string_view kSourceKey = R"(,"source_id":)";
constexpr std::string_view kTargetKey = R"(,"target_id":)";

}  // namespace

std::expected<std::size_t, std::string> frame_json_length(const TALQFrameView& frame) {
  // Both texts are checked before anything is summed, source first, so only the first invalid
  // text's error is returned.
  auto source = quoted_length(frame.source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = quoted_length(frame.target_id);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto& h = frame.header;
  // The 2 are the quotes around the frame type name and the final 1 is the closing brace; the
  // terms follow the order in which write_frame_json appends them, and frame_type must index
  // kFrameTypeNames.
  return kHeaderOpen.size() + kFrameTypeNames[static_cast<std::size_t>(h.frame_type)].size() + 2 +
         kSequenceKey.size() + decimal_length(h.sequence_number) + kLengthKey.size() + decimal_length(h.length) +
         kTimestampKey.size() + decimal_length(h.timestamp) + kFlagsKey.size() + decimal_length(h.flags) +
         kPayloadKey.size() + byte_array_length(frame.payload) + kSourceKey.size() + *source + kTargetKey.size() +
         *target + 1;
}

std::expected<std::string, std::string> write_frame_json(const TALQFrameView& frame) {
  const auto& h = frame.header;
  std::string out;
  std::string error;
  out += kHeaderOpen;
  out += '"';
  out += kFrameTypeNames[static_cast<std::size_t>(h.frame_type)];
  out += '"';
  out += kSequenceKey;
  append_decimal(out, h.sequence_number);
  out += kLengthKey;
  append_decimal(out, h.length);
  out += kTimestampKey;
  append_decimal(out, h.timestamp);
  out += kFlagsKey;
  append_decimal(out, h.flags);
  out += kPayloadKey;
  append_byte_array(out, frame.payload);
  out += kSourceKey;
  // Strict mode: on failure the partly written text is dropped and only the message is returned.
  if (!append_quoted(out, frame.source_id, false, &error)) return std::unexpected(std::move(error));
  out += kTargetKey;
  if (!append_quoted(out, frame.target_id, false, &error)) return std::unexpected(std::move(error));
  out += '}';
  return out;
}

std::string write_response_json(const TALQProtocolResponse& response) {
  std::string out;
  // An estimate, not a bound: four bytes per data byte covers three digits and a comma, and the
  // string grows past it when needed.
  out.reserve(96 + response.target_id.size() + 4 * response.response_data.size());
  out += R"({"success":)";
  out += response.success ? "true" : "false";
  out += R"(,"sequence_number":)";
  append_decimal(out, response.sequence_number);
  out += R"(,"target_id":)";
  // Lossy, so this cannot fail, and neither the result nor the null error pointer is used.
  append_quoted(out, response.target_id, true, nullptr);
  out += R"(,"response_data":)";
  append_byte_array(out, response.response_data);
  out += R"(,"timestamp":)";
  append_decimal(out, response.timestamp);
  out += '}';
  return out;
}

}  // namespace talq
