"""Observability settings, data record, module class and metrics registry from Python."""
import pytest

import talq


@pytest.mark.parametrize("name", ["TALQObservabilityModule", "TALQMetricType", "TALQMetricConfig",
                                  "TALQMetricSample", "TALQMetric"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(talq, name)()


def test_config_defaults_and_setters():
    c = talq.TALQObservabilityConfig()
    assert (c.get_tracing_enabled(), c.get_metrics_enabled()) == (True, True)
    assert c.get_tracing_sampling_rate() == 0.1
    assert c.get_tracing_sampling_strategy() == "rate"
    assert (c.get_metrics_window_size_secs(), c.get_metrics_bucket_size_secs()) == (300, 10)
    assert talq.TALQObservabilityConfig.__doc__.startswith("Configuration for the observability module.")

    assert c.set_tracing_enabled(False) is None and c.get_tracing_enabled() is False
    c.set_metrics_enabled(False)
    assert c.get_metrics_enabled() is False
    for strategy in ["", "adaptive", 'quo"te\n']:
        c.set_tracing_sampling_strategy(strategy)
        assert c.get_tracing_sampling_strategy() == strategy
    c.set_metrics_bucket_size_secs(0)
    c.set_metrics_window_size_secs(2**64 - 1)
    assert (c.get_metrics_window_size_secs(), c.get_metrics_bucket_size_secs()) == (2**64 - 1, 0)


def test_sampling_rate_bounds():
    c = talq.TALQObservabilityConfig()
    for good in [1.0, 0.0, 1, 0.5]:
        c.set_tracing_sampling_rate(good)
        assert c.get_tracing_sampling_rate() == good
    c.set_tracing_sampling_rate(0.25)
    for bad in [1.5, -0.1, float("nan"), float("inf")]:
        with pytest.raises(ValueError) as err:
            c.set_tracing_sampling_rate(bad)
        assert str(err.value) == "Tracing sampling rate must be between 0.0 and 1.0"
        assert c.get_tracing_sampling_rate() == 0.25


def test_config_argument_errors():
    c = talq.TALQObservabilityConfig()
    type_errors = [
        (c.set_tracing_enabled, 1, "tracing_enabled"),
        (c.set_metrics_enabled, None, "metrics_enabled"),
        (c.set_tracing_sampling_rate, "0.5", "tracing_sampling_rate"),
        (c.set_tracing_sampling_strategy, b"rate", "tracing_sampling_strategy"),
        (c.set_metrics_window_size_secs, 1.5, "metrics_window_size_secs"),
        (c.set_metrics_bucket_size_secs, "10", "metrics_bucket_size_secs"),
    ]
    for setter, value, name in type_errors:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            setter(value)
    for value in [-1, 2**64]:
        with pytest.raises(OverflowError):
            c.set_metrics_window_size_secs(value)
    assert c.get_metrics_window_size_secs() == 300


def test_data_record():
    d = talq.TALQObservabilityData("", 0, 0)
    assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == ("", 0, 0)
    d = talq.TALQObservabilityData(metrics="m 1\n", active_traces=3, active_spans=2**64 - 1)
    assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == ("m 1\n", 3, 2**64 - 1)
    assert talq.TALQObservabilityData.__doc__.startswith("Exported observability data structure.")
    with pytest.raises(OverflowError):
        talq.TALQObservabilityData("", -1, 0)
    with pytest.raises(TypeError, match="argument 'metrics'"):
        talq.TALQObservabilityData(None, 0, 0)
    assert talq.TALQObservabilityModule.__doc__.startswith("Main observability module for TALQ.")


def test_empty_registry():
    r = talq.TALQMetricsRegistry()
    assert r.get_metric_count() == 0
    assert r.get_all_metric_names() == []
    assert r.get_metric_value("requests") is None
    assert r.export_prometheus() == ""
    assert talq.TALQMetricsRegistry.__doc__ == "Metrics registry to manage multiple metrics"
    with pytest.raises(TypeError, match="argument 'name'"):
        r.get_metric_value(1)
    with pytest.raises(TypeError):
        talq.TALQMetricsRegistry(1)
