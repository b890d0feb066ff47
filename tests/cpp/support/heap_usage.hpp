// Bytes the process's allocator has handed out and not yet taken back, for
// tests that check a component gives memory back. Under AddressSanitizer and
// ThreadSanitizer the sanitizer's allocator serves every allocation, so its
// own count is read; otherwise glibc's, over every arena (mallinfo2), counting
// large blocks served by mmap too. Read it from the test's own thread while
// no other thread allocates.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here rather than through <sanitizer/allocator_interface.h>: the
// runtime always exports it, but not every compiler package ships the header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace talq::testing {

inline std::size_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace talq::testing
