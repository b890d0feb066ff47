// The one whole-file reader: opens a path, reads it to the end and closes it.
// Callers word the failure themselves (each operation has its own error
// text) and check the text's encoding where they need text. Blocking; safe
// from any thread.
#pragma once

#include <expected>
#include <string>

namespace talq {

struct FileReadFailure {
  enum class Step { Open, Read };
  Step step;
  int error;  // errno of the failing step
};

enum class FileOpenWait {
  // A plain open: a FIFO without a writer blocks until one comes.
  Block,
  // Opened without waiting, so a FIFO without a writer reads as empty; the
  // reads then block as usual.
  DontWait,
};

// The path must not contain a NUL byte (the C library would stop there);
// callers refuse such paths first.
std::expected<std::string, FileReadFailure> read_whole_file(const std::string& path,
                                                            FileOpenWait wait = FileOpenWait::Block);

}  // namespace talq
