/*
 * Turns Python arguments into C++ values and raises Python exceptions from C++. Each checker names
 * the argument in its TypeError, and integer range faults become OverflowError. Errors are raised
 * by setting the Python error indicator and throwing nb::python_error, which carries the set error
 * out through nanobind. init_parameters reads a class's parameter list and literal defaults once,
 * when the class is bound; bind_init_arguments then matches each constructor call against that
 * list. Three function-local statics are created on first use and never released: the class scope,
 * the missing-argument marker and the property deleter.
 */
#include "py/common.hpp"

#include <algorithm>

namespace talq::py {

// The static is initialised on the first call, and the module is never released, so the returned
// handle stays valid.
nb::handle class_scope() {
  // Created once and kept for the life of the process, like the types in it.
  static PyObject* scope = PyModule_New("builtins");
  if (scope == nullptr) throw nb::python_error();
  return scope;
}

void raise(PyObject* exception_type, std::string_view message) {
  // The 'replace' handler means a message carrying undecodable bytes (a path, file text) still
  // becomes a str; the exception keeps its own reference, so the local one is dropped before
  // throwing.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  PyErr_SetObject(exception_type, text);
  Py_DECREF(text);
  throw nb::python_error();
}

// The prefix comes first and the display text is appended to the same string, so an empty prefix
// gives the bare display text.
void raise_error(const TALQError& error, std::string_view prefix) {
  std::string message(prefix);
  error.append_display(message);
  raise(PyExc_RuntimeError, message);
}

// Reads the type's C name slot directly: no Python code runs and no error can arise.
std::string python_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

namespace {

// Python's own conversion of an index, re-raising a TypeError with the
// argument's name as the binding layer words it.
nb::object as_index(nb::handle value, const char* name) {
  // Testing PyIndex_Check first lets a non-integer meet the binding layer's wording instead of
  // PyNumber_Index's; a float has no __index__ and is refused, not truncated.
  if (!PyIndex_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be interpreted as an integer");
  }
  // A user __index__ may still run and raise; that error passes through unchanged.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw nb::python_error();
  return nb::steal(index);
}

}  // namespace

long long checked_long_long(nb::handle value, const char* name, long long min, long long max) {
  nb::object index = as_index(value, name);
  int overflow = 0;
  // The overflow flag catches values beyond long long; the min/max test then narrows to the target
  // type, e.g. 300 for std::int8_t (range -128..127) converts here but is refused.
  long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a legal value, so it only signals failure while an error is set.
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || result < min || result > max)
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return result;
}

unsigned long long checked_unsigned(nb::handle value, const char* name, unsigned long long max) {
  nb::object index = as_index(value, name);
  // The sign is tested first, so a negative value gets its own message rather than the library's.
  if (_PyLong_Sign(index.ptr()) < 0) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
  unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
  // All ones is both a legal value (2^64-1) and the failure marker; with an error set, the value
  // exceeded 64 bits, and that error is swapped for the uniform message.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  // Narrows to T: for std::uint8_t, 256 passes the 64-bit conversion but is refused here.
  if (result > max) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return result;
}

std::string_view checked_str_view(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to 'str'");
  }
  Py_ssize_t size = 0;
  // CPython caches this UTF-8 form on the str object, which is why the view lives as long as the
  // argument; a str holding a lone surrogate cannot be encoded and raises UnicodeEncodeError here.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

std::string checked_str(nb::handle value, const char* name) { return std::string(checked_str_view(value, name)); }

bool checked_bool(nb::handle value, const char* name) {
  // bool cannot be subclassed, so only True and False pass; 1 and 0 are refused instead of being
  // read by truth value.
  if (!PyBool_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to 'bool'");
  }
  return value.ptr() == Py_True;
}

double checked_double(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  // An exact float is read without a call; anything else goes through __float__ or __index__.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double result = PyFloat_AsDouble(obj);
  // -1.0 is ambiguous, so only a set error counts: a TypeError is reworded with the argument's
  // name, while any other error (an int too large for a double raises OverflowError) passes
  // through.
  if (result == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_TypeError, std::string("argument '") + name + "': must be real number, not " + python_type_name(value));
  }
  return result;
}

std::vector<std::string> checked_str_list(nb::handle value, const char* name) {
  // Tested before the sequence check, since a str is itself a sequence of one-character strings.
  if (PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': a 'str' is not accepted as a list of str");
  }
  if (!PySequence_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + python_type_name(value) + "' object is not a sequence");
  }
  // Returns a list or tuple as it is, and copies any other sequence into a new list, so the items
  // are then read by index.
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(size));
  // The first non-str element raises, and the message names the argument, not the position.
  for (Py_ssize_t i = 0; i < size; ++i) result.push_back(checked_str(items[i], name));
  return result;
}

