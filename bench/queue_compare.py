"""Queue paths beside their Python peers, in one run:

- TALQQueueMessage(b"x" * 100) and get_id() beside uuid.uuid4() and a dict message;
- memory queue send + receive + ack (C++) beside queue.Queue and collections.deque,
  each creating a message with a fresh UUID per operation;
- message JSON encode / decode (C++) beside json.dumps / json.loads of the same dict;
- heap per waiting 100-byte message (100,000 waiting) beside a deque of dicts;
- with a Redis server (TALQTEST_REDIS_URL): send (RPUSH) and receive (BLPOP) beside
  redis-py with the hiredis parser and beside redis-benchmark's loopback round trip
  (RPUSH and LPOP of the same size, one client);
- with a broker (TALQTEST_AMQP_URL): confirmed persistent send, receive + ack and
  memory per unacknowledged delivery beside pika's BlockingConnection with
  confirm_delivery() and manual acks.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
    cmake --build build/bench --target queue_bench
    TALQTEST_REDIS_URL=redis://127.0.0.1:16402 TALQTEST_AMQP_URL=amqp://guest:guest@127.0.0.1:5673 \
        python3 bench/queue_compare.py build/bench/queue_bench
"""
import collections
import json
import os
import queue
import subprocess
import sys
import time
import timeit
import tracemalloc
import uuid

PAYLOAD = b"x" * 100
N = 100_000


