// Test helper: runs a piece of a test in a forked child process, for checks
// that lower the process's limits or use up its resources, or that show what
// a fork leaves behind. The body runs in the child and answers what went
// wrong, or the empty text when all held; the parent gets that text back (or
// how the child ended, when it did not return). Only the calling thread goes
// on in the child: call it while the test has no other threads, unless what
// they leave behind is the point of the test.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace talq::testing {

// Builds under a sanitizer report a failed allocation instead of failing
// it: tests that need one run in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// ThreadSanitizer ends a child that starts a thread when its parent had
// threads running at the fork.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkedChildMayStartThreads = false;
#else
inline constexpr bool kForkedChildMayStartThreads = true;
#endif

// An address-space limit `extra` bytes above what the process maps now, for
// setrlimit(RLIMIT_AS) in a child; measured before the child forks.
inline rlimit address_space_with(std::size_t extra) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return {pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra, RLIM_INFINITY};
}

inline std::string in_child_process(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == -1) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string problem = body();
    for (std::size_t done = 0; done < problem.size();) {
      const ssize_t n = ::write(pipe_fds[1], problem.data() + done, problem.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::_Exit(problem.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string problem;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    problem.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (problem.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) return "child failed without a message";
  return problem;
}

}  // namespace talq::testing
