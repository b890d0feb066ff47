#include "log/internal/line.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_text.hpp"

namespace talq {
namespace {

struct Field {
  std::string_view key;
  std::string_view value;
};

// The standard fields of a record, keys in byte order. `quoted` and `stamp`
// are the rendered message and time, owned by the caller.
std::array<Field, 5> standard_fields(const LogEntry& entry, std::string_view quoted, std::string_view stamp) {
  return {{
      {"event", entry.target},
      {"level", log_level_name(entry.level)},
      {"message", quoted},
      {"target", entry.target},
      {"timestamp", stamp},
  }};
}

// Calls visit(key, value) for every field of the record in key order: the
// standard fields merged with the record's context, context entries winning.
template <typename Visit>
void for_each_field(const LogEntry& entry, std::string_view quoted, std::string_view stamp, Visit&& visit) {
  const auto standard = standard_fields(entry, quoted, stamp);
  if (!entry.context || entry.context->empty()) {
    for (const Field& f : standard) visit(f.key, f.value);
    return;
  }
  auto it = entry.context->begin();
  const auto end = entry.context->end();
  for (const Field& f : standard) {
    for (; it != end && std::string_view(it->first) < f.key; ++it)
      visit(std::string_view(it->first), std::string_view(it->second));
    if (it != end && std::string_view(it->first) == f.key) {
      visit(std::string_view(it->first), std::string_view(it->second));
      ++it;
    } else {
      visit(f.key, f.value);
    }
  }
  for (; it != end; ++it) visit(std::string_view(it->first), std::string_view(it->second));
}

const std::string* context_value(const LogEntry& entry, std::string_view key) {
  if (!entry.context) return nullptr;
  const auto it = entry.context->find(key);
  return it == entry.context->end() ? nullptr : &it->second;
}

// Keys the text line shows in places of their own, or not at all.
bool shown_outside_ctx(std::string_view key) {
  return key == "level" || key == "target" || key == "message" || key == "span_id" || key == "trace_id" ||
         key == "timestamp";
}

}  // namespace

LogContext& thread_log_context() {
  thread_local LogContext context;
  return context;
}

LogTimestamp LogTimestamp::from(std::chrono::system_clock::time_point time) {
  if (time.time_since_epoch().count() < 0) return {};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return {static_cast<std::uint64_t>(since_epoch / 1000), static_cast<std::uint32_t>(since_epoch % 1000)};
}

void append_timestamp(std::string& out, LogTimestamp time) {
  const fmt::format_int seconds(time.seconds);
  out.append(seconds.data(), seconds.size());
  const std::uint32_t ms = time.millis % 1000;
  const char tail[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10), 'Z'};
  out.append(tail, sizeof tail);
}

void append_text_line(std::string& out, const LogEntry& entry) {
  append_timestamp(out, entry.time);
  out += " [";
  out += log_level_name(entry.level);
  out += "] ";
  out += entry.target;
  out += " event=";
  const std::string* event = context_value(entry, "event");
  out += event ? std::string_view(*event) : std::string_view(entry.target);

  const std::string* trace_id = context_value(entry, "trace_id");
  const std::string* span_id = context_value(entry, "span_id");
  if (trace_id) {
    out += " trace_id=";
    append_json_string(out, *trace_id);
  }
  if (span_id) {
    out += " span_id=";
    append_json_string(out, *span_id);
  }

  out += " - ";
  append_debug_quoted(out, entry.message);

  // Only "event" of the standard fields survives the exclusions, and the
  // context may replace it; the quoted message and time are never shown here.
  bool first = true;
  for_each_field(entry, {}, {}, [&](std::string_view key, std::string_view value) {
    if (shown_outside_ctx(key)) return;
    out += first ? " ctx={ " : ", ";
    first = false;
    out += key;
    out += '=';
    append_json_string(out, value);
  });
  if (!first) out += " }";
}

void append_json_line(std::string& out, const LogEntry& entry) {
  // Scratch buffers reused across records on the writer thread.
  thread_local std::string quoted;
  thread_local std::string stamp;
  quoted.clear();
  stamp.clear();
  append_debug_quoted(quoted, entry.message);
  append_timestamp(stamp, entry.time);
  out += '{';
  bool first = true;
  for_each_field(entry, quoted, stamp, [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  });
  out += '}';
}

}  // namespace talq
