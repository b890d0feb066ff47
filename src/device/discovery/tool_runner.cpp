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
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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
  if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
    return std::nullopt;
  }
  // The child gets a process group of its own, so a time-out can end what it
  // started too, and the signal state a program expects: nothing blocked and
  // SIGPIPE at its default (the interpreter ignores it).
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF) != 0 ||
      ::posix_spawnattr_setpgroup(attr.get(), 0) != 0 || ::posix_spawnattr_setsigmask(attr.get(), &empty_mask) != 0 ||
      ::posix_spawnattr_setsigdefault(attr.get(), &defaults) != 0) {
    return std::nullopt;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data()) != 0) {
    return std::nullopt;
  }
  write_end.reset();

  std::string output;
  char buffer[16384];
  for (;;) {
    pollfd waiting{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      kill_and_reap(pid);
      return std::nullopt;
    }
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (got == 0) break;
    if (output.size() + static_cast<std::size_t>(got) > limits.output_cap) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    output.append(buffer, static_cast<std::size_t>(got));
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