std::vector<std::uint8_t> checked_bytes(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  // bytes and bytearray are copied in one step, with no per-element check.
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return {data, data + PyBytes_GET_SIZE(obj)};
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return {data, data + PyByteArray_GET_SIZE(obj)};
  }
  // A str is refused even though it is a sequence, and so is a non-sequence such as an int.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to bytes (expected bytes, bytearray or a list of int)");
  }
  // A tuple copy: converting an element may run Python code (__index__)
  // that changes the caller's list under us.
  nb::object items_tuple = nb::steal(PySequence_Tuple(obj));
  if (!items_tuple.is_valid()) throw nb::python_error();
  const Py_ssize_t size = PyTuple_GET_SIZE(items_tuple.ptr());
  PyObject** items = &PyTuple_GET_ITEM(items_tuple.ptr(), 0);
  std::vector<std::uint8_t> result;
  result.reserve(static_cast<std::size_t>(size));
  // Each element must be an int from 0 to 255: 256 raises OverflowError, 1.0 raises TypeError.
  for (Py_ssize_t i = 0; i < size; ++i) result.push_back(checked_int<std::uint8_t>(items[i], name));
  return result;
}

void raise_not_instance(nb::handle value, const char* name, nb::handle expected_type) {
  // An invalid expected type reads as '?' instead of failing while the message is built.
  const std::string expected =
      expected_type.is_valid() ? nb::cast<std::string>(nb::getattr(expected_type, "__name__")) : std::string("?");
  raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                             "' object cannot be converted to '" + expected + "'");
}

nb::object to_str(std::string_view text, Utf8 mode) {
  // A null error handler means strict decoding, so invalid UTF-8 raises UnicodeDecodeError; Lossy
  // puts U+FFFD in place of each bad sequence.
  PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       mode == Utf8::Lossy ? "replace" : nullptr);
  if (obj == nullptr) throw nb::python_error();
  return nb::steal(obj);
}

nb::object to_str_or_none(const std::string* text, Utf8 mode) {
  if (text == nullptr) return nb::none();
  return to_str(*text, mode);
}

// Example: "set_level" with {"level"} gives "def set_level(self, level)"; with is_method false,
// {"a", "b"} gives "def f(a, b)". A spec like "priority=5" appears as written, default included.
std::string plain_signature(const char* name, std::initializer_list<const char*> args, bool is_method) {
  std::string sig = std::string("def ") + name + "(";
  bool first = true;
  if (is_method) {
    sig += "self";
    first = false;
  }
  for (const char* arg : args) {
    if (!first) sig += ", ";
    first = false;
    sig += arg;
  }
  return sig + ")";
}

nb::handle missing_argument_marker() {
  // Made once and kept for the life of the process; never handed out.
  static PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  if (marker == nullptr) throw nb::python_error();
  return marker;
}

void check_arguments_given(const std::string& function, const char* const* names, const nb::handle* given,
                           std::size_t count) {
  const nb::handle marker = missing_argument_marker();
  // Checks in parameter order, so a call missing several arguments reports the first one.
  for (std::size_t i = 0; i < count; ++i) {
    if (given[i].is(marker)) raise(PyExc_TypeError, function + "() missing required argument '" + names[i] + "'");
  }
}

namespace {

// The value of a default's literal. The usual ones (None, an integer, a
// decimal number) are read here: importing the ast module would cost about
// as much as the rest of the extension's import.
nb::object literal_value(const std::string& literal) {
  // Only plain decimals are read here: an optional '-', then digits, then optionally a '.' with
  // digits on both sides. "5" gives an int and "-2.5" a float, while ".5", "1e3" or a quoted
  // string fall through to ast.literal_eval.
  if (literal == "None") return nb::none();
  std::string_view digits(literal);
  if (digits.starts_with('-')) digits.remove_prefix(1);
  const std::size_t point = digits.find('.');
  auto all_digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (point == std::string_view::npos ? all_digits(digits)
                                      : all_digits(digits.substr(0, point)) && all_digits(digits.substr(point + 1))) {
    PyObject* value = point == std::string_view::npos ? PyLong_FromString(literal.c_str(), nullptr, 10)
                                                      : PyFloat_FromString(nb::str(literal.c_str()).ptr());
    if (value == nullptr) throw nb::python_error();
    return nb::steal(value);
  }
  return nb::module_::import_("ast").attr("literal_eval")(nb::str(literal.c_str()));
}

}  // namespace

