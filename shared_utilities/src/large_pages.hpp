// Memory that the kernel is asked to back with large pages. Arrays read at
// random across many megabytes (the ordering's per-equation arrays, a
// dense block whose columns lie a page apart) otherwise miss the address
// translation on nearly every read. The request is a hint the kernel may
// ignore: the contents, and so every result, are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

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

// Arrays of large_array_bytes or more start on a large-page boundary, their
// whole large pages advised as large pages: first touch then costs one fault
// a large page instead of one a small page (the kernel's work per fault, not
// the zeroing, is most of the cost of first touch). The tail past the last
// whole large page stays on small pages, so no more memory is touched than
// the array's own.
inline constexpr std::size_t large_array_bytes = large_page_bytes;

// Storage for `bytes` bytes (at least large_array_bytes) placed as above;
// null when there is none. Released with std::free.
inline void* large_array_memory(std::size_t bytes) noexcept {
  void* p = nullptr;
  if (posix_memalign(&p, large_page_bytes, bytes) != 0) return nullptr;
  advise_large_pages(p, bytes);
  return p;
}

// The standard allocator, except that storage of large_array_bytes or more
// is large_array_memory: for the long work arrays of a fit that live in
// standard vectors.
template <class T>
struct Large_page_allocator {
  using value_type = T;
  Large_page_allocator() noexcept = default;
  template <class U>
  Large_page_allocator(const Large_page_allocator<U>&) noexcept {}
  static constexpr bool on_large_pages(std::size_t n) noexcept {
    return alignof(T) <= large_page_bytes && n >= large_array_bytes / sizeof(T);
  }
  T* allocate(std::size_t n) {
    if (!on_large_pages(n)) return std::allocator<T>{}.allocate(n);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = large_array_memory(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (on_large_pages(n)) {
      std::free(p);
    } else {
      std::allocator<T>{}.deallocate(p, n);
    }
  }
  friend bool operator==(const Large_page_allocator&, const Large_page_allocator&) noexcept { return true; }
};

// A standard vector on the allocator above.
template <class T>
using Paged_vector = std::vector<T, Large_page_allocator<T>>;

}  // namespace tarvex
