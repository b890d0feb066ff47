"""TALQProtocolManager.send_message beside the same job in Python, interleaved.

talq measures the JSON text of the frame it would send (its length counts
toward the statistics) without writing it, and answers with a JSON reply.
The peer does the same arithmetic: the header's JSON text, plus the length
of the payload as a JSON array of numbers computed from the counts of
one-, two- and three-digit bytes (bytes.translate, no list of the bytes and
no text of the payload), then json.dumps of the same reply. What one send of
a 64 MiB payload adds to the peak resident memory is printed for each side
(a fresh interpreter each), not a row: both stay near zero.
"""
import itertools
import json
import os
import subprocess
import sys
import time

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

from harness import Bench  # noqa: E402

SENT = list(b"Message sent successfully")
SIZES = [("0 B", 0), ("100 B", 100), ("64 KiB", 64 * 1024), ("1 MiB", 1024 * 1024)]
BELOW_10, BELOW_100 = bytes(range(10)), bytes(range(100))


def byte_array_length(data):
    """Length of data as a JSON array of numbers, e.g. [1,22,255]."""
    n = len(data)
    digits = n + len(data.translate(None, BELOW_10)) + len(data.translate(None, BELOW_100))
    return 2 + digits + max(n - 1, 0)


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
            "payload": [],
            "source_id": "protocol_manager",
            "target_id": target,
        }
        head = json.dumps(frame, separators=(",", ":"), ensure_ascii=False)
        self.stats["messages_sent"] += 1
        self.stats["bytes_sent"] += len(head.encode()) - 2 + byte_array_length(data)
        reply = {"success": True, "sequence_number": sequence, "target_id": target, "response_data": SENT,
                 "timestamp": timestamp}
        return json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode()


PEAK = """
import resource, sys
data = bytes(64 * 1024 * 1024)
if sys.argv[1] == "talq":
    import talq
    manager = talq.TALQProtocolManager()
else:
    sys.path.insert(0, sys.argv[2])
    from protocol import PyProtocolManager
    manager = PyProtocolManager()
manager.send_message("warm-up", b"")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
manager.send_message("big", data)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def peak_bytes(side):
    out = subprocess.run([sys.executable, "-c", PEAK, side, os.path.dirname(os.path.abspath(__file__))],
                         check=True, capture_output=True, text=True)
    return int(out.stdout) * 1024


def main():
    bench = Bench(__doc__)
    import talq
    ours, peer = talq.TALQProtocolManager(), PyProtocolManager()
    sample = bytes(range(256)) * 3 + b"\x00\x09\x0a\x63\x64"
    assert byte_array_length(sample) == len(json.dumps(list(sample), separators=(",", ":")))
    assert json.loads(ours.send_message("node-1", b"hi"))["response_data"] == \
        json.loads(peer.send_message("node-1", b"hi"))["response_data"]
    for label, size in SIZES:
        data = bytes(range(256)) * (size // 256) + bytes(size % 256)
        number = max(20, min(50_000, 50_000_000 // max(size, 1)))
        bench.pair(f"send_message {label}", "Python", lambda: ours.send_message("node-1", data),
                   lambda: peer.send_message("node-1", data), number)
    if not bench.smoke:
        # Neither side writes the frame: both peaks stay near zero, so a ratio
        # would only divide noise; the two values are printed.
        print(f"peak growth of one 64 MiB send: talq {peak_bytes('talq') / 2**20:.1f} MiB, "
              f"Python {peak_bytes('python') / 2**20:.1f} MiB (not a row)")
    bench.done()


if __name__ == "__main__":
    main()
