#include "log/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/log_facade.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "log/internal/line.hpp"

namespace talq {
namespace log_detail {

// What the writer needs to render and store lines; fixed at creation.
struct WriterSettings {
  TALQFileSystem fs;
  std::string file_name;
  bool json_format;
  bool rotate_by_size;
  std::uint64_t max_bytes;
  bool console_enabled;
  bool file_enabled;
};

// The queue, the writer thread and the flush shared by every copy of one
// logger. The thread holds a reference too, so the object outlives a writer
// that is still running; WriterOwner ends the thread before letting go.
class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  LogWriter(WriterSettings settings, std::shared_ptr<const Env> env)
      : settings_(std::move(settings)), env_(std::move(env)) {}

  ~LogWriter() {
    // Only reached with a joinable thread when the writer itself dropped the
    // last reference (a facade sink that released a logger); it is ending.
    if (thread_ && thread_->joinable()) thread_->detach();
  }

  std::chrono::system_clock::time_point now() const { return env_->now(); }
  const Env& env() const { return *env_; }

  void start() {
    // The flush interval counts from creation, read here rather than on the
    // new thread so that it does not depend on when that thread gets to run.
    std::function<void()> body = [self = shared_from_this(), started = env_->now()] { self->run(started); };
    thread_ = std::make_unique<std::thread>(env_->start_thread(std::move(body)));
  }

  void enqueue(LogEntry entry) {
    std::unique_lock lock(mutex_);
    entries_.push_back(std::move(entry));
    if (writer_done_) {
      // Nobody else will write it: flush on the caller's thread.
      lock.unlock();
      (void)flush_cache();
      return;
    }
    if (entries_.size() >= kLogBatchSize) wake_.notify_one();
  }

  // fork(): every lock is held across the fork, so the child inherits none
  // held by a thread it does not have. The child has no writer thread, so
  // from then on its records are written by their callers. The records
  // queued before the fork are the parent's to write: the child drops its
  // copy of them.
  void lock_for_fork() {
    join_mutex_.lock();
    flush_mutex_.lock();
    mutex_.lock();
  }
  void unlock_after_fork(bool in_child) {
    if (in_child) {
      writer_done_ = true;
      entries_.clear();
      // The handle names the parent's thread, which does not exist here; the
      // C library may even have given its descriptor to a thread the child
      // started since. Joining or detaching it would act on that thread (or
      // fail and throw at exit), so the child forgets the handle unused.
      (void)thread_.release();
    }
    mutex_.unlock();
    flush_mutex_.unlock();
    join_mutex_.unlock();
  }

  // Asks the writer to write what is queued and end, then waits for it.
  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    std::lock_guard join_lock(join_mutex_);
    if (!thread_ || !thread_->joinable()) return;
    if (thread_->get_id() == std::this_thread::get_id()) {
      // The writer itself (it stops after this flush).
      thread_->detach();
    } else {
      thread_->join();
    }
  }

 private:
  void run(std::chrono::system_clock::time_point last_flush) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
      }
      const auto now = env_->now();
      const auto elapsed = now >= last_flush ? now - last_flush : std::chrono::system_clock::duration::zero();
      std::size_t queued;
      {
        std::lock_guard lock(mutex_);
        queued = entries_.size();
      }
      if (elapsed >= kLogFlushInterval || queued >= kLogBatchSize) {
        (void)flush_cache();
        last_flush = now;
      }
      std::unique_lock lock(mutex_);
      if (!stop_) wake_.wait_for(lock, kLogWriterWait);
    }
    // Write until the queue is seen empty under the lock, and mark the writer
    // done in that same moment: a record queued later is written by its caller.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
          writer_done_ = true;
          return;
        }
      }
      (void)flush_cache();
    }
  }

  TALQResult<> flush_cache();
  TALQResult<> rotate_if_needed(const std::filesystem::path& log_path) const;

  const WriterSettings settings_;
  const std::shared_ptr<const Env> env_;

  std::mutex mutex_;  // guards entries_, stop_, writer_done_
  std::condition_variable wake_;
  std::deque<LogEntry> entries_;
  bool stop_ = false;
  bool writer_done_ = false;

  std::mutex flush_mutex_;  // one flush at a time, so batches keep their order
  std::mutex join_mutex_;   // guards thread_
  // Null in a forked child (see unlock_after_fork).
  std::unique_ptr<std::thread> thread_;
};

