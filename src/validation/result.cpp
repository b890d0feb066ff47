/*
 * Builds and reports validation results: findings are sorted by severity into a Findings block
 * that is allocated only on the first finding, so a result that never receives an Error or Warning
 * stays a null pointer and reads as valid.
 */
#include "validation/result.hpp"

#include <fmt/format.h>

namespace talq {

// The empty list that errors() and warnings() return by reference when no Findings block exists;
// being static, that reference outlives any result.
const std::vector<TALQValidationError> TALQValidationResult::kNone;

TALQValidationError TALQValidationError::make(std::string_view field, std::string_view message, std::string_view code) {
  return {std::string(field), std::string(message), std::string(code), std::nullopt, TALQValidationSeverity::Error};
}

// Starts from a null block: with no input, or only Info findings, findings() is never called, so
// the result stays valid and allocates nothing.
TALQValidationResult TALQValidationResult::invalid(std::vector<TALQValidationError> errors) {
  TALQValidationResult result;
  for (auto& error : errors) {
    switch (error.severity) {
      case TALQValidationSeverity::Error: result.findings().errors.push_back(std::move(error)); break;
      case TALQValidationSeverity::Warning: result.findings().warnings.push_back(std::move(error)); break;
      case TALQValidationSeverity::Info: break;
    }
  }
  return result;
}

// Anything not of severity Error, Info included, goes to the warnings here, whereas invalid()
// drops Info.
void TALQValidationResult::add_error(TALQValidationError error) {
  if (error.severity == TALQValidationSeverity::Error) {
    findings().errors.push_back(std::move(error));
  } else {
    findings().warnings.push_back(std::move(error));
  }
}

// The default-built error already has severity Error and no value, matching
// TALQValidationError::make.
void TALQValidationResult::add_error(std::string_view field, std::string_view message, std::string_view code) {
  auto& error = findings().errors.emplace_back();
  error.field.assign(field);
  error.message.assign(message);
  error.code.assign(code);
}

std::string TALQValidationResult::to_string() const {
  if (is_valid()) return "Validation passed";
  // Dereferencing is sound here because an invalid result always has a Findings block.
  const auto& errors = findings_->errors;
  std::string out = fmt::format("Validation failed with {} error(s): ", errors.size());
  bool first = true;
  for (const auto& error : errors) {
    if (!first) out.append(", ");
    first = false;
    out.append(error.field).append(": ").append(error.message);
  }
  return out;
}

}  // namespace talq
