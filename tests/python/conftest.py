"""Fixtures and helpers shared by the Python tests.

Test servers: scripts/test starts them and tells the tests where they are
through TALQTEST_* variables (never TALQ_*, which are configuration keys);
`server_url` reads one and skips the test when it is unset, so a bare
pytest run without servers still passes.
"""
import os

import pytest


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh working directory with no TALQ_ variables in the environment."""
    monkeypatch.chdir(tmp_path)
    for key in list(os.environ):
        if key.startswith("TALQ_"):
            monkeypatch.delenv(key)
    return tmp_path


def server_url(variable):
    """The URL scripts/test published in `variable`, or a skip."""
    url = os.environ.get(variable)
    if not url:
        pytest.skip(f"{variable} is not set: the server is started by scripts/test")
    return url


# Prepended to code run with `python -c`: create() makes a subinterpreter that
# may import single-phase extension modules and run(i, code) runs code in it,
# raising on failure, on Python 3.11 to 3.13 (the private module was renamed
# and its interface changed in 3.13).
SUBINTERPRETERS = """
try:
    import _interpreters as _si

    def create():
        return _si.create("legacy")
except ImportError:
    import _xxsubinterpreters as _si

    def create():
        try:
            return _si.create(isolated=False)
        except TypeError:
            return _si.create()


def run(i, code):
    failure = _si.run_string(i, code)
    if failure is not None:
        raise RuntimeError(getattr(failure, "formatted", None) or str(failure))
"""
