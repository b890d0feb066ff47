// The one whole-file reader: opens a path, reads it to the end and closes it.
// Callers word the failure themselves (each operation has its own error
// text) and check the text's encoding where they need text. Blocking; safe
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>

namespace talq {

struct FileReadFailure {
  // NotRegular: the path names a FIFO, a socket or a device, which is never
  // read (it could block forever or never end); `error` then holds the
  // file's type bits (S_IFIFO...).
  enum class Step { Open, Read, NotRegular };
  Step step;
  int error;  // errno of the failing step
};

// The failure's text: the OS error's text, or "not a regular file (a FIFO)".
std::string file_read_failure_text(const FileReadFailure& failure);
// "not a regular file (a FIFO)" for the type bits of st_mode.
std::string not_regular_file_text(unsigned int mode);

// The whole content of a regular file, following symbolic links. Opened
// without waiting and checked before any read: anything but a regular file
// is refused (NotRegular), except a directory, whose read fails with EISDIR
// like any other read. A file longer than `max_bytes` fails its read with
// EFBIG after at most max_bytes + 1 bytes (files such as those of /proc and
// /sys tell no size before they are read). The path must not contain a NUL
// byte (the C library would stop there); callers refuse such paths first.
std::expected<std::string, FileReadFailure> read_regular_file(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace talq
