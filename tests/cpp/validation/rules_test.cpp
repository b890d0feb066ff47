// Rules, runners and results as only C++ sees them: the rules Python cannot
// attach to anything it can run, the runner's flags, and result operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "validation/internal/patterns.hpp"
#include "validation/rules.hpp"
#include "validation/schema_validator.hpp"
#include "validation/validation.hpp"

namespace talq {
namespace {

using namespace std::string_view_literals;

// One row of the rule table: a shared rule, the text handed to it, and the finding it must give; a
// null message means the rule must return nothing, and the code is then never read.
struct RuleCase {
  std::shared_ptr<TALQValidationRule> rule;
  std::string value;
  const char* message;  // nullptr: passes
  // Expected finding code, compared only when message is set.
  const char* code;
};

// Each rule type is run over values at its edges, and each row must give either no finding or
// exactly the listed one. A finding from a bare rule is always on the field "value", at Error
// severity, and carries no copy of the value.
TEST(ValidationRules, EachRulePassesOrReportsItsFinding) {
  auto numeric = std::make_shared<NumericRule>();
  auto uuid = std::make_shared<UuidRule>();
  auto base64 = std::make_shared<Base64Rule>();
  // RangeRule(-5, 10) takes both ends: "10" and "-5" pass, "11" and "-6" fail, and "+11" reads as
  // 11 and fails. Text that does not read as a 64-bit integer, such as "abc", "3.5", " 3", "+",
  // "+-3" or a twenty-digit number, gets no range finding at all.
  auto range = std::make_shared<RangeRule>(-5, 10);
  // The int64 limits still read as numbers, so the largest fails at most 100 and the smallest
  // fails at least 0. One below the smallest does not read, and it passes.
  auto max_value = std::make_shared<MaxValueRule>(100);
  auto min_value = std::make_shared<MinValueRule>(0);
  auto contains = std::make_shared<ContainsRule>("ab");
  // The empty needle is found in every text, including the empty text.
  auto contains_empty = std::make_shared<ContainsRule>("");
  auto email = std::make_shared<EmailRule>();
  auto alnum = std::make_shared<AlphanumericRule>();
  // Per the row comments, the length rules count bytes: two 'é' are four bytes and fail a maximum
  // of 3, while one 'é' is two bytes and meets a minimum of 2.
  auto max_length = std::make_shared<MaxLengthRule>(3);
  auto min_length = std::make_shared<MinLengthRule>(2);
  auto ip = std::make_shared<IpAddressRule>();
  auto not_empty = std::make_shared<NotEmptyRule>();
  // Messages shared by many rows; the range message names both bounds as given to the constructor.
  const char* kNotNumber = "Value must be a valid number";
  const char* kRange = "Value must be between -5 and 10";
  const std::vector<RuleCase> cases = {
      {numeric, "-0", nullptr, nullptr},
      {numeric, "007", nullptr, nullptr},
      {numeric, "1.50", nullptr, nullptr},
      {numeric, "\u0661\u0662\u0663", nullptr, nullptr},  // Arabic-Indic digits are Nd
      {numeric, "+1", kNotNumber, "NUMERIC"},
      {numeric, "1.", kNotNumber, "NUMERIC"},
      {numeric, ".5", kNotNumber, "NUMERIC"},
      {numeric, "1e5", kNotNumber, "NUMERIC"},
      {numeric, " 1", kNotNumber, "NUMERIC"},
      {numeric, "1,5", kNotNumber, "NUMERIC"},
      {numeric, "1\n", kNotNumber, "NUMERIC"},  // `$` is the very end only
      {uuid, "123E4567-e89b-12d3-A456-426614174000", nullptr, nullptr},
      {uuid, "{123e4567-e89b-12d3-a456-426614174000}", "Invalid UUID format", "UUID"},
      {base64, "", nullptr, nullptr},
      {base64, "abc", nullptr, nullptr},
      {base64, "ab=c", "Invalid Base64 format", "BASE64"},
      {base64, "abc===", "Invalid Base64 format", "BASE64"},
      {range, "10", nullptr, nullptr},
      {range, "-5", nullptr, nullptr},
      {range, "11", kRange, "RANGE"},
      {range, "+11", kRange, "RANGE"},
      {range, "-6", kRange, "RANGE"},
      {range, "abc", nullptr, nullptr},
      {range, "3.5", nullptr, nullptr},
      {range, " 3", nullptr, nullptr},
      {range, "", nullptr, nullptr},
      {range, "+", nullptr, nullptr},
      {range, "+-3", nullptr, nullptr},
      {range, "99999999999999999999", nullptr, nullptr},  // beyond 64 bits: not an integer
      {max_value, "100", nullptr, nullptr},
      {max_value, "101", "Value must be at most 100", "MAX_VALUE"},
      {max_value, "9223372036854775807", "Value must be at most 100", "MAX_VALUE"},
      {min_value, "-1", "Value must be at least 0", "MIN_VALUE"},
      {min_value, "-9223372036854775808", "Value must be at least 0", "MIN_VALUE"},
      {min_value, "-9223372036854775809", nullptr, nullptr},
      {min_value, "0000", nullptr, nullptr},
      {contains, "xaby", nullptr, nullptr},
      {contains, "ab", nullptr, nullptr},
      {contains, "AB", "Value must contain 'ab'", "CONTAINS"},
      {contains, "a", "Value must contain 'ab'", "CONTAINS"},
      {contains_empty, "", nullptr, nullptr},
      {email, "a.b_c%d+e-f@ex-ample.co", nullptr, nullptr},
      {email, "a@b.c", "Invalid email format", "EMAIL"},
      {email, "a@b@c.com", "Invalid email format", "EMAIL"},
      {email, "a@bcom", "Invalid email format", "EMAIL"},
      {email, "A@B.CO\n", "Invalid email format", "EMAIL"},
      {alnum, "", "Value must contain only alphanumeric characters", "ALPHANUMERIC"},
      {alnum, "\u00e9t\u00e9", "Value must contain only alphanumeric characters", "ALPHANUMERIC"},
      {max_length, "\u00e9\u00e9", "Value must be at most 3 characters", "MAX_LENGTH"},  // four bytes
      {min_length, "\u00e9", nullptr, nullptr},                                          // two bytes
      {ip, "10.0.0.255", nullptr, nullptr},
      {ip, "300.1.1.1", "IP address octet out of range", "IP_ADDRESS_RANGE"},
      {ip, "1.1.1.256", "IP address octet out of range", "IP_ADDRESS_RANGE"},
      {ip, "1.2.3", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "\u0661.1.1.1", "Invalid IP address format", "IP_ADDRESS"},  // ASCII digits only
      {not_empty, " a ", nullptr, nullptr},
      {not_empty, " \t\u3000", "Value cannot be empty", "NOT_EMPTY"},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the rule's name and its input, because every row runs through
    // the same body.
    SCOPED_TRACE(std::string(c.rule->name()) + " of \"" + c.value + "\"");
    const auto error = c.rule->validate(c.value);
    if (c.message == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is only when error
      // holds a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(error.has_value()) << error->message;
      continue;
    }
    // ASSERT rather than EXPECT because the checks below dereference error; a missing finding ends
    // the whole test here.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->field, "value");
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->severity, TALQValidationSeverity::Error);
    EXPECT_FALSE(error->value.has_value());
  }
}

// The schema validator's findings carry their codes, the fail-closed ones
// too, whichever road (token tape or full reader) the document took.
TEST(SchemaValidator, EachFindingCarriesItsCode) {
  // One schema case: schema text, document text, and the ordered (field, code) pairs that must
  // come out.
  struct Case {
    std::string schema;
    std::string document;
    std::vector<std::pair<std::string, std::string>> findings;  // field, code
  };
  // A missing required key is reported under its own name, and every other finding under "root". A
  // schema that does not parse gives INVALID_SCHEMA, a document that does not parse gives
  // INVALID_JSON, and when both fail the schema finding comes first. In the mixed case, minLength
  // gives nothing on an object, while type, required and enum each report.
  const std::vector<Case> cases = {
      {R"({"type":"object"})", "42", {{"root", "TYPE_MISMATCH"}}},
      {R"({"type":"string"})", "1e-400", {{"root", "TYPE_MISMATCH"}}},  // read by the full reader only
      {R"({"required":["a","b"]})", R"({"a":1})", {{"b", "REQUIRED"}}},
      {R"({"minLength":2})", R"("a")", {{"root", "MIN_LENGTH"}}},
      {R"({"maxLength":1})", R"("ab")", {{"root", "MAX_LENGTH"}}},
      {R"({"pattern":"^[a-z]+$"})", R"("aB")", {{"root", "PATTERN"}}},
      {R"({"pattern":"^x\\d$"})", R"("xa")", {{"root", "PATTERN"}}},
      {R"({"enum":[1]})", "2", {{"root", "ENUM"}}},
      // "-0" is the integer zero, as the full reader reads it.
      {R"({"enum":[0]})", "-0", {}},
      {R"({"enum":[[0]]})", "[-0]", {}},
      {R"({"enum":[{"a":0}]})", R"({"a":-0})", {}},
      {"{", "1", {{"root", "INVALID_SCHEMA"}}},
      {"{}", "[1,", {{"root", "INVALID_JSON"}}},
      {"{", "[1,", {{"root", "INVALID_SCHEMA"}, {"root", "INVALID_JSON"}}},
      {R"({"pattern":"("})", R"("x")", {{"root", "INVALID_PATTERN"}}},
      {R"({"type":"integer","required":["k"],"minLength":1,"enum":[1]})",
       "{}",
       {{"root", "TYPE_MISMATCH"}, {"k", "REQUIRED"}, {"root", "ENUM"}}},
      {R"({"type":"string","minLength":1,"enum":["a"]})", "1e-400", {{"root", "TYPE_MISMATCH"}, {"root", "ENUM"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " / " + c.document);
    // A fresh validator is built from the schema text for every case.
    const auto result = TALQSchemaValidator(c.schema).validate_json(c.document);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& error : result.errors()) {
      got.emplace_back(error.field, error.code);
      EXPECT_EQ(error.severity, TALQValidationSeverity::Error);
    }
    // The pairs are compared as a vector, so both the order and the count of findings must match.
    EXPECT_EQ(got, c.findings);
    // Validity must follow from the findings alone: valid exactly when none were listed.
    EXPECT_EQ(result.is_valid(), c.findings.empty());
  }
}

// A pattern that is one ASCII class over the whole text is answered by a
// byte scan; "(?:...)" around it takes RE2's road: both answer alike.
TEST(ValidationPatterns, WholeTextClassesAnswerAsTheAutomatonDoes) {
  // Several patterns place '-' at an edge or between ranges ("[-a]", "[a-c-e]", "[a-z-9]"), and
  // "[!--]" is the range from '!' to '-'. These are the spots where a hand-built byte scan could
  // read a class differently from the automaton.
  const std::vector<std::string> patterns = {"^[a-z]+$", "^[a-z]*$",   "^[a-zA-Z0-9_-]+$", "^[-a]+$",
                                             "^[!--]+$", "^[a-c-e]+$", "^[ ]*$",           "^[a-z-9]+$"};
  // clang-format off
  const std::vector<std::string> texts = {"", "a", "abc", "aBc", "-", "a-e", "!,-", "e", "9", " ", "  ",
                                          "\u00e9", "a\n", std::string(200, 'a'), std::string(200, 'a') + "A"};
  // clang-format on
  for (const auto& pattern : patterns) {
    const auto fast = CompiledPattern::compile(pattern);
    // Wrapping the same pattern in a non-capturing group keeps its meaning, so the two results
    // must agree.
    const auto slow = CompiledPattern::compile("(?:" + pattern + ")");
    ASSERT_TRUE(fast && slow) << pattern;
    // The texts cover the empty string, a non-ASCII letter, a trailing line feed, and a 200-letter
    // run with and without one uppercase letter at its end.
    for (const auto& text : texts) EXPECT_EQ(fast->search(text), slow->search(text)) << pattern << " " << text;
  }
}

TEST(ValidationRules, NamesAreFixed) {
  const std::vector<std::pair<std::shared_ptr<TALQValidationRule>, std::string_view>> rules = {
      {std::make_shared<UrlRule>(), "Url"},
      {std::make_shared<UuidRule>(), "Uuid"},
      {std::make_shared<EmailRule>(), "Email"},
      {std::make_shared<RangeRule>(0, 1), "Range"},
      {std::make_shared<Base64Rule>(), "Base64"},
      {std::make_shared<NumericRule>(), "Numeric"},
      {std::make_shared<ContainsRule>("x"), "Contains"},
      {std::make_shared<MaxValueRule>(1), "MaxValue"},
      {std::make_shared<MinValueRule>(1), "MinValue"},
      {std::make_shared<NotEmptyRule>(), "NotEmpty"},
      {std::make_shared<IpAddressRule>(), "IpAddress"},
      {std::make_shared<MaxLengthRule>(1), "MaxLength"},
      {std::make_shared<MinLengthRule>(1), "MinLength"},
      {std::make_shared<AlphanumericRule>(), "Alphanumeric"},
  };
  // name() must return exactly these strings, one per rule type.
  for (const auto& [rule, name] : rules) EXPECT_EQ(rule->name(), name);
}

TEST(ValidationRules, PatternsFirstUsedFromEightThreadsAtOnce) {
  // Each ctest case is its own process, so these are the first matches here.
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never reallocates under them; each thread writes
  // only its own slot.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        // Each wrong answer turns a bool into 1 and adds it; a right answer adds 0.
        wrong[t] += !matches(FixedPattern::Email, "a@b.co");
        wrong[t] += matches(FixedPattern::Email, "a@b.c");
        wrong[t] += !matches(FixedPattern::Numeric, "12.5");
        wrong[t] += !matches(FixedPattern::Uuid, "123e4567-e89b-12d3-a456-426614174000");
        wrong[t] += !matches(FixedPattern::Ip, "1.2.3.4");
        wrong[t] += !matches(FixedPattern::Base64, "YQ==");
        wrong[t] += !matches(FixedPattern::Alphanumeric, "abc1");
      }
    });
  }
  // All threads are joined before wrong is read, so every count is complete.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// unicode_digit_classes rewrites \d to \p{Nd} and \D to \P{Nd}, both inside and outside brackets.
