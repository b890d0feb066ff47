// TALQError: the one error type of the whole system, and TALQResult, the
// result of every fallible operation.
//
// An error is an immutable value: a variant tag plus one or two texts (one
// variant carries a list of module names). Code that detects a failure builds
// the variant with the factory of the same name (TALQError::Io("disk")) and
// returns it up unchanged; callers that add context build a new error from the
// old one's display text. Errors own their texts and may cross threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/enum_table.hpp"

namespace talq {

// The order is part of the interface: the Python variant classes, their
// predicates and class attributes follow it.
enum class TALQErrorKind : std::uint8_t {
  Io,
  Serialization,
  Config,
  Hook,
  Prometheus,
  ServiceMesh,
  InvalidState,
  InvalidInput,
  SecurityViolation,
  DeviceNotFound,
  DeviceAllocationFailed,
  AllocationNotFound,
  ModuleNotFound,
  ModuleInitFailed,
  ModuleStartFailed,
  ModuleShutdownFailed,
  CircularDependency,
  MissingDependency,
  Other,
  ExternalError,
  PoolError,
  DeviceError,
  RedisError,
  HttpClientError,
  TomlError,
  YamlError,
  Queue,
};

inline constexpr std::size_t kErrorKindCount = enum_count<TALQErrorKind::Queue>;

// Static description of one variant: its name, its field names (a tuple
// variant has the single field "_0"; CircularDependency has "modules") and
// the two fixed pieces of its display text, "{prefix}{field0}{middle}{field1}".
struct ErrorVariantInfo {
  std::string_view name;
  std::string_view snake_name;  // for the Python predicates: is_{snake_name}
  std::array<std::string_view, 2> fields;
  std::size_t field_count;
  std::string_view prefix;
  std::string_view middle;

  bool is_tuple() const { return fields[0] == "_0"; }
};

const ErrorVariantInfo& error_variant_info(TALQErrorKind kind);

class TALQError {
 public:
  // One factory per variant, named after it.
  static TALQError Io(std::string text) { return {TALQErrorKind::Io, std::move(text)}; }
  static TALQError Serialization(std::string text) { return {TALQErrorKind::Serialization, std::move(text)}; }
  static TALQError Config(std::string text) { return {TALQErrorKind::Config, std::move(text)}; }
  static TALQError Hook(std::string text) { return {TALQErrorKind::Hook, std::move(text)}; }
  static TALQError Prometheus(std::string text) { return {TALQErrorKind::Prometheus, std::move(text)}; }
  static TALQError ServiceMesh(std::string text) { return {TALQErrorKind::ServiceMesh, std::move(text)}; }
  static TALQError InvalidState(std::string text) { return {TALQErrorKind::InvalidState, std::move(text)}; }
  static TALQError InvalidInput(std::string text) { return {TALQErrorKind::InvalidInput, std::move(text)}; }
  static TALQError SecurityViolation(std::string text) { return {TALQErrorKind::SecurityViolation, std::move(text)}; }
  static TALQError DeviceNotFound(std::string device_id) {
    return {TALQErrorKind::DeviceNotFound, std::move(device_id)};
  }
  static TALQError DeviceAllocationFailed(std::string device_id, std::string reason) {
    return {TALQErrorKind::DeviceAllocationFailed, std::move(device_id), std::move(reason)};
  }
  static TALQError AllocationNotFound(std::string allocation_id) {
    return {TALQErrorKind::AllocationNotFound, std::move(allocation_id)};
  }
  static TALQError ModuleNotFound(std::string module_name) {
    return {TALQErrorKind::ModuleNotFound, std::move(module_name)};
  }
  static TALQError ModuleInitFailed(std::string module_name, std::string reason) {
    return {TALQErrorKind::ModuleInitFailed, std::move(module_name), std::move(reason)};
  }
  static TALQError ModuleStartFailed(std::string module_name, std::string reason) {
    return {TALQErrorKind::ModuleStartFailed, std::move(module_name), std::move(reason)};
  }
  static TALQError ModuleShutdownFailed(std::string module_name, std::string reason) {
    return {TALQErrorKind::ModuleShutdownFailed, std::move(module_name), std::move(reason)};
  }
  static TALQError CircularDependency(std::vector<std::string> modules) { return TALQError(std::move(modules)); }
  static TALQError MissingDependency(std::string module_name, std::string dependency) {
    return {TALQErrorKind::MissingDependency, std::move(module_name), std::move(dependency)};
  }
  static TALQError Other(std::string text) { return {TALQErrorKind::Other, std::move(text)}; }
  static TALQError ExternalError(std::string text) { return {TALQErrorKind::ExternalError, std::move(text)}; }
  static TALQError PoolError(std::string text) { return {TALQErrorKind::PoolError, std::move(text)}; }
  static TALQError DeviceError(std::string text) { return {TALQErrorKind::DeviceError, std::move(text)}; }
  static TALQError RedisError(std::string text) { return {TALQErrorKind::RedisError, std::move(text)}; }
  static TALQError HttpClientError(std::string text) { return {TALQErrorKind::HttpClientError, std::move(text)}; }
  static TALQError TomlError(std::string text) { return {TALQErrorKind::TomlError, std::move(text)}; }
  static TALQError YamlError(std::string text) { return {TALQErrorKind::YamlError, std::move(text)}; }
  static TALQError Queue(std::string text) { return {TALQErrorKind::Queue, std::move(text)}; }

  // Builds any text variant from its kind; `second` is used by two-field
  // variants only. Not for CircularDependency.
  TALQError(TALQErrorKind kind, std::string first, std::string second = {});

  TALQErrorKind kind() const { return kind_; }
  const ErrorVariantInfo& info() const { return error_variant_info(kind_); }

  // Field i (0 or 1) of a text variant; the text of a tuple variant is field 0.
  const std::string& field(std::size_t i) const { return i == 0 ? first_ : second_; }
  const std::string& text() const { return first_; }
  const std::vector<std::string>& modules() const { return modules_; }

  // The text users see: "{prefix}{fields...}" as fixed per variant.
  std::string display() const;
  void append_display(std::string& out) const;
  // Names the variant and its fields with quoted texts: Io("disk").
  std::string debug() const;

 private:
  explicit TALQError(std::vector<std::string> modules);

  TALQErrorKind kind_;
  std::string first_;
  std::string second_;
  std::vector<std::string> modules_;
};

template <typename T = void>
using TALQResult = std::expected<T, TALQError>;

// Shorthand for returning an error from a function that returns TALQResult.
inline std::unexpected<TALQError> fail(TALQError error) { return std::unexpected<TALQError>(std::move(error)); }

// Conversions that keep only the source's text.
// An operating-system error: "{strerror} (os error {n})".
TALQError io_error(std::error_code code);
TALQError io_error_from_errno(int errnum);
std::string os_error_text(int errnum);
// An error of the JSON reader or writer: its own message.
TALQError serialization_error(std::string_view message);

// Quotes a text the way debug text does: double quotes, backslash escapes for
// quote, backslash, \n \r \t \0, and \u{hex} for any other non-printable
// character.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace talq

template <>
struct fmt::formatter<talq::TALQError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const talq::TALQError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
