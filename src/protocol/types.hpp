// The protocol component's enumerations and records.
//
// Six one-byte enumerations whose values are their declaration positions,
// each with its member names in order (the frame type's names are also its
// JSON form), and the plain records of the protocol manager: frame, header,
// reply, statistics, connection record, settings and message flags. All are
// values, safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talq {

enum class TALQFrameType : std::uint8_t { Data, Control, Heartbeat, Ack, Error };
inline constexpr std::array<std::string_view, 5> kFrameTypeNames = {"Data", "Control", "Heartbeat", "Ack", "Error"};

enum class TALQProtocolType : std::uint8_t { Global, Private };
inline constexpr std::array<std::string_view, 2> kProtocolTypeNames = {"Global", "Private"};

enum class TALQSecurityLevel : std::uint8_t { None, Standard, High, Military };
inline constexpr std::array<std::string_view, 4> kSecurityLevelNames = {"None", "Standard", "High", "Military"};

enum class TALQProtocolHealth : std::uint8_t { Healthy, Degraded, Unhealthy, Unknown };
inline constexpr std::array<std::string_view, 4> kProtocolHealthNames = {"Healthy", "Degraded", "Unhealthy", "Unknown"};

enum class TALQProtocolStatus : std::uint8_t { Inactive, Initializing, Ready, Error };
inline constexpr std::array<std::string_view, 4> kProtocolStatusNames = {"Inactive", "Initializing", "Ready", "Error"};

enum class TALQConnectionState : std::uint8_t { Disconnected, Connecting, Connected, Disconnecting };
inline constexpr std::array<std::string_view, 4> kConnectionStateNames = {"Disconnected", "Connecting", "Connected",
                                                                          "Disconnecting"};

struct TALQFrameHeader {
  TALQFrameType frame_type = TALQFrameType::Data;
  std::uint64_t sequence_number = 0;
  std::uint32_t length = 0;     // payload bytes
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::uint16_t flags = 0;
};

struct TALQFrame {
  TALQFrameHeader header;
  std::vector<std::uint8_t> payload;
  std::string source_id;
  std::string target_id;
};

struct TALQProtocolResponse {
  bool success = false;
  std::uint64_t sequence_number = 0;
  std::string target_id;
  std::vector<std::uint8_t> response_data;
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
};

struct TALQProtocolStats {
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t bytes_sent = 0;  // total length of the frames' JSON texts
  std::uint64_t bytes_received = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t receive_errors = 0;

  bool operator==(const TALQProtocolStats&) const = default;
};

struct TALQConnectionInfo {
  std::string connection_id;
  std::string remote_id;
  std::string remote_address;
  std::uint64_t connected_at_millis = 0;
  std::uint64_t last_activity_millis = 0;
  TALQProtocolType protocol_type = TALQProtocolType::Global;
  TALQConnectionState state = TALQConnectionState::Disconnected;
  TALQSecurityLevel security_level = TALQSecurityLevel::None;
};

struct TALQProtocolConfig {
  TALQProtocolType default_protocol = TALQProtocolType::Global;
};

struct TALQMessageFlags {
  bool requires_ack = false;
  bool compressed = false;
  bool encrypted = false;
  std::uint8_t priority = 0;
};

struct TALQConnectionStats {
  std::uint64_t active_connections = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t failed_connections = 0;
};

}  // namespace talq
