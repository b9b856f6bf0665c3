// Storage of the ordering's per-equation arrays (internal to g5veorb*.cpp).
// A large model's ordering reads these arrays at random, one equation's
// entry per neighbour of every pivot, so an array of at least one large page
// is laid on large pages (large_pages.hpp). Smaller arrays come from the
// ordinary allocator.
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

#include "large_pages.hpp"
#include "lbound_array.hpp"

namespace tarvex::eorb {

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
