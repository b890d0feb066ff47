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

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "validation/patterns.hpp"
#include "validation/validation_result.hpp"

namespace talq {

class TALQSchemaValidator {
 public:
  // Never fails: a bad schema text is remembered and reported by every
  // validate_json call.
  explicit TALQSchemaValidator(std::string_view schema_text);

  TALQValidationResult validate_json(std::string_view document_text) const;

 private:
  nlohmann::json schema_;
  std::string schema_error_;  // the reader's text when the schema is not JSON
  // The schema's "pattern", compiled once: the schema never changes.
  std::optional<validation::CompiledPattern> pattern_;
  std::string pattern_error_;
};

}  // namespace talq