// Held by every copy of a logger; the last copy to go stops the writer.
class WriterOwner {
 public:
  explicit WriterOwner(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  ~WriterOwner() { writer_->stop_and_join(); }
  WriterOwner(const WriterOwner&) = delete;
  WriterOwner& operator=(const WriterOwner&) = delete;

  LogWriter* writer() const { return writer_.get(); }

 private:
  std::shared_ptr<LogWriter> writer_;
};

namespace {

// Renames `from` to `to` unless `to` exists. False with errno set otherwise.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// "{log path}.{millis}". A name too long to take the suffix is shortened
// first: the file must still rotate, and the suffix and the no-replace
// rename keep the rotated names unique.
std::string rotated_log_path(const std::string& log_path, std::uint64_t millis) {
  const std::string suffix = "." + std::to_string(millis);
  const std::size_t slash = log_path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(log_path).substr(name_start);
  if (name.size() + suffix.size() <= NAME_MAX) return log_path + suffix;
  std::string out = log_path.substr(0, name_start);
  out += utf8_prefix(name, NAME_MAX - suffix.size());
  out += suffix;
  return out;
}

}  // namespace

TALQResult<> LogWriter::rotate_if_needed(const std::filesystem::path& log_path) const {
  struct stat st;
  // No file yet, or unreadable: no rotation. Nor for anything but a regular
  // file, which the append then refuses.
  if (::lstat(log_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (static_cast<std::uint64_t>(st.st_size) < settings_.max_bytes) return {};

  const auto since_epoch = env_->now().time_since_epoch();
  // Before the epoch the suffix cannot be formed; keep appending to the
  // current file rather than lose the batch, and rotate on a later flush.
  if (since_epoch.count() < 0) return {};
  auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  // Two rotations in one millisecond must not replace the older rotated file:
  // take the next free number instead.
  const std::string from = log_path.string();
  for (int attempt = 0; attempt < 1000; ++attempt, ++millis) {
    if (rename_no_replace(from, rotated_log_path(from, millis))) return {};
    if (errno != EEXIST) return {};  // a failed rename leaves the file in place
  }
  return {};
}

TALQResult<> LogWriter::flush_cache() {
  std::lock_guard flush_lock(flush_mutex_);
  std::deque<LogEntry> batch;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return {};
    batch.swap(entries_);
  }

  const bool console = settings_.console_enabled && logging::enabled(logging::Level::Info, "talq::log");
  if (!console && !settings_.file_enabled) return {};

  std::string text;
  text.reserve(batch.size() * 160);
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // console copies: offset, length
  if (console) lines.reserve(batch.size());
  for (const LogEntry& entry : batch) {
    const std::size_t start = text.size();
    if (settings_.json_format) {
      append_json_line(text, entry);
    } else {
      append_text_line(text, entry);
    }
    if (console) lines.emplace_back(start, text.size() - start);
    text += '\n';
  }
  batch.clear();

  for (const auto& [offset, length] : lines) {
    logging::log(logging::Level::Info, "talq::log", std::string_view(text).substr(offset, length));
  }
  if (!settings_.file_enabled || text.empty()) return {};

  // The name's directories are walked from the logs directory one at a
  // time, never through a link (a link planted at "sub" of "sub/app.log"
  // would send the records elsewhere); a refused walk drops the batch as a
  // failed append does.
  auto log_path = settings_.fs.ensure_category_path(kCategoryLogs, log_file_name_in_logs(settings_.file_name));
  if (!log_path) return fail(std::move(log_path.error()));
  if (settings_.rotate_by_size && settings_.max_bytes != 0) {
    if (auto rotated = rotate_if_needed(*log_path); !rotated) return rotated;
  }
  return settings_.fs.append_text(*log_path, text);
}

// --- Live writers -------------------------------------------------------------

struct WriterRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<LogWriter>> writers;
};

// Never destroyed: it is used from the exit handler.
WriterRegistry& registry() {
  static WriterRegistry* instance = new WriterRegistry;
  return *instance;
}

void register_writer(const std::shared_ptr<LogWriter>& writer) {
  WriterRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.writers, [](const std::weak_ptr<LogWriter>& w) { return w.expired(); });
  r.writers.push_back(writer);
}

void stop_log_writers_at_exit() { stop_all_log_writers(); }

// The writers locked by the fork handlers, from prepare to parent/child.
std::vector<std::shared_ptr<LogWriter>>& forking_writers() {
  static auto* writers = new std::vector<std::shared_ptr<LogWriter>>;
  return *writers;
}

void prepare_fork() {
  WriterRegistry& r = registry();
  r.mutex.lock();
  for (const auto& weak : r.writers) {
    if (auto writer = weak.lock()) forking_writers().push_back(std::move(writer));
  }
  for (const auto& writer : forking_writers()) writer->lock_for_fork();
}

void finish_fork(bool in_child) {
  for (const auto& writer : forking_writers()) writer->unlock_after_fork(in_child);
  registry().mutex.unlock();
  forking_writers().clear();
}

