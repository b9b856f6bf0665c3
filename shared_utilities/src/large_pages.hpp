// Memory that the kernel is asked to back with large pages. Arrays read at
// random across many megabytes (the ordering's per-equation arrays, a
// dense block whose columns lie a page apart) otherwise miss the address
// translation on nearly every read. The request is a hint the kernel may
// ignore: the contents, and so every result, are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvex {

inline constexpr std::size_t large_page_bytes = std::size_t{2} << 20;

// Asks the kernel to back the whole large pages inside [p, p + bytes) with
// large pages: a hint it may ignore, which changes no contents.
inline void advise_large_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (from + large_page_bytes - 1) / large_page_bytes * large_page_bytes;
  const std::uintptr_t end = (from + bytes) / large_page_bytes * large_page_bytes;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Memory for `bytes` bytes on large-page boundaries, the kernel asked to back
// it with large pages; null when there is none. Released with std::free
// (Free_memory, as an owner's deleter).
inline void* large_page_memory(std::size_t bytes) noexcept {
  const std::size_t rounded = (bytes + large_page_bytes - 1) / large_page_bytes * large_page_bytes;
  void* p = std::aligned_alloc(large_page_bytes, rounded);
  if (p != nullptr) advise_large_pages(p, rounded);
  return p;
}

struct Free_memory {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace tarvex
