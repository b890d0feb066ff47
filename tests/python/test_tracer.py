"""The tracer from Python: sampling, spans, context per thread, export."""
import re
import sys
import threading
import uuid

import pytest

import talq

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SPAN_KEYS = ["trace_id", "span_id", "parent_span_id", "name", "kind", "start_time", "end_time",
             "attributes", "events", "status"]


def in_fresh_thread(fn):
    result = []
    thread = threading.Thread(target=lambda: result.append(fn()))
    thread.start()
    thread.join()
    return result[0]


@pytest.fixture
def tracer():
    # A context left on this thread by another tracer names a trace this one
    # does not know, so each test starts without a current trace.
    return talq.TALQTracer(1.0)


def test_trace_root_child_and_export(tracer):
    tid = tracer.start_trace("root")
    assert UUID4.match(tid) and uuid.UUID(tid).version == 4
    assert (tracer.active_span_count(), tracer.active_trace_count()) == (1, 1)
    assert tracer.export_traces() == {tid: []}

    child = tracer.start_span_from_context("child", "Client")
    tracer.span_set_attribute(child, "http.method", "GET")
    tracer.span_add_event(child, "sent", {"bytes": "12"})
    tracer.span_add_event(child, "received", {})
    tracer.end_span(child, "Ok")

    [span] = tracer.export_traces()[tid]
    assert list(span) == SPAN_KEYS
    assert span["trace_id"] == tid and UUID4.match(span["span_id"])
    assert span["name"] == "child" and span["kind"] == "Client"
    assert span["attributes"] == {"http.method": "GET"}
    assert span["events"] == 2 and span["status"] == "Ok"
    assert isinstance(span["start_time"], int) and span["start_time"] <= span["end_time"]

    # The root was current again after the child ended; ending it clears the thread's context.
    root_id = span["parent_span_id"]
    tracer.end_span(root_id, "Error")
    root = tracer.export_traces()[tid][1]
    assert "parent_span_id" not in root
    assert list(root) == [k for k in SPAN_KEYS if k != "parent_span_id"]
    assert (root["span_id"], root["kind"], root["status"]) == (root_id, "Server", 'Error("Python error")')
    assert tracer.start_span_from_context("after", "Server") is None
    assert (tracer.active_span_count(), tracer.active_trace_count()) == (0, 1)


@pytest.mark.parametrize("word", ["ok", "Unset", "", "OK", "error"])
def test_unknown_status_words_give_unset(tracer, word):
    tid = tracer.start_trace("root")
    span = tracer.start_span_from_context("s", "Producer")
    tracer.end_span(span, word)
    assert tracer.export_traces()[tid][0]["status"] == "Unset"


@pytest.mark.parametrize("kind, text", [("Server", "Server"), ("Consumer", "Consumer"),
                                        ("server", "Internal"), ("", "Internal")])
def test_span_kinds(tracer, kind, text):
    tid = tracer.start_trace("root")
    tracer.end_span(tracer.start_span_from_context("s", kind), "Ok")
    assert tracer.export_traces()[tid][0]["kind"] == text


def test_unknown_and_ended_spans(tracer):
    with pytest.raises(RuntimeError) as err:
        tracer.span_set_attribute("no-such-span", "k", "v")
    assert str(err.value) == "Failed to set attribute: Span not found"
    tracer.start_trace("root")
    span = tracer.start_span_from_context("s", "Client")
    tracer.end_span(span, "Ok")
    with pytest.raises(RuntimeError, match="^Failed to set attribute: Span not found$"):
        tracer.span_set_attribute(span, "k", "v")
    with pytest.raises(RuntimeError, match="^Failed to add event: Span not found$"):
        tracer.span_add_event(span, "e", {})
    # Ending an unknown or ended span is no error and changes nothing.
    assert tracer.end_span(span, "Error") is None
    assert tracer.end_span(span.upper(), "Ok") is None


@pytest.mark.parametrize("rate, sampled", [(1.0, True), (5.0, True), (0.0, False), (-1.0, False),
                                           (float("nan"), False)])