void after_fork_in_parent() { finish_fork(false); }
void after_fork_in_child() { finish_fork(true); }

}  // namespace log_detail

namespace {

// A number in [0, 1) from the top 24 bits of one draw of the Env's random
// source (a per-thread generator in production, queued values in tests).
bool draw_below(const Env& env, float rate) {
  const float draw = static_cast<float>(env.random_u64() >> 40) / 16777216.0f;
  return draw < rate;  // false for a NaN rate
}

bool sampled_in(const Env& env, std::string_view target, float sampling_default) {
  if (target == "error" || target == "cache_miss") return true;
  if (target == "warning") return draw_below(env, 0.8f);
  if (target == "api_request") return draw_below(env, 0.5f);
  if (target == "database_query") return draw_below(env, 0.1f);
  if (target == "cache_hit") return draw_below(env, 0.05f);
  if (sampling_default >= 1.0f) return true;
  if (sampling_default <= 0.0f) return false;
  return draw_below(env, sampling_default);
}

}  // namespace

bool log_file_name_names_a_file(std::string_view file_name) {
  // Reduced names (absolute, or with "..") and names without a final
  // component (replaced by "tqx.log") always do; see log_file_name_in_logs.
  if (!path_file_name(file_name) || file_name.starts_with('/') || path_has_parent_component(file_name)) return true;
  return !file_name.ends_with('/') && file_name != "." && !file_name.ends_with("/.");
}

std::string_view log_file_name_in_logs(std::string_view file_name) {
  constexpr std::string_view kDefaultName = "tqx.log";
  const auto final = path_file_name(file_name);
  if (!final) return kDefaultName;
  if (file_name.starts_with('/') || path_has_parent_component(file_name)) return *final;
  return file_name;
}

TALQLogger::TALQLogger(TALQLogConfig config, TALQFileSystem fs, std::shared_ptr<log_detail::WriterOwner> owner)
    : config_(std::move(config)), fs_(std::move(fs)), owner_(std::move(owner)), writer_(owner_->writer()) {}

TALQResult<std::shared_ptr<TALQLogger>> TALQLogger::create(const TALQLogConfig& config, const TALQFileSystem& fs) {
  return create(config, fs, Env::standard());
}

TALQResult<std::shared_ptr<TALQLogger>> TALQLogger::create(const TALQLogConfig& config, const TALQFileSystem& fs,
                                                           std::shared_ptr<const Env> env) {
  // A name that ends in a directory ("x/", "a/.") would make every append
  // fail on the writer thread, where nobody sees it: the records would be
  // lost without a word.
  if (!log_file_name_names_a_file(config.file_name)) {
    return fail(TALQError::InvalidInput(fmt::format("log file name does not name a file: {}", config.file_name)));
  }
  auto writer = std::make_shared<log_detail::LogWriter>(
      log_detail::WriterSettings{fs, config.file_name, config.json_format, ascii_iequals(config.rotate_when, "size"),
                                 config.max_bytes, config.console_enabled, config.file_enabled},
      std::move(env));
  try {
    writer->start();
  } catch (const std::system_error&) {
    return fail(TALQError::Other("failed to spawn thread"));
  }
  log_detail::register_writer(writer);
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] {
    std::atexit(log_detail::stop_log_writers_at_exit);
    ::pthread_atfork(log_detail::prepare_fork, log_detail::after_fork_in_parent, log_detail::after_fork_in_child);
  });

  auto owner = std::make_shared<log_detail::WriterOwner>(std::move(writer));
  return std::shared_ptr<TALQLogger>(new TALQLogger(config, fs, std::move(owner)));
}

TALQResult<> TALQLogger::log_message(TALQLogLevel level, std::string_view target, std::string message) const {
  if (!enabled(level)) return {};
  if (!sampled_in(writer_->env(), target, config_.sampling_default)) return {};

  LogEntry entry;
  entry.time = LogTimestamp::from(writer_->now());
  entry.level = level;
  entry.target = target;
  entry.message = std::move(message);
  if (const LogContext& context = thread_log_context(); !context.empty()) {
    entry.context = std::make_unique<LogContext>(context);
  }
  writer_->enqueue(std::move(entry));
  return {};
}

void stop_all_log_writers() {
  std::vector<std::shared_ptr<log_detail::LogWriter>> live;
  {
    log_detail::WriterRegistry& r = log_detail::registry();
    std::lock_guard lock(r.mutex);
    for (const auto& weak : r.writers) {
      if (auto writer = weak.lock()) live.push_back(std::move(writer));
    }
    r.writers.clear();
  }
  for (const auto& writer : live) writer->stop_and_join();
}

}  // namespace talq
