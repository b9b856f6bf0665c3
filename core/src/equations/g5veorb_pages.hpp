// Storage of the ordering's per-equation arrays (internal to g5veorb*.cpp).
// A large model's ordering reads these arrays at random, one equation's
// entry per neighbour of every pivot, so with small pages nearly every read
// also misses the address translation. An array of at least one large page
// is therefore laid on large-page boundaries and the kernel is asked to back
// it with large pages (a request it may ignore: the contents and results
// are the same either way). Smaller arrays come from the ordinary allocator.
// Page_allocator serves the containers (its failure throws as the heap's
// does); Per_equation_values holds the scalars of equations 1..n and reports
// a failed allocation as false.
#pragma once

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

// Memory for `bytes` bytes on large-page boundaries, the kernel asked to back
// it with large pages; null when there is none. Released with std::free
// (Free_memory, as an owner's deleter).
inline void* large_page_memory(std::size_t bytes) noexcept {
  const std::size_t rounded = (bytes + large_page_bytes - 1) / large_page_bytes * large_page_bytes;
  void* p = std::aligned_alloc(large_page_bytes, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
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

// Values of equations 1..n, zero when allocated.
template <class T>
class Per_equation_values {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // False, holding nothing, when there is no memory for n values.
  bool try_allocate(std::int64_t n) noexcept {
    values_.reset();
    n_ = 0;
    if (n < 0 || !array_size_acceptable<T>(n + 1)) return false;
    const std::size_t count = static_cast<std::size_t>(n) + 1, bytes = count * sizeof(T);
    void* p = nullptr;
    if (bytes >= large_page_bytes) {
      p = large_page_memory(bytes);
      if (p != nullptr) std::memset(p, 0, bytes);
    } else {
      p = std::calloc(count, sizeof(T));
    }
    if (p == nullptr) return false;
    values_.reset(static_cast<T*>(p));
    n_ = n;
    return true;
  }
  T& operator()(std::int64_t e) {
    TARVEX_CHECK_INDEX("Per_equation_values", e, 1, n_);
    return values_.get()[e];
  }
  const T& operator()(std::int64_t e) const {
    TARVEX_CHECK_INDEX("Per_equation_values", e, 1, n_);
    return values_.get()[e];
  }

 private:
  std::unique_ptr<T, Free_memory> values_;
  std::int64_t n_ = 0;
};

}  // namespace tarvex::eorb
