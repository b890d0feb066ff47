"""Building an error object and reading str() of it, beside a small Python
object with __slots__ and an f-string __str__, interleaved; and str() of an
error already built beside str() of the built Python object (a plain bound
call with a str result, for scale).
"""
import os
import sys

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

from harness import Bench  # noqa: E402


class PyError:
    __slots__ = ("module_name", "reason")

    def __init__(self, module_name, reason):
        self.module_name = module_name
        self.reason = reason

    def __str__(self):
        return f"Module initialization failed for {self.module_name}: {self.reason}"


def main():
    bench = Bench(__doc__)
    import talq
    make, io = talq.TALQError.ModuleInitFailed, talq.TALQError.io
    peer = lambda: str(PyError("api", "timeout"))  # noqa: E731
    bench.pair("ModuleInitFailed + str()", "Python object", lambda: str(make("api", "timeout")), peer, 200_000)
    bench.pair("io() + str()", "Python object", lambda: str(io("disk")), peer, 200_000)
    e, pe = io("disk"), PyError("api", "timeout")
    bench.pair("str() of a built error", "Python object", e.__str__, pe.__str__, 200_000,
               note="a plain bound call, for scale")
    bench.done()


if __name__ == "__main__":
    main()
