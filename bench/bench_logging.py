"""The interpreter's own logging as the peer of the native logger: a QueueHandler
feeding a QueueListener thread that writes through a RotatingFileHandler.

Measures records per second accepted by logger.info (the caller's cost) and
lines per second written (until the listener has written the last record).
Compare with build/bench/logger_bench (bench/logger_bench.cpp).

    .venv/bin/python bench/bench_logging.py
    .venv/bin/python -m pytest bench/bench_logging.py --benchmark-only --benchmark-columns=median,ops
"""
import logging
import logging.handlers
import os
import queue
import tempfile
import threading
import time

FORMAT = "%(created).3fZ [%(levelname)s] %(name)s event=%(name)s - %(message)r"


def make_logger(directory, name):
    records = queue.SimpleQueue()
    file_handler = logging.handlers.RotatingFileHandler(
        os.path.join(directory, "py.log"), maxBytes=8 << 20, backupCount=1000, encoding="utf-8")
    file_handler.setFormatter(logging.Formatter(FORMAT))
    listener = logging.handlers.QueueListener(records, file_handler)
    logger = logging.getLogger(name)
    logger.handlers.clear()
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(logging.handlers.QueueHandler(records))
    return logger, listener, file_handler


def accepted_per_second(count=200_000, threads=1):
    with tempfile.TemporaryDirectory() as directory:
        logger, listener, handler = make_logger(directory, f"accepted{threads}")
        listener.start()

        def work():
            for i in range(count):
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
        return count * threads / elapsed


def written_per_second(count=200_000):
    with tempfile.TemporaryDirectory() as directory:
        logger, listener, handler = make_logger(directory, "written")
        listener.start()
        start = time.perf_counter()
        for i in range(count):
            logger.info("hook=AfterModulesStart module=api seq=%d", i)
        listener.stop()  # returns once every queued record is written
        elapsed = time.perf_counter() - start
        handler.close()
        return count / elapsed


def test_python_logging_queue_handler(benchmark):
    with tempfile.TemporaryDirectory() as directory:
        logger, listener, handler = make_logger(directory, "pytest")
        listener.start()
        benchmark(logger.info, "hook=AfterModulesStart module=api seq=%d", 1)
        listener.stop()
        handler.close()


def main():
    print(f"python logging, records accepted, 1 thread : {accepted_per_second():>12,.0f} /s")
    print(f"python logging, records accepted, 8 threads: {accepted_per_second(50_000, 8):>12,.0f} /s")
    print(f"python logging, lines written             : {written_per_second():>12,.0f} /s")


if __name__ == "__main__":
    main()
