// The three value types every check of the validation component reports
// through: TALQValidationSeverity, TALQValidationError (one finding about one
// field) and TALQValidationResult (the outcome of one validation).
//
// Plain values with no shared state: a result is built by success() or
// invalid(), then only grows through add_error(). Safe to use from any thread
// as long as one result is not changed from two threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talq {

enum class TALQValidationSeverity : std::uint8_t { Error, Warning, Info };
inline constexpr std::array<std::string_view, 3> kValidationSeverityNames = {"Error", "Warning", "Info"};

struct TALQValidationError {
  // Severity Error, no value.
  static TALQValidationError make(std::string_view field, std::string_view message, std::string_view code);

  std::string field;
  std::string message;
  std::string code;  // upper case with underscores: "MIN_LENGTH"
  std::optional<nlohmann::json> value;
  TALQValidationSeverity severity = TALQValidationSeverity::Error;
};

class TALQValidationResult {
 public:
  TALQValidationResult() = default;
  TALQValidationResult(const TALQValidationResult& other)
      : findings_(other.findings_ ? std::make_unique<Findings>(*other.findings_) : nullptr) {}
  TALQValidationResult& operator=(const TALQValidationResult& other) {
    if (this != &other) *this = TALQValidationResult(other);
    return *this;
  }
  TALQValidationResult(TALQValidationResult&&) noexcept = default;
  TALQValidationResult& operator=(TALQValidationResult&&) noexcept = default;

  // Valid, with no errors and no warnings.
  static TALQValidationResult success() { return {}; }
  // Keeps the errors of severity Error, copies the warnings and drops Info
  // findings; valid when no error is left.
  static TALQValidationResult invalid(std::vector<TALQValidationError> errors);

  // An Error makes the result invalid; Warning and Info land among the
  // warnings and leave the validity alone.
  void add_error(TALQValidationError error);
  // An Error about `field`, built in place (TALQValidationError::make's).
  void add_error(std::string_view field, std::string_view message, std::string_view code);

  bool is_valid() const { return !findings_ || findings_->errors.empty(); }
  const std::vector<TALQValidationError>& errors() const { return findings_ ? findings_->errors : kNone; }
  const std::vector<TALQValidationError>& warnings() const { return findings_ ? findings_->warnings : kNone; }

  // "Validation passed", or "Validation failed with {n} error(s): {field}:
  // {message}, ...". Warnings never appear.
  std::string to_string() const;

 private:
  // Validity is derived from the errors, so the invariant cannot break.
  // Most checks pass: a result without findings is one null pointer, so
  // making it (and the Python object around it) costs next to nothing.
  struct Findings {
    std::vector<TALQValidationError> errors;
    std::vector<TALQValidationError> warnings;
  };
  Findings& findings() {
    if (!findings_) findings_ = std::make_unique<Findings>();
    return *findings_;
  }
  static const std::vector<TALQValidationError> kNone;

  std::unique_ptr<Findings> findings_;
};

}  // namespace talq
