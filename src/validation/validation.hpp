// Rule lists put to work: TALQValidatorBuilder collects an ordered rule list
// for one named field with two flags, TALQValidationRunner applies it to a
// value, and TALQValidationModule offers the seven ready-made checks.
//
// A builder is used by one thread at a time. A runner never changes after it
// is made and may be used from any number of threads at once; so may the
// module's checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "validation/rules.hpp"
#include "validation/result.hpp"

namespace talq {

class TALQValidationRunner;

class TALQValidatorBuilder {
 public:
  explicit TALQValidatorBuilder(std::string field_name) : field_name_(std::move(field_name)) {}

  // Either flag lets the empty value pass without running the rules.
  TALQValidatorBuilder& set_nullable(bool nullable);
  TALQValidatorBuilder& set_optional(bool optional);

  // Each appends one rule; the list keeps insertion order and duplicates.
  TALQValidatorBuilder& add(RuleHandle rule);
  TALQValidatorBuilder& not_empty();
  TALQValidatorBuilder& email();
  TALQValidatorBuilder& url();
  TALQValidatorBuilder& ip();
  TALQValidatorBuilder& uuid();
  TALQValidatorBuilder& base64();
  TALQValidatorBuilder& min_length(std::uint64_t min);
  TALQValidatorBuilder& max_length(std::uint64_t max);
  TALQValidatorBuilder& min_value(std::int64_t min);
  TALQValidatorBuilder& max_value(std::int64_t max);
  TALQValidatorBuilder& range(std::int64_t min, std::int64_t max);
  TALQValidatorBuilder& alphanumeric();
  TALQValidatorBuilder& numeric();
  TALQValidatorBuilder& contains(std::string substring);

  // Moves the field name, the rules and both flags into a runner.
  TALQValidationRunner into_runner() &&;

 private:
  std::string field_name_;
  std::vector<RuleHandle> rules_;
  bool nullable_ = false;
  bool optional_ = false;
};

class TALQValidationRunner {
 public:
  // No rules, both flags false: only the empty value fails.
  explicit TALQValidationRunner(std::string field_name) : field_name_(std::move(field_name)) {}

  // The empty value (zero bytes) is "Value is required" unless a flag is
  // set; otherwise every rule runs, in order, and each finding is reported
  // for this runner's field.
  TALQValidationResult validate_value(std::string_view value) const;

  const std::string& field_name() const { return field_name_; }

 private:
  friend class TALQValidatorBuilder;
  TALQValidationRunner(std::string field_name, std::vector<RuleHandle> rules, bool nullable, bool optional)
      : field_name_(std::move(field_name)), rules_(std::move(rules)), nullable_(nullable), optional_(optional) {}

  std::string field_name_;
  std::vector<RuleHandle> rules_;
  bool nullable_ = false;
  bool optional_ = false;
};

// The seven ready-made checks; it holds nothing.
struct TALQValidationModule {
  static TALQValidationResult validate_email(std::string_view value);     // Email, MaxLength 255
  static TALQValidationResult validate_username(std::string_view value);  // NotEmpty, 3..32, alphanumeric
  static TALQValidationResult validate_password(std::string_view value);  // NotEmpty, MinLength 8
  static TALQValidationResult validate_url(std::string_view value);
  static TALQValidationResult validate_ip(std::string_view value);
  static TALQValidationResult validate_not_empty(std::string_view field_name, std::string_view value);
  static TALQValidationResult validate_length(std::string_view field_name, std::string_view value, std::uint64_t min,
                                              std::uint64_t max);
};

}  // namespace talq
