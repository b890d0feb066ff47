"""Queue paths beside their Python peers (C++ ones from queue_bench):

- TALQQueueMessage(100 B) beside a dict message with uuid.uuid4() (both make an id);
- memory queue send + receive + ack of one prepared message (C++) beside a deque
  and a dict of in-flight messages, and beside queue.Queue;
- acks of 1,000 and 10,000 in-flight messages, oldest first and newest first
  (C++, time per ack) beside deleting them from a dict in the same order;
- message JSON encode / decode (C++) beside json.dumps / json.loads of the same dict;
- heap per waiting 100-byte message (100,000 waiting) beside a deque of dicts;
- with TALQTEST_REDIS_URL: send (RPUSH of the message's JSON) and receive (BLPOP,
  decode, ack) beside redis-py doing the same, hiredis parser if installed;
- with TALQTEST_AMQP_URL: confirmed persistent send and receive + ack beside pika's
  BlockingConnection with confirm_delivery() and manual acks, and the heap the
  process grows by per received, unacknowledged delivery, each side holding the
  deliveries as its library hands them over (talq: decoded messages; pika:
  method, properties and the raw body), everything counted on both sides, 200
  held (the prefetch of talq's consumer; pika's is set to the same).
"""
import os
import sys

# bench/ itself must not be on the path: this file would hide the standard queue module.
sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import collections  # noqa: E402
import json  # noqa: E402
import queue as stdqueue  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402
import uuid  # noqa: E402

from harness import Bench, CppSkipped, need_env, timed  # noqa: E402

PAYLOAD = b"x" * 100


