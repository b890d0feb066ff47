// The rule interface TALQValidationRule and its fourteen rules. A rule looks
// at one text value and either lets it pass or gives one finding with
// severity Error: validate() returns it for the field "value"; check(), what
// a runner calls, adds it to a result for the runner's field, built in place.
//
// Rules are immutable once built and are shared through RuleHandle, so one
// rule object may sit in several rule lists and be used from any number of
// threads at once. A rule with a bound makes its finding's text when it is
// built, not on every failing value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "validation/result.hpp"

namespace talq {

class TALQValidationRule {
 public:
  virtual ~TALQValidationRule() = default;
  // Nothing when the value passes, otherwise the finding.
  std::optional<TALQValidationError> validate(std::string_view value) const;
  // Adds the finding, if any, to `result` as one about `field`.
  virtual void check(std::string_view value, std::string_view field, TALQValidationResult& result) const = 0;
  // The rule's fixed name: "Url", "MinLength", ...
  virtual std::string_view name() const = 0;
};

using RuleHandle = std::shared_ptr<const TALQValidationRule>;

// Passes what the WHATWG basic URL parser accepts, without a base.
class UrlRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Url"; }
};

class UuidRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Uuid"; }
};

class EmailRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Email"; }
};

// A value that does not read as a signed 64-bit decimal integer passes;
// `min` may exceed `max`.
class RangeRule final : public TALQValidationRule {
 public:
  RangeRule(std::int64_t min, std::int64_t max);
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Range"; }

 private:
  std::int64_t min_, max_;
  std::string message_;  // the finding's text, made once
};

class Base64Rule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Base64"; }
};

class NumericRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Numeric"; }
};

// Byte-wise, case-sensitive; an empty substring always passes.
class ContainsRule final : public TALQValidationRule {
 public:
  explicit ContainsRule(std::string substring);
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Contains"; }

 private:
  std::string substring_;
  std::string message_;
};

class MaxValueRule final : public TALQValidationRule {
 public:
  explicit MaxValueRule(std::int64_t max);
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "MaxValue"; }

 private:
  std::int64_t max_;
  std::string message_;
};

class MinValueRule final : public TALQValidationRule {
 public:
  explicit MinValueRule(std::int64_t min);
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "MinValue"; }

 private:
  std::int64_t min_;
  std::string message_;
};

// Fails when nothing is left after trimming Unicode White_Space at both ends.
class NotEmptyRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "NotEmpty"; }
};

// Dotted-quad IPv4 in ASCII digits, each group at most 255.
class IpAddressRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "IpAddress"; }
};

// Lengths are UTF-8 bytes, although the messages say "characters".
class MaxLengthRule final : public TALQValidationRule {
 public:
  explicit MaxLengthRule(std::uint64_t max);
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "MaxLength"; }

  // The finding's text for a bound, for checks that apply one without a
  // rule object: "Value must be at most {max} characters".
  static std::string message(std::uint64_t max);

 private:
  std::uint64_t max_;
  std::string message_;
};

class MinLengthRule final : public TALQValidationRule {
 public:
  explicit MinLengthRule(std::uint64_t min);
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "MinLength"; }

  // "Value must be at least {min} characters".
  static std::string message(std::uint64_t min);

 private:
  std::uint64_t min_;
  std::string message_;
};

class AlphanumericRule final : public TALQValidationRule {
 public:
  void check(std::string_view value, std::string_view field, TALQValidationResult& result) const override;
  std::string_view name() const override { return "Alphanumeric"; }
};

}  // namespace talq
