// Shared helpers of the binding layer, reached through py/toolkit.hpp (the
// one header a binding file includes). They gather the conventions of the
// Python surface so each binding file stays a list of definitions:
//   - class creation in a scope whose name makes `__module__` read "builtins",
//     once per class and process (define_once);
//   - TALQError -> RuntimeError with a method's own prefix (raise_error, unwrap);
//   - blocking I/O with the interpreter lock released (without_gil);
//   - checked integer and argument conversion that names the argument;
//   - properties that refuse deletion with "can't delete attribute";
//   - enums without data (unit_enum.hpp) and with data (__match_args__ etc.).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/error.hpp"

namespace talq::py {

namespace nb = nanobind;

// The scope every class is created in: a private module object named
// "builtins", so that nanobind gives each type that `__module__`. Types are
// attached to the real modules by the registration table (module.cpp).
nb::handle class_scope();

// Returns the type object bound to T, creating it with `define(scope)` the
// first time. Every later registration of the class uses the same object.
template <typename T, typename Define>
nb::handle define_once(Define&& define) {
  nb::handle type = nb::type<T>();
  if (!type.is_valid()) {
    define(class_scope());
    type = nb::type<T>();
  }
  return type;
}

// A final class Python can hold and pass on but neither create nor read: no
// constructor, no member, and `doc` as its documentation (none when null).
template <typename T>
nb::handle define_opaque(const char* name, const char* doc = nullptr) {
  return define_once<T>([&](nb::handle scope) {
    if (doc != nullptr) {
      nb::class_<T>(scope, name, nb::is_final(), doc);
    } else {
      nb::class_<T>(scope, name, nb::is_final());
    }
  });
}

// --- Errors -----------------------------------------------------------------

// Raises RuntimeError("{prefix}{error's display text}").
[[noreturn]] void raise_error(const TALQError& error, std::string_view prefix = {});
// Raises the given Python exception type with a UTF-8 message (invalid bytes
// are replaced, never a decoding failure).
[[noreturn]] void raise(PyObject* exception_type, std::string_view message);

template <typename T>
T unwrap(TALQResult<T>&& result, std::string_view prefix = {}) {
  if (!result) raise_error(result.error(), prefix);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// --- Waiting without the interpreter lock -----------------------------------

// Runs `work` with the interpreter lock released and returns its result, so
// other Python threads run while a call waits on the disk (file reads and
// writes, fsync, a logger's final flush). `work` must touch no Python object
// and raise nothing into Python: convert arguments before, results after.
template <typename Work>
auto without_gil(Work&& work) {
  nb::gil_scoped_release released;
  return std::forward<Work>(work)();
}

// A constructor that waits without the interpreter lock builds its value
// into a local there and places it with place_once, the lock held again.
// nanobind counts an instance as initialised only once __init__ returns, so
// a second __init__ on the same object from another thread passes nanobind's
// check while the first waits; place_once refuses the later one (TypeError,
// as a second __init__ meets otherwise) and marks the instance initialised
// at once.
template <typename T>
void place_once(T* self, T&& value) {
  const nb::object instance = nb::find(self);
  if (!instance.is_valid() || nb::inst_ready(instance)) {
    raise(PyExc_TypeError,
          std::string("__init__(): attempted to initialize an already-initialized instance of type '") +
              nb::type_name(nb::type<T>()).c_str() + "'");
  }
  new (self) T(std::move(value));
  nb::inst_mark_ready(instance);
}

// --- Argument conversion ----------------------------------------------------

// Python's name for the type of `value` ("str", "NoneType").
std::string python_type_name(nb::handle value);

// An int within T's range. A value that is not an int raises TypeError
// "argument '{name}': '{type}' object cannot be interpreted as an integer";
// one out of range raises OverflowError.
long long checked_long_long(nb::handle value, const char* name, long long min, long long max);
unsigned long long checked_unsigned(nb::handle value, const char* name, unsigned long long max);

template <std::integral T>
T checked_int(nb::handle value, const char* name) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(checked_long_long(value, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else {
    return static_cast<T>(checked_unsigned(value, name, std::numeric_limits<T>::max()));
  }
}

// A str, or TypeError "argument '{name}': ...".
std::string checked_str(nb::handle value, const char* name);
// The UTF-8 text of a str argument without a copy, valid while the argument
// lives (the call's duration).
std::string_view checked_str_view(nb::handle value, const char* name);
// A bool only: an int is refused.
bool checked_bool(nb::handle value, const char* name);
// Any real number (float, int, or an object with __float__ or __index__).
double checked_double(nb::handle value, const char* name);
// A list or tuple (any sequence) of str; a lone str is refused rather than
// split into characters.
std::vector<std::string> checked_str_list(nb::handle value, const char* name);
// bytes, bytearray or a sequence of ints 0..255; a str is refused.
std::vector<std::uint8_t> checked_bytes(nb::handle value, const char* name);

// The instance of bound class T that `value` is, or TypeError
// "argument '{name}': '{type}' object cannot be converted to '{T's name}'".
// The reference lives as long as the argument (the call's duration).
[[noreturn]] void raise_not_instance(nb::handle value, const char* name, nb::handle expected_type);

template <typename T>
T& checked_instance(nb::handle value, const char* name) {
  T* instance = nullptr;
  if (!nb::try_cast<T*>(value, instance, false) || instance == nullptr) {
    raise_not_instance(value, name, nb::type<T>());
  }
  return *instance;
}

// --- Results ----------------------------------------------------------------

enum class Utf8 {
  Strict,  // text the core guarantees to be UTF-8; a fault raises UnicodeDecodeError
  Lossy,   // text from outside (paths, file contents): bad bytes become U+FFFD
};

// A Python str of the text.
nb::object to_str(std::string_view text, Utf8 mode = Utf8::Strict);
// None for a missing text.
nb::object to_str_or_none(const std::string* text, Utf8 mode = Utf8::Strict);
inline nb::object to_str_or_none(const std::optional<std::string>& text, Utf8 mode = Utf8::Strict) {
  return to_str_or_none(text ? &*text : nullptr, mode);
}

// --- Methods ----------------------------------------------------------------

// The text signature "def {name}(self, a, b)" of a method whose arguments
// are named `args`.
std::string plain_signature(const char* name, std::initializer_list<const char*> args, bool is_method = true);

// Required arguments. nanobind's message for a call that leaves one out only
// lists the signature; so each named argument of def_method and
// def_static_method gets a private default, an object no caller can pass,
// and the bound function raises TypeError
// "{function}() missing required argument '{arg}'" when it arrives. Done for
// functions whose named arguments all arrive as nb::handle (the toolkit's
// way); others are bound as they are. The names must outlive the binding
// (string literals).
nb::handle missing_argument_marker();
void check_arguments_given(const std::string& function, const char* const* names, const nb::handle* given,
                           std::size_t count);

namespace detail {

// The parameters of a lambda (const call operator) or function pointer.
template <typename Fn, typename = void>
struct call_signature {};
template <typename Fn>
struct call_signature<Fn, std::void_t<decltype(&Fn::operator())>> : call_signature<decltype(&Fn::operator())> {};
template <typename R, typename C, typename... A>
struct call_signature<R (C::*)(A...) const, void> {
  using type = R(A...);
};
template <typename R, typename... A>
struct call_signature<R (*)(A...), void> {
  using type = R(A...);
};

// Wraps a function of `Lead` leading parameters (self) and then only
// nb::handle ones; `wrappable` says whether Sig has that shape.
template <std::size_t Lead, typename Sig>
struct required_args {
  static constexpr bool wrappable(std::size_t) { return false; }
};
template <typename R, typename... H>
struct required_args<0, R(H...)> {
  static constexpr bool wrappable(std::size_t names) {
    return names == sizeof...(H) && names > 0 && (std::is_same_v<H, nb::handle> && ...);
  }
  template <typename Fn>
  static auto wrap(Fn fn, std::string function, std::array<const char*, sizeof...(H)> names) {
    return [fn = std::move(fn), function = std::move(function), names](H... args) -> R {
      const nb::handle given[] = {args...};
      check_arguments_given(function, names.data(), given, sizeof...(H));
      return fn(args...);
    };
  }
};
template <typename R, typename Self, typename... H>
struct required_args<1, R(Self, H...)> {
  static constexpr bool wrappable(std::size_t names) {
    return names == sizeof...(H) && names > 0 && (std::is_same_v<H, nb::handle> && ...);
  }
  template <typename Fn>
  static auto wrap(Fn fn, std::string function, std::array<const char*, sizeof...(H)> names) {
    return [fn = std::move(fn), function = std::move(function), names](Self self, H... args) -> R {
      const nb::handle given[] = {args...};
      check_arguments_given(function, names.data(), given, sizeof...(H));
      return fn(std::forward<Self>(self), args...);
    };
  }
};

// Calls def(function object, argument descriptors...) with `fn` wrapped and
// the marker as every argument's default where that can be done, else with
// `fn` and plain descriptors. Every argument accepts None, so the function's
// own checks name a wrong None.
template <std::size_t Lead, typename Fn, typename Def, typename... Names>
void def_with_required_args(const char* function, Fn&& fn, Def&& def, Names... names) {
  using Plain = std::remove_cvref_t<Fn>;
  if constexpr (requires { typename call_signature<Plain>::type; }) {
    using Required = required_args<Lead, typename call_signature<Plain>::type>;
    if constexpr (Required::wrappable(sizeof...(Names))) {
      def(Required::wrap(Plain(std::forward<Fn>(fn)), function, {names...}),
          (nb::arg(names).none() = missing_argument_marker())...);
      return;
    }
  }
  def(std::forward<Fn>(fn), nb::arg(names).none()...);
}

}  // namespace detail

// Binds a method with a plain text signature and arguments that accept None
// (so the method's own checks name a wrong argument, None included):
//   def_method(cls, "set_level", [](C& self, nb::handle level) {...}, "doc", "level");
// `doc` may be nullptr. Arguments arrive as nb::handle and are converted
// with the checked_* helpers; one left out raises TypeError naming it.
template <typename Cls, typename Fn, typename... Names>
void def_method(Cls& cls, const char* name, Fn&& fn, const char* doc, Names... args) {
  const std::string sig = plain_signature(name, {args...});
  detail::def_with_required_args<1>(
      name, std::forward<Fn>(fn),
      [&](auto&& f, auto&&... specs) {
        if (doc != nullptr) {
          cls.def(name, std::forward<decltype(f)>(f), std::move(specs)..., nb::sig(sig.c_str()), doc);
        } else {
          cls.def(name, std::forward<decltype(f)>(f), std::move(specs)..., nb::sig(sig.c_str()));
        }
      },
      args...);
}

// The same for a static method: "def {name}(a, b)".
template <typename Cls, typename Fn, typename... Names>
void def_static_method(Cls& cls, const char* name, Fn&& fn, const char* doc, Names... args) {
  const std::string sig = plain_signature(name, {args...}, false);
  detail::def_with_required_args<0>(
      name, std::forward<Fn>(fn),
      [&](auto&& f, auto&&... specs) {
        if (doc != nullptr) {
          cls.def_static(name, std::forward<decltype(f)>(f), std::move(specs)..., nb::sig(sig.c_str()), doc);
        } else {
          cls.def_static(name, std::forward<decltype(f)>(f), std::move(specs)..., nb::sig(sig.c_str()));
        }
      },
      args...);
}

// Constructors. Every class binds its constructor with def_init, so a call
// with a missing, surplus or unknown argument reads the same for every class:
//   "TALQDevice() missing required argument 'device_type'"
//   "TALQDevice() takes 2 positional arguments but 3 were given"
//   "TALQDevice() got an unexpected keyword argument 'kind'"
// The constructor is [](T* self, nb::handle a, ...) { new (self) T(...); },
// one nb::handle per name. A name "priority=5" makes the argument optional:
// the text after '=' is the Python literal shown in the signature and passed
// when the caller leaves the argument out (read once, as Python reads the
// literal; the one object goes to every call, so keep to numbers, str and
// None). The names must outlive the binding (string literals).
struct InitParameter {
  std::string name;
  nb::object default_value;  // invalid for a required argument
};
std::vector<InitParameter> init_parameters(std::initializer_list<const char*> names);
// Puts the call's arguments into `given` (one slot per parameter) in the
// order of `parameters`, defaults filled in; raises TypeError for a missing,
// surplus, unknown or repeated one.
void bind_init_arguments(const std::string& class_name, const std::vector<InitParameter>& parameters, nb::handle args,
                         nb::handle kwargs, std::span<nb::handle> given);

namespace detail {
template <typename Sig>
struct init_arity;
template <typename R, typename Self, typename... H>
struct init_arity<R(Self, H...)> {
  static constexpr std::size_t value = sizeof...(H);
  static constexpr bool all_handles = (std::is_same_v<H, nb::handle> && ...);
};
}  // namespace detail

template <typename Cls, typename Fn, typename... Names>
void def_init(Cls& cls, const char* class_name, Fn&& fn, Names... args) {
  using Plain = std::remove_cvref_t<Fn>;
  using Arity = detail::init_arity<typename detail::call_signature<Plain>::type>;
  static_assert(Arity::value == sizeof...(Names), "one name per constructor argument");
  static_assert(Arity::all_handles, "constructor arguments arrive as nb::handle");
  using Self = typename Cls::Type;
  const std::string sig = plain_signature("__init__", {args...});
  cls.def(
      "__init__",
      [fn = Plain(std::forward<Fn>(fn)), name = std::string(class_name), parameters = init_parameters({args...})](
          Self* self, nb::args call_args, nb::kwargs call_kwargs) {
        std::array<nb::handle, sizeof...(Names)> given{};
        bind_init_arguments(name, parameters, call_args, call_kwargs, given);
        [&]<std::size_t... I>(std::index_sequence<I...>) { fn(self, given[I]...); }
        (std::make_index_sequence<sizeof...(Names)>());
      },
      nb::sig(sig.c_str()));
}

// A constructor without arguments that value-initialises T.
template <typename Cls>
void def_init(Cls& cls, const char* class_name) {
  def_init(cls, class_name, [](typename Cls::Type* self) { new (self) typename Cls::Type(); });
}

// Special methods Python reaches through its own protocols (__str__,
// __repr__, __len__, __getitem__ ...): bound with nanobind's typed signature,
// which the stubs show ("def __len__(self) -> int"), and arguments named by
// `args` that accept None, so the method's own checks name a wrong one:
//   def_special(cls, "__str__", [](const C& self) { return self.text(); });
//   def_special(cls, "__getitem__", [](const C& self, nb::handle idx) {...}, "idx");
template <typename Cls, typename Fn, typename... Names>
void def_special(Cls& cls, const char* name, Fn&& fn, Names... args) {
  cls.def(name, std::forward<Fn>(fn), nb::arg(args).none()...);
}

// A get_{field}/set_{field} method pair over one value:
//   def_get_set(cls, "file_name", [](const C& c) { return c.file_name; },
//               [](C& c, nb::handle v) { c.file_name = checked_str(v, "file_name"); });
// The setter's argument is named after the field unless `arg` names it.
template <typename Cls, typename Getter, typename Setter>
void def_get_set(Cls& cls, const char* field, Getter&& getter, Setter&& setter, const char* arg = nullptr) {
  const std::string get_name = std::string("get_") + field;
  const std::string set_name = std::string("set_") + field;
  def_method(cls, get_name.c_str(), std::forward<Getter>(getter), nullptr);
  def_method(cls, set_name.c_str(), std::forward<Setter>(setter), nullptr, arg != nullptr ? arg : field);
}

// --- Properties -------------------------------------------------------------

// A function object that raises AttributeError "can't delete attribute";
// used as the deleter of every property.
nb::handle property_deleter();
nb::object make_property(nb::handle getter, nb::handle setter, const char* doc);

// Read-only property: assignment raises AttributeError, deletion raises
// AttributeError "can't delete attribute".
template <typename Cls, typename Getter>
void def_ro(Cls& cls, const char* name, Getter&& getter, const char* doc = nullptr) {
  nb::object fget = nb::cpp_function(std::forward<Getter>(getter), nb::is_method(), nb::is_getter());
  nb::setattr(cls, name, make_property(fget, nb::none(), doc));
}

// Read-write property; the setter does its own argument checks (None
// reaches them too, so a wrong None names the property).
template <typename Cls, typename Getter, typename Setter>
void def_rw(Cls& cls, const char* name, Getter&& getter, Setter&& setter, const char* doc = nullptr) {
  nb::object fget = nb::cpp_function(std::forward<Getter>(getter), nb::is_method(), nb::is_getter());
  nb::object fset = nb::cpp_function(std::forward<Setter>(setter), nb::is_method(), nb::arg("value").none());
  nb::setattr(cls, name, make_property(fget, fset, doc));
}

// --- Enums with data --------------------------------------------------------

// Sets `__match_args__` on a variant class.
void set_match_args(nb::handle cls, std::initializer_list<std::string_view> names);

}  // namespace talq::py
