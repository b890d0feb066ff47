"""A tracer in plain Python, the peer of talq's in bench/observability.py:
the same bookkeeping with dict spans, uuid4 ids and a thread-local context."""
import threading
import time
import uuid


class DictTracer:
    """The same bookkeeping in plain Python: dict spans, uuid4 ids, a thread-local context."""

    def __init__(self):
        self.spans = {}
        self.active = {}
        self.local = threading.local()

    def start_trace(self, name):
        trace_id, span_id = str(uuid.uuid4()), str(uuid.uuid4())
        self.active[span_id] = self._span(trace_id, span_id, None, name, "Server")
        self.spans[trace_id] = []
        self.local.ctx = (trace_id, span_id)
        return trace_id

    def start_span_from_context(self, name, kind):
        ctx = getattr(self.local, "ctx", None)
        if ctx is None or ctx[0] is None or ctx[0] not in self.spans:
            return None
        trace_id, parent = ctx
        span_id = str(uuid.uuid4())
        self.active[span_id] = self._span(trace_id, span_id, parent, name, kind)
        self.local.ctx = (trace_id, span_id)
        return span_id

    def end_span(self, span_id, status):
        span = self.active.pop(span_id, None)
        if span is None:
            return
        span["end_time"] = time.time_ns() // 1000
        span["status"] = status
        trace = self.spans.get(span["trace_id"])
        if trace is not None:
            trace.append(span)
        parent = span["parent_span_id"]
        if parent is None:
            self.local.ctx = (None, None)
        elif parent in self.active:
            self.local.ctx = (span["trace_id"], parent)

    def span_set_attribute(self, span_id, key, value):
        span = self.active.get(span_id)
        if span is None:
            raise RuntimeError("Failed to set attribute: Span not found")
        span["attributes"][key] = value

    def export_traces(self):
        return {trace_id: [export_span(s) for s in spans] for trace_id, spans in self.spans.items()}

    @staticmethod
    def _span(trace_id, span_id, parent, name, kind):
        return {"trace_id": trace_id, "span_id": span_id, "parent_span_id": parent, "name": name,
                "kind": kind, "start_time": time.time_ns() // 1000, "end_time": None,
                "attributes": {}, "events": [], "status": "Unset"}


def export_span(span):
    out = {"trace_id": span["trace_id"], "span_id": span["span_id"]}
    if span["parent_span_id"] is not None:
        out["parent_span_id"] = span["parent_span_id"]
    out["name"] = span["name"]
    out["kind"] = span["kind"]
    out["start_time"] = span["start_time"]
    out["end_time"] = span["end_time"]
    out["attributes"] = dict(span["attributes"])
    out["events"] = len(span["events"])
    out["status"] = span["status"]
    return out
