#include "base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/error.hpp"

namespace talq {
namespace {

// Reads to the end, or fails with EFBIG once more than `max_bytes` came;
// returns 0 or the errno of the failure.
int read_to_end(int fd, std::string& out, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  struct stat st;
  std::size_t chunk = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One read past the size tells the end without a second round.
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::size_t used = 0;
  for (;;) {
    // Never more than one byte past the cap: that byte tells a file too long.
    const std::size_t want = max_bytes - used < chunk ? max_bytes - used + 1 : chunk;
    if (out.size() - used < want) out.resize(used + want);
    const ssize_t n = ::read(fd, out.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(used);
      return errno;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) {
      out.clear();
      return EFBIG;
    }
    chunk = 64 * 1024;
  }
  out.resize(used);
  return 0;
}

int open_retrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string not_regular_file_text(unsigned int mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "not a regular file (a FIFO)";
    case S_IFSOCK: return "not a regular file (a socket)";
    case S_IFCHR: return "not a regular file (a character device)";
    case S_IFBLK: return "not a regular file (a block device)";
    case S_IFDIR: return "not a regular file (a directory)";
    case S_IFLNK: return "not a regular file (a symbolic link)";
    default: return "not a regular file";
  }
}

std::string file_read_failure_text(const FileReadFailure& failure) {
  if (failure.step == FileReadFailure::Step::NotRegular)
    return not_regular_file_text(static_cast<unsigned>(failure.error));
  return os_error_text(failure.error);
}

std::expected<std::string, FileReadFailure> read_regular_file(const std::string& path, std::size_t max_bytes) {
  const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FileReadFailure{FileReadFailure::Step::Open, errno});
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileReadFailure{FileReadFailure::Step::Open, err});
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadFailure{FileReadFailure::Step::Read, EISDIR});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadFailure{FileReadFailure::Step::NotRegular, static_cast<int>(st.st_mode & S_IFMT)});
  }
  // A regular file never waits; reads are plain again from here.
  if (const int now = ::fcntl(fd, F_GETFL); now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  std::string text;
  const int err = read_to_end(fd, text, max_bytes);
  ::close(fd);
  if (err != 0) return std::unexpected(FileReadFailure{FileReadFailure::Step::Read, err});
  return text;
}

}  // namespace talq
