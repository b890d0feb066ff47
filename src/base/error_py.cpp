// TALQError for Python: a base class without constructor and one final
// subclass per variant (TALQError_Io ...), reached as class attributes of the
// base (TALQError.Io). The objects are immutable values, not exceptions.
#include <utility>

#include "py/bindings.hpp"
#include "py/common.hpp"

namespace talq::py {
namespace {

// Holds the error value itself; the base Python class and every variant class store their data
// only through this one field.
struct PyTALQError {
  TALQError value;
};

// Each kind gets its own C++ type, so a separate Python class can be bound per variant. The empty
// body adds no data, so every variant object carries only the base's TALQError.
template <TALQErrorKind K>
struct PyTALQErrorVariant : PyTALQError {};

template <TALQErrorKind K>
nb::object wrap_variant(TALQError&& error) {
  // The error is moved into a temporary variant object, and rv_policy::move has the new Python
  // object take that object by move.
  return nb::cast(PyTALQErrorVariant<K>{{std::move(error)}}, nb::rv_policy::move);
}

template <std::size_t... I>
constexpr auto make_wrappers(std::index_sequence<I...>) {
  return std::array<nb::object (*)(TALQError&&), sizeof...(I)>{&wrap_variant<static_cast<TALQErrorKind>(I)>...};
}

// The Python object of an error always has its variant's class.
nb::object to_python(TALQError error) {
  // The table is built at compile time. An Io error reaches the Io entry and comes back as a
  // TALQError_Io object, so each static constructor below returns its variant's class.
  static constexpr auto wrappers = make_wrappers(std::make_index_sequence<kErrorKindCount>{});
  return wrappers[static_cast<std::size_t>(error.kind())](std::move(error));
}

// Text signature as the class docstring: "TALQError_Io(_0)\n--\n\n".
std::string variant_doc(const ErrorVariantInfo& info) {
  // The first field name is always written, and a second only when field_count is 2. The closing
  // "\n--\n\n" line is the CPython convention that lets the first line be read as the text
  // signature.
  std::string doc = "TALQError_" + std::string(info.name) + "(" + std::string(info.fields[0]);
  if (info.field_count == 2) doc += ", " + std::string(info.fields[1]);
  return doc + ")\n--\n\n";
}

template <TALQErrorKind K>
void define_variant(nb::handle scope, nb::handle base) {
  // Each K instantiates its own define_variant, so the two static strings below are per variant
  // and are built on the first call.
  const ErrorVariantInfo& info = error_variant_info(K);
  // Names and docs must outlive the type.
  static const std::string name = "TALQError_" + std::string(info.name);
  static const std::string doc = variant_doc(info);
  using Variant = PyTALQErrorVariant<K>;
  // The class is final, so Python cannot subclass it. Registering PyTALQError as its base gives it
  // __str__, __repr__ and the is_ predicates.
  nb::class_<Variant, PyTALQError> cls(scope, name.c_str(), nb::is_final(), doc.c_str());

  // This variant holds a list of module names rather than text fields, so it gets its own
  // constructor and accessor.
  if constexpr (K == TALQErrorKind::CircularDependency) {
    cls.def("__init__", [](Variant* self, nb::handle modules) {
      // The constructor builds the value in place in the storage the binding hands to __init__.
      // Passing .none() lets None reach the checker instead of being refused by the binding.
      new (self) Variant{{TALQError::CircularDependency(checked_str_list(modules, "modules"))}};
    }, nb::arg("modules").none());
    def_ro(cls, "modules", [](const Variant& self) { return self.value.modules(); });
    set_match_args(cls, {"modules"});
  } else if (info.field_count == 2) {
    cls.def("__init__", [](Variant* self, nb::handle first, nb::handle second) {
      // The lambda captures nothing, so the field names are looked up again through K.
      const ErrorVariantInfo& v = error_variant_info(K);
      new (self) Variant{{TALQError(K, checked_str(first, v.fields[0].data()), checked_str(second, v.fields[1].data()))}};
    }, nb::arg(info.fields[0].data()).none(), nb::arg(info.fields[1].data()).none());
    def_ro(cls, info.fields[0].data(), [](const Variant& self) { return self.value.field(0); });
    def_ro(cls, info.fields[1].data(), [](const Variant& self) { return self.value.field(1); });
    set_match_args(cls, {info.fields[0], info.fields[1]});
  } else {
    cls.def("__init__", [](Variant* self, nb::handle text) {
      new (self) Variant{{TALQError(K, checked_str(text, error_variant_info(K).fields[0].data()))}};
    }, nb::arg(info.fields[0].data()).none());
    def_ro(cls, info.fields[0].data(), [](const Variant& self) { return self.value.field(0); });
    set_match_args(cls, {info.fields[0]});
    // Tuple-like variants also behave as a one-element sequence: len() is 1, obj[0] gives the
    // text, and any other index, such as obj[1], raises IndexError.
    if (info.is_tuple()) {
      cls.def("__len__", [](const Variant&) { return 1; });
      cls.def("__getitem__", [](const Variant& self, nb::handle idx) {
        if (checked_int<std::size_t>(idx, "idx") != 0) raise(PyExc_IndexError, "tuple index out of range");
        return self.value.text();
      }, nb::arg("idx").none());
    }
  }
  // Setting the class as an attribute of the base, under the bare variant name, is what makes
  // TALQError.Io name TALQError_Io.
  nb::setattr(base, info.name.data(), cls);
}

template <std::size_t... I>
void define_variants(nb::handle scope, nb::handle base, std::index_sequence<I...>) {
  (define_variant<static_cast<TALQErrorKind>(I)>(scope, base), ...);
}

std::string predicate_name(std::size_t i) {
  // The predicate name is "is_" followed by the variant's snake_name.
  return "is_" + std::string(error_variant_info(static_cast<TALQErrorKind>(i)).snake_name);
}

}  // namespace

nb::handle error_type() {
  // The lambda registers the base and all its variants the first time it runs.
  return define_once<PyTALQError>([](nb::handle scope) {
    nb::class_<PyTALQError> cls(scope, "TALQError",
                                "The error type of the system as a plain value: one subclass per variant, "
                                "reached as class attributes (TALQError.Io is TALQError_Io). Objects can be "
                                "built, printed and matched, but not raised.");
    cls.def("__str__", [](const PyTALQError& self) { return self.value.display(); });
    cls.def("__repr__", [](const PyTALQError& self) { return self.value.debug(); });

    // The five static constructors.
    cls.def_static("io", [](nb::handle m) { return to_python(TALQError::Io(checked_str(m, "message"))); },
                   nb::arg("message").none(), nb::sig("def io(message)"), "Builds an Io error.");
    cls.def_static("serialization",
                   [](nb::handle m) { return to_python(TALQError::Serialization(checked_str(m, "message"))); },
                   nb::arg("message").none(), nb::sig("def serialization(message)"), "Builds a Serialization error.");
    cls.def_static("config", [](nb::handle m) { return to_python(TALQError::Config(checked_str(m, "message"))); },
                   nb::arg("message").none(), nb::sig("def config(message)"), "Builds a Config error.");
    cls.def_static("hook", [](nb::handle m) { return to_python(TALQError::Hook(checked_str(m, "message"))); },
                   nb::arg("message").none(), nb::sig("def hook(message)"), "Builds a Hook error.");
    // from_str builds the Other kind, not a kind named after the method.
    cls.def_static("from_str", [](nb::handle m) { return to_python(TALQError::Other(checked_str(m, "message"))); },
                   nb::arg("message").none(), nb::sig("def from_str(message)"), "Builds an Other error holding the text alone.");

    // These arrays are static so the name and signature strings behind c_str() stay alive for as
    // long as the type, for the same reason as the strings in define_variant.
    static std::array<std::string, kErrorKindCount> predicate_names;
    static std::array<std::string, kErrorKindCount> predicate_sigs;
    for (std::size_t i = 0; i < kErrorKindCount; ++i) {
      predicate_names[i] = predicate_name(i);
      const auto kind = static_cast<TALQErrorKind>(i);
      predicate_sigs[i] = "def " + predicate_names[i] + "($self)";
      // Each predicate captures its own kind by value, so is_io answers true only for an Io error.
      cls.def(predicate_names[i].c_str(), [kind](const PyTALQError& self) { return self.value.kind() == kind; },
              nb::sig(predicate_sigs[i].c_str()), "True when the error is of this variant.");
    }
    // The variants are defined last, after the base class is registered, because each variant
    // class names PyTALQError as its base.
    define_variants(scope, cls, std::make_index_sequence<kErrorKindCount>{});
  });
}

}  // namespace talq::py