def best_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def message_dict():
    now = time.time_ns()
    return {"id": str(uuid.uuid4()), "payload": PAYLOAD, "headers": {},
            "timestamp": {"secs_since_epoch": now // 10**9, "nanos_since_epoch": now % 10**9},
            "retry_count": 0, "max_retries": 3}


def python_memory():
    q = queue.Queue()

    def with_queue():
        q.put(message_dict())
        q.get()
        q.task_done()

    d = collections.deque()
    in_flight = {}

    def with_deque():
        d.append(message_dict())
        m = d.popleft()
        in_flight[m["id"]] = m
        del in_flight[m["id"]]

    return best_us(with_queue, 20_000), best_us(with_deque, 20_000)


def python_codec():
    m = message_dict()
    m["payload"] = list(PAYLOAD)
    text = json.dumps(m, separators=(",", ":"))
    return (best_us(lambda: json.dumps(m, separators=(",", ":")), 20_000),
            best_us(lambda: json.loads(text), 20_000))


def python_waiting_bytes():
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    d = collections.deque(message_dict() for _ in range(N))
    used = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del d
    return used / N


def redis_py_figures(url, size):
    import redis
    client = redis.Redis.from_url(url)
    name = f"talq-bench-redis-py-{uuid.uuid4()}"
    body = json.dumps({**message_dict(), "payload": list(PAYLOAD)}, separators=(",", ":")).encode()
    count = 5000
    start = time.perf_counter()
    for _ in range(count):
        client.rpush(name, json.dumps({**message_dict(), "payload": list(PAYLOAD)}, separators=(",", ":")))
    send_rate = count / (time.perf_counter() - start)
    start = time.perf_counter()
    for _ in range(count):
        json.loads(client.blpop(name, 5.0)[1])
    receive_rate = count / (time.perf_counter() - start)
    client.delete(name)
    parser = type(client.connection_pool.get_connection()._parser).__name__
    return send_rate, receive_rate, parser


def redis_benchmark_figures(url, size):
    """redis-benchmark's requests per second for RPUSH and LPOP, one client."""
    import redis
    info = redis.Redis.from_url(url).connection_pool.connection_kwargs
    out = subprocess.run(["redis-benchmark", "-h", info.get("host", "127.0.0.1"), "-p", str(info.get("port", 6379)),
                          "-c", "1", "-n", "20000", "-d", str(size), "-t", "rpush,lpop", "--csv"],
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for line in out.splitlines()[1:]:
        fields = [f.strip('"') for f in line.split(",")]
        rates[fields[0].split()[0]] = float(fields[1])
    return rates["RPUSH"], rates["LPOP"]


def pika_figures(url):
    import pika
    params = pika.URLParameters(url)
    connection = pika.BlockingConnection(params)
    channel = connection.channel()
    name = f"talq-bench-pika-{uuid.uuid4()}"
    channel.queue_declare(name, durable=True)
    channel.confirm_delivery()
    props = pika.BasicProperties(delivery_mode=2)
    body = json.dumps({**message_dict(), "payload": list(PAYLOAD)}).encode()

    count = 200
    start = time.perf_counter()
    for _ in range(count):
        channel.basic_publish("", name, body, props, mandatory=True)
    send_rate = count / (time.perf_counter() - start)

    for _ in range(3000):
        channel.basic_publish("", name, body, props, mandatory=True)
    received = 0
    start = time.perf_counter()
    for method, _, got in channel.consume(name, inactivity_timeout=5):
        if method is None:
            break
        json.loads(got)
        channel.basic_ack(method.delivery_tag)
        received += 1
        if received == 3000:
            break
    receive_rate = received / (time.perf_counter() - start)
    channel.cancel()

    for _ in range(10_000):
        channel.basic_publish("", name, body, props, mandatory=True)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    held = []
    for method, _, got in channel.consume(name, inactivity_timeout=5):
        if method is None:
            break
        held.append((method.delivery_tag, json.loads(got)))
        if len(held) == 10_000:
            break
    used = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    channel.queue_delete(name)
    connection.close()
    return send_rate, receive_rate, used / 10_000


def python_message_figures():
    import talq
    payload = b"x" * 100
    message = talq.TALQQueueMessage(payload)
    new_us = best_us(lambda: talq.TALQQueueMessage(payload), 100_000)
    get_id_us = best_us(message.get_id, 100_000)
    uuid_us = best_us(uuid.uuid4, 100_000)
    dict_us = best_us(message_dict, 100_000)
    as_dict = message_dict()
    dict_id_us = best_us(lambda: as_dict["id"], 100_000)
    return new_us, get_id_us, uuid_us, dict_us, dict_id_us


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/queue_bench"
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    talq = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}

    def us(name):
        b = talq[name]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        return b["real_time"] * scale

    try:
        new_us, get_id_us, uuid_us, dict_us, dict_id_us = python_message_figures()
        print(f"TALQQueueMessage(100 B)   talq {new_us:8.2f} us   uuid.uuid4() {uuid_us:8.2f} us ({uuid_us / new_us:5.1f}x)"
              f"   dict message {dict_us:8.2f} us ({dict_us / new_us:5.1f}x)")
        print(f"get_id()                  talq {get_id_us:8.2f} us   dict['id'] {dict_id_us:8.2f} us "
              f"({dict_id_us / get_id_us:5.2f}x)")
    except ImportError:
        print("TALQQueueMessage: skipped (talq is not installed)")

    q_us, d_us = python_memory()
    send_us = us("BM_MemorySendReceiveAck")
    print(f"memory send+receive+ack   talq {send_us:8.2f} us   queue.Queue {q_us:8.2f} us ({q_us / send_us:5.1f}x)"
          f"   deque {d_us:8.2f} us ({d_us / send_us:5.1f}x)")
    dumps_us, loads_us = python_codec()
    print(f"encode                    talq {us('BM_EncodeMessage'):8.2f} us   json.dumps  {dumps_us:8.2f} us "
          f"({dumps_us / us('BM_EncodeMessage'):5.1f}x)")
    print(f"decode                    talq {us('BM_DecodeMessage'):8.2f} us   json.loads  {loads_us:8.2f} us "
          f"({loads_us / us('BM_DecodeMessage'):5.1f}x)")
    talq_bytes = talq["BM_MemoryWaitingBytes"]["bytes_per_message"]
    py_bytes = python_waiting_bytes()
    print(f"bytes per waiting message talq {talq_bytes:8.0f}      deque of dicts {py_bytes:8.0f} "
          f"({py_bytes / talq_bytes:5.1f}x)")

    redis_url = os.environ.get("TALQTEST_REDIS_URL")
    if redis_url and "error_occurred" not in talq.get("BM_RedisSend", {"error_occurred": True}):
        size = len(json.dumps({**message_dict(), "payload": list(PAYLOAD)}, separators=(",", ":")))
        py_send, py_receive, parser = redis_py_figures(redis_url, size)
        bench_push, bench_pop = redis_benchmark_figures(redis_url, size)
        talq_send = talq["BM_RedisSend"]["items_per_second"]
        talq_receive = talq["BM_RedisReceive"]["items_per_second"]
        print(f"Redis send (RPUSH)        talq {talq_send:8.0f} msg/s   redis-py ({parser}) {py_send:8.0f} msg/s "
              f"({talq_send / py_send:5.2f}x)   redis-benchmark {bench_push:8.0f}/s ({bench_push / talq_send:5.2f}x of talq)")
        print(f"Redis receive (BLPOP)     talq {talq_receive:8.0f} msg/s   redis-py ({parser}) {py_receive:8.0f} msg/s "
              f"({talq_receive / py_receive:5.2f}x)   redis-benchmark LPOP {bench_pop:8.0f}/s "
              f"({bench_pop / talq_receive:5.2f}x of talq)")
    else:
        print("Redis: skipped (TALQTEST_REDIS_URL not set)")

    url = os.environ.get("TALQTEST_AMQP_URL")
    if not url or "error_occurred" in talq.get("BM_RabbitSendConfirmed", {"error_occurred": True}):
        print("RabbitMQ: skipped (TALQTEST_AMQP_URL not set)")
        return
    send_rate, receive_rate, pika_bytes = pika_figures(url)
    talq_send = talq["BM_RabbitSendConfirmed"]["items_per_second"]
    talq_receive = talq["BM_RabbitReceiveAck"]["items_per_second"]
    talq_unacked = talq["BM_RabbitUnackedBytes"]["bytes_per_delivery"]
    print(f"RabbitMQ confirmed send   talq {talq_send:8.0f} msg/s   pika {send_rate:8.0f} msg/s "
          f"({talq_send / send_rate:5.2f}x)")
    print(f"RabbitMQ receive + ack    talq {talq_receive:8.0f} msg/s   pika {receive_rate:8.0f} msg/s "
          f"({talq_receive / receive_rate:5.2f}x)")
    print(f"bytes per unacked delivery talq {talq_unacked:7.0f}         pika {pika_bytes:8.0f} "
          f"({pika_bytes / talq_unacked:5.1f}x)")


if __name__ == "__main__":
    main()
