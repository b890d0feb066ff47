// Python class of the tracer. Ids travel as str; trace export builds plain
// dicts after the tracer's lock is released, so no Python code runs while a
// lock is held.
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "observability/tracer.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

nb::object id_text(const TALQUuid& id) {
  PyObject* text = PyUnicode_New(TALQUuid::kTextSize, 127);
  if (text == nullptr) throw nb::python_error();
  id.write_text(reinterpret_cast<char*>(PyUnicode_DATA(text)));
  return nb::steal(text);
}

nb::object optional_id(const std::optional<TALQUuid>& id) { return id ? id_text(*id) : nb::none(); }

// A dict of str to str, refusing anything else.
TALQAttributes checked_attributes(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to 'dict'");
  }
  TALQAttributes attributes;
  attributes.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    attributes.emplace_back(checked_str(key, name), checked_str(item, name));
  }
  return attributes;
}

// Builds the dicts of export_traces. What repeats from span to span is made
// once per export: the ten key strings (in two template dicts, one per
// key set, which every span dict starts as a copy of: no dict grows key by
// key), the kind and status texts, each trace's id, the parent id that
// consecutive spans of a trace share, and one str per distinct span name and
// attribute key (operation names and attribute keys come from a small set;
// attribute values are made for each span).
class SpanExporter {
 public:
  SpanExporter() {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      keys_[i] = nb::steal(PyUnicode_InternFromString(kKeyNames[i]));
      if (!keys_[i].is_valid()) throw nb::python_error();
    }
    for (std::size_t i = 0; i < kSpanKindNames.size(); ++i) kinds_[i] = to_str(kSpanKindNames[i]);
    unset_ = to_str("Unset");
    ok_ = to_str("Ok");
    for (const bool with_parent : {false, true}) {
      nb::object& keys = with_parent ? with_parent_ : without_parent_;
      keys = nb::steal(PyDict_New());
      if (!keys.is_valid()) throw nb::python_error();
      for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (with_parent || i != kParentKey) set(keys, keys_[i], Py_None);
      }
    }
  }

  nb::object trace(const TALQTraceId& trace_id, const std::vector<std::shared_ptr<const TALQSpan>>& spans) {
    trace_id_ = id_text(trace_id);
    parent_text_ = nb::object();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(spans.size()));
    if (list == nullptr) throw nb::python_error();
    nb::object owned = nb::steal(list);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), span(*spans[i]).release().ptr());
    }
    return owned;
  }

  nb::object trace_id() const { return trace_id_; }

 private:
  static constexpr std::array<const char*, 10> kKeyNames = {"trace_id", "span_id",    "parent_span_id", "name",
                                                            "kind",     "start_time", "end_time",       "attributes",
                                                            "events",   "status"};
  static constexpr std::size_t kParentKey = 2;

  static void set(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  static void set(nb::handle dict, nb::handle key, PyObject* value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value) != 0) throw nb::python_error();
  }

  // One str per distinct text; `text` lives as long as the exported spans.
  nb::handle shared_str(std::string_view text) {
    auto [it, added] = shared_strs_.try_emplace(text);
    if (added) it->second = to_str(text);
    return it->second;
  }

  nb::object parent_text(const TALQSpanId& parent) {
    if (!parent_text_.is_valid() || parent != parent_id_) {
      parent_text_ = id_text(parent);
      parent_id_ = parent;
    }
    return parent_text_;
  }

  nb::object span(const TALQSpan& span) {
    const nb::object& keys = span.parent_span_id ? with_parent_ : without_parent_;
    nb::object d = nb::steal(PyDict_Copy(keys.ptr()));
    if (!d.is_valid()) throw nb::python_error();
    std::size_t k = 0;
    set(d, keys_[k++], trace_id_);
    set(d, keys_[k++], id_text(span.span_id));
    if (span.parent_span_id) {
      set(d, keys_[k], parent_text(*span.parent_span_id));
    }
    ++k;
    set(d, keys_[k++], shared_str(span.name));
    set(d, keys_[k++], kinds_[static_cast<std::size_t>(span.kind)]);
    set(d, keys_[k++], nb::steal(PyLong_FromUnsignedLongLong(span.start_time)));
    set(d, keys_[k++], span.end_time ? nb::steal(PyLong_FromUnsignedLongLong(*span.end_time)) : nb::none());
    nb::object attributes = nb::steal(PyDict_New());
    if (!attributes.is_valid()) throw nb::python_error();
    for (const auto& [name, value] : span.attributes) set(attributes, shared_str(name), to_str(value));
    set(d, keys_[k++], attributes);
    set(d, keys_[k++], nb::steal(PyLong_FromSize_t(span.events.size())));
    switch (span.status.code) {
      case TALQSpanStatus::Code::Unset: set(d, keys_[k], unset_); break;
      case TALQSpanStatus::Code::Ok: set(d, keys_[k], ok_); break;
      case TALQSpanStatus::Code::Error: set(d, keys_[k], to_str(span.status.text())); break;
    }
    return d;
  }

  std::array<nb::object, kKeyNames.size()> keys_;  // interned: their hashes are computed once
  std::array<nb::object, kSpanKindNames.size()> kinds_;
  nb::object unset_, ok_;
  nb::object with_parent_, without_parent_;  // template dicts: the keys, every value None
  nb::object trace_id_;
  nb::object parent_text_;
  TALQSpanId parent_id_;
  std::unordered_map<std::string_view, nb::object> shared_strs_;
};

