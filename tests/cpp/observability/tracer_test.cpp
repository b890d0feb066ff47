/*
 * Exercises the tracer's sampling decisions, the span lifecycle, the per-thread tracing context,
 * UUID v4 ids and span attribute storage. Most tracers run on a FakeEnv with queued uniform draws,
 * so sampling outcomes and span times are fixed. Starting a trace or span makes it the thread's
 * current context, and ending it restores the parent while that parent is still open.
 * export_traces groups ended spans by trace in the order they ended. Test helpers poison each lock
 * to check the error and fallback paths.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_env.hpp"
#include "support/poison_lock.hpp"
#include "observability/tracer.hpp"
#include "observability/tracing_context.hpp"

namespace talq {
namespace {

// A clock that advances 1 ms per reading and a scripted random source.
std::shared_ptr<testing::FakeEnv> make_env() {
  auto env = std::make_shared<testing::FakeEnv>();
  // The step is in nanoseconds; since each reading differs, a span's end time is always after its
  // start.
  env->set_wall_step_nanos(1'000'000);
  return env;
}

using talq::testing::poison;

// Each test starts on a thread whose context is cleared.
class TracerTest : public ::testing::Test {
 protected:
  // Each test on this thread starts from a context with no ids, whatever an earlier test left
  // behind.
  void SetUp() override { TALQTracingContext{}.set_as_current(); }
  std::shared_ptr<testing::FakeEnv> env = make_env();
};

// Draws are compared strictly against the rate: at 0.5, a draw of 0.49 is sampled, while 0.5 and
// 0.51 are not. For every strategy rates are clamped into 0..1, so 7 always samples and 0 never
// does. A NaN rate is kept as NaN and never samples.
TEST_F(TracerTest, RateSamplingAndClamping) {
  TALQTracer half(0.5, TALQSamplingStrategy::Rate, env);
  env->queue_uniform({0.49, 0.5, 0.51});
  EXPECT_TRUE(half.should_sample());
  EXPECT_FALSE(half.should_sample());
  EXPECT_FALSE(half.should_sample());

  EXPECT_EQ(TALQTracer(7.0).sampling_rate(), 1.0);
  EXPECT_EQ(TALQTracer(-3.0).sampling_rate(), 0.0);
  for (auto strategy :
       {TALQSamplingStrategy::Rate, TALQSamplingStrategy::Deterministic, TALQSamplingStrategy::Adaptive}) {
    EXPECT_TRUE(TALQTracer(7.0, strategy, env).should_sample());
    EXPECT_FALSE(TALQTracer(0.0, strategy, env).should_sample());
    TALQTracer nan(std::nan(""), strategy, env);
    EXPECT_TRUE(std::isnan(nan.sampling_rate()));
    EXPECT_FALSE(nan.should_sample());
  }
}

TEST_F(TracerTest, DeterministicPoint) {
  // h("ThreadId(1)") = 71698594184598843; (h + n) * 0x517CC1B727220A95 mod 2^64 / 2^64.
  EXPECT_DOUBLE_EQ(deterministic_sample_point(1, 1'700'000'000'123'456'789), 0.514695763142535);
  // Changing only the first argument changes the point.
  EXPECT_NE(deterministic_sample_point(1, 5), deterministic_sample_point(2, 5));
}

// With base 0.5 the rate falls by 0.25 for each 50 of mean open spans, from 1.0 at 0 to 0.25 at
// 150. It never drops below 0.01, so 199 and beyond give 0.01.
TEST_F(TracerTest, AdaptiveRateFollowsTheMeanOfOpenSpans) {
  const struct {
    double mean;
    double rate;
  } cases[] = {{0, 1.0}, {50, 0.75}, {100, 0.5}, {150, 0.25}, {199, 0.01}, {200, 0.01}, {1000, 0.01}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(adaptive_sampling_rate(0.5, c.mean), c.rate) << c.mean;

  // Through the tracer: 200 open spans and a window already averaging 200.
  TALQTracer tracer(0.5, TALQSamplingStrategy::Adaptive, env);
  {
    auto active = tracer.active_spans->write_safe("test");
    for (int i = 0; i < 200; ++i) {
      auto span = std::make_shared<TALQSpan>(
          TALQSpan::create(*env, TALQUuid::generate_v4(), std::nullopt, "open", TALQSpanKind::Internal));
      (*active)->emplace(span->span_id, span);
    }
    auto window = tracer.adaptive_window->write_safe("test");
    **window = std::deque<std::uint64_t>(100, 200);
    (**window)[0] = 0;  // dropped by the next decision
  }
  // Each decision drops the oldest entry and appends the 200 open spans, so the mean is 200 and
  // the rate 0.01. A draw of 0.011 is refused and 0.009 is sampled. After two decisions the size
  // is still 100 and the 0 is gone.
  env->queue_uniform({0.011, 0.009});
  EXPECT_FALSE(tracer.should_sample());
  EXPECT_TRUE(tracer.should_sample());
  auto window = tracer.adaptive_window->read_safe("test");
  EXPECT_EQ((*window)->size(), 100u);
  EXPECT_EQ((*window)->front(), 200u);
}

TEST_F(TracerTest, ContextFollowsSpansAndExportKeepsEndOrder) {
  TALQTracer tracer(1.0, TALQSamplingStrategy::Rate, env);
  const auto trace = tracer.start_trace("root");
  ASSERT_TRUE(trace);
  const auto root = TALQTracingContext::current()->span_id;
  EXPECT_EQ(tracer.active_span_count(), 1u);
  EXPECT_EQ(tracer.active_trace_count(), 1u);

  // Each span started from the context becomes the current span, nested under the one before it.
  const auto child = tracer.start_span_from_context("child", TALQSpanKind::Client);
  const auto grandchild = tracer.start_span_from_context("grandchild", span_kind_from_text("consumer"));
  ASSERT_TRUE(child && grandchild);
  EXPECT_EQ(TALQTracingContext::current()->span_id, grandchild);

  ASSERT_TRUE(tracer.end_span(grandchild->text(), TALQSpanStatus::Ok()));
  EXPECT_EQ(TALQTracingContext::current()->span_id, child);  // parent open again
  // Setting the same key twice keeps one entry with the later value, as the export check shows.
  ASSERT_TRUE(tracer.span_set_attribute(child->text(), "k", "v1"));
  ASSERT_TRUE(tracer.span_set_attribute(child->text(), "k", "v2"));
  ASSERT_TRUE(tracer.span_add_event(child->text(), "e", {{"a", "b"}}));

  // Ending the root first leaves the child's parent closed: the context
  // stays as it was when the child ends.
  ASSERT_TRUE(tracer.end_span(root->text(), TALQSpanStatus::Error("say \"hi\" \\")));
  // Ending the root clears both ids, so nothing can be started from the context afterwards.
  const auto cleared = TALQTracingContext::current();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->trace_id || cleared->span_id);
  EXPECT_FALSE(tracer.start_span_from_context("orphan", TALQSpanKind::Server));

  ASSERT_TRUE(tracer.end_span(child->text(), TALQSpanStatus::from_text("ok")));
  EXPECT_FALSE(TALQTracingContext::current()->trace_id);

  // Spans come out in end order: grandchild, root, child. The test expects "consumer" to give
  // Internal and "ok" to give Unset. The root's error text escapes its quotes and backslash.
  const auto traces = tracer.export_traces();
  ASSERT_EQ(traces.size(), 1u);
  const auto& spans = traces.at(*trace);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]->name, "grandchild");
  EXPECT_EQ(spans[0]->kind, TALQSpanKind::Internal);
  EXPECT_EQ(spans[0]->parent_span_id, child);
  EXPECT_EQ(spans[1]->name, "root");
  EXPECT_FALSE(spans[1]->parent_span_id);
  EXPECT_EQ(spans[1]->status.text(), "Error(\"say \\\"hi\\\" \\\\\")");
  EXPECT_EQ(spans[2]->attributes, (TALQSpanAttributes{{"k", "v2"}}));
  EXPECT_EQ(spans[2]->events.size(), 1u);
  EXPECT_EQ(spans[2]->status.text(), "Unset");
  EXPECT_LT(spans[2]->start_time, *spans[2]->end_time);
  EXPECT_EQ(tracer.active_span_count(), 0u);

  // Ended spans cannot change; unknown ids are no error for end_span.
  EXPECT_EQ(tracer.span_set_attribute(child->text(), "k", "v").error().display(), "Span not found");
  EXPECT_EQ(tracer.span_add_event("not an id", "e", {}).error().display(), "Span not found");
  // Ending an already ended span or an unknown id returns success.
  EXPECT_TRUE(tracer.end_span(child->text(), TALQSpanStatus::Ok()));
  EXPECT_TRUE(tracer.end_span(TALQUuid::generate_v4().text(), TALQSpanStatus::Ok()));
}

// The text is 36 characters, with version digit 4 at index 14 and a variant digit 8, 9, a or b at
// index 19. parse round-trips it and rejects upper case, a 35-character cut and a dashless
// 37-character string. The case check runs only when the id has letters.
TEST_F(TracerTest, IdsAreLowerCaseUuidV4Texts) {
  const TALQUuid id = TALQUuid::generate_v4();
  const std::string text = id.text();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(TALQUuid::parse(text), id);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != text) {
    EXPECT_FALSE(TALQUuid::parse(upper));
  }
  EXPECT_FALSE(TALQUuid::parse(text.substr(1)));
  EXPECT_FALSE(TALQUuid::parse("0000000000000000000000000000000000000"));
}

// Ids come from a per-thread pool of random bytes; a forked child must not
// repeat the ids its parent hands out next.
TEST_F(TracerTest, ForkedChildMakesOtherIds) {
  TALQUuid::generate_v4();  // the pool is filled now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const TALQUuid child = TALQUuid::generate_v4();
    // The child sends its 16 id bytes through the pipe and leaves with _exit; its exit status
    // tells whether the write was complete.
    const bool ok = write(fds[1], child.bytes.data(), child.bytes.size()) == 16;
    _exit(ok ? 0 : 1);
  }
  // The parent draws its next id after the fork; a match would mean both processes drew from the
  // same pooled bytes.
  const TALQUuid parent = TALQUuid::generate_v4();
  TALQUuid child;
  ASSERT_EQ(read(fds[0], child.bytes.data(), child.bytes.size()), 16);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(parent, child);
  EXPECT_EQ(child.text()[14], '4');
}

// set_as_current stores a copy, so clearing the local trace id and baggage leaves the stored
// context intact. A new thread has no context at all. new_child keeps the parent's trace id, here
// none, and takes the given span id.
TEST_F(TracerTest, ContextSlotIsPerThreadAndCopied) {
  TALQTracingContext context{TALQUuid::generate_v4(), TALQUuid::generate_v4(), {{"k", "v"}}};
  context.set_as_current();
  const auto stored_trace = context.trace_id;
  context.trace_id.reset();
  context.baggage.clear();
  EXPECT_EQ(TALQTracingContext::current()->trace_id, stored_trace);
  EXPECT_EQ(TALQTracingContext::current()->baggage.size(), 1u);

  std::thread([] { EXPECT_FALSE(TALQTracingContext::current()); }).join();

  const TALQSpanId span = TALQUuid::generate_v4();
  const auto child = TALQTracingContext::new_child(TALQTracingContext{}, span);
  EXPECT_FALSE(child.trace_id);
  EXPECT_EQ(child.span_id, span);
}

TEST_F(TracerTest, PoisonedLocks) {
  TALQTracer tracer(1.0, TALQSamplingStrategy::Rate, env);
  const auto trace = tracer.start_trace("root");
  const auto child = tracer.start_span_from_context("child", TALQSpanKind::Internal);
  ASSERT_TRUE(trace && child);

  // With the trace table poisoned, export is empty, the trace count falls back to 0 and no span
  // can be started.
  poison(*tracer.spans);
  EXPECT_TRUE(tracer.export_traces().empty());
  EXPECT_EQ(tracer.active_trace_count(), 0u);
  EXPECT_FALSE(tracer.start_span_from_context("x", TALQSpanKind::Internal));
  // The span leaves the open spans before the trace table fails: it is lost.
  EXPECT_EQ(tracer.end_span(child->text(), TALQSpanStatus::Ok()).error().display(),
            "Invalid state: Lock error: Lock poisoned during acquisition: spans for end span");
  // Of root and child only the root is still open. Because the end failed, the context still
  // points at the child.
  EXPECT_EQ(tracer.active_span_count(), 1u);
  EXPECT_EQ(TALQTracingContext::current()->span_id, child);

  // With the open-span table poisoned too, each call names that lock in its error, the count falls
  // back to 0 and no trace can start.
  poison(*tracer.active_spans);
  EXPECT_EQ(tracer.end_span(child->text(), TALQSpanStatus::Ok()).error().display(),
            "Invalid state: Lock error: Lock poisoned during acquisition: active spans for end span");
  EXPECT_EQ(tracer.span_set_attribute("x", "k", "v").error().display(),
            "Invalid state: Lock error: Lock poisoned during acquisition: active spans for span_mut");
  EXPECT_EQ(tracer.active_span_count(), 0u);
  EXPECT_FALSE(tracer.start_trace("again"));
}

// Many threads trace at once; each span lands in its own thread's trace
// under its own parent.
TEST_F(TracerTest, ConcurrentThreadsKeepTheirOwnContexts) {
  TALQTracer tracer(1.0);
  constexpr int kThreads = 8, kTraces = 20, kDepth = 5;
  std::vector<std::vector<TALQTraceId>> started(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all eight have done so, so their traces run
      // at the same time.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread builds 20 traces of a root plus 5 nested spans. It ends them innermost first
      // and checks that the context points at each span just before ending it.
      for (int i = 0; i < kTraces; ++i) {
        const auto trace = tracer.start_trace("root");
        started[t].push_back(*trace);
        std::vector<TALQSpanId> stack{*TALQTracingContext::current()->span_id};
        for (int d = 0; d < kDepth; ++d) {
          const auto span = tracer.start_span_from_context("child", TALQSpanKind::Internal);
          // A fatal assertion here only returns from this thread's lambda; the failure is still
          // recorded for the test.
          ASSERT_TRUE(span);
          stack.push_back(*span);
        }
        while (!stack.empty()) {
          ASSERT_EQ(TALQTracingContext::current()->span_id, stack.back());
          ASSERT_TRUE(tracer.end_span(stack.back().text(), TALQSpanStatus::Ok()));
          stack.pop_back();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto traces = tracer.export_traces();
  // 8 × 20 = 160 traces are expected, each with 6 spans.
  ASSERT_EQ(traces.size(), static_cast<std::size_t>(kThreads * kTraces));
  EXPECT_EQ(tracer.active_span_count(), 0u);
  for (const auto& ids : started) {
    for (const auto& id : ids) {
      const auto& spans = traces.at(id);
      ASSERT_EQ(spans.size(), static_cast<std::size_t>(kDepth + 1));
      // Ended innermost first: each span's parent is the next one.
      for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        EXPECT_EQ(spans[i]->trace_id, id);
        EXPECT_EQ(spans[i]->parent_span_id, spans[i + 1]->span_id);
      }
      EXPECT_FALSE(spans.back()->parent_span_id);
    }
  }
}

TEST(SpanAttributes, KeepTheOrderKeysWereFirstSetAtAnySize) {
  // Small sets are scanned, large ones indexed: both keep first-set order
  // and replace a value in place.
  for (const std::size_t count : {3u, 8u, 9u, 5000u}) {
    TALQSpanAttributes attributes;
    for (std::size_t i = 0; i < count; ++i) attributes.set("k" + std::to_string(i), "v");
    // Overwriting every even key must neither add entries nor move them.
    for (std::size_t i = 0; i < count; i += 2) attributes.set("k" + std::to_string(i), "again" + std::to_string(i));
    // An empty key is an ordinary key and is appended after the others.
    attributes.set("", "empty key");
    ASSERT_EQ(attributes.size(), count + 1) << count;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [key, value] = attributes.entries()[i];
      EXPECT_EQ(key, "k" + std::to_string(i));
      EXPECT_EQ(value, i % 2 == 0 ? "again" + std::to_string(i) : "v");
    }
    EXPECT_EQ(*attributes.find(""), "empty key");
    // Lookup matches whole keys, so the prefix "k" finds nothing.
    EXPECT_EQ(attributes.find("k"), nullptr);
    TALQSpanAttributes copy = attributes;  // a copy keeps a working index
    copy.set("k1", "changed");
    EXPECT_EQ(*copy.find("k1"), "changed");
    // Changing the copy leaves the original's value as it was.
    EXPECT_EQ(*attributes.find("k1"), "v");
  }
}

}  // namespace
}  // namespace talq
