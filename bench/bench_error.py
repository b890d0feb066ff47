"""Building an error object and reading str() of it, beside a small Python object.

    .venv/bin/python -m pytest bench/bench_error.py --benchmark-only --benchmark-columns=median,ops
"""
import talq


class PyError:
    __slots__ = ("module_name", "reason")

    def __init__(self, module_name, reason):
        self.module_name = module_name
        self.reason = reason

    def __str__(self):
        return f"Module initialization failed for {self.module_name}: {self.reason}"


def test_talq_error_build_and_str(benchmark):
    make = talq.TALQError.ModuleInitFailed
    benchmark(lambda: str(make("api", "timeout")))


def test_talq_error_static_constructor_and_str(benchmark):
    make = talq.TALQError.io
    benchmark(lambda: str(make("disk")))


def test_python_object_build_and_str(benchmark):
    benchmark(lambda: str(PyError("api", "timeout")))


def test_plain_nanobind_call_baseline(benchmark):
    # A plain bound call with one str argument and a str result, for scale.
    e = talq.TALQError.io("disk")
    benchmark(lambda: e.__str__())
