// Python classes of the metrics registry. A registry made in Python is empty:
// metrics are added by native code only.
#include "observability/observability_py.hpp"
#include "py/bindings.hpp"

namespace talq::py {

// Reads a Python real number as a double. An exact float is read directly; anything else goes
// through PyFloat_AsDouble, so an int such as 1 gives 1.0. A -1.0 result counts as an error only
// when a Python error is also set.
double checked_double(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double result = PyFloat_AsDouble(obj);
  if (result == -1.0 && PyErr_Occurred()) {
    // Errors other than TypeError, such as an overflow from a huge int, propagate unchanged; only
    // a TypeError is replaced by one that names the argument.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_TypeError, std::string("argument '") + name + "': must be real number, not " + python_type_name(value));
  }
  return result;
}

bool checked_bool(nb::handle value, const char* name) {
  // Only True and False pass, so the ints 0 and 1 and other truthy objects raise TypeError.
  if (!PyBool_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + python_type_name(value) + "' object cannot be converted to 'bool'");
  }
  return value.ptr() == Py_True;
}

nb::handle metrics_registry_type() {
  return define_once<TALQMetricsRegistry>([](nb::handle scope) {
    nb::class_<TALQMetricsRegistry>(scope, "TALQMetricsRegistry", nb::is_final(),
                                    "TALQMetricsRegistry()\n--\n\nMetrics registry to manage multiple metrics")
        .def(nb::init<>())
        .def("get_metric_count", &TALQMetricsRegistry::get_metric_count, "Get metric count from Python")
        .def("get_metric_value",
             [](const TALQMetricsRegistry& self, nb::handle name) {
               // The name arrives as a raw handle, with None let through, so checked_str decides
               // the type error; a missing metric comes back to Python as None.
               return self.get_metric_value(checked_str(name, "name"));
             },
             nb::arg("name").none(),
             nb::sig("def get_metric_value(self, name)"), "Get a metric's current value by name from Python")
        .def("export_prometheus", &TALQMetricsRegistry::export_prometheus,
             "Export metrics in Prometheus format from Python")
        .def("get_all_metric_names", &TALQMetricsRegistry::get_all_metric_names, "Get all metric names from Python");
  });
}

nb::handle metric_type_enum_type() {
  return define_unit_enum<TALQMetricType>("TALQMetricType", kMetricTypeNames, "Metric types supported");
}

nb::handle metric_config_type() {
  return define_once<TALQMetricConfig>([](nb::handle scope) {
    // This type and the two below are bound with no constructor or attributes, so Python sees only
    // the type.
    nb::class_<TALQMetricConfig>(scope, "TALQMetricConfig", nb::is_final(), "Metric configuration");
  });
}

nb::handle metric_sample_type() {
  return define_once<TALQMetricSample>([](nb::handle scope) {
    nb::class_<TALQMetricSample>(scope, "TALQMetricSample", nb::is_final(), "A single metric sample");
  });
}

nb::handle metric_type() {
  return define_once<TALQMetric>([](nb::handle scope) {
    nb::class_<TALQMetric>(scope, "TALQMetric", nb::is_final(), "A single metric with sliding window aggregation");
  });
}

}  // namespace talq::py
