// TALQLogger: the service context's logger. Callers hand it records with
// log_message; it filters them by level, thins them out by a sampling rate
// chosen by target, and queues them. A background writer thread, one per
// logger created with create(), takes the whole queue in batches, renders
// each record as a text or JSON line (internal/line.hpp), hands the lines to the
// logging facade when console output is on, and appends them to
// {data root}/logs/{file name}, rotating the file by size. Callers never wait
// for a file operation.
//
// A TALQLogger is a cheap copyable handle: copies share the queue and the one
// writer. When the last copy goes, the writer writes everything still queued
// and is joined. At process exit (and, from the binding, at interpreter exit)
// stop_all_log_writers() does the same for every live writer; records logged
// through a logger whose writer has already ended are written by the caller.
//
// log_message may be called from any thread on any copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.hpp"
#include "base/error.hpp"
#include "fs/fs.hpp"
#include "log/config.hpp"

namespace talq {

namespace log_detail {
class LogWriter;
class WriterOwner;
}  // namespace log_detail

// Queue length at which the writer is woken and flushes.
inline constexpr std::size_t kLogBatchSize = 1000;
// Time after the last flush at which the writer flushes anyway.
inline constexpr std::chrono::milliseconds kLogFlushInterval{500};
// Longest sleep of the writer between two looks at the queue.
inline constexpr std::chrono::milliseconds kLogWriterWait{100};

class TALQLogger {
 public:
  // Copies the settings and the file system and starts the writer thread.
  // Fails with InvalidInput("log file name does not name a file: {name}")
  // for a file name that ends in a directory (log_file_name_names_a_file),
  // and with Other("failed to spawn thread") when the thread cannot start.
  static TALQResult<std::shared_ptr<TALQLogger>> create(const TALQLogConfig& config, const TALQFileSystem& fs);
  static TALQResult<std::shared_ptr<TALQLogger>> create(const TALQLogConfig& config, const TALQFileSystem& fs,
                                                        std::shared_ptr<const Env> env);

  // Whether a record of `level` passes the level filter: callers that build
  // their message test this first, so a dropped record costs no formatting.
  bool enabled(TALQLogLevel level) const { return level >= config_.level; }

  // Filters, samples, stamps and queues one record. Always succeeds.
  TALQResult<> log_message(TALQLogLevel level, std::string_view target, std::string message) const;

  const TALQLogConfig& config() const { return config_; }
  const TALQFileSystem& file_system() const { return fs_; }

 private:
  TALQLogger(TALQLogConfig config, TALQFileSystem fs, std::shared_ptr<log_detail::WriterOwner> owner);

  TALQLogConfig config_;
  TALQFileSystem fs_;
  std::shared_ptr<log_detail::WriterOwner> owner_;  // shared by every copy
  log_detail::LogWriter* writer_;                   // kept alive by owner_
};

// Writes what every live logger has queued and joins its writer thread.
// Loggers stay usable afterwards: their callers then write records
// themselves. Called at process exit and by the binding at interpreter exit.
void stop_all_log_writers();

// False for a file name that would put the log file at a directory: a
// relative name ending in "/" or "/." ("x/", "a/."). Such a name is refused.
bool log_file_name_names_a_file(std::string_view file_name);

// Where the log file of `file_name` lives, relative to the logs directory:
// the name kept inside it (an absolute name or one with a ".." component is
// reduced to its final component; an empty name, or one without a final
// component, becomes "tqx.log"). A view into `file_name` or a constant.
std::string_view log_file_name_in_logs(std::string_view file_name);

}  // namespace talq
