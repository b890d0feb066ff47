/*
 * send_message fixes a timestamp and a sequence number, measures the frame it would send, records
 * success or failure in the counters under stats_mutex_, and only then builds the reply, so
 * nothing that happens to the reply can change the count. Connections, the initialised flag and
 * the default protocol each have their own lock or atomic.
 */
#include "protocol/protocol.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "protocol/internal/frame_json.hpp"

namespace talq {
namespace {

constexpr std::string_view kSourceId = "protocol_manager";
constexpr std::string_view kSentText = "Message sent successfully";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TALQProtocolManager::TALQProtocolManager(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

std::string TALQProtocolManager::send_message(std::string_view target, std::span<const std::uint8_t> data) {
  const std::uint64_t timestamp = unix_now_millis(*env_);
  // fetch_add returns the value from before the increment, so the first message gets 0.
  const std::uint64_t sequence = sequence_counter_.fetch_add(1, std::memory_order_acq_rel);

  // The frame is only measured, so its text is never built.
  std::expected<std::size_t, std::string> frame_length;
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    // Its length field would wrap and misstate the payload.
    frame_length =
        std::unexpected(fmt::format("payload of {} bytes does not fit the frame's length field", data.size()));
  } else {
    const TALQFrameHeader header{TALQFrameType::Data, sequence, static_cast<std::uint32_t>(data.size()), timestamp, 0};
    // The view borrows data and target, so measuring the frame copies neither.
    frame_length = frame_json_length({header, data, kSourceId, target});
  }

  {
    std::lock_guard lock(stats_mutex_);
    if (frame_length) {
      stats_.messages_sent += 1;
      stats_.bytes_sent += *frame_length;
    } else {
      stats_.send_errors += 1;
    }
  }

  // The reply repeats the target, so it needs memory of the target's size;
  // without it the fixed texts stand in.
  try {
    TALQProtocolResponse reply;
    reply.success = frame_length.has_value();
    reply.sequence_number = sequence;
    reply.target_id = std::string(target);
    // A payload that is too large gives, for example, Serialization error: payload of 5000000000
    // bytes does not fit the frame's length field.
    reply.response_data = frame_length ? bytes_of(kSentText) : bytes_of("Serialization error: " + frame_length.error());
    reply.timestamp = timestamp;
    return write_response_json(reply);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {}
  // Reached only after one of the two allocation errors; which fixed text is used follows whether
  // the frame could be measured.
  return std::string(frame_length ? kUnwrittenSentReply : kUnwrittenFailedReply);
}

std::string TALQProtocolManager::send_message_with_flags(std::string_view target, std::span<const std::uint8_t> data,
                                                         const TALQMessageFlags&) {
  return send_message(target, data);
}

void TALQProtocolManager::initialize(const TALQProtocolConfig& config) {
  // The protocol is stored before the flag is set under the lock, so a thread that then sees
  // initialized() return true also sees this protocol.
  default_protocol_.store(config.default_protocol, std::memory_order_release);
  std::unique_lock lock(initialized_mutex_);
  initialized_ = true;
}

TALQProtocolStats TALQProtocolManager::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

bool TALQProtocolManager::initialized() const {
  std::shared_lock lock(initialized_mutex_);
  return initialized_;
}

std::optional<TALQConnectionInfo> TALQProtocolManager::get_connection_info(std::string_view connection_id) const {
  std::shared_lock lock(connections_mutex_);
  // The transparent std::less<> comparator lets a string_view search the map without building a
  // std::string.
  auto it = connections_.find(connection_id);
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

bool TALQProtocolManager::close_connection(std::string_view connection_id) {
  std::unique_lock lock(connections_mutex_);
  auto it = connections_.find(connection_id);
  if (it == connections_.end()) return false;
  connections_.erase(it);
  return true;
}

}  // namespace talq