// Splits each spec at its first '='; "priority=5" gives the name priority with default 5, and
// "device_type" is required (invalid default). Defaults are evaluated here, once, when the class
// is bound.
std::vector<InitParameter> init_parameters(std::initializer_list<const char*> names) {
  std::vector<InitParameter> parameters;
  for (std::string_view spec : names) {
    const std::size_t equals = spec.find('=');
    InitParameter parameter{std::string(spec.substr(0, equals)), nb::object()};
    if (equals != std::string_view::npos) parameter.default_value = literal_value(std::string(spec.substr(equals + 1)));
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

namespace {

std::string positional_count_text(const std::vector<InitParameter>& parameters) {
  // Counts only the leading required parameters: a, b=1, c=2 gives "from 1 to 3 positional
  // arguments", and a, b gives "2 positional arguments".
  std::size_t required = 0;
  while (required < parameters.size() && !parameters[required].default_value.is_valid()) ++required;
  const std::size_t total = parameters.size();
  if (required == total) return std::to_string(total) + (total == 1 ? " positional argument" : " positional arguments");
  return "from " + std::to_string(required) + " to " + std::to_string(total) + " positional arguments";
}

}  // namespace

// Every slot of `given` must start invalid (def_init value-initialises its array), because a valid
// slot is taken as already supplied.
void bind_init_arguments(const std::string& class_name, const std::vector<InitParameter>& parameters, nb::handle args,
                         nb::handle kwargs, std::span<nb::handle> given) {
  const std::size_t count = parameters.size();
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr()));
  if (positional > count) {
    if (count == 0)
      raise(PyExc_TypeError, class_name + "() takes no arguments (" + std::to_string(positional) + " given)");
    raise(PyExc_TypeError, class_name + "() takes " + positional_count_text(parameters) + " but " +
                               std::to_string(positional) + (positional == 1 ? " was given" : " were given"));
  }
  for (std::size_t i = 0; i < positional; ++i) given[i] = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    // A keyword is compared as the text it holds: a str subclass's own
    // __str__ never runs here, and a name with a NUL or a lone surrogate in
    // it matches no parameter (its UTF-8 form would stop at the NUL or fail).
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, class_name + "() keywords must be strings");
    std::size_t j = 0;
    while (j < count && PyUnicode_CompareWithASCIIString(key, parameters[j].name.c_str()) != 0) ++j;
    if (j == count) {
      // %U formats the key object itself, so even a name that cannot be encoded as UTF-8 is shown
      // as given.
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", class_name.c_str(), key);
      throw nb::python_error();
    }
    // A keyword naming a slot that a positional argument already filled, e.g. C(1, a=2) where a is
    // first, is refused.
    if (given[j].is_valid()) {
      raise(PyExc_TypeError, class_name + "() got multiple values for argument '" + parameters[j].name + "'");
    }
    given[j] = value;
  }
  // Defaults are filled only after every keyword is placed, so a keyword may supply a later
  // parameter while an earlier optional one keeps its default.
  for (std::size_t i = 0; i < count; ++i) {
    if (given[i].is_valid()) continue;
    if (!parameters[i].default_value.is_valid()) {
      raise(PyExc_TypeError, class_name + "() missing required argument '" + parameters[i].name + "'");
    }
    // The one default object is shared by every call that leaves the argument out.
    given[i] = parameters[i].default_value;
  }
}

nb::handle property_deleter() {
  // Built once and released into a static that is never freed; `del obj.attr` calls it with the
  // instance and it raises.
  static PyObject* deleter = [] {
    nb::object fn = nb::cpp_function([](nb::handle) { raise(PyExc_AttributeError, "can't delete attribute"); },
                                     nb::name("__delete__"));
    return fn.release().ptr();
  }();
  return deleter;
}

nb::object make_property(nb::handle getter, nb::handle setter, const char* doc) {
  nb::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
  // A read-only property passes None as its setter, so assignment meets property's own
  // AttributeError.
  nb::object property =
      property_type(getter, setter, property_deleter(), doc ? nb::object(nb::str(doc)) : nb::object(nb::none()));
  // Given no text, property() copies the getter's, which is nanobind's C++
  // signature ("(self) -> talq::TALQProtocolStats"): a property without a
  // documentation has none.
  if (doc == nullptr) nb::setattr(property, "__doc__", nb::none());
  return property;
}

void set_match_args(nb::handle cls, std::initializer_list<std::string_view> names) {
  // Class patterns use this tuple to map positional sub-patterns to fields in the given order,
  // e.g. `case C(x, y)` binds the first two names.
  nb::object args = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (std::string_view name : names) {
    // PyTuple_SET_ITEM takes over the reference, hence release().
    PyTuple_SET_ITEM(args.ptr(), i++, nb::str(name.data(), name.size()).release().ptr());
  }
  nb::setattr(cls, "__match_args__", args);
}

}  // namespace talq::py