// It leaves an escaped backslash, text quoted by \Q...\E, other escapes and a trailing lone
// backslash as they are.
TEST(ValidationPatterns, DigitClassesBecomeUnicodeDecimalDigits) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"(^\d+$)", R"(^\p{Nd}+$)"},
      {R"([\d.]\D)", R"([\p{Nd}.]\P{Nd})"},
      {R"(\\d)", R"(\\d)"},                // an escaped backslash, then the letter d
      {R"(\Q\d\E\d)", R"(\Q\d\E\p{Nd})"},  // quoted text stays as it is
      {R"(\w\s\.)", R"(\w\s\.)"},
      {R"(ab\)", R"(ab\)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_digit_classes(in), out) << in;

  // Compiling applies the digit rewrite, so "^\d{3}$" accepts three Arabic-Indic digits.
  auto pattern = CompiledPattern::compile(R"(^\d{3}$)");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_TRUE(pattern->search("\u0661\u0662\u0663"));
  EXPECT_FALSE(pattern->search("12a"));
  // A pattern that fails to compile gives an empty optional rather than throwing.
  EXPECT_FALSE(CompiledPattern::compile("(").has_value());
}

TEST(ValidationRunner, FlagsLetTheEmptyValuePassWithoutRunningRules) {
  // Nullable and optional each let "" pass with no finding, even though not_empty and
  // min_length(3) are set.
  for (const bool nullable : {false, true}) {
    TALQValidatorBuilder builder("name");
    builder.not_empty().min_length(3);
    if (nullable) {
      builder.set_nullable(true);
    } else {
      builder.set_optional(true);
    }
    // into_runner is called on an rvalue builder, so the builder is moved and not used again.
    const auto runner = std::move(builder).into_runner();
    const auto empty = runner.validate_value("");
    EXPECT_TRUE(empty.is_valid());
    EXPECT_TRUE(empty.errors().empty());
    // " " is not skipped: both not_empty and min_length(3) report, giving two findings.
    EXPECT_EQ(runner.validate_value(" ").errors().size(), 2u);  // spaces are not empty
  }
  // Without either flag, "" gives a single REQUIRED finding with the message "Value is required",
  // and to_string joins it as "field: message".
  const auto required = std::move(TALQValidatorBuilder("name").not_empty()).into_runner().validate_value("");
  ASSERT_EQ(required.errors().size(), 1u);
  EXPECT_EQ(required.to_string(), "Validation failed with 1 error(s): name: Value is required");
  EXPECT_EQ(required.errors()[0].code, "REQUIRED");
}

