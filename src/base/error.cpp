/*
 * Holds the static table describing each error variant and renders errors from it. display writes
 * the variant's prefix and first text, then, for a two-field variant, its middle piece and second
 * text. debug writes the variant name and quotes each field, in tuple form or in field form.
 * CircularDependency ignores the texts and renders its module list instead. The conversions at the
 * end turn operating-system codes into Io errors that carry their number.
 */
#include "base/error.hpp"

#include <cstring>

namespace talq {
namespace {

// The field pair shared by every tuple variant: "_0" is what is_tuple tests for, and the empty
// second name is never used.
constexpr std::array<std::string_view, 2> kText = {"_0", ""};

// clang-format off
constexpr std::array<ErrorVariantInfo, kErrorKindCount> kVariants = {{
    {"Io", "io", kText, 1, "IO error: ", ""},
    {"Serialization", "serialization", kText, 1, "Serialization error: ", ""},
    {"Config", "config", kText, 1, "Configuration error: ", ""},
    {"Hook", "hook", kText, 1, "Hook error: ", ""},
    {"Prometheus", "prometheus", kText, 1, "Prometheus error: ", ""},
    {"ServiceMesh", "service_mesh", kText, 1, "Service mesh error: ", ""},
    {"InvalidState", "invalid_state", kText, 1, "Invalid state: ", ""},
    {"InvalidInput", "invalid_input", kText, 1, "Invalid input: ", ""},
    {"SecurityViolation", "security_violation", kText, 1, "Security violation: ", ""},
    {"DeviceNotFound", "device_not_found", {"device_id", ""}, 1, "Device not found: ", ""},
    {"DeviceAllocationFailed", "device_allocation_failed", {"device_id", "reason"}, 2,
     "Device allocation failed for ", ": "},
    {"AllocationNotFound", "allocation_not_found", {"allocation_id", ""}, 1, "Allocation not found: ", ""},
    {"ModuleNotFound", "module_not_found", {"module_name", ""}, 1, "Module not found: ", ""},
    {"ModuleInitFailed", "module_init_failed", {"module_name", "reason"}, 2,
     "Module initialization failed for ", ": "},
    {"ModuleStartFailed", "module_start_failed", {"module_name", "reason"}, 2, "Module start failed for ", ": "},
    {"ModuleShutdownFailed", "module_shutdown_failed", {"module_name", "reason"}, 2,
     "Module shutdown failed for ", ": "},
    {"CircularDependency", "circular_dependency", {"modules", ""}, 1, "Circular dependency detected: ", ""},
    {"MissingDependency", "missing_dependency", {"module_name", "dependency"}, 2, "Module ",
     " depends on missing module: "},
    {"Other", "other", kText, 1, "", ""},
    {"ExternalError", "external_error", kText, 1, "External error: ", ""},
    {"PoolError", "pool_error", kText, 1, "Pool error: ", ""},
    {"DeviceError", "device_error", kText, 1, "Device error: ", ""},
    {"RedisError", "redis_error", kText, 1, "Redis error: ", ""},
    {"HttpClientError", "http_client_error", kText, 1, "HTTP client error: ", ""},
    {"TomlError", "toml_error", kText, 1, "TOML error: ", ""},
    {"YamlError", "yaml_error", kText, 1, "YAML error: ", ""},
    {"Queue", "queue", kText, 1, "Queue error: ", ""},
}};
// clang-format on
static_assert(covers_enum<TALQErrorKind::Queue>(kVariants));

}  // namespace

// Indexes the table by the enum value; the static_assert above ties the table to one entry per
// kind, so any valid kind is in range.
const ErrorVariantInfo& error_variant_info(TALQErrorKind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

TALQError::TALQError(TALQErrorKind kind, std::string first, std::string second)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

TALQError::TALQError(std::vector<std::string> modules)
    : kind_(TALQErrorKind::CircularDependency), modules_(std::move(modules)) {}

void TALQError::append_display(std::string& out) const {
  const ErrorVariantInfo& v = info();
  out += v.prefix;
  // Modules {"a", "b", "a"} display as "Circular dependency detected: a -> b -> a"; first_ plays
  // no part.
  if (kind_ == TALQErrorKind::CircularDependency) {
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      if (i != 0) out += " -> ";
      out += modules_[i];
    }
    return;
  }
  out += first_;
  // DeviceAllocationFailed("gpu0", "busy") displays as "Device allocation failed for gpu0: busy";
  // a one-field variant never shows second_, even when it was set.
  if (v.field_count == 2) {
    out += v.middle;
    out += second_;
  }
}

std::string TALQError::display() const {
  std::string out;
  const ErrorVariantInfo& v = info();
  // The reservation does not count CircularDependency's module names, so that string may still
  // grow while it is appended.
  out.reserve(v.prefix.size() + v.middle.size() + first_.size() + second_.size());
  append_display(out);
  return out;
}

std::string TALQError::debug() const {
  const ErrorVariantInfo& v = info();
  std::string out(v.name);
  // Tuple variants print like Io("disk"), with no field name and with only the first text.
  if (v.is_tuple()) {
    out += '(';
    append_debug_quoted(out, first_);
    out += ')';
    return out;
  }
  out += " { ";
  out += v.fields[0];
  out += ": ";
  // MissingDependency("api", "db") prints as MissingDependency { module_name: "api", dependency:
  // "db" }, while CircularDependency prints a bracketed list of quoted names.
  if (kind_ == TALQErrorKind::CircularDependency) {
    out += '[';
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      if (i != 0) out += ", ";
      append_debug_quoted(out, modules_[i]);
    }
    out += ']';
  } else {
    append_debug_quoted(out, first_);
  }
  if (v.field_count == 2) {
    out += ", ";
    out += v.fields[1];
    out += ": ";
    append_debug_quoted(out, second_);
  }
  out += " }";
  return out;
}

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

TALQError io_error(std::error_code code) {
  // Codes of the generic category share errno values with the system category, so both get the
  // numbered form; any other category keeps only its own message.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return TALQError::Io(os_error_text(code.value()));
  }
  return TALQError::Io(code.message());
}

TALQError io_error_from_errno(int errnum) { return TALQError::Io(os_error_text(errnum)); }

TALQError serialization_error(std::string_view message) { return TALQError::Serialization(std::string(message)); }

}  // namespace talq