// Pauses the cyclic garbage collector for a scope. Building thousands of
// fresh dicts would otherwise start collections that walk all of them again
// and again, though none can be part of a cycle.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// The three calls of every traced operation go around nanobind's dispatch.
struct StartSpanFromContext {
  static constexpr const char* name = "start_span_from_context";
  static constexpr std::array<const char*, 2> args = {"name", "kind"};
  static constexpr const char* doc =
      "start_span_from_context($self, /, name, kind)\n--\n\nStart a new span from Python using current context";
  static nb::object call(TALQTracer& self, nb::handle name, nb::handle kind) {
    std::string span_name = checked_str(name, "name");
    const TALQSpanKind span_kind = span_kind_from_text(checked_str_view(kind, "kind"));
    return optional_id(self.start_span_from_context(std::move(span_name), span_kind));
  }
};

struct EndSpan {
  static constexpr const char* name = "end_span";
  static constexpr std::array<const char*, 2> args = {"span_id", "status"};
  static constexpr const char* doc = "end_span($self, /, span_id, status)\n--\n\nEnd a span from Python";
  static nb::object call(TALQTracer& self, nb::handle span_id, nb::handle status) {
    const std::string_view id = checked_str_view(span_id, "span_id");
    TALQSpanStatus mapped = TALQSpanStatus::from_text(checked_str_view(status, "status"));
    unwrap(self.end_span(id, std::move(mapped)), "Failed to end span: ");
    return nb::none();
  }
};

struct SpanSetAttribute {
  static constexpr const char* name = "span_set_attribute";
  static constexpr std::array<const char*, 3> args = {"span_id", "key", "value"};
  static constexpr const char* doc =
      "span_set_attribute($self, /, span_id, key, value)\n--\n\nSet span attribute from Python";
  static nb::object call(TALQTracer& self, nb::handle span_id, nb::handle key, nb::handle value) {
    const std::string_view id = checked_str_view(span_id, "span_id");
    std::string k = checked_str(key, "key");
    unwrap(self.span_set_attribute(id, std::move(k), checked_str(value, "value")), "Failed to set attribute: ");
    return nb::none();
  }
};

}  // namespace

nb::handle tracer_type() {
  return define_once<TALQTracer>([](nb::handle scope) {
    nb::class_<TALQTracer> cls(scope, "TALQTracer", nb::is_final(),
                               "TALQTracer(sampling_rate)\n--\n\nDistributed tracer");
    def_init(
        cls, "TALQTracer",
        [](TALQTracer* self, nb::handle sampling_rate) {
          new (self) TALQTracer(checked_double(sampling_rate, "sampling_rate"));
        },
        "sampling_rate");
    def_method(
        cls, "start_trace",
        [](TALQTracer& self, nb::handle name) { return optional_id(self.start_trace(checked_str(name, "name"))); },
        "Start a new trace from Python", "name");
    def_method(
        cls, "span_add_event",
        [](TALQTracer& self, nb::handle span_id, nb::handle name, nb::handle attributes) {
          const std::string_view id = checked_str_view(span_id, "span_id");
          std::string event_name = checked_str(name, "name");
          unwrap(self.span_add_event(id, std::move(event_name), checked_attributes(attributes, "attributes")),
                 "Failed to add event: ");
        },
        "Add span event from Python", "span_id", "name", "attributes");
    def_method(
        cls, "export_traces",
        [](const TALQTracer& self) {
          // The spans are shared with the tracer, whose lock is already
          // released: making Python objects may run any Python code.
          const TALQTracer::TraceMap traces = self.export_traces();
          GcPause pause;
          SpanExporter exporter;
          nb::dict result;
          for (const auto& [trace_id, spans] : traces) {
            nb::object list = exporter.trace(trace_id, spans);
            if (PyDict_SetItem(result.ptr(), exporter.trace_id().ptr(), list.ptr()) != 0) throw nb::python_error();
          }
          return result;
        },
        "Export traces from Python");
    def_method(cls, "active_trace_count", &TALQTracer::active_trace_count, "Get active trace count from Python");
    def_method(cls, "active_span_count", &TALQTracer::active_span_count, "Get active span count from Python");
    def_fast_method<TALQTracer, StartSpanFromContext>(cls);
    def_fast_method<TALQTracer, EndSpan>(cls);
    def_fast_method<TALQTracer, SpanSetAttribute>(cls);
  });
}

}  // namespace talq::py
