// Python class of the tracer. Ids travel as str; trace export builds plain
// dicts after the tracer's lock is released, so no Python code runs while a
// lock is held.
#include <cstring>

#include "observability/tracer.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// With a maximum character of 127, Python makes a compact ASCII string that stores one byte per
// character. The id's text is written straight into that buffer, and steal takes over the new
// reference.
nb::object id_text(const TALQUuid& id) {
  PyObject* text = PyUnicode_New(TALQUuid::kTextSize, 127);
  if (text == nullptr) throw nb::python_error();
  id.write_text(reinterpret_cast<char*>(PyUnicode_DATA(text)));
  return nb::steal(text);
}

// A missing id becomes None.
nb::object optional_id(const std::optional<TALQUuid>& id) { return id ? id_text(*id) : nb::none(); }

// A dict of str to str, refusing anything else.
TALQAttributes checked_attributes(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) {
    // Example: a list gives "argument 'attributes': 'list' object cannot be converted to 'dict'".
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + python_type_name(value) + "' object cannot be converted to 'dict'");
  }
  TALQAttributes attributes;
  attributes.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next yields borrowed references in the dict's order, so the pairs keep the caller's
  // order; each key and each value must be a str.
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    attributes.emplace_back(checked_str(key, name), checked_str(item, name));
  }
  return attributes;
}

void set_item(nb::handle dict, const char* key, nb::handle value) {
  // A failed insert raises the pending Python error.
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

nb::object span_dict(const TALQSpan& span) {
  nb::dict d;
  set_item(d, "trace_id", id_text(span.trace_id));
  set_item(d, "span_id", id_text(span.span_id));
  // The key is present only for child spans; a root span's dict has no parent_span_id.
  if (span.parent_span_id) set_item(d, "parent_span_id", id_text(*span.parent_span_id));
  set_item(d, "name", to_str(span.name));
  // The kind's name comes from kSpanKindNames, indexed by the enum value.
  set_item(d, "kind", to_str(kSpanKindNames[static_cast<std::size_t>(span.kind)]));
  set_item(d, "start_time", nb::int_(span.start_time));
  // A span that is still open has None as its end time.
  set_item(d, "end_time", span.end_time ? nb::object(nb::int_(*span.end_time)) : nb::none());
  nb::dict attributes;
  for (const auto& [key, value] : span.attributes) {
    // PyDict_SetItem does not take over references; the temporary strings release their own.
    if (PyDict_SetItem(attributes.ptr(), to_str(key).ptr(), to_str(value).ptr()) != 0) throw nb::python_error();
  }
  set_item(d, "attributes", attributes);
  // Only the number of events is exported, not their contents.
  set_item(d, "events", nb::int_(span.events.size()));
  set_item(d, "status", to_str(span.status.text()));
  return d;
}

}  // namespace

nb::handle tracer_type() {
  return define_once<TALQTracer>([](nb::handle scope) {
    nb::class_<TALQTracer>(scope, "TALQTracer", nb::is_final(), "TALQTracer(sampling_rate)\n--\n\nDistributed tracer")
        .def("__init__",
             [](TALQTracer* self, nb::handle sampling_rate) {
               // The object is built in place in the storage nanobind provides. Only the rate
               // comes from Python, so the strategy is Rate and the environment is the standard
               // one.
               new (self) TALQTracer(checked_double(sampling_rate, "sampling_rate"));
             },
             nb::arg("sampling_rate").none(), nb::sig("def __init__(self, sampling_rate)"))
        .def("start_trace",
             [](TALQTracer& self, nb::handle name) { return optional_id(self.start_trace(checked_str(name, "name"))); },
             nb::arg("name").none(), nb::sig("def start_trace(self, name)"), "Start a new trace from Python")
        .def("start_span_from_context",
             [](TALQTracer& self, nb::handle name, nb::handle kind) {
               std::string span_name = checked_str(name, "name");
               // An unknown kind name becomes Internal rather than raising.
               const TALQSpanKind span_kind = span_kind_from_text(checked_str(kind, "kind"));
               return optional_id(self.start_span_from_context(std::move(span_name), span_kind));
             },
             nb::arg("name").none(), nb::arg("kind").none(),
             nb::sig("def start_span_from_context(self, name, kind)"),
             "Start a new span from Python using current context")
        .def("end_span",
             [](TALQTracer& self, nb::handle span_id, nb::handle status) {
               std::string id = checked_str(span_id, "span_id");
               // Any status text other than "Ok" or "Error" ends the span as Unset.
               const TALQSpanStatus mapped = TALQSpanStatus::from_text(checked_str(status, "status"));
               unwrap(self.end_span(id, mapped), "Failed to end span: ");
             },
             nb::arg("span_id").none(), nb::arg("status").none(),
             nb::sig("def end_span(self, span_id, status)"), "End a span from Python")
        .def("span_set_attribute",
             [](TALQTracer& self, nb::handle span_id, nb::handle key, nb::handle value) {
               std::string id = checked_str(span_id, "span_id");
               std::string k = checked_str(key, "key");
               unwrap(self.span_set_attribute(id, std::move(k), checked_str(value, "value")),
                      "Failed to set attribute: ");
             },
             nb::arg("span_id").none(), nb::arg("key").none(), nb::arg("value").none(),
             nb::sig("def span_set_attribute(self, span_id, key, value)"), "Set span attribute from Python")
        .def("span_add_event",
             [](TALQTracer& self, nb::handle span_id, nb::handle name, nb::handle attributes) {
               std::string id = checked_str(span_id, "span_id");
               std::string event_name = checked_str(name, "name");
               unwrap(self.span_add_event(id, std::move(event_name), checked_attributes(attributes, "attributes")),
                      "Failed to add event: ");
             },
             nb::arg("span_id").none(), nb::arg("name").none(), nb::arg("attributes").none(),
             nb::sig("def span_add_event(self, span_id, name, attributes)"), "Add span event from Python")
        .def("export_traces",
             [](const TALQTracer& self) {
               const TALQTracer::TraceMap traces = self.export_traces();
               nb::dict result;
               // Each trace is keyed by its id text, and a trace with no ended spans maps to an
               // empty list.
               for (const auto& [trace_id, spans] : traces) {
                 nb::list list;
                 for (const TALQSpan& span : spans) list.append(span_dict(span));
                 if (PyDict_SetItem(result.ptr(), id_text(trace_id).ptr(), list.ptr()) != 0) throw nb::python_error();
               }
               return result;
             },
             nb::sig("def export_traces(self)"), "Export traces from Python")
        .def("active_trace_count", &TALQTracer::active_trace_count, nb::sig("def active_trace_count(self)"),
             "Get active trace count from Python")
        .def("active_span_count", &TALQTracer::active_span_count, nb::sig("def active_span_count(self)"),
             "Get active span count from Python");
  });
}

}  // namespace talq::py
