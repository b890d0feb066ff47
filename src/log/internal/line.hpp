// One queued log record and the two line forms the writer turns it into.
//
// A record is what a caller's log_message leaves on the logger's queue: its
// time, level, target and message, plus a copy of the calling thread's log
// context. Everything that costs more than a copy (quoting the message,
// rendering the time, building the field set) happens when the writer thread
// renders the line, so callers stay cheap.
//
// Field model shared by both line forms: every record has the five standard
// fields "event" (= target), "level", "message" (the quoted message), "target"
// and "timestamp", all text; an entry of the log context with the same key
// replaces a standard field, other entries are added. Keys come out in byte
// order.
//
// The rendering functions are pure and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "log/config.hpp"

namespace talq {

// Extra fields of a record: key -> text, in byte order of the keys.
using LogContext = std::map<std::string, std::string, std::less<>>;

// The calling thread's log context, empty when a thread starts. Its entries
// are copied into every record the thread logs.
LogContext& thread_log_context();

// A wall-clock time to the millisecond; times before the Unix epoch read as
// 0 seconds and 0 milliseconds.
struct LogTimestamp {
  std::uint64_t seconds = 0;
  std::uint32_t millis = 0;

  static LogTimestamp from(std::chrono::system_clock::time_point time);
};

// "{seconds}.{millis:03}Z".
void append_timestamp(std::string& out, LogTimestamp time);

struct LogEntry {
  LogTimestamp time;
  TALQLogLevel level = TALQLogLevel::Info;
  std::string target;
  std::string message;                  // as given; quoted when rendered
  std::unique_ptr<LogContext> context;  // null when the thread's context was empty
};

// The text line, without its line feed:
//   "{timestamp} [{LEVEL}] {target} event={event}{trace} - {quoted message}{ctx}"
// where {trace} is " trace_id={json} span_id={json}" (either part only when
// that field exists) and {ctx} is " ctx={ k=json, ... }" over every field but
// level, target, message, span_id, trace_id and timestamp.
void append_text_line(std::string& out, const LogEntry& entry);

// The JSON line, without its line feed: one compact object of every field,
// keys in byte order, values JSON strings.
void append_json_line(std::string& out, const LogEntry& entry);

}  // namespace talq
