#include "base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talq {
namespace {

// Reads to the end; returns 0 or the errno of the failure.
int read_to_end(int fd, std::string& out) {
  struct stat st;
  std::size_t chunk = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One read past the size tells the end without a second round.
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < chunk) out.resize(used + chunk);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(used);
      return errno;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    chunk = 64 * 1024;
  }
  out.resize(used);
  return 0;
}

}  // namespace

std::expected<std::string, FileReadFailure> read_whole_file(const std::string& path, FileOpenWait wait) {
  const int flags = O_RDONLY | O_CLOEXEC | (wait == FileOpenWait::DontWait ? O_NONBLOCK : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileReadFailure{FileReadFailure::Step::Open, errno});
  if (wait == FileOpenWait::DontWait) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  std::string text;
  const int err = read_to_end(fd, text);
  ::close(fd);
  if (err != 0) return std::unexpected(FileReadFailure{FileReadFailure::Step::Read, err});
  return text;
}

}  // namespace talq
