#include "device/discovery/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/env.hpp"

namespace talq {
namespace {

using Clock = std::chrono::steady_clock;

// A posix_spawn settings object, destroyed with its owner when its init
// succeeded.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&value_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &value_; }
  bool ok() const { return ok_; }

 private:
  T value_{};
  bool ok_ = false;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void wait_for(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// Kills the child's process group (and the child, should it have left the
// group) and reaps the child.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_for(pid);
}

// Reaps the child if it ends before the deadline; false when it did not.
bool reap_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Standard input from /dev/null, standard output into the pipe, standard
// error discarded and no other descriptor inherited.
bool redirect_streams(FileActions& actions, int output_fd) {
  return ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
         ::posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDOUT_FILENO) == 0 &&
         ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
         ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0;
}

// The child gets a process group of its own, so a time-out can end what it
// started too, and the signal state a program expects: nothing blocked and
// SIGPIPE at its default (the interpreter ignores it).
bool isolate_child(SpawnAttr& attr) {
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  return ::posix_spawnattr_setflags(attr.get(),
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
         ::posix_spawnattr_setpgroup(attr.get(), 0) == 0 &&
         ::posix_spawnattr_setsigmask(attr.get(), &empty_mask) == 0 &&
         ::posix_spawnattr_setsigdefault(attr.get(), &defaults) == 0;
}

// The null-terminated pointer array posix_spawn takes, after `first` when
// given; it points into `strings`, which must outlive it.
std::vector<char*> c_string_array(std::span<const std::string> strings, const std::string* first = nullptr) {
  std::vector<char*> array;
  array.reserve(strings.size() + 2);
  if (first != nullptr) array.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : strings) array.push_back(const_cast<char*>(text.c_str()));
  array.push_back(nullptr);
  return array;
}

// Everything written to `fd` until its end; nullopt when the deadline
// passes, reading fails or the output passes the cap.
std::optional<std::string> read_to_end(int fd, Clock::time_point deadline, std::size_t output_cap) {
  std::string output;
  char buffer[16384];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      return std::nullopt;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (got == 0) return output;
    if (output.size() + static_cast<std::size_t>(got) > output_cap) return std::nullopt;
    output.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<std::string> run_tool(const std::string& program, std::span<const std::string> args,
                                    const ToolLimits& limits, std::span<const std::string> environment) {
  if (!is_executable_file(program)) return std::nullopt;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return std::nullopt;
  if (!redirect_streams(actions, write_end.get()) || !isolate_child(attr)) return std::nullopt;
  std::vector<char*> argv = c_string_array(args, &program);
  std::vector<char*> envp = c_string_array(environment);

  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data()) != 0) {
    return std::nullopt;
  }
  write_end.reset();

  std::optional<std::string> output = read_to_end(read_end.get(), deadline, limits.output_cap);
  if (!output) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  read_end.reset();
  // Standard output is closed; the tool must still end within the limit.
  if (!reap_until(pid, deadline)) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  return output;
}

}  // namespace talq