def message_dict():
    now = time.time_ns()
    return {"id": str(uuid.uuid4()), "payload": PAYLOAD, "headers": {},
            "timestamp": {"secs_since_epoch": now // 10**9, "nanos_since_epoch": now % 10**9},
            "retry_count": 0, "max_retries": 3}


def wire_text():
    return json.dumps({**message_dict(), "payload": list(PAYLOAD)}, separators=(",", ":"))


def deque_cycle(count):
    d, in_flight, m = collections.deque(), {}, message_dict()

    def once():
        d.append(m)
        got = d.popleft()
        in_flight[got["id"]] = got
        del in_flight[got["id"]]
    return timed(once, count)


def queue_cycle(count):
    q, m = stdqueue.Queue(), message_dict()

    def once():
        q.put(m)
        q.get()
        q.task_done()
    return timed(once, count)


def dict_acks(in_flight, newest_first):
    def run(count):
        rounds, total = max(1, count // in_flight), 0.0
        for _ in range(rounds):
            held = {m["id"]: m for m in (message_dict() for _ in range(in_flight))}
            ids = list(held)
            if newest_first:
                ids.reverse()
            start = time.perf_counter()
            for i in ids:
                del held[i]
            total += time.perf_counter() - start
        return total / (rounds * in_flight)
    return run


def python_waiting_bytes(count):
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    d = collections.deque(message_dict() for _ in range(count))
    used = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del d
    return used / count


def redis_peers(url):
    import redis
    client = redis.Redis.from_url(url)
    name = f"talq-bench-redis-py-{uuid.uuid4()}"

    def send(count):
        start = time.perf_counter()
        for _ in range(count):
            client.rpush(name, wire_text())
        elapsed = time.perf_counter() - start
        client.delete(name)
        return elapsed / count

    def receive(count):
        total, left = 0.0, count
        while left:
            batch = min(left, 1000)
            client.rpush(name, *[wire_text() for _ in range(batch)])
            start = time.perf_counter()
            for _ in range(batch):
                json.loads(client.blpop(name, 5.0)[1])
            total += time.perf_counter() - start
            left -= batch
        return total / count
    return send, receive


def pika_channel(url):
    import pika
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.confirm_delivery()
    return pika, connection, channel


def pika_peers(url):
    pika, connection, channel = pika_channel(url)
    props = pika.BasicProperties(delivery_mode=2)

    def fresh_queue():
        name = f"talq-bench-pika-{uuid.uuid4()}"
        channel.queue_declare(name, durable=True)
        return name

    def send(count):
        name = fresh_queue()
        start = time.perf_counter()
        for _ in range(count):
            channel.basic_publish("", name, wire_text().encode(), props, mandatory=True)
        elapsed = time.perf_counter() - start
        channel.queue_delete(name)
        return elapsed / count

    def receive(count):
        name, total, left = fresh_queue(), 0.0, count
        while left:
            batch = min(left, 1000)
            for _ in range(batch):
                channel.basic_publish("", name, wire_text().encode(), props, mandatory=True)
            got = 0
            start = time.perf_counter()
            for method, _, body in channel.consume(name, inactivity_timeout=5):
                if method is None:
                    break
                json.loads(body)
                channel.basic_ack(method.delivery_tag)
                got += 1
                if got == batch:
                    break
            total += time.perf_counter() - start
            channel.cancel()
            left -= batch
        channel.queue_delete(name)
        return total / count

    def unacked_bytes(count):
        name = fresh_queue()
        for _ in range(count):
            channel.basic_publish("", name, wire_text().encode(), props, mandatory=True)
        channel.basic_qos(prefetch_count=count)
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        held = []
        for delivery in channel.consume(name, inactivity_timeout=5):
            if delivery[0] is None:
                break
            held.append(delivery)
            if len(held) == count:
                break
        used = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        channel.cancel()
        channel.queue_delete(name)
        return used / len(held)
    return send, receive, unacked_bytes, connection


def main():
    bench = Bench(__doc__)
    import talq
    bench.pair("new message (100 B)", "dict+uuid4", lambda: talq.TALQQueueMessage(PAYLOAD), message_dict, 100_000)

    binary = bench.binary("queue_bench")
    if not binary:
        bench.skip("C++ queue paths", f"no queue_bench in {bench.args.cpp_dir} (TALQ_BUILD_BENCH=ON)")
        return bench.done()
    bench.cpp_pair("memory send+receive+ack", "deque+dict", binary, "BM_MemorySendReceiveAck", deque_cycle)
    bench.cpp_pair("memory send+receive+ack", "queue.Queue", binary, "BM_MemorySendReceiveAck", queue_cycle)
    for in_flight in (1000, 10000):
        for order, bm in (("oldest first", "BM_MemoryAckOldestFirst"), ("newest first", "BM_MemoryAckNewestFirst")):
            bench.cpp_pair(f"ack of {in_flight} in flight, {order}", "dict del", binary, f"{bm}/{in_flight}",
                           dict_acks(in_flight, order == "newest first"), per_iteration=in_flight)
    m = {**message_dict(), "payload": list(PAYLOAD)}
    text = json.dumps(m, separators=(",", ":"))
    bench.cpp_pair("message encode", "json.dumps", binary, "BM_EncodeMessage",
                   lambda n: timed(lambda: json.dumps(m, separators=(",", ":")), n))
    bench.cpp_pair("message decode", "json.loads", binary, "BM_DecodeMessage", lambda n: timed(lambda: json.loads(text), n))
    waiting = bench.cpp_run(binary, "BM_MemoryWaitingBytes")["bytes_per_message"]
    bench.figure("bytes per waiting message (100,000)", "deque of dicts", waiting, python_waiting_bytes(100_000))

    url = need_env(bench, "Redis send / receive", "TALQTEST_REDIS_URL")
    if url:
        send, receive = redis_peers(url)
        bench.cpp_pair("Redis send (RPUSH)", "redis-py", binary, "BM_RedisSend", send)
        bench.cpp_pair("Redis receive (BLPOP) + ack", "redis-py", binary, "BM_RedisReceive", receive)

    url = need_env(bench, "RabbitMQ send / receive / unacked bytes", "TALQTEST_AMQP_URL")
    if url:
        send, receive, unacked_bytes, connection = pika_peers(url)
        bench.cpp_pair("RabbitMQ confirmed send", "pika", binary, "BM_RabbitSendConfirmed", send)
        bench.cpp_pair("RabbitMQ receive + ack", "pika", binary, "BM_RabbitReceiveAck", receive)
        count = 200  # talq's consumer prefetch: what either side holds unacknowledged
        try:
            talq_bytes = bench.cpp_run(binary, "BM_RabbitUnackedBytes")
            bench.figure("bytes per unacked delivery (all counted)", "pika", talq_bytes["total_bytes_per_delivery"],
                         unacked_bytes(count),
                         note=f"talq without the caller's messages: {talq_bytes['bytes_per_delivery']:.0f} B")
        except CppSkipped as skipped:
            bench.skip("bytes per unacked delivery", str(skipped))
        connection.close()
    bench.done()


if __name__ == "__main__":
    main()