def test_sampling_rates(rate, sampled):
    t = talq.TALQTracer(rate)
    results = {t.start_trace("x") is not None for _ in range(50)}
    assert results == {sampled}
    if not sampled:
        assert (t.active_trace_count(), t.export_traces()) == (0, {})


def test_fresh_thread_has_no_context(tracer):
    tracer.start_trace("main thread trace")
    assert in_fresh_thread(lambda: tracer.start_span_from_context("s", "Server")) is None
    assert tracer.start_span_from_context("s", "Server") is not None


def test_argument_types(tracer):
    cases = [
        (lambda: talq.TALQTracer("1.0"), "sampling_rate"),
        (lambda: tracer.start_trace(b"root"), "name"),
        (lambda: tracer.start_span_from_context("s", 1), "kind"),
        (lambda: tracer.end_span(None, "Ok"), "span_id"),
        (lambda: tracer.span_add_event("s", "e", [("a", "b")]), "attributes"),
        (lambda: tracer.span_add_event("s", "e", {"a": 1}), "attributes"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()
    assert talq.TALQTracer(1).start_trace("int rate") is not None
    with pytest.raises(TypeError):
        talq.TALQTracer()


def test_span_calls_take_keywords_and_refuse_bad_argument_lists(tracer):
    tracer.start_trace("root")
    span = tracer.start_span_from_context(kind="Client", name="by keyword")
    assert tracer.span_set_attribute(span, value="v", key="k") is None
    assert tracer.end_span(status="Ok", span_id=span) is None
    [exported] = next(iter(tracer.export_traces().values()))
    assert (exported["name"], exported["kind"], exported["attributes"], exported["status"]) == (
        "by keyword", "Client", {"k": "v"}, "Ok")
    cases = [
        (lambda: tracer.end_span(span), r"end_span\(\) takes exactly 2 arguments \(1 given\)"),
        (lambda: tracer.end_span(span, "Ok", "x"), r"end_span\(\) takes exactly 2 arguments \(3 given\)"),
        (lambda: tracer.end_span(span, state="Ok"), r"end_span\(\) got an unexpected keyword argument 'state'"),
        (lambda: tracer.end_span(span, span_id=span), r"end_span\(\) got multiple values for argument 'span_id'"),
        (lambda: tracer.span_set_attribute(span, "k", 1), "argument 'value'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=message):
            call()
    assert tracer.end_span.__text_signature__ == "($self, /, span_id, status)"
    assert tracer.end_span.__doc__ == "End a span from Python"


def test_eight_threads_trace_at_once():
    tracer = talq.TALQTracer(1.0)
    threads_n, traces_n, depth = 8, 40, 4
    barrier = threading.Barrier(threads_n)
    expected = {}  # trace id -> {(span id, parent id or None for the root's child)}
    errors = []

    def work():
        try:
            barrier.wait()
            mine = {}
            for _ in range(traces_n):
                tid = tracer.start_trace("root")
                spans, stack = set(), []
                for _ in range(depth):
                    span = tracer.start_span_from_context("child", "Internal")
                    spans.add((span, stack[-1] if stack else None))
                    stack.append(span)
                while stack:
                    tracer.end_span(stack.pop(), "Ok")
                mine[tid] = spans
            # Each root is still open; end them, the last one clears this thread's context.
            exported = tracer.export_traces()
            for tid in mine:
                [root_id] = {s["parent_span_id"] for s in exported[tid]} - {sid for sid, _ in mine[tid]}
                tracer.end_span(root_id, "Ok")
            assert tracer.start_span_from_context("none", "Internal") is None
            expected.update(mine)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads between nearly every call
    try:
        threads = [threading.Thread(target=work) for _ in range(threads_n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)

    assert not errors
    exported = tracer.export_traces()
    assert len(exported) == threads_n * traces_n == len(expected)
    assert tracer.active_span_count() == 0
    for tid, spans in exported.items():
        [root] = [s for s in spans if "parent_span_id" not in s]
        assert len(spans) == depth + 1 and spans[-1] is root
        assert all(s["trace_id"] == tid for s in spans)
        children = {(s["span_id"], s["parent_span_id"]) for s in spans[:-1]}
        assert children == {(sid, parent or root["span_id"]) for sid, parent in expected[tid]}
