// TALQSchemaValidator: checks a JSON document, given as text, against a small
// JSON schema fixed at construction. Six keywords of the schema's top level
// are honoured, in this order: type, required, minLength, maxLength,
// pattern, enum; every other keyword, and one whose value has another JSON
// type than the keyword expects, is ignored.
//
// It does not fail open: a schema text or a document that is not JSON, and a
// pattern that does not compile, are reported as findings for "root".
//
// Immutable after construction; validate_json may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "validation/internal/patterns.hpp"
#include "validation/result.hpp"

namespace talq {

class TALQSchemaValidator {
 public:
  // Never fails: a bad schema text is remembered and reported by every
  // validate_json call.
  explicit TALQSchemaValidator(std::string_view schema_text);

  TALQValidationResult validate_json(std::string_view document_text) const;

 private:
  // The keyword checks, in order, over a document read without error.
  template <typename Document>
  void check(const Document& document, TALQValidationResult& result) const;

  std::string schema_error_;  // the reader's text when the schema is not JSON
  // The keywords, taken out of the schema once (it never changes); each is
  // absent when the schema lacks it or gives it another JSON type.
  bool checks_ = false;  // the schema is an object
  std::optional<std::string> type_;
  std::optional<std::vector<std::string>> required_;  // string entries only, in order
  std::optional<std::uint64_t> min_length_;
  std::optional<std::uint64_t> max_length_;
  std::optional<CompiledPattern> pattern_;
  std::string pattern_error_;
  std::optional<nlohmann::json> enum_;  // an array
};

}  // namespace talq
