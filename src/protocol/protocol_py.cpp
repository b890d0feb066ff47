// Python classes of the protocol component: the manager, the six enums and
// the seven records Python can hold but neither create nor read.
#include <span>

#include "protocol/internal/frame_json.hpp"
#include "protocol/protocol.hpp"
#include "protocol/protocol_py.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// The payload of a `bytes` argument without a copy; anything else (bytearray
// and memoryview included) is refused.
std::span<const std::uint8_t> checked_bytes_view(nb::handle value, const char* name) {
  // PyBytes_Check also accepts subclasses of bytes. The span points into the object's own buffer,
  // so it stays valid only while the argument lives, which holds for the bound call.
  if (!PyBytes_Check(value.ptr())) raise_not_instance(value, name, reinterpret_cast<PyObject*>(&PyBytes_Type));
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
}

// The reply as bytes. It is counted already, so where Python has no memory
// for its copy, the fixed reply that stands for it is returned instead of an
// error.
nb::bytes reply_bytes(const std::string& reply) {
  // Copies the reply into a new bytes object, and nb::steal adopts that new reference without
  // adding another.
  PyObject* bytes = PyBytes_FromStringAndSize(reply.data(), static_cast<Py_ssize_t>(reply.size()));
  if (bytes != nullptr) return nb::steal<nb::bytes>(bytes);
  // Only MemoryError falls back; any other failure is rethrown as the pending Python error.
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
  // The pending MemoryError is cleared before the fixed reply is built, whose own small allocation
  // can still fail.
  PyErr_Clear();
  // Picks the sent or the failed text by whether the reply begins with success true.
  const std::string_view fixed = unwritten_reply_for(reply);
  return nb::bytes(fixed.data(), fixed.size());
}

}  // namespace

nb::handle protocol_manager_type() {
  return define_once<TALQProtocolManager>([](nb::handle scope) {
    using M = TALQProtocolManager;
    // is_final forbids Python subclasses; the docstring opens with the constructor's signature and
    // a -- line, the form CPython reads as a text signature.
    nb::class_<M> cls(scope, "TALQProtocolManager", nb::is_final(), "TALQProtocolManager()\n--\n\nProtocol manager");
    def_init(cls, "TALQProtocolManager");
    // A read-only property; each read returns a new copy, so later sends leave a stats object that
    // Python already holds unchanged.
    def_ro(cls, "stats", [](const M& self) { return self.stats(); });
    def_ro(cls, "default_protocol", [](const M& self) { return self.default_protocol(); });
    def_method(
        cls, "initialize",
        [](M& self, nb::handle config) { self.initialize(checked_instance<TALQProtocolConfig>(config, "config")); },
        "Initialize manager", "config");
    def_method(
        cls, "send_message",
        [](M& self, nb::handle target, nb::handle data) {
          // The target is checked on its own line so its error is raised before the data's,
          // because inside one call the order of argument evaluation is unspecified.
          const std::string_view text = checked_str_view(target, "target");
          return reply_bytes(self.send_message(text, checked_bytes_view(data, "data")));
        },
        "Send message (sync version for Python)", "target", "data");
    def_method(
        cls, "send_message_with_flags",
        [](M& self, nb::handle target, nb::handle data, nb::handle flags) {
          // Checked in the order target, data, flags, so the first wrong argument is the one
          // reported.
          const std::string_view text = checked_str_view(target, "target");
          const auto payload = checked_bytes_view(data, "data");
          // The flags must still be a TALQMessageFlags instance even though the manager ignores
          // them; the name _flags is what the error shows.
          return reply_bytes(
              self.send_message_with_flags(text, payload, checked_instance<TALQMessageFlags>(flags, "_flags")));
        },
        "Send message with flags (sync version for Python)", "target", "data", "_flags");
    def_method(
        cls, "get_connection_info",
        [](const M& self, nb::handle connection_id) {
          return self.get_connection_info(checked_str_view(connection_id, "connection_id"));
        },
        "Get connection info (sync version for Python)", "connection_id");
    def_method(
        cls, "close_connection",
        [](M& self, nb::handle connection_id) {
          return self.close_connection(checked_str_view(connection_id, "connection_id"));
        },
        "Close connection (sync version for Python)", "connection_id");
  });
}

nb::handle protocol_type_type() {
  // Each enum is defined from its table of member names; kFrameTypeNames is also the table that
  // names frame types in the frame JSON.
  return define_unit_enum<TALQProtocolType>("TALQProtocolType", kProtocolTypeNames, "Protocol type enumeration");
}
nb::handle protocol_status_type() {
  return define_unit_enum<TALQProtocolStatus>("TALQProtocolStatus", kProtocolStatusNames, "Protocol status");
}
nb::handle connection_state_type() {
  return define_unit_enum<TALQConnectionState>("TALQConnectionState", kConnectionStateNames, "Connection state");
}
nb::handle protocol_health_type() {
  return define_unit_enum<TALQProtocolHealth>("TALQProtocolHealth", kProtocolHealthNames, "Protocol health status");
}
nb::handle frame_type_type() {
  return define_unit_enum<TALQFrameType>("TALQFrameType", kFrameTypeNames, "Frame type enumeration");
}
nb::handle security_level_type() {
  return define_unit_enum<TALQSecurityLevel>("TALQSecurityLevel", kSecurityLevelNames, "Security level");
}

nb::handle protocol_config_type() {
  return define_opaque<TALQProtocolConfig>("TALQProtocolConfig", "Protocol configuration");
}
nb::handle protocol_stats_type() {
  return define_opaque<TALQProtocolStats>("TALQProtocolStats", "Protocol statistics");
}
nb::handle connection_stats_type() {
  return define_opaque<TALQConnectionStats>("TALQConnectionStats", "Connection statistics");
}
// Opaque, so Python can build neither a frame nor a header; send_message makes its own.
nb::handle frame_class_type() { return define_opaque<TALQFrame>("TALQFrame", "Protocol frame"); }
nb::handle frame_header_type() { return define_opaque<TALQFrameHeader>("TALQFrameHeader", "Frame header"); }
nb::handle connection_info_type() {
  return define_opaque<TALQConnectionInfo>("TALQConnectionInfo", "Connection information");
}
nb::handle message_flags_type() {
  return define_opaque<TALQMessageFlags>("TALQMessageFlags", "Message flags for protocol messages");
}

}  // namespace talq::py
