// Python classes of the validation submodule. Python runs the seven
// ready-made checks, its own runners (which have no rules), and the schema
// validator; a builder filled from Python cannot be turned into a runner.
#include "py/toolkit.hpp"
#include "validation/sanitizer.hpp"
#include "validation/schema_validator.hpp"
#include "validation/validation.hpp"

namespace talq::py {

namespace {

// The Python result of a check, built in place from the core's result: a
// result is always a new object, so nanobind's search for an existing
// wrapper and the move out of a temporary are skipped.
template <typename Check>
nb::object new_result(Check&& check) {
  // A function-local static, so the type handle is looked up once for each Check type this
  // template is instantiated with and reused on every later call.
  static const nb::handle type = validation_result_type();
  // Raw instance storage: no TALQValidationResult lives in it until the placement new below.
  nb::object result = nb::inst_alloc(type);
  // The check runs only here, and its return value initializes the instance's storage directly;
  // std::forward keeps a function pointer or lambda callable as it was passed.
  new (nb::inst_ptr<TALQValidationResult>(result)) TALQValidationResult(std::forward<Check>(check)());
  // Marked ready only after construction succeeded, so nanobind treats the instance as holding a
  // live value from here on.
  nb::inst_mark_ready(result);
  return result;
}

}  // namespace

// No __init__ or attributes are bound, so Python cannot make one or read its fields; it can only
// hold and pass on instances that C++ code hands it.
nb::handle validation_error_type() {
  return define_once<TALQValidationError>([](nb::handle scope) {
    nb::class_<TALQValidationError>(scope, "TALQValidationError", nb::is_final(),
                                    "One finding about one field: field name, message, code and severity. Not "
                                    "readable from Python.");
  });
}

nb::handle validation_result_type() {
  return define_once<TALQValidationResult>([](nb::handle scope) {
    // Defined first because failure below checks each of its items against this type.
    validation_error_type();
    nb::class_<TALQValidationResult> cls(scope, "TALQValidationResult", nb::is_final(),
                                         "TALQValidationResult(is_valid)\n--\n\n"
                                         "The outcome of one validation; str() gives it as one line.");
    // There is no result without errors that is invalid, so False gives the
    // same valid result as True.
    def_init(
        cls, "TALQValidationResult",
        [](TALQValidationResult* self, nb::handle is_valid) {
          // Only the argument's type is checked, and a non-bool raises through checked_bool; the
          // value itself is never read.
          checked_bool(is_valid, "is_valid");
          new (self) TALQValidationResult(TALQValidationResult::success());
        },
        "is_valid");
    // The static success function is passed as a plain function pointer, which new_result calls
    // with no arguments.
    def_static_method(
        cls, "success", [] { return new_result(&TALQValidationResult::success); }, "The valid result.");
    def_static_method(
        cls, "failure",
        [](nb::handle errors) {
          // A str is itself a sequence of one-character strings, so it is turned away before the
          // sequence test; "abc" would otherwise be walked item by item.
          if (PyUnicode_Check(errors.ptr()) || !PySequence_Check(errors.ptr())) {
            raise(PyExc_TypeError, "argument 'errors': '" + python_type_name(errors) +
                                       "' object is not a sequence of TALQValidationError");
          }
          // All items are converted before any result is made, so one bad item raises and no
          // result object is allocated.
          std::vector<TALQValidationError> copies;
          for (nb::handle item : nb::borrow<nb::sequence>(errors)) {
            // The vector stores its own values, so the result holds nothing that points back to
            // the Python error objects.
            copies.push_back(checked_instance<TALQValidationError>(item, "errors"));
          }
          // copies is captured by reference and moved into the result inside the check; it is not
          // used afterwards.
          return new_result([&] { return TALQValidationResult::invalid(std::move(copies)); });
        },
        "The result over copies of the given errors.", "errors");
    // The core's texts are valid UTF-8; a fault there still reads, never raises.
    def_special(cls, "__str__", [](const TALQValidationResult& self) {
      // release() hands the new str's reference over to nb::steal, so ownership passes without the
      // count being raised.
      return nb::steal<nb::str>(to_str(self.to_string(), Utf8::Lossy).release());
    });
  });
}

nb::handle validation_severity_type() {
  return define_unit_enum<TALQValidationSeverity>("TALQValidationSeverity", kValidationSeverityNames,
                                                  "How grave a finding is: Error, Warning or Info.");
}

nb::handle validator_builder_type() {
  return define_once<TALQValidatorBuilder>([](nb::handle scope) {
    nb::class_<TALQValidatorBuilder> cls(scope, "TALQValidatorBuilder", nb::is_final(),
                                         "TALQValidatorBuilder(field_name)\n--\n\n"
                                         "Collects an ordered rule list for one field; each method adds in place.");
    def_init(
        cls, "TALQValidatorBuilder",
        [](TALQValidatorBuilder* self, nb::handle field_name) {
          // The builder takes the field name by value and keeps it as its own std::string.
          new (self) TALQValidatorBuilder(checked_str(field_name, "field_name"));
        },
        "field_name");
    using B = TALQValidatorBuilder;
    // Each lambda discards the builder reference the C++ method returns, so these Python methods
    // return None and cannot be chained.
    def_method(
        cls, "set_nullable", [](B& b, nb::handle v) { b.set_nullable(checked_bool(v, "nullable")); }, nullptr,
        "nullable");
    def_method(
        cls, "set_optional", [](B& b, nb::handle v) { b.set_optional(checked_bool(v, "optional")); }, nullptr,
        "optional");
    def_method(
        cls, "add_not_empty", [](B& b) { b.not_empty(); }, nullptr);
    def_method(
        cls, "add_email", [](B& b) { b.email(); }, nullptr);
    def_method(
        cls, "add_url", [](B& b) { b.url(); }, nullptr);
    def_method(
        cls, "add_ip", [](B& b) { b.ip(); }, nullptr);
    def_method(
        cls, "add_uuid", [](B& b) { b.uuid(); }, nullptr);
    def_method(
        cls, "add_base64", [](B& b) { b.base64(); }, nullptr);
    // checked_int converts to the rule's C++ parameter type and names the argument in any error it
    // raises.
    def_method(
        cls, "add_min_length", [](B& b, nb::handle v) { b.min_length(checked_int<std::uint64_t>(v, "min")); }, nullptr,
        "min");
    def_method(
        cls, "add_max_length", [](B& b, nb::handle v) { b.max_length(checked_int<std::uint64_t>(v, "max")); }, nullptr,
        "max");
    def_method(
        cls, "add_min_value", [](B& b, nb::handle v) { b.min_value(checked_int<std::int64_t>(v, "min")); }, nullptr,
        "min");
    def_method(
        cls, "add_max_value", [](B& b, nb::handle v) { b.max_value(checked_int<std::int64_t>(v, "max")); }, nullptr,
        "max");
    def_method(
        cls, "add_range",
        [](B& b, nb::handle min, nb::handle max) {
          // min is converted in its own statement because C++ leaves the evaluation order of
          // function arguments unspecified; this way a bad min is always reported before a bad
          // max.
          const auto lo = checked_int<std::int64_t>(min, "min");
          b.range(lo, checked_int<std::int64_t>(max, "max"));
        },
        nullptr, "min", "max");
    def_method(
        cls, "add_alphanumeric", [](B& b) { b.alphanumeric(); }, nullptr);
    def_method(
        cls, "add_numeric", [](B& b) { b.numeric(); }, nullptr);
    def_method(
        cls, "add_contains", [](B& b, nb::handle v) { b.contains(checked_str(v, "substring")); }, nullptr, "substring");
  });
}

nb::handle validation_runner_type() {
  return define_once<TALQValidationRunner>([](nb::handle scope) {
    // Defined first because validate and validate_optional return instances of it.
    validation_result_type();
    nb::class_<TALQValidationRunner> cls(scope, "TALQValidationRunner", nb::is_final(),
                                         "TALQValidationRunner(field_name)\n--\n\n"
                                         "Applies a rule list to a value. One made from Python has no rules: only "
                                         "the empty value fails.");
    def_init(
        cls, "TALQValidationRunner",
        [](TALQValidationRunner* self, nb::handle field_name) {
          // Only the one-argument constructor is reachable, so every runner made from Python has
          // no rules and both flags false.
          new (self) TALQValidationRunner(checked_str(field_name, "field_name"));
        },
        "field_name");
    def_method(
        cls, "validate",
        [](const TALQValidationRunner& self, nb::handle value) {
          // The view is read only within this call, while the caller still holds value.
          const auto text = checked_str_view(value, "value");
          return new_result([&] { return self.validate_value(text); });
        },
        nullptr, "value");
    def_method(
        cls, "validate_optional",
        [](const TALQValidationRunner& self, nb::handle value) {
          // None becomes the empty view, which a Python-made runner reports as "Value is
          // required": validate_optional(None) and validate("") give the same result.
          const auto text = value.is_none() ? std::string_view() : checked_str_view(value, "value");
          return new_result([&] { return self.validate_value(text); });
        },
        nullptr, "value");
  });
}

nb::handle sanitizer_type() {
  return define_once<TALQSanitizer>([](nb::handle scope) {
    nb::class_<TALQSanitizer>(scope, "TALQSanitizer", nb::is_final(), "Registered; has no operations.");
  });
}

nb::handle sanitization_config_type() {
  return define_once<TALQSanitizationConfig>([](nb::handle scope) {
    nb::class_<TALQSanitizationConfig>(scope, "TALQSanitizationConfig", nb::is_final(),
                                       "Registered; has no operations.");
  });
}

nb::handle schema_validator_type() {
  return define_once<TALQSchemaValidator>([](nb::handle scope) {
    // Defined first because validate_json returns instances of it.
    validation_result_type();
    nb::class_<TALQSchemaValidator> cls(
        scope, "TALQSchemaValidator", nb::is_final(),
        "TALQSchemaValidator(schema)\n--\n\n"
        "Checks JSON documents against the top-level keywords type, required, minLength, maxLength, pattern and "
        "enum of a JSON schema. A schema or document that is not JSON is reported, never passed.");
    def_init(
        cls, "TALQSchemaValidator",
        [](TALQSchemaValidator* self, nb::handle schema) {
          new (self) TALQSchemaValidator(checked_str_view(schema, "schema"));
        },
        "schema");
    def_method(
        cls, "validate_json",
        [](const TALQSchemaValidator& self, nb::handle data) {
          const auto text = checked_str_view(data, "data");
          return new_result([&] { return self.validate_json(text); });
        },
        nullptr, "data");
  });
}

namespace {

using M = TALQValidationModule;

// The module's checks run once per value of large batches: each is a
// METH_FASTCALL static method (def_fast_static_method).
struct ValidateEmail {
  // Each struct pairs a Python method name with a call that takes one handle per argument name
  // given at registration below.
  static constexpr const char* name = "validate_email";
  static nb::object call(nb::handle value) {
    // The text is converted before the check runs, so a non-str raises before any result is
    // allocated.
    const auto text = checked_str_view(value, "value");
    return new_result([&] { return M::validate_email(text); });
  }
};

struct ValidateUsername {
  static constexpr const char* name = "validate_username";
  static nb::object call(nb::handle value) {
    const auto text = checked_str_view(value, "value");
    return new_result([&] { return M::validate_username(text); });
  }
};

struct ValidatePassword {
  static constexpr const char* name = "validate_password";
  static nb::object call(nb::handle value) {
    const auto text = checked_str_view(value, "value");
    return new_result([&] { return M::validate_password(text); });
  }
};

struct ValidateUrl {
  static constexpr const char* name = "validate_url";
  static nb::object call(nb::handle value) {
    const auto text = checked_str_view(value, "value");
    return new_result([&] { return M::validate_url(text); });
  }
};

struct ValidateIp {
  static constexpr const char* name = "validate_ip";
  static nb::object call(nb::handle value) {
    const auto text = checked_str_view(value, "value");
    return new_result([&] { return M::validate_ip(text); });
  }
};

struct ValidateNotEmpty {
  static constexpr const char* name = "validate_not_empty";
  static nb::object call(nb::handle field_name, nb::handle value) {
    const auto field = checked_str_view(field_name, "field_name");
    const auto text = checked_str_view(value, "value");
    return new_result([&] { return M::validate_not_empty(field, text); });
  }
};

struct ValidateLength {
  static constexpr const char* name = "validate_length";
  static nb::object call(nb::handle field_name, nb::handle value, nb::handle min, nb::handle max) {
    const auto field = checked_str_view(field_name, "field_name");
    const auto text = checked_str_view(value, "value");
    // Each argument is converted in its own statement, in parameter order, so the first bad
    // argument is the one reported; min and max are not compared with each other here.
    const auto lo = checked_int<std::uint64_t>(min, "min");
    const auto hi = checked_int<std::uint64_t>(max, "max");
    return new_result([&] { return M::validate_length(field, text, lo, hi); });
  }
};

}  // namespace

nb::handle validation_module_type() {
  return define_once<TALQValidationModule>([](nb::handle scope) {
    validation_result_type();
    nb::class_<M> cls(scope, "TALQValidationModule", nb::is_final(),
                      "Seven ready-made checks: e-mail address, user name, password, URL, IP address, non-empty "
                      "value and length.");
    // The argument names after nullptr line up one to one with the parameters of the struct's
    // call.
    def_fast_static_method<ValidateEmail>(cls, nullptr, "value");
    def_fast_static_method<ValidateUsername>(cls, nullptr, "value");
    def_fast_static_method<ValidatePassword>(cls, nullptr, "value");
    def_fast_static_method<ValidateUrl>(cls, nullptr, "value");
    def_fast_static_method<ValidateIp>(cls, nullptr, "value");
    def_fast_static_method<ValidateNotEmpty>(cls, nullptr, "field_name", "value");
    def_fast_static_method<ValidateLength>(cls, nullptr, "field_name", "value", "min", "max");
  });
}

}  // namespace talq::py
