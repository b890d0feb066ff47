"""TALQProtocolManager.send_message beside the same job in Python.

    PYTHONPATH=build/<dir> python3 bench/bench_protocol.py

The peer builds the frame as a dict with list(data) as payload, numbers
messages with itertools.count(), measures the frame with json.dumps and
answers with json.dumps of the reply; talq measures the frame's JSON length
without writing its text. Ratios are Python time / talq time (above 1: talq
is faster). The last line compares the peak resident memory that one send of
a 64 MiB payload adds, each side in a fresh interpreter.
"""
import itertools
import json
import subprocess
import sys
import time
import timeit

import talq

SENT = list(b"Message sent successfully")
SIZES = [("0 B", 0), ("100 B", 100), ("64 KiB", 64 * 1024), ("1 MiB", 1024 * 1024)]


class PyProtocolManager:
    def __init__(self):
        self.counter = itertools.count()
        self.stats = {"messages_sent": 0, "bytes_sent": 0, "send_errors": 0}

    def send_message(self, target, data):
        timestamp = time.time_ns() // 1_000_000
        sequence = next(self.counter)
        frame = {
            "header": {"frame_type": "Data", "sequence_number": sequence, "length": len(data),
                       "timestamp": timestamp, "flags": 0},
            "payload": list(data),
            "source_id": "protocol_manager",
            "target_id": target,
        }
        text = json.dumps(frame, separators=(",", ":"), ensure_ascii=False)
        self.stats["messages_sent"] += 1
        self.stats["bytes_sent"] += len(text.encode())
        reply = {"success": True, "sequence_number": sequence, "target_id": target, "response_data": SENT,
                 "timestamp": timestamp}
        return json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode()


def per_call_us(fn, size):
    number = max(3, min(100_000, 20_000_000 // max(size, 1)))
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


PEAK = """
import resource, sys
data = bytes(64 * 1024 * 1024)
if sys.argv[1] == "talq":
    import talq
    manager = talq.TALQProtocolManager()
else:
    sys.path.insert(0, sys.argv[2])
    from bench_protocol import PyProtocolManager
    manager = PyProtocolManager()
manager.send_message("warm-up", b"")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
manager.send_message("big", data)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def peak_kib(side):
    out = subprocess.run([sys.executable, "-c", PEAK, side, sys.path[0]], check=True, capture_output=True, text=True)
    return int(out.stdout)


def main():
    ours, peer = talq.TALQProtocolManager(), PyProtocolManager()
    assert json.loads(ours.send_message("node-1", b"hi"))["response_data"] == \
        json.loads(peer.send_message("node-1", b"hi"))["response_data"]
    print(f"{'send_message':<14} {'talq us':>10} {'Python us':>10} {'ratio':>8}")
    for label, size in SIZES:
        data = bytes(range(256)) * (size // 256) + bytes(size % 256)
        t = per_call_us(lambda: ours.send_message("node-1", data), size)
        p = per_call_us(lambda: peer.send_message("node-1", data), size)
        print(f"{label:<14} {t:>10.2f} {p:>10.2f} {p / t:>7.1f}x")
    t, p = peak_kib("talq"), peak_kib("python")
    # talq adds next to nothing (the frame is measured, not written), so a
    # ratio would only divide by noise.
    print(f"{'64 MiB peak':<14} {t / 1024:>8.1f}MiB {p / 1024:>8.1f}MiB  (peak growth of one send)")


if __name__ == "__main__":
    main()
