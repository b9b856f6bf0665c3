// Standard vectors whose long storage lies on large pages. A vector of
// large_array_bytes or more starts on a large-page boundary, its whole large
// pages advised as large pages: first touch then costs one fault a large
// page instead of one a small page (the kernel's work per fault, not the
// zeroing, is most of the cost of first touch), which for the long work
// arrays of a fit is a share of its time. The tail past the last whole large
// page stays on small pages, so no more memory is touched than the vector's
// own; the contents, and so every result, are the same either way.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "large_pages.hpp"

namespace tarvex {

inline constexpr std::size_t large_array_bytes = large_page_bytes;

// Storage for `bytes` bytes placed as above; null when there is none.
// Released with std::free.
inline void* large_array_memory(std::size_t bytes) noexcept {
  void* p = nullptr;
  if (posix_memalign(&p, large_page_bytes, bytes) != 0) return nullptr;
  advise_large_pages(p, bytes);
  return p;
}

// The standard allocator, except that storage of large_array_bytes or more
// is large_array_memory.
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

template <class T>
using Paged_vector = std::vector<T, Large_page_allocator<T>>;

}  // namespace tarvex
