// The compact JSON texts of protocol frames and replies.
//
// No white space; keys in record order; integers in decimal; the frame type
// as its member name; byte sequences as arrays of numbers 0-255; texts with
// quote and backslash escaped, \b \t \n \f \r for those controls, \u00xx
// (lower-case hex) for the other controls below U+0020, everything else,
// DEL and non-ASCII included, as its UTF-8 bytes. Frames are measured far
// more often than written, so the length can be had without the text.
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "protocol/types.hpp"

namespace talq {

// A frame whose payload and texts are borrowed from the caller.
struct TALQFrameView {
  TALQFrameHeader header;
  std::span<const std::uint8_t> payload;
  std::string_view source_id;
  std::string_view target_id;

  static TALQFrameView of(const TALQFrame& frame) {
    return {frame.header, frame.payload, frame.source_id, frame.target_id};
  }
};

// The frame's text, or the writer's message when a text is not valid UTF-8
// ("invalid UTF-8 byte at index 3: 0xFF").
std::expected<std::string, std::string> write_frame_json(const TALQFrameView& frame);
// The byte length write_frame_json would give, or its error.
std::expected<std::size_t, std::string> frame_json_length(const TALQFrameView& frame);

// The reply's text. A target that is not valid UTF-8 is written with U+FFFD
// in place of each invalid sequence, so only a lack of memory for the text
// (std::bad_alloc, std::length_error) keeps a reply from being written.
std::string write_response_json(const TALQProtocolResponse& response);

// The fixed replies that stand in for a reply whose text cannot be written or
// handed over: one for a message that was sent, one for a failed one.
inline constexpr std::string_view kUnwrittenSentReply = R"({"success":true,"message":"Message sent"})";
inline constexpr std::string_view kUnwrittenFailedReply = R"({"success":false,"error":"Serialization failed"})";
// The fixed reply standing in for `reply`, a text of write_response_json.
std::string_view unwritten_reply_for(std::string_view reply);

}  // namespace talq
