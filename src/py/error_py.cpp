// TALQError for Python: an enum with data (py/data_enum.hpp) whose base class
// has no constructor and whose variant classes (TALQError_Io ...) are reached
// as class attributes of the base (TALQError.Io). The objects are immutable
// values, not exceptions. It lives here rather than beside the error type:
// base/ includes no component, and the toolkit does.
#include <string>
#include <utility>

#include "py/toolkit.hpp"

namespace talq::py {
namespace {

struct ErrorTraits {
  using Value = TALQError;
  static constexpr std::size_t kCount = kErrorKindCount;
  static std::size_t index(const Value& error) { return static_cast<std::size_t>(error.kind()); }
  static std::string_view name(std::size_t i) { return error_variant_info(static_cast<TALQErrorKind>(i)).name; }
  // Field names become the constructor's argument names, the read-only properties and
  // __match_args__. Any field_count other than 2 yields the first name alone, and a first name of
  // "_0" makes the variant a tuple with len and indexing.
  static std::vector<std::string_view> fields(std::size_t i) {
    const ErrorVariantInfo& info = error_variant_info(static_cast<TALQErrorKind>(i));
    // Tested before info is used, since this variant holds a list of module names, built with
    // checked_str_list and read through modules() rather than field().
    if (static_cast<TALQErrorKind>(i) == TALQErrorKind::CircularDependency) return {"modules"};
    if (info.field_count == 2) return {info.fields[0], info.fields[1]};
    return {info.fields[0]};
  }

  template <std::size_t I, typename Cls>
  static void define(Cls& cls) {
    // K is a constant expression, so the capture-less lambdas below can use it and if constexpr
    // picks one branch per variant at compile time.
    constexpr auto K = static_cast<TALQErrorKind>(I);
    using Variant = DataEnumVariant<ErrorTraits, I>;
    const ErrorVariantInfo& info = error_variant_info(K);
    // The variant class's name heads the constructor's argument errors.
    const std::string class_name = "TALQError_" + std::string(info.name);
    if constexpr (K == TALQErrorKind::CircularDependency) {
      def_init(
          cls, class_name.c_str(),
          [](Variant* self, nb::handle modules) {
            // nanobind hands __init__ uninitialized storage, and placement new builds the variant
            // there, with the inner braces filling DataEnumBox::value.
            new (self) Variant{{TALQError::CircularDependency(checked_str_list(modules, "modules"))}};
          },
          "modules");
      def_ro(cls, "modules", [](const Variant& self) { return self.value.modules(); });
    } else if (info.field_count == 2) {
      def_init(
          cls, class_name.c_str(),
          [](Variant* self, nb::handle first, nb::handle second) {
            // Looked up again inside the lambda because it captures nothing. The field names head
            // checked_str's errors for bad arguments.
            const ErrorVariantInfo& v = error_variant_info(K);
            new (self) Variant{
                {TALQError(K, checked_str(first, v.fields[0].data()), checked_str(second, v.fields[1].data()))}};
          },
          info.fields[0].data(), info.fields[1].data());
      def_ro(cls, info.fields[0].data(), [](const Variant& self) { return self.value.field(0); });
      def_ro(cls, info.fields[1].data(), [](const Variant& self) { return self.value.field(1); });
    } else {
      def_init(
          cls, class_name.c_str(),
          [](Variant* self, nb::handle text) {
            new (self) Variant{{TALQError(K, checked_str(text, error_variant_info(K).fields[0].data()))}};
          },
          info.fields[0].data());
      def_ro(cls, info.fields[0].data(), [](const Variant& self) { return self.value.field(0); });
    }
  }
};

using PyTALQError = DataEnumBox<ErrorTraits>;

// Returns an object of the value's variant class; for example, TALQError.io(...) gives a
// TALQError_Io, so isinstance checks and match against the variant classes work.
nb::object to_python(TALQError error) { return data_enum_object<ErrorTraits>(std::move(error)); }

}  // namespace

// Builds the classes on the first call through define_once and returns the same base class handle
// afterwards.
nb::handle error_type() {
  return define_data_enum<ErrorTraits>(
      "TALQError",
      "The error type of the system as a plain value: one subclass per variant, reached as class attributes "
      "(TALQError.Io is TALQError_Io). Objects can be built, printed and matched, but not raised.",
      [](nb::class_<PyTALQError>& cls) {
        // Defined on the base, so every variant class inherits __str__ and __repr__.
        def_special(cls, "__str__", [](const PyTALQError& self) { return self.value.display(); });
        def_special(cls, "__repr__", [](const PyTALQError& self) { return self.value.debug(); });

        // The five static constructors.
        def_static_method(
            cls, "io", [](nb::handle m) { return to_python(TALQError::Io(checked_str(m, "message"))); },
            "Builds an Io error.", "message");
        def_static_method(
            cls, "serialization",
            [](nb::handle m) { return to_python(TALQError::Serialization(checked_str(m, "message"))); },
            "Builds a Serialization error.", "message");
        def_static_method(
            cls, "config", [](nb::handle m) { return to_python(TALQError::Config(checked_str(m, "message"))); },
            "Builds a Config error.", "message");
        def_static_method(
            cls, "hook", [](nb::handle m) { return to_python(TALQError::Hook(checked_str(m, "message"))); },
            "Builds a Hook error.", "message");
        // Unlike the other four, this name does not match its variant: it builds Other.
        def_static_method(
            cls, "from_str", [](nb::handle m) { return to_python(TALQError::Other(checked_str(m, "message"))); },
            "Builds an Other error holding the text alone.", "message");

        // Adds one is_<snake_name> predicate per kind. kind is captured by value because the loop
        // variable changes on each pass.
        for (std::size_t i = 0; i < kErrorKindCount; ++i) {
          const auto kind = static_cast<TALQErrorKind>(i);
          const std::string name = "is_" + std::string(error_variant_info(kind).snake_name);
          def_method(
              cls, name.c_str(), [kind](const PyTALQError& self) { return self.value.kind() == kind; },
              "True when the error is of this variant.");
        }
      });
}

}  // namespace talq::py
