// Enums with data, as Python sees them: a base class (not final) with one
// final subclass per variant, named "{Base}_{Variant}" and reached as a class
// attribute of the base (TALQError.Io is TALQError_Io), with
// `__match_args__`; a tuple variant (fields "_0", "_1", ...) also has `len`
// and indexing. Objects hold the C++ value; data_enum_object() hands a value
// to Python as an object of its variant's class.
//
// A component describes its enum with a traits struct:
//   struct CacheEventTraits {
//     using Value = TALQCacheEvent;                  // the C++ value
//     static constexpr std::size_t kCount = 4;       // number of variants
//     static std::size_t index(const Value& v);      // variant of a value, 0..kCount-1
//     static std::string_view name(std::size_t i);   // "Hit"
//     static std::vector<std::string_view> fields(std::size_t i);  // {"key"} or {"_0"}
//     // Adds __init__ and one read-only property per field to variant I's class;
//     // Box<I> derives from DataEnumBox<Traits> and holds `value`.
//     template <std::size_t I, typename Cls> static void define(Cls& cls);
//   };
// and binds it with define_data_enum<CacheEventTraits>("TALQCacheEvent", doc,
// [](auto& base) { ...methods of the base... }).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/common.hpp"

namespace talq::py {

template <typename Traits>
struct DataEnumBox {
  typename Traits::Value value;
};

template <typename Traits, std::size_t I>
struct DataEnumVariant : DataEnumBox<Traits> {};

namespace data_enum_detail {

template <typename Traits, std::size_t I>
nb::object wrap(typename Traits::Value&& value) {
  return nb::cast(DataEnumVariant<Traits, I>{{std::move(value)}}, nb::rv_policy::move);
}

template <typename Traits, std::size_t... I>
constexpr auto wrappers(std::index_sequence<I...>) {
  return std::array<nb::object (*)(typename Traits::Value &&), sizeof...(I)>{&wrap<Traits, I>...};
}

inline bool is_tuple(const std::vector<std::string_view>& fields) { return !fields.empty() && fields[0] == "_0"; }

template <typename Traits, std::size_t I>
void define_variant(nb::handle scope, nb::handle base, const std::string& base_name) {
  using Variant = DataEnumVariant<Traits, I>;
  const std::string_view variant = Traits::name(I);
  const std::vector<std::string_view> fields = Traits::fields(I);
  const std::string name = base_name + "_" + std::string(variant);
  // The text signature leads the class doc: "TALQError_Io(_0)\n--\n\n".
  std::string doc = name + "(";
  for (std::size_t f = 0; f < fields.size(); ++f) doc += (f ? ", " : "") + std::string(fields[f]);
  doc += ")\n--\n\n";
  // Type names and docs must outlive the types, which live as long as the process.
  static const std::string kept_name = name;
  static const std::string kept_doc = doc;
  nb::class_<Variant, DataEnumBox<Traits>> cls(scope, kept_name.c_str(), nb::is_final(), kept_doc.c_str());
  Traits::template define<I>(cls);

  nb::object match_args = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  for (std::size_t f = 0; f < fields.size(); ++f) {
    PyTuple_SET_ITEM(match_args.ptr(), static_cast<Py_ssize_t>(f),
                     nb::str(fields[f].data(), fields[f].size()).release().ptr());
  }
  nb::setattr(cls, "__match_args__", match_args);
  if (is_tuple(fields)) {
    def_special(cls, "__len__", [](const Variant&) { return Traits::fields(I).size(); });
    def_special(
        cls, "__getitem__",
        [](nb::handle self, nb::handle idx) {
          const std::size_t i = checked_int<std::size_t>(idx, "idx");
          const std::vector<std::string_view> names = Traits::fields(I);
          if (i >= names.size()) raise(PyExc_IndexError, "tuple index out of range");
          return nb::getattr(self, std::string(names[i]).c_str());
        },
        "idx");
  }
  nb::setattr(base, std::string(variant).c_str(), cls);
}

template <typename Traits, std::size_t... I>
void define_variants(nb::handle scope, nb::handle base, const std::string& base_name, std::index_sequence<I...>) {
  (define_variant<Traits, I>(scope, base, base_name), ...);
}

}  // namespace data_enum_detail

// The Python object of a value: always of its variant's class.
template <typename Traits>
nb::object data_enum_object(typename Traits::Value value) {
  static constexpr auto wrappers = data_enum_detail::wrappers<Traits>(std::make_index_sequence<Traits::kCount>{});
  return wrappers[Traits::index(value)](std::move(value));
}

// Creates the base class `base_name` (extended by `base_extras(cls)`) and its
// variant classes, once per process.
template <typename Traits, typename BaseExtras>
nb::handle define_data_enum(const char* base_name, const char* doc, BaseExtras&& base_extras) {
  return define_once<DataEnumBox<Traits>>([&](nb::handle scope) {
    nb::class_<DataEnumBox<Traits>> cls(scope, base_name, doc);
    base_extras(cls);
    data_enum_detail::define_variants<Traits>(scope, cls, base_name, std::make_index_sequence<Traits::kCount>{});
  });
}

}  // namespace talq::py
