/*
 * Builds validation runners from rule handles and runs them, and offers fixed checks for email,
 * username, password, URL and IP values plus two checks under a caller's field name.
 * TALQValidatorBuilder collects rules in call order, and into_runner moves them, with the field
 * name and both flags, into a runner, leaving the builder spent. validate_value treats an empty
 * value on its own: it gives REQUIRED unless the field is nullable or optional, and never reaches
 * the rules. Each fixed check keeps one runner in a function-local static built on first use.
 */
#include "validation/validation.hpp"

namespace talq {
namespace {

// One wording for a missing value, shared by runners and the two field-named checks.
void add_required(TALQValidationResult& result, std::string_view field) {
  result.add_error(field, "Value is required", "REQUIRED");
}

}  // namespace

TALQValidatorBuilder& TALQValidatorBuilder::set_nullable(bool nullable) {
  nullable_ = nullable;
  return *this;
}

TALQValidatorBuilder& TALQValidatorBuilder::set_optional(bool optional) {
  optional_ = optional;
  return *this;
}

// Rules run in the order added; a rule added twice is kept and runs twice.
TALQValidatorBuilder& TALQValidatorBuilder::add(RuleHandle rule) {
  rules_.push_back(std::move(rule));
  return *this;
}

TALQValidatorBuilder& TALQValidatorBuilder::not_empty() { return add(std::make_shared<NotEmptyRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::email() { return add(std::make_shared<EmailRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::url() { return add(std::make_shared<UrlRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::ip() { return add(std::make_shared<IpAddressRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::uuid() { return add(std::make_shared<UuidRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::base64() { return add(std::make_shared<Base64Rule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::min_length(std::uint64_t min) {
  return add(std::make_shared<MinLengthRule>(min));
}
TALQValidatorBuilder& TALQValidatorBuilder::max_length(std::uint64_t max) {
  return add(std::make_shared<MaxLengthRule>(max));
}
TALQValidatorBuilder& TALQValidatorBuilder::min_value(std::int64_t min) {
  return add(std::make_shared<MinValueRule>(min));
}
TALQValidatorBuilder& TALQValidatorBuilder::max_value(std::int64_t max) {
  return add(std::make_shared<MaxValueRule>(max));
}
TALQValidatorBuilder& TALQValidatorBuilder::range(std::int64_t min, std::int64_t max) {
  return add(std::make_shared<RangeRule>(min, max));
}
TALQValidatorBuilder& TALQValidatorBuilder::alphanumeric() { return add(std::make_shared<AlphanumericRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::numeric() { return add(std::make_shared<NumericRule>()); }
TALQValidatorBuilder& TALQValidatorBuilder::contains(std::string substring) {
  return add(std::make_shared<ContainsRule>(std::move(substring)));
}

// Callable on an rvalue only, hence std::move around the chained builders below, whose setters
// return lvalue references.
TALQValidationRunner TALQValidatorBuilder::into_runner() && {
  return TALQValidationRunner(std::move(field_name_), std::move(rules_), nullable_, optional_);
}

TALQValidationResult TALQValidationRunner::validate_value(std::string_view value) const {
  TALQValidationResult result;
  // Empty means zero bytes; a value of spaces goes on to the rules, where NotEmpty can catch it.
  // With either flag set, an empty value passes with no finding.
  if (value.empty()) {
    if (!nullable_ && !optional_) add_required(result, field_name_);
    return result;
  }
  // Every rule runs even after one fails, so one value can collect several findings, in rule
  // order.
  for (const auto& rule : rules_) rule->check(value, field_name_, result);
  return result;
}

namespace {

// The fixed checks' runners never change, so one of each serves every call.
const TALQValidationRunner& email_runner() {
  // A function-local static is initialised once, safely even under concurrent first calls, and
  // afterwards only read through the const validate_value.
  static const TALQValidationRunner runner =
      std::move(TALQValidatorBuilder("email").email().max_length(255)).into_runner();
  return runner;
}

const TALQValidationRunner& username_runner() {
  static const TALQValidationRunner runner =
      std::move(TALQValidatorBuilder("username").not_empty().min_length(3).max_length(32).alphanumeric()).into_runner();
  return runner;
}

const TALQValidationRunner& password_runner() {
  static const TALQValidationRunner runner =
      std::move(TALQValidatorBuilder("password").not_empty().min_length(8)).into_runner();
  return runner;
}

const TALQValidationRunner& url_runner() {
  static const TALQValidationRunner runner = std::move(TALQValidatorBuilder("url").url()).into_runner();
  return runner;
}

const TALQValidationRunner& ip_runner() {
  static const TALQValidationRunner runner = std::move(TALQValidatorBuilder("ip").ip()).into_runner();
  return runner;
}

}  // namespace

TALQValidationResult TALQValidationModule::validate_email(std::string_view value) {
  return email_runner().validate_value(value);
}

TALQValidationResult TALQValidationModule::validate_username(std::string_view value) {
  return username_runner().validate_value(value);
}

TALQValidationResult TALQValidationModule::validate_password(std::string_view value) {
  return password_runner().validate_value(value);
}

TALQValidationResult TALQValidationModule::validate_url(std::string_view value) {
  return url_runner().validate_value(value);
}

TALQValidationResult TALQValidationModule::validate_ip(std::string_view value) {
  return ip_runner().validate_value(value);
}

// The two checks with a caller's field name (and bounds) do what a runner of
// NotEmpty, or of MinLength and MaxLength, would do, without making one per
// call; a bound's text is made only when the value fails it.
TALQValidationResult TALQValidationModule::validate_not_empty(std::string_view field_name, std::string_view value) {
  TALQValidationResult result;
  // Empty fails as REQUIRED before the rule; a whitespace-only value reaches NotEmptyRule, which
  // trims it and fails it.
  if (value.empty()) {
    add_required(result, field_name);
    return result;
  }
  static const NotEmptyRule not_empty;
  not_empty.check(value, field_name, result);
  return result;
}

TALQValidationResult TALQValidationModule::validate_length(std::string_view field_name, std::string_view value,
                                                           std::uint64_t min, std::uint64_t max) {
  TALQValidationResult result;
  if (value.empty()) {
    add_required(result, field_name);
    return result;
  }
  // Bytes, not characters; the two bounds are tested separately, so with min 10 and max 5 a 7-byte
  // value gets both findings, and an empty value gets REQUIRED even when min is 0.
  if (value.size() < min) result.add_error(field_name, MinLengthRule::message(min), "MIN_LENGTH");
  if (value.size() > max) result.add_error(field_name, MaxLengthRule::message(max), "MAX_LENGTH");
  return result;
}

}  // namespace talq
