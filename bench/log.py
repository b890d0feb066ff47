"""The native logger (logger_bench, C++) beside the interpreter's own logging
as a user would set it up for the same job: a QueueHandler feeding a
QueueListener thread that writes through a RotatingFileHandler (8 MiB files).

- records accepted (the caller's cost) on 1 and 8 threads sharing one logger;
- a record dropped by the level filter;
- lines written, text and JSON: a burst of 200,000 records until the last
  line is in the file (the listener stopped, as talq's logger is).
"""
import os
import sys

# bench/ itself must not be on the path: bench/queue.py would hide the standard queue module.
sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import json  # noqa: E402
import logging  # noqa: E402
import logging.handlers  # noqa: E402
import queue  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from harness import Bench  # noqa: E402

FORMAT = "%(created).3fZ [%(levelname)s] %(name)s event=%(name)s - %(message)r"
BURST = 200_000


class JsonFormatter(logging.Formatter):
    def format(self, record):
        return json.dumps({"timestamp": record.created, "level": record.levelname, "target": record.name,
                           "message": record.getMessage()})


def make_logger(directory, name, as_json=False, level=logging.INFO):
    records = queue.SimpleQueue()
    file_handler = logging.handlers.RotatingFileHandler(
        os.path.join(directory, "py.log"), maxBytes=8 << 20, backupCount=1000, encoding="utf-8")
    file_handler.setFormatter(JsonFormatter() if as_json else logging.Formatter(FORMAT))
    listener = logging.handlers.QueueListener(records, file_handler)
    logger = logging.getLogger(name)
    logger.handlers.clear()
    logger.propagate = False
    logger.setLevel(level)
    logger.addHandler(logging.handlers.QueueHandler(records))
    return logger, listener, file_handler


def accepted(threads, level=logging.INFO):
    """Seconds per record accepted, count records over threads."""
    def run(count):
        per_thread = max(1, count // threads)
        with tempfile.TemporaryDirectory() as directory:
            logger, listener, handler = make_logger(directory, f"accepted{threads}{level}", level=level)
            listener.start()

            def work():
                for i in range(per_thread):
                    logger.info("hook=AfterModulesStart module=api seq=%d", i)

            workers = [threading.Thread(target=work) for _ in range(threads)]
            start = time.perf_counter()
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            elapsed = time.perf_counter() - start
            listener.stop()
            handler.close()
            return elapsed / (per_thread * threads)
    return run


def written(as_json):
    def run(count):
        with tempfile.TemporaryDirectory() as directory:
            logger, listener, handler = make_logger(directory, f"written{as_json}", as_json)
            listener.start()
            start = time.perf_counter()
            for i in range(count):
                logger.info("hook=AfterModulesStart module=api seq=%d", i)
            listener.stop()  # returns once every queued record is written
            elapsed = time.perf_counter() - start
            handler.close()
            return elapsed / count
    return run


def main():
    bench = Bench(__doc__)
    binary = bench.binary("logger_bench")
    if not binary:
        bench.skip("logger (C++)", f"no logger_bench in {bench.args.cpp_dir}")
        return bench.done()
    for threads in (1, 8):
        state = {}

        def ours(_, threads=threads):
            b = bench.cpp_run(binary, f"BM_LogMessageAccepted/threads:{threads}", min_time=0.02)
            state["count"] = int(b["iterations"])  # every thread's records together
            return 1 / b["items_per_second"]

        bench.pair_timers(f"record accepted, {threads} thread{'s' if threads > 1 else ''} (C++)", "logging QueueHandler", ours,
                          lambda _, t=threads: accepted(t)(min(state["count"], 2000) if bench.smoke else state["count"]))
    bench.cpp_pair("record filtered out (C++)", "logging below level", binary, "BM_LogMessageFilteredOut",
                   accepted(1, logging.ERROR))
    # A round of lines written is one burst each side, the peer's some seconds long: fewer rounds.
    bench.rounds = min(bench.rounds, 3)
    for arg, as_json in ((0, False), (1, True)):
        run = written(as_json)
        bench.cpp_pair(f"line written, {'json' if as_json else 'text'} (C++)", "QueueListener+RotatingFile", binary,
                       f"BM_LinesWritten/{arg}", run, per_iteration=BURST)
    bench.done()


if __name__ == "__main__":
    main()