TEST(ValidationRunner, RunsEveryRuleInOrderAndRenamesTheField) {
  // For "120": the range 18..99 fails, the maximum of 50 fails, numeric passes, the text lacks
  // "7", and three bytes are fewer than five. The codes must come in the order the builder added
  // the rules.
  const auto runner =
      std::move(TALQValidatorBuilder("age").range(18, 99).max_value(50).numeric().contains("7").min_length(5))
          .into_runner();
  const auto result = runner.validate_value("120");
  std::vector<std::string> codes;
  for (const auto& error : result.errors()) {
    EXPECT_EQ(error.field, "age");
    codes.push_back(error.code);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"RANGE", "MAX_VALUE", "CONTAINS", "MIN_LENGTH"}));
  // "12347" is numeric, contains "7" and is five bytes long, so only RANGE and MAX_VALUE remain.
  EXPECT_TRUE(runner.validate_value("12347").errors().size() == 2u);  // RANGE and MAX_VALUE
}

// The bounds include min above max (5, 2) and zero bounds, and the values include ideographic
// space and multi-byte text. For each, the module's result must render the same as a runner built
// from the same rules.
TEST(ValidationModule, NotEmptyAndLengthAnswerAsTheirRunnerWould) {
  // Both checks apply the rules' conditions without a runner; they must not
  // drift from one.
  for (const std::string_view value : {""sv, " "sv, "\u3000"sv, "a"sv, "abc"sv, "\u00e9\u00e9\u00e9"sv}) {
    SCOPED_TRACE(value);
    const auto not_empty = std::move(TALQValidatorBuilder("f").not_empty()).into_runner();
    EXPECT_EQ(TALQValidationModule::validate_not_empty("f", value).to_string(),
              not_empty.validate_value(value).to_string());
    for (const auto& [min, max] : {std::pair<std::uint64_t, std::uint64_t>{2, 4}, {5, 2}, {0, 0}, {3, 3}}) {
      const auto length = std::move(TALQValidatorBuilder("f").min_length(min).max_length(max)).into_runner();
      EXPECT_EQ(TALQValidationModule::validate_length("f", value, min, max).to_string(),
                length.validate_value(value).to_string())
          << min << ".." << max;
    }
  }
}

