// Storage of the ordering's per-equation arrays (internal to g5veorb*.cpp).
// A large model's ordering reads these arrays at random, one equation's
// entry per neighbour of every pivot, so with small pages nearly every read
// also misses the address translation. An array of at least one large page
// is therefore laid on large-page boundaries and the kernel is asked to back
// it with large pages (a request it may ignore: the contents and results
// are the same either way). Smaller arrays come from the ordinary allocator.
// Page_allocator serves the containers (its failure throws as the heap's
// does); allocate_per_equation lays out the scalars of equations 1..n and
// reports a failed allocation as false.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "lbound_array.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvex::eorb {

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

template <class T>
struct Page_allocator {
  using value_type = T;
  Page_allocator() = default;
  template <class U>
  Page_allocator(const Page_allocator<U>&) noexcept {}

  static bool large(std::size_t n) { return n >= large_page_bytes / sizeof(T); }

  T* allocate(std::size_t n) {
    if (!large(n)) return std::allocator<T>().allocate(n);
    if (n > max_array_bytes / sizeof(T)) throw std::bad_alloc();
    void* p = large_page_memory(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!large(n)) std::allocator<T>().deallocate(p, n);
    else std::free(p);
  }
  template <class U>
  bool operator==(const Page_allocator<U>&) const noexcept {
    return true;
  }
};

// Values of equations 1..n (the ordering's counts, scores, marks and groups),
// zero, the whole large pages inside them asked for as such: the storage is
// left unset until the hint is given, so the zeros are the first touch.
// False, with nothing held, when there is no memory for them.
template <class T>
bool allocate_per_equation(Array1<T>& values, std::int64_t n) noexcept {
  static_assert(std::is_arithmetic_v<T>);
  if (!values.try_allocate_uninitialised(1, std::max<std::int64_t>(n, 1))) return false;
  const std::size_t bytes = static_cast<std::size_t>(values.size()) * sizeof(T);
  if (bytes >= large_page_bytes) advise_large_pages(values.data(), bytes);
  std::memset(static_cast<void*>(values.data()), 0, bytes);
  return true;
}

}  // namespace tarvex::eorb
