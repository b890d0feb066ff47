/*
 * Tests the logging facade, the text and JSON line formats, TALQLogger's queued file writer, and a
 * many-thread stress run. The logger tests work in a temp directory with a TALQFileSystem rooted
 * at .tqx and a FakeEnv whose wall clock stays fixed. Records therefore reach the file only when a
 * batch fills, when the test moves the clock past the flush interval, when the last owner releases
 * the logger, or when all writers are stopped. The writer's background thread is watched by
 * counting entries in /proc/self/task. Rotation, name sanitising and refusal of links and FIFOs
 * are checked against the files left on disk.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log_facade.hpp"
#include "log/internal/line.hpp"
#include "log/log.hpp"
#include "support/capturing_sink.hpp"
#include "support/eventually.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace talq {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2023-11-14 22:13:20.042 UTC
constexpr std::int64_t kFixedMillis = 1700000000042;

using testing::eventually;
using testing::FakeEnv;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;

// Counts this process's threads as the non-dot entries of /proc/self/task. It returns 0 when that
// directory cannot be opened.
std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The thread count once threads that ended before the test have left the
// task list (a joined thread can still be listed for a moment) and helper
// threads that a runtime starts with the process's first thread (the
// ThreadSanitizer's) are there.
std::size_t settled_thread_count() {
  std::thread([] {}).join();
  std::size_t last = thread_count();
  // Samples every 5 ms until three samples in a row equal the one before. Any change resets the
  // streak, so the counts 5, 6, 6, 6, 6 stop after the fourth 6.
  for (int stable = 0; stable < 3;) {
    std::this_thread::sleep_for(milliseconds(5));
    const std::size_t now = thread_count();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

// Whether the count comes down to `expected` (a joined writer leaves the
// task list shortly after the join returns).
bool threads_come_down_to(std::size_t expected) {
  return eventually([&] { return thread_count() == expected; });
}

// Builds an entry without context at a time given in milliseconds since the epoch.
LogEntry entry_at(std::int64_t millis, TALQLogLevel level, std::string target, std::string message) {
  LogEntry entry;
  entry.time = LogTimestamp::from(system_clock::time_point(milliseconds(millis)));
  entry.level = level;
  entry.target = std::move(target);
  entry.message = std::move(message);
  return entry;
}

std::string text_line(const LogEntry& entry) {
  std::string out;
  append_text_line(out, entry);
  return out;
}

std::string json_line(const LogEntry& entry) {
  std::string out;
  append_json_line(out, entry);
  return out;
}

// --- Facade -----------------------------------------------------------------

TEST(LoggingFacade, NoSinkByDefaultAndTheMaxLevelFilters) {
  // With no sink installed, even Error is reported as disabled and a log call is a no-op.
  EXPECT_FALSE(logging::enabled(logging::Level::Error, "talq::x"));
  logging::log(logging::Level::Error, "talq::x", "dropped");  // nowhere to go, no harm
  {
    testing::CapturingSink sink;
    // While the CapturingSink is alive every level is enabled. set_max_level then drops records
    // below Warn, whatever their target.
    EXPECT_TRUE(logging::enabled(logging::Level::Trace, "talq::x"));
    logging::set_max_level(logging::Level::Warn);
    logging::log(logging::Level::Info, "talq::x", "too verbose");
    // logf fills the {} placeholder from its arguments, so the record's message is "kept 1".
    logging::logf(logging::Level::Warn, "talq::x", "kept {}", 1);
    logging::log(logging::Level::Error, "talq::y", "kept 2");
    // The max level is process-wide, so it is set back to Trace before the sink goes, leaving
    // later tests unfiltered.
    logging::set_max_level(logging::Level::Trace);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].message, "kept 1");
    EXPECT_EQ(records[1].target, "talq::y");
  }
  EXPECT_FALSE(logging::enabled(logging::Level::Error, "talq::x"));  // the sink is gone again
}

// --- Line forms -------------------------------------------------------------

TEST(LogLine, StandardRecordInBothForms) {
  // The text line holds the timestamp, level, target and event=, then the quoted message after " -
  // ", then the ctx braces. The JSON object sorts its keys, and its message is the quoted form
  // stored as a JSON string, which escapes the quotes again.
  const LogEntry entry = entry_at(kFixedMillis, TALQLogLevel::Info, "TALQ.Lifecycle", "hook=Startup");
  EXPECT_EQ(
      text_line(entry),
      R"(1700000000.042Z [INFO] TALQ.Lifecycle event=TALQ.Lifecycle - "hook=Startup" ctx={ event="TALQ.Lifecycle" })");
  EXPECT_EQ(
      json_line(entry),
      R"({"event":"TALQ.Lifecycle","level":"INFO","message":"\"hook=Startup\"","target":"TALQ.Lifecycle","timestamp":"1700000000.042Z"})");
}

TEST(LogLine, MessageQuotingAndEscaping) {
  struct Case {
    std::string message;
    std::string text_message;  // as the text line shows it
    std::string json_message;  // the "message" value inside the JSON line
  };
  const std::vector<Case> cases = {
      {"a\nb", R"("a\nb")", R"("\"a\\nb\"")"},
      {"say \"hi\"", R"("say \"hi\"")", R"("\"say \\\"hi\\\"\"")"},
      {"back\\slash", R"("back\\slash")", R"("\"back\\\\slash\"")"},
      {"", R"("")", R"("\"\"")"},
      {std::string("nul\0tab\tcr\r", 11), R"("nul\0tab\tcr\r")", R"("\"nul\\0tab\\tcr\\r\"")"},
      {"esc\x1b", R"("esc\u{1b}")", R"("\"esc\\u{1b}\"")"},
      {"it's caf\xc3\xa9", "\"it's caf\xc3\xa9\"", "\"\\\"it's caf\xc3\xa9\\\"\""},
      {"e\xcc\x81", R"("e\u{301}")", R"("\"e\\u{301}\"")"},  // combining acute accent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_message);
    const LogEntry entry = entry_at(1000, TALQLogLevel::Warn, "t", c.message);
    // 1000 ms after the epoch prints as 1.000Z.
    EXPECT_EQ(text_line(entry), "1.000Z [WARN] t event=t - " + c.text_message + R"( ctx={ event="t" })");
    EXPECT_EQ(json_line(entry),
              R"({"event":"t","level":"WARN","message":)" + c.json_message + R"(,"target":"t","timestamp":"1.000Z"})");
  }
}

// Timestamps are whole seconds since the epoch, a dot, three millisecond digits and Z, so 999 ms
// gives 0.999Z. Times before the epoch print as 0.000Z.
TEST(LogLine, Timestamps) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  for (const Case& c : {Case{kFixedMillis, "1700000000.042Z"}, Case{1700000000000, "1700000000.000Z"},
                        Case{999, "0.999Z"}, Case{-1, "0.000Z"}, Case{-5000, "0.000Z"}}) {
    std::string out;
    append_timestamp(out, LogTimestamp::from(system_clock::time_point(milliseconds(c.millis))));
    EXPECT_EQ(out, c.text) << c.millis;
  }
}

TEST(LogLine, LevelNames) {
  for (auto [level, name] : {std::pair{TALQLogLevel::Debug, "DEBUG"}, std::pair{TALQLogLevel::Info, "INFO"},
                             std::pair{TALQLogLevel::Warn, "WARN"}, std::pair{TALQLogLevel::Error, "ERROR"}}) {
    EXPECT_EQ(text_line(entry_at(0, level, "x", "m")),
              std::string("0.000Z [") + name + R"(] x event=x - "m" ctx={ event="x" })");
  }
}

// trace_id and span_id move to the head after event=, quoted and escaped. The remaining context
// keys are listed sorted inside ctx. A context "event" replaces the target in both event= and ctx.
// In JSON, the standard fields and the context merge into one sorted object.
TEST(LogLine, ContextFieldsPlaceTraceIdsAndOverrideStandardFields) {
  LogEntry entry = entry_at(kFixedMillis, TALQLogLevel::Error, "svc", "boom");
  entry.context = std::make_unique<LogContext>(
      LogContext{{"trace_id", "t-1"}, {"span_id", "s\"2"}, {"user", "ann"}, {"event", "custom"}, {"a", "first"}});
  EXPECT_EQ(
      text_line(entry),
      R"(1700000000.042Z [ERROR] svc event=custom trace_id="t-1" span_id="s\"2" - "boom" ctx={ a="first", event="custom", user="ann" })");
  EXPECT_EQ(
      json_line(entry),
      R"({"a":"first","event":"custom","level":"ERROR","message":"\"boom\"","span_id":"s\"2","target":"svc","timestamp":"1700000000.042Z","trace_id":"t-1","user":"ann"})");

  // Only one of the two ids; a context entry replacing "message" changes the
  // JSON line but not the text line, which shows the record's own message.
  entry.context = std::make_unique<LogContext>(LogContext{{"span_id", "s"}, {"message", "other"}});
  // The context's "message" key appears in neither the head nor the ctx braces of the text line.
  EXPECT_EQ(text_line(entry), R"(1700000000.042Z [ERROR] svc event=svc span_id="s" - "boom" ctx={ event="svc" })");
  // The replacing context value is written as plain "other", without the extra quoting the
  // record's own message receives.
  EXPECT_EQ(
      json_line(entry),
      R"({"event":"svc","level":"ERROR","message":"other","span_id":"s","target":"svc","timestamp":"1700000000.042Z"})");
}

TEST(LogLine, JsonStringsEscapeControlsAndReplaceBrokenUtf8) {
  std::string out;
  // clang-format off
  append_json_string(out, std::string("a\x01\b\f\x7f\xc3\xa9\xff" "z", 9));
  // clang-format on
  EXPECT_EQ(out, "\"a\\u0001\\b\\f\x7f\xc3\xa9\xEF\xBF\xBDz\"");
}

// --- Logger -----------------------------------------------------------------

class LoggerTest : public ::testing::Test {
 protected:
  fs::path data_root() const { return dir_.path() / ".tqx"; }  // the data root

  // Members are initialised in declaration order, so dir_ must come first for fs_ and logs_ to use
  // its path.
  TempDir dir_;
  TALQFileSystem fs_{dir_.path(), dir_.path() / ".tqx"};
  fs::path logs_ = dir_.path() / ".tqx" / "logs";
  // The wall clock stays at kFixedMillis unless a test moves it. This keeps timestamps and
  // rotation suffixes predictable and keeps timed flushes from firing.
  std::shared_ptr<FakeEnv> env_ = [] {
    auto env = std::make_shared<FakeEnv>();
    env->set_wall_millis(kFixedMillis);
    return env;
  }();

  // A failed create records a test failure and returns null, so the caller's later use ends the
  // test.
  std::shared_ptr<TALQLogger> make(const TALQLogConfig& config) {
    auto logger = TALQLogger::create(config, fs_, env_);
    EXPECT_TRUE(logger.has_value());
    return logger ? *logger : nullptr;
  }
};

// Both records wait in the queue until reset drops the only owner. Stopping the writer then writes
// them in order.
TEST_F(LoggerTest, WritesQueuedRecordsWhenTheLastOwnerGoes) {
  for (bool json : {false, true}) {
    TALQLogConfig config;
    config.json_format = json;
    // Each format gets its own file name so the JSON pass starts from an empty file.
    config.file_name = json ? "app.json" : "app.log";
    auto logger = make(config);
    ASSERT_TRUE(logger->log_message(TALQLogLevel::Info, "TALQ.Lifecycle", "hook=Startup").has_value());
    ASSERT_TRUE(logger->log_message(TALQLogLevel::Error, "TALQ.Runtime", "module=m phase=init error=x").has_value());
    logger.reset();  // the fixed clock never triggers a timed flush: only the stop writes

    const std::string expected =
        json
            ? R"({"event":"TALQ.Lifecycle","level":"INFO","message":"\"hook=Startup\"","target":"TALQ.Lifecycle","timestamp":"1700000000.042Z"})"
              "\n"
              R"({"event":"TALQ.Runtime","level":"ERROR","message":"\"module=m phase=init error=x\"","target":"TALQ.Runtime","timestamp":"1700000000.042Z"})"
              "\n"
            : R"(1700000000.042Z [INFO] TALQ.Lifecycle event=TALQ.Lifecycle - "hook=Startup" ctx={ event="TALQ.Lifecycle" })"
              "\n"
              R"(1700000000.042Z [ERROR] TALQ.Runtime event=TALQ.Runtime - "module=m phase=init error=x" ctx={ event="TALQ.Runtime" })"
              "\n";
    EXPECT_EQ(read_file(logs_ / config.file_name), expected);
  }
}

// Records below Warn are dropped, so only the two kept lines reach the file.
TEST_F(LoggerTest, LevelFilter) {
  TALQLogConfig config;
  config.level = TALQLogLevel::Warn;
  auto logger = make(config);
  logger->log_message(TALQLogLevel::Info, "svc", "dropped");
  logger->log_message(TALQLogLevel::Debug, "svc", "dropped");
  logger->log_message(TALQLogLevel::Warn, "svc", "kept-warn");
  logger->log_message(TALQLogLevel::Error, "svc", "kept-error");
  logger.reset();
  const std::string text = read_file(logs_ / "tqx.log");
  EXPECT_EQ(split_lines(text).size(), 2u);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept-warn"), std::string::npos);
  EXPECT_NE(text.find("kept-error"), std::string::npos);
}

TEST_F(LoggerTest, SamplingByTarget) {
  // A sampled record takes one draw of the Env's random source and is kept
  // when the draw is below its target's rate. "error" and "cache_miss", and
  // a default of 1 for other targets, keep every record without a draw.
  struct Case {
    float sampling_default;
    const char* target;
    std::initializer_list<double> draws;  // one per record, in order
    const char* kept;                     // the records kept, by number
  };
  // With a NaN default no record of an ordinary target is kept, whatever the draw.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For example, TALQ.Runtime at 0.25: the draw 0.26 is not below 0.25, so record 0 is dropped,
  // while 0.24 keeps record 1, giving "1".
  for (const Case& c : {Case{1.0f, "warning", {0.79, 0.81}, "0"}, Case{1.0f, "api_request", {0.51, 0.49}, "1"},
                        Case{0.0f, "database_query", {0.09, 0.11}, "0"}, Case{0.0f, "cache_hit", {0.04, 0.06}, "0"},
                        Case{0.25f, "TALQ.Runtime", {0.26, 0.24}, "1"}, Case{0.0f, "TALQ.Runtime", {0.0, 0.0}, ""},
                        Case{nan, "TALQ.Runtime", {0.0, 0.0}, ""}, Case{1.0f, "TALQ.Runtime", {0.99, 0.99}, "01"},
                        Case{0.0f, "error", {0.99, 0.99}, "01"}, Case{0.0f, "cache_miss", {0.99, 0.99}, "01"}}) {
    // A new env per case means draws left over from an earlier case cannot be used here.
    env_ = std::make_shared<FakeEnv>();
    env_->queue_uniform(c.draws);
    TALQLogConfig config;
    config.sampling_default = c.sampling_default;
    // The target and rate in the name give each case its own file, so only this case's records are
    // read.
    config.file_name = std::string("sample-") + c.target + std::to_string(c.sampling_default) + ".log";
    auto logger = make(config);
    for (std::size_t i = 0; i < c.draws.size(); ++i)
      logger->log_message(TALQLogLevel::Info, c.target, std::to_string(i));
    logger.reset();
    std::string kept;
    // A file is created only when a record is written, so a case that keeps nothing may leave no
    // file.
    if (fs::exists(logs_ / config.file_name)) {
      // The character after `- "` is the record number. It is a single digit because each case
      // logs at most two records.
      for (const std::string& line : split_lines(read_file(logs_ / config.file_name)))
        kept += line[line.find("- \"") + 3];
    }
    EXPECT_EQ(kept, c.kept) << c.target << " " << c.sampling_default;
  }
}

// With nothing queued, stopping the writer creates no directory, so the data root is made only
// when a record is written.
TEST_F(LoggerTest, NothingQueuedTouchesNoDirectory) {
  auto logger = make(TALQLogConfig{});
  logger.reset();
  EXPECT_FALSE(fs::exists(data_root()));
}

// Console output goes to the facade under the "talq::log" target. The sink lives across all cases,
// so each case counts only the messages added after its own start.
TEST_F(LoggerTest, OutputSwitches) {
  testing::CapturingSink sink;
  struct Case {
    bool console, file;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.console) + std::to_string(c.file));
    std::error_code ignored;
    // Removing the data root makes the file check at the end reflect this case alone.
    fs::remove_all(data_root(), ignored);
    const std::size_t before = sink.messages_of("talq::log").size();
    TALQLogConfig config;
    config.console_enabled = c.console;
    config.file_enabled = c.file;
    auto logger = make(config);
    logger->log_message(TALQLogLevel::Info, "svc", "one");
    logger->log_message(TALQLogLevel::Error, "svc", "two");
    logger.reset();
    const auto console = sink.messages_of("talq::log");
    if (c.console) {
      ASSERT_EQ(console.size(), before + 2);
      EXPECT_EQ(console[before], R"(1700000000.042Z [INFO] svc event=svc - "one" ctx={ event="svc" })");
      EXPECT_EQ(console[before + 1], R"(1700000000.042Z [ERROR] svc event=svc - "two" ctx={ event="svc" })");
    } else {
      EXPECT_EQ(console.size(), before);
    }
    EXPECT_EQ(fs::exists(logs_ / "tqx.log"), c.file);
  }
  // Console lines are logged at Info even when the record itself is an Error.
  for (const auto& record : sink.records()) EXPECT_EQ(record.level, logging::Level::Info);
}

// Leading slashes and ".." steps are dropped so the path stays inside the logs directory. A name
// that reduces to nothing falls back to "tqx.log", and "/x/./" reduces to "x".
TEST(LogFilePath, StaysInsideTheLogsDirectory) {
  struct Case {
    const char* name;
    const char* path;
  };
  for (const Case c : {Case{"app.log", "app.log"}, Case{"sub/app.log", "sub/app.log"}, Case{"../evil.log", "evil.log"},
                       Case{"a/../../b.log", "b.log"}, Case{"/var/log/x.log", "x.log"}, Case{"", "tqx.log"},
                       Case{".", "tqx.log"}, Case{"a/..", "tqx.log"}, Case{"/", "tqx.log"}, Case{"/x/./", "x"}}) {
    EXPECT_EQ(log_file_name_in_logs(c.name), c.path) << c.name;
  }
}

TEST_F(LoggerTest, FileNameLeavingTheLogsDirectoryIsKeptInside) {
  TALQLogConfig config;
  config.file_name = "../escape.log";
  auto logger = make(config);
  logger->log_message(TALQLogLevel::Info, "svc", "m");
  logger.reset();
  EXPECT_TRUE(fs::exists(logs_ / "escape.log"));
  EXPECT_FALSE(fs::exists(logs_.parent_path() / "escape.log"));
}

// A rotate_when of "size", in any case, rotates once the existing file holds at least max_bytes:
// 100 bytes against a limit of 100 rotates, 99 does not. A limit of 0 and a rotate_when of "daily"
// never rotate by size. The old file is renamed with "." and the wall-clock milliseconds appended,
// and the new record starts a fresh file.
TEST_F(LoggerTest, RotationBySize) {
  struct Case {
    const char* rotate_when;
    std::uint64_t max_bytes;
    std::size_t existing;  // bytes already in the log file
    bool rotates;
  };
  for (const Case c : {Case{"SIZE", 100, 100, true}, Case{"size", 100, 250, true}, Case{"Size", 100, 99, false},
                       Case{"daily", 100, 100, false}, Case{"size", 0, 100, false}}) {
    SCOPED_TRACE(std::string(c.rotate_when) + " " + std::to_string(c.max_bytes) + " " + std::to_string(c.existing));
    std::error_code ignored;
    fs::remove_all(data_root(), ignored);
    fs::create_directories(logs_);
    const std::string old_content(c.existing, 'x');
    std::ofstream(logs_ / "tqx.log", std::ios::binary) << old_content;

    TALQLogConfig config;
    config.rotate_when = c.rotate_when;
    config.max_bytes = c.max_bytes;
    auto logger = make(config);
    logger->log_message(TALQLogLevel::Info, "svc", "new");
    logger.reset();

    const std::string line = "1700000000.042Z [INFO] svc event=svc - \"new\" ctx={ event=\"svc\" }\n";
    const fs::path rotated = logs_ / ("tqx.log." + std::to_string(kFixedMillis));
    if (c.rotates) {
      EXPECT_EQ(read_file(rotated), old_content);
      EXPECT_EQ(read_file(logs_ / "tqx.log"), line);
    } else {
      EXPECT_FALSE(fs::exists(rotated));
      EXPECT_EQ(read_file(logs_ / "tqx.log"), old_content + line);
    }
  }
}

// A name ending in a slash, or in a "." step after a directory, names a directory, and create
// fails with an invalid-input error. "", ".", "a/.." and "/var/x/" are accepted because they
// reduce to a default or plain name.
TEST_F(LoggerTest, FileNameThatNamesADirectoryIsRefused) {
  for (const char* name : {"x/", "a/.", "a/b/", "x//"}) {
    TALQLogConfig config;
    config.file_name = name;
    auto logger = TALQLogger::create(config, fs_, env_);
    ASSERT_FALSE(logger) << name;
    EXPECT_EQ(logger.error().display(), std::string("Invalid input: log file name does not name a file: ") + name);
  }
  for (const char* name : {"", ".", "a/..", "/var/x/", "sub/app.log"}) {
    TALQLogConfig config;
    config.file_name = name;
    EXPECT_TRUE(TALQLogger::create(config, fs_, env_)) << name;
  }
}

// Worked numbers: the suffix "." plus the 13-digit millis is 14 characters. 250 + 14 = 264 passes
// 255, so the name part is cut to 255 - 14 = 241 characters.
TEST_F(LoggerTest, LongestLegalNameStillRotates) {
  // The rotated name would pass the file-name limit with its suffix: the
  // name part is shortened instead.
  const std::string name(250, 'n');
  fs::create_directories(logs_);
  std::ofstream(logs_ / name) << "full";
  TALQLogConfig config;
  config.file_name = name;
  config.max_bytes = 4;
  auto logger = make(config);
  logger->log_message(TALQLogLevel::Info, "svc", "m");
  logger.reset();
  const std::string suffix = "." + std::to_string(kFixedMillis);
  EXPECT_EQ(read_file(logs_ / (name.substr(0, 255 - suffix.size()) + suffix)), "full");
  EXPECT_EQ(read_file(logs_ / name), "1700000000.042Z [INFO] svc event=svc - \"m\" ctx={ event=\"svc\" }\n");
}

// A symlinked file, a FIFO and a symlinked directory are each left as they are, and nothing is
// written through them. A name with missing directories has those directories created and gets its
// record.
TEST_F(LoggerTest, PlantedLinkOrFifoAtTheLogPathIsNeitherFollowedNorWaitedOn) {
  fs::create_directories(logs_);
  const fs::path victim = dir_.path() / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, logs_ / "linked.log");
  ASSERT_EQ(::mkfifo((logs_ / "fifo.log").c_str(), 0600), 0);
  // A link at a directory of the name: neither appended to nor rotated there.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "app.log") << "untouched";
  fs::create_symlink(outside, logs_ / "sub");
  for (const char* name : {"linked.log", "fifo.log", "sub/app.log", "made/here/app.log"}) {
    TALQLogConfig config;
    config.file_name = name;
    config.max_bytes = 1;
    auto logger = make(config);
    logger->log_message(TALQLogLevel::Info, "svc", "m");
    // With max_bytes at 1, each target would also be a rotation candidate, yet none is renamed.
    logger.reset();  // returns: the writer refused the target instead of waiting on it
  }
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(logs_ / "linked.log"));
  EXPECT_TRUE(fs::is_fifo(logs_ / "fifo.log"));
  EXPECT_EQ(read_file(outside / "app.log"), "untouched");
  // Only the original file is in outside, so no rotated file was made through the linked
  // directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(logs_ / "made" / "here" / "app.log"),
            "1700000000.042Z [INFO] svc event=svc - \"m\" ctx={ event=\"svc\" }\n");
}

// When the rotated name is taken, the next millisecond value is used, so the earlier file keeps
// its content.
TEST_F(LoggerTest, RotationNeverReplacesAnEarlierRotatedFile) {
  fs::create_directories(logs_);
  const std::string taken = "tqx.log." + std::to_string(kFixedMillis);
  std::ofstream(logs_ / taken) << "earlier rotation";
  std::ofstream(logs_ / "tqx.log") << "full";

  TALQLogConfig config;
  config.max_bytes = 4;
  auto logger = make(config);
  logger->log_message(TALQLogLevel::Info, "svc", "m");
  logger.reset();
  EXPECT_EQ(read_file(logs_ / taken), "earlier rotation");
  EXPECT_EQ(read_file(logs_ / ("tqx.log." + std::to_string(kFixedMillis + 1))), "full");
}

// A wall clock before the epoch gives no rotation name. The record is appended to the full file
// instead of being lost, with its timestamp clamped to 0.000Z.
TEST_F(LoggerTest, RotationUnderAClockBeforeTheEpochKeepsTheBatch) {
  fs::create_directories(logs_);
  std::ofstream(logs_ / "tqx.log") << "full";
  env_->set_wall_millis(-10);
  TALQLogConfig config;
  config.max_bytes = 4;
  auto logger = make(config);
  logger->log_message(TALQLogLevel::Info, "svc", "m");
  logger.reset();
  EXPECT_EQ(read_file(logs_ / "tqx.log"), "full0.000Z [INFO] svc event=svc - \"m\" ctx={ event=\"svc\" }\n");
}

TEST_F(LoggerTest, BatchOfAThousandIsWrittenWithoutWaitingForTheInterval) {
  // The fixed clock never lets the flush interval pass: only the batch size
  // (or the stop) can trigger a write.
  auto logger = make(TALQLogConfig{});
  for (std::size_t i = 0; i + 1 < kLogBatchSize; ++i) logger->log_message(TALQLogLevel::Info, "svc", "m");
  // The wait gives the writer time to act, so the missing file shows that one record short of a
  // batch is not written.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(fs::exists(logs_ / "tqx.log"));
  logger->log_message(TALQLogLevel::Info, "svc", "m");
  EXPECT_TRUE(eventually([&] { return split_lines(read_file(logs_ / "tqx.log")).size() == kLogBatchSize; }));
}

TEST_F(LoggerTest, FlushIntervalFollowsTheWallClockAndPausesWhenItStepsBack) {
  auto logger = make(TALQLogConfig{});
  const fs::path file = logs_ / "tqx.log";
  auto lines = [&] { return split_lines(read_file(file)).size(); };

  logger->log_message(TALQLogLevel::Info, "svc", "first");
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(lines(), 0u);
  // Moving the clock 500 ms past the first record's time is enough for the timed flush to write
  // it.
  env_->advance_wall_millis(500);
  EXPECT_TRUE(eventually([&] { return lines() == 1; }));

  // After the flush at T+500 the clock steps back: no timed flush until it
  // passes T+1000.
  env_->set_wall_millis(kFixedMillis - 10000);
  logger->log_message(TALQLogLevel::Info, "svc", "second");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(lines(), 1u);
  // T+900 is still less than 500 ms after the flush at T+500, so the second record stays queued.
  env_->set_wall_millis(kFixedMillis + 900);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(lines(), 1u);
  env_->set_wall_millis(kFixedMillis + 1000);
  EXPECT_TRUE(eventually([&] { return lines() == 2; }));
}

// Copies of a TALQLogger share one writer thread, which ends only when the last copy goes. Each of
// the 20 short-lived loggers below adds one record and takes its thread with it, so the file ends
// with 1 + 20 = 21 lines.
TEST_F(LoggerTest, CopiesShareOneWriterAndNoThreadOutlivesItsLogger) {
  const std::size_t baseline = settled_thread_count();
  auto logger = make(TALQLogConfig{});
  EXPECT_EQ(thread_count(), baseline + 1);
  // Copy-constructs the logger object itself, not the shared_ptr that holds it.
  auto copy = std::make_shared<TALQLogger>(*logger);
  EXPECT_EQ(thread_count(), baseline + 1);

  logger.reset();  // the copy still owns the writer
  EXPECT_EQ(thread_count(), baseline + 1);
  copy->log_message(TALQLogLevel::Info, "svc", "through the copy");
  // Moving the clock 600 ms passes the flush interval, so the copy's record is written while the
  // copy is still alive.
  env_->advance_wall_millis(600);
  EXPECT_TRUE(eventually([&] { return fs::exists(logs_ / "tqx.log"); }));
  copy.reset();
  EXPECT_TRUE(threads_come_down_to(baseline));

  for (int i = 0; i < 20; ++i) {
    auto l = make(TALQLogConfig{});
    l->log_message(TALQLogLevel::Info, "svc", "m");
  }
  EXPECT_TRUE(threads_come_down_to(baseline));
  EXPECT_EQ(split_lines(read_file(logs_ / "tqx.log")).size(), 21u);
}

TEST_F(LoggerTest, ThreadThatCannotStartIsAnError) {
  // The env now fails to start threads, so create cannot start its writer.
  env_->refuse_threads();
  auto logger = TALQLogger::create(TALQLogConfig{}, fs_, env_);
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().kind(), TALQErrorKind::Other);
  EXPECT_EQ(logger.error().text(), "failed to spawn thread");
}

// stop_all_log_writers writes each live logger's queue and stops every writer thread. After that,
// log_message writes on the caller's thread before returning.
TEST_F(LoggerTest, StopAllWritesEverythingAndLaterRecordsAreWrittenByTheCaller) {
  const std::size_t baseline = settled_thread_count();
  auto a = make(TALQLogConfig{});
  TALQLogConfig other;
  other.file_name = "other.log";
  auto b = make(other);
  a->log_message(TALQLogLevel::Info, "svc", "a1");
  b->log_message(TALQLogLevel::Info, "svc", "b1");
  stop_all_log_writers();
  EXPECT_TRUE(threads_come_down_to(baseline));
  EXPECT_EQ(split_lines(read_file(logs_ / "tqx.log")).size(), 1u);
  EXPECT_EQ(split_lines(read_file(logs_ / "other.log")).size(), 1u);

  a->log_message(TALQLogLevel::Info, "svc", "a2");  // no writer any more: written at once
  EXPECT_EQ(split_lines(read_file(logs_ / "tqx.log")).size(), 2u);
}

// The block runs in a child process. The leaked pointer keeps the logger alive at exit, so only
// the process's exit path can write the 5000 queued records. create is called without an env here.
TEST_F(LoggerTest, ProcessExitWritesEveryRecordOfALiveLogger) {
  constexpr int kRecords = 5000;
  EXPECT_EXIT(
      {
        auto logger = TALQLogger::create(TALQLogConfig{}, fs_);
        for (int i = 0; i < kRecords; ++i) (*logger)->log_message(TALQLogLevel::Info, "svc", std::to_string(i));
        new std::shared_ptr<TALQLogger>(*logger);  // never released, like an object left to the interpreter
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent reads the child's file: every record is there, and the last line carries "4999".
  const auto lines = split_lines(read_file(logs_ / "tqx.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
  EXPECT_NE(lines.back().find("\"4999\""), std::string::npos);
}

// --- Many threads -----------------------------------------------------------

// Parses the quoted message "t{thread}-{seq}" of a text line; false for a
// line that is not one whole record.
bool parse_record(const std::string& line, int& thread, int& seq) {
  static const std::string kHead = " [INFO] stress event=stress - \"t";
  static const std::string kTail = "\" ctx={ event=\"stress\" }";
  const std::size_t head = line.find(kHead);
  // A whole line holds the head, ends with kTail and its closing brace, and has the timestamp's Z
  // just before the head.
  if (head == std::string::npos || line.size() < kTail.size() ||
      line.compare(line.size() - kTail.size(), kTail.size(), kTail) != 0 || line.back() != '}' ||
      line.compare(head - 1, 1, "Z") != 0) {
    return false;
  }
  const char* p = line.data() + head + kHead.size();
  const char* end = line.data() + line.size() - kTail.size();
  // The thread number must stop at the '-', and the sequence number must run exactly to the tail.
  auto r = std::from_chars(p, end, thread);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return false;
  r = std::from_chars(r.ptr + 1, end, seq);
  return r.ec == std::errc() && r.ptr == end;
}

// 8 threads × 100000 = 800000 records pass through one logger. The 1 MiB limit forces several
// rotations, and the console is off so only files are written.
TEST(LoggerStress, EightThreadsThroughOneLoggerWithRotation) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  TempDir dir;
  TALQFileSystem fs(dir.path(), dir.path() / ".tqx");
  TALQLogConfig config;
  config.max_bytes = 1 << 20;
  config.console_enabled = false;
  // Rotated suffixes come from the real clock, so they are checked against the times taken before
  // and after the run.
  const auto start_ms = std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

  auto logger = TALQLogger::create(config, fs);
  ASSERT_TRUE(logger.has_value());
  {
    // The jthreads join at the end of this scope, so all logging has returned before the logger is
    // released.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          (*logger)->log_message(TALQLogLevel::Info, "stress", "t" + std::to_string(t) + "-" + std::to_string(i));
        }
      });
    }
  }
  // Resets the shared_ptr inside the create result. As the last owner it stops the writer, which
  // writes everything still queued.
  logger->reset();
  const auto end_ms = std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

  // Rotated files first, in the order of their suffix, then the live file.
  const fs::path logs = dir.path() / ".tqx" / "logs";
  std::map<std::int64_t, fs::path> rotated;
  bool live_file = false;
  for (const auto& item : fs::directory_iterator(logs)) {
    const std::string name = item.path().filename().string();
    if (name == "tqx.log") {
      live_file = true;
      continue;
    }
    ASSERT_TRUE(name.starts_with("tqx.log.")) << name;
    std::int64_t millis = 0;
    // Skips the 8 characters of "tqx.log." to reach the millisecond suffix.
    const std::string suffix = name.substr(8);
    auto r = std::from_chars(suffix.data(), suffix.data() + suffix.size(), millis);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == suffix.data() + suffix.size()) << name;
    EXPECT_GE(millis, start_ms) << name;
    EXPECT_LE(millis, end_ms + 1000) << name;
    rotated.emplace(millis, item.path());
  }
  ASSERT_TRUE(live_file);
  // A flush takes the whole queue and checks the size once, so a file may
  // pass the limit by a large batch: fewer files than megabytes written.
  EXPECT_GE(rotated.size(), 2u);

  std::vector<fs::path> files;
  for (const auto& [millis, path] : rotated) files.push_back(path);
  files.push_back(logs / "tqx.log");

  // next[t] is thread t's expected sequence number, carried across files in suffix order. Any
  // record that is missing, repeated or out of order breaks the equality check below.
  std::vector<int> next(kThreads, 0);  // each thread's records appear once and in order
  std::size_t total = 0;
  for (const fs::path& file : files) {
    const std::string text = read_file(file);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << file;
    // Only rotated files must have reached the limit, while the live file may hold less.
    if (file != files.back()) {
      // A file is rotated once it reaches the limit, after at most one batch more.
      EXPECT_GE(text.size(), config.max_bytes) << file;
    }
    for (const std::string& line : split_lines(text)) {
      int thread = -1, seq = -1;
      ASSERT_TRUE(parse_record(line, thread, seq)) << "torn or malformed line in " << file << ": " << line;
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
      ASSERT_EQ(seq, next[thread]) << "record missing, repeated or out of order: " << line;
      ++next[thread];
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads) * kPerThread);
}

}  // namespace
}  // namespace talq