TEST(ValidationResult, WarningsAndInfoNeverMakeItInvalid) {
  auto warning = TALQValidationError::make("f", "careful", "W");
  warning.severity = TALQValidationSeverity::Warning;
  auto info = TALQValidationError::make("f", "note", "I");
  info.severity = TALQValidationSeverity::Info;

  auto result = TALQValidationResult::success();
  result.add_error(warning);
  // is_valid counts only Error findings, so a warning and an info leave the result valid and its
  // text "Validation passed".
  result.add_error(info);  // add_error files Info among the warnings
  EXPECT_TRUE(result.is_valid());
  EXPECT_EQ(result.warnings().size(), 2u);
  EXPECT_EQ(result.to_string(), "Validation passed");

  // The result stays valid with only the warning kept, since invalid() discards Info.
  const auto dropped = TALQValidationResult::invalid({info, warning});  // invalid drops Info
  EXPECT_TRUE(dropped.is_valid());
  EXPECT_TRUE(dropped.errors().empty());
  ASSERT_EQ(dropped.warnings().size(), 1u);
  EXPECT_EQ(dropped.warnings()[0].code, "W");

  // Only the two Error findings are counted and listed in the text; the warning appears in
  // neither.
  auto mixed = TALQValidationResult::invalid(
      {warning, TALQValidationError::make("a", "bad", "B"), TALQValidationError::make("b", "worse", "C")});
  EXPECT_FALSE(mixed.is_valid());
  EXPECT_EQ(mixed.to_string(), "Validation failed with 2 error(s): a: bad, b: worse");
}

struct UrlCase {
  std::string_view input;
  bool valid;
};

// The rows come from an included data file of inputs, each with the verdict it must get.
const UrlCase kUrlCases[] = {
#include "support/url_conformance_cases.inc"
};

TEST(ValidationUrlRule, FollowsTheWhatwgConformanceData) {
  // The count is pinned, so a truncated or altered data file shows up as a failure.
  EXPECT_EQ(std::size(kUrlCases), 555u);
  const UrlRule rule;
  for (const auto& c : kUrlCases) {
    const auto error = rule.validate(c.input);
    // An input must pass exactly when it is marked valid; every rejection uses the one message and
    // the code "URL".
    EXPECT_EQ(!error.has_value(), c.valid) << "input: " << c.input;
    if (error) {
      EXPECT_EQ(error->message, "Invalid URL format");
      EXPECT_EQ(error->code, "URL");
    }
  }
}

}  // namespace
}  // namespace talq
