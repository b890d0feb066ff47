#include "protocol/internal/frame_json.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

// Bytes each ASCII byte takes inside a JSON string written by
// append_json_string: 2 for quote, backslash and \b \t \n \f \r, 6 for the
// other controls (\u00xx), 1 for the rest.
constexpr std::array<std::uint8_t, 128> kEscapedLength = [] {
  std::array<std::uint8_t, 128> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = c < 0x20 ? 6 : 1;
  for (char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[static_cast<std::size_t>(c)] = 2;
  return table;
}();

// The length of the quoted text, or the position of its first byte that
// starts no valid UTF-8 sequence.
std::expected<std::size_t, std::string> quoted_length(std::string_view text) {
  std::size_t out = 2;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t plain_end = end_of_plain_json(text, i);
    out += plain_end - i;
    i = plain_end;
    if (i == text.size()) break;
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out += kEscapedLength[b];
      ++i;
      continue;
    }
    // The sequence length its lead byte announces; the shared check then
    // judges the sequence (overlong forms, surrogates, range).
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (b < 0xC2 || b > 0xF4 || !is_valid_utf8(text.substr(i, n))) {
      return std::unexpected(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, b));
    }
    out += n;
    i += n;
  }
  return out;
}

constexpr std::size_t decimal_length(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

void append_decimal(std::string& out, std::uint64_t value) {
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
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t start = 0; start < bytes.size(); start += kBlock) {
    const std::size_t end = std::min(bytes.size(), start + kBlock);
    std::uint32_t extra = 0;
    for (std::size_t i = start; i < end; ++i) {
      extra += static_cast<std::uint32_t>(bytes[i] >= 10) + static_cast<std::uint32_t>(bytes[i] >= 100);
    }
    digits += extra;
  }
  return 2 + (bytes.size() - 1) + digits;
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr auto kNumbers = [] {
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
  auto source = quoted_length(frame.source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = quoted_length(frame.target_id);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto& h = frame.header;
  return kHeaderOpen.size() + kFrameTypeNames[static_cast<std::size_t>(h.frame_type)].size() + 2 + kSequenceKey.size() +
         decimal_length(h.sequence_number) + kLengthKey.size() + decimal_length(h.length) + kTimestampKey.size() +
         decimal_length(h.timestamp) + kFlagsKey.size() + decimal_length(h.flags) + kPayloadKey.size() +
         byte_array_length(frame.payload) + kSourceKey.size() + *source + kTargetKey.size() + *target + 1;
}

std::expected<std::string, std::string> write_frame_json(const TALQFrameView& frame) {
  const auto& h = frame.header;
  // The measure's check doubles as the writer's: the shared escaper would
  // quietly replace bytes that are not UTF-8. Its length lets a text of any
  // size be built in one allocation.
  const auto length = frame_json_length(frame);
  if (!length) return std::unexpected(std::move(length.error()));
  std::string out;
  out.reserve(*length);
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
  append_json_string(out, frame.source_id);
  out += kTargetKey;
  append_json_string(out, frame.target_id);
  out += '}';
  return out;
}

std::string write_response_json(const TALQProtocolResponse& response) {
  std::string out;
  out.reserve(96 + response.target_id.size() + 4 * response.response_data.size());
  out += R"({"success":)";
  out += response.success ? "true" : "false";
  out += R"(,"sequence_number":)";
  append_decimal(out, response.sequence_number);
  out += R"(,"target_id":)";
  append_json_string(out, response.target_id);
  out += R"(,"response_data":)";
  append_byte_array(out, response.response_data);
  out += R"(,"timestamp":)";
  append_decimal(out, response.timestamp);
  out += '}';
  return out;
}

std::string_view unwritten_reply_for(std::string_view reply) {
  return reply.starts_with(R"({"success":true)") ? kUnwrittenSentReply : kUnwrittenFailedReply;
}

}  // namespace talq
