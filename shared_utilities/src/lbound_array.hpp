// Arrays with a lower bound of the caller's choosing (default 1), so that
// index arithmetic written for 1-based vectors and column-major matrices can
// be transcribed as it stands.
//
// An array is either not allocated or allocated, possibly with no elements;
// the two states are distinct (growth rules treat them differently).
// Copying copies the elements. Storage is a std::vector (with the allocator
// below), so data() can be handed to BLAS. Index checks are compiled in when TARVEX_BOUNDS_CHECK is
// defined (the sanitizer build) and abort on a bad index: a bad index is our
// own bug, never an input error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "alloc_guard.hpp"

namespace tarvex {

namespace detail {
[[noreturn]] inline void lbound_index_fault(const char* what, std::int64_t i, std::int64_t lo,
                                            std::int64_t hi) {
  std::fprintf(stderr, "lbound_array: %s index %lld outside %lld..%lld\n", what,
               static_cast<long long>(i), static_cast<long long>(lo),
               static_cast<long long>(hi));
  std::abort();
}
}  // namespace detail

// No single array may exceed this many bytes: a request beyond it can only
// come from a corrupt size, and asking the allocator for it would not fail
// cleanly everywhere (sanitizer allocators abort instead of throwing).
inline constexpr std::uint64_t max_array_bytes = std::uint64_t{1} << 40;

namespace detail {
// Runs an allocation; false where the allocator refused it.
template <class Allocate>
bool allocation_succeeds(Allocate& allocate_now) noexcept {
  return alloc_succeeds(allocate_now);
}
}  // namespace detail

template <class T>
bool array_size_acceptable(std::int64_t n) {
  return n >= 0 && static_cast<std::uint64_t>(n) <= max_array_bytes / sizeof(T);
}

// The standard allocator, except that an element made without a value
// (vector(n), resize(n), emplace_back()) is left unset when it is a number:
// the arrays below give every element a value unless their caller asks for
// storage it writes in full itself (allocate_uninitialised), and fresh
// storage that is zeroed first and then written again costs a pass over
// memory, and the page faults with it, for nothing. Other element types are
// value-initialised as usual.
template <class T>
struct Fresh_allocator {
  using value_type = T;
  Fresh_allocator() noexcept = default;
  template <class U>
  Fresh_allocator(const Fresh_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (std::is_arithmetic_v<U>) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U();
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const Fresh_allocator&, const Fresh_allocator&) noexcept { return true; }
};

// The elements of an array: a std::vector that compares with, and converts
// to, a plain std::vector of the same elements.
template <class T>
class Array_storage : public std::vector<T, Fresh_allocator<T>> {
  using Base = std::vector<T, Fresh_allocator<T>>;

 public:
  using Base::Base;
  Array_storage() = default;
  Array_storage(std::initializer_list<T> values) : Base(values) {}
  Array_storage& operator=(std::initializer_list<T> values) {
    Base::assign(values);
    return *this;
  }
  operator std::vector<T>() const { return std::vector<T>(this->begin(), this->end()); }
  friend bool operator==(const Array_storage& a, const Array_storage& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend bool operator==(const Array_storage& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
};

#ifdef TARVEX_BOUNDS_CHECK
#define TARVEX_CHECK_INDEX(what, i, lo, hi) \
  do {                                      \
    if ((i) < (lo) || (i) > (hi)) ::tarvex::detail::lbound_index_fault(what, i, lo, hi); \
  } while (0)
#else
#define TARVEX_CHECK_INDEX(what, i, lo, hi) ((void)0)
#endif

// One-dimensional array with bounds lbound()..ubound().
template <class T>
class Array1 {
  static_assert(!std::is_same_v<T, bool>,
                "std::vector<bool> has no data(); use Array1<std::uint8_t> for logicals");

 public:
  Array1() = default;
  // Allocated with bounds lower..upper (empty when upper < lower).
  Array1(std::int64_t lower, std::int64_t upper, const T& fill = T{}) { allocate(lower, upper, fill); }

  // An allocated array 1..n.
  static Array1 sized(std::int64_t n, const T& fill = T{}) { return Array1(1, n, fill); }
  // An allocated array 1..values.size() holding the values.
  static Array1 from(const std::vector<T>& values, std::int64_t lower = 1) {
    Array1 a;
    a.v_.assign(values.begin(), values.end());
    a.lb_ = lower;
    a.allocated_ = true;
    return a;
  }

  // Allocates lower..upper; a bad_alloc propagates (use try_allocate to get a flag).
  void allocate(std::int64_t lower, std::int64_t upper, const T& fill = T{}) {
    const std::int64_t n = upper >= lower ? upper - lower + 1 : 0;
    Array_storage<T> v(static_cast<std::size_t>(n), fill);
    v_.swap(v);
    lb_ = lower;
    allocated_ = true;
  }
  // As allocate, but the elements are left unset: only for a caller that
  // writes every element before anything reads it.
  void allocate_uninitialised(std::int64_t lower, std::int64_t upper) {
    static_assert(std::is_arithmetic_v<T>, "only numbers are left unset");
    const std::int64_t n = upper >= lower ? upper - lower + 1 : 0;
    Array_storage<T> v;
    v.resize(static_cast<std::size_t>(n));
    v_.swap(v);
    lb_ = lower;
    allocated_ = true;
  }
  // As allocate, but reports an allocation failure as false and leaves the array not allocated.
  bool try_allocate(std::int64_t lower, std::int64_t upper, const T& fill = T{}) noexcept {
    return try_allocating(lower, upper, [&] { allocate(lower, upper, fill); });
  }
  bool try_allocate_uninitialised(std::int64_t lower, std::int64_t upper) noexcept {
    return try_allocating(lower, upper, [&] { allocate_uninitialised(lower, upper); });
  }
  void deallocate() noexcept {
    Array_storage<T>().swap(v_);
    lb_ = 1;
    allocated_ = false;
  }

  bool allocated() const noexcept { return allocated_; }
  std::int64_t lbound() const noexcept { return lb_; }
  std::int64_t ubound() const noexcept { return lb_ + static_cast<std::int64_t>(v_.size()) - 1; }
  std::int64_t size() const noexcept { return static_cast<std::int64_t>(v_.size()); }
  bool empty() const noexcept { return v_.empty(); }

  T& operator()(std::int64_t i) {
    TARVEX_CHECK_INDEX("Array1", i, lb_, ubound());
    return v_[static_cast<std::size_t>(i - lb_)];
  }
  const T& operator()(std::int64_t i) const {
    TARVEX_CHECK_INDEX("Array1", i, lb_, ubound());
    return v_[static_cast<std::size_t>(i - lb_)];
  }

  T* data() noexcept { return v_.data(); }
  const T* data() const noexcept { return v_.data(); }
  Array_storage<T>& vec() noexcept { return v_; }
  const Array_storage<T>& vec() const noexcept { return v_; }
  auto begin() noexcept { return v_.begin(); }
  auto end() noexcept { return v_.end(); }
  auto begin() const noexcept { return v_.begin(); }
  auto end() const noexcept { return v_.end(); }

  void fill(const T& value) {
    for (auto& x : v_) x = value;
  }

  friend bool operator==(const Array1& a, const Array1& b) {
    return a.allocated_ == b.allocated_ && a.lb_ == b.lb_ && a.v_ == b.v_;
  }

 private:
  template <class Allocate>
  bool try_allocating(std::int64_t lower, std::int64_t upper, Allocate allocate_now) noexcept {
    const bool ok = (upper < lower || array_size_acceptable<T>(upper - lower + 1)) &&
                    detail::allocation_succeeds(allocate_now);
    if (!ok) deallocate();
    return ok;
  }

  Array_storage<T> v_;
  std::int64_t lb_ = 1;
  bool allocated_ = false;
};

// Two-dimensional array stored column by column (the first index runs
// fastest), with bounds lbound1()..ubound1() by lbound2()..ubound2().
template <class T>
class Array2 {
  static_assert(!std::is_same_v<T, bool>,
                "std::vector<bool> has no data(); use Array2<std::uint8_t> for logicals");

 public:
  Array2() = default;
  Array2(std::int64_t lower1, std::int64_t upper1, std::int64_t lower2, std::int64_t upper2,
         const T& fill = T{}) {
    allocate(lower1, upper1, lower2, upper2, fill);
  }
  // An allocated rows x columns array with lower bounds 1.
  static Array2 sized(std::int64_t rows, std::int64_t columns, const T& fill = T{}) {
    return Array2(1, rows, 1, columns, fill);
  }

  void allocate(std::int64_t lower1, std::int64_t upper1, std::int64_t lower2, std::int64_t upper2,
                const T& fill = T{}) {
    const std::int64_t n1 = upper1 >= lower1 ? upper1 - lower1 + 1 : 0;
    const std::int64_t n2 = upper2 >= lower2 ? upper2 - lower2 + 1 : 0;
    Array_storage<T> v(static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2), fill);
    take(std::move(v), lower1, lower2, n1, n2);
  }
  // As allocate, but the elements are left unset: only for a caller that
  // writes every element before anything reads it.
  void allocate_uninitialised(std::int64_t lower1, std::int64_t upper1, std::int64_t lower2,
                              std::int64_t upper2) {
    static_assert(std::is_arithmetic_v<T>, "only numbers are left unset");
    const std::int64_t n1 = upper1 >= lower1 ? upper1 - lower1 + 1 : 0;
    const std::int64_t n2 = upper2 >= lower2 ? upper2 - lower2 + 1 : 0;
    Array_storage<T> v;
    v.resize(static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2));
    take(std::move(v), lower1, lower2, n1, n2);
  }
  bool try_allocate(std::int64_t lower1, std::int64_t upper1, std::int64_t lower2,
                    std::int64_t upper2, const T& fill = T{}) noexcept {
    return try_allocating(lower1, upper1, lower2, upper2,
                          [&] { allocate(lower1, upper1, lower2, upper2, fill); });
  }
  bool try_allocate_uninitialised(std::int64_t lower1, std::int64_t upper1, std::int64_t lower2,
                                  std::int64_t upper2) noexcept {
    return try_allocating(lower1, upper1, lower2, upper2,
                          [&] { allocate_uninitialised(lower1, upper1, lower2, upper2); });
  }
  void deallocate() noexcept {
    Array_storage<T>().swap(v_);
    lb1_ = lb2_ = 1;
    n1_ = n2_ = 0;
    allocated_ = false;
  }

  bool allocated() const noexcept { return allocated_; }
  std::int64_t lbound1() const noexcept { return lb1_; }
  std::int64_t lbound2() const noexcept { return lb2_; }
  std::int64_t ubound1() const noexcept { return lb1_ + n1_ - 1; }
  std::int64_t ubound2() const noexcept { return lb2_ + n2_ - 1; }
  std::int64_t rows() const noexcept { return n1_; }
  std::int64_t columns() const noexcept { return n2_; }
  std::int64_t size() const noexcept { return n1_ * n2_; }
  bool empty() const noexcept { return v_.empty(); }

  T& operator()(std::int64_t i, std::int64_t j) {
    TARVEX_CHECK_INDEX("Array2 row", i, lb1_, ubound1());
    TARVEX_CHECK_INDEX("Array2 column", j, lb2_, ubound2());
    return v_[static_cast<std::size_t>((j - lb2_) * n1_ + (i - lb1_))];
  }
  const T& operator()(std::int64_t i, std::int64_t j) const {
    TARVEX_CHECK_INDEX("Array2 row", i, lb1_, ubound1());
    TARVEX_CHECK_INDEX("Array2 column", j, lb2_, ubound2());
    return v_[static_cast<std::size_t>((j - lb2_) * n1_ + (i - lb1_))];
  }

  // Column j as contiguous memory (for BLAS calls on one column).
  T* column(std::int64_t j) {
    TARVEX_CHECK_INDEX("Array2 column", j, lb2_, ubound2());
    return v_.data() + (j - lb2_) * n1_;
  }
  T* data() noexcept { return v_.data(); }
  const T* data() const noexcept { return v_.data(); }
  Array_storage<T>& vec() noexcept { return v_; }
  const Array_storage<T>& vec() const noexcept { return v_; }

  void fill(const T& value) {
    for (auto& x : v_) x = value;
  }

  friend bool operator==(const Array2& a, const Array2& b) {
    return a.allocated_ == b.allocated_ && a.lb1_ == b.lb1_ && a.lb2_ == b.lb2_ &&
           a.n1_ == b.n1_ && a.n2_ == b.n2_ && a.v_ == b.v_;
  }

 private:
  void take(Array_storage<T>&& v, std::int64_t lower1, std::int64_t lower2, std::int64_t n1,
            std::int64_t n2) noexcept {
    v_.swap(v);
    lb1_ = lower1;
    lb2_ = lower2;
    n1_ = n1;
    n2_ = n2;
    allocated_ = true;
  }
  template <class Allocate>
  bool try_allocating(std::int64_t lower1, std::int64_t upper1, std::int64_t lower2,
                      std::int64_t upper2, Allocate allocate_now) noexcept {
    const std::int64_t n1 = upper1 >= lower1 ? upper1 - lower1 + 1 : 0;
    const std::int64_t n2 = upper2 >= lower2 ? upper2 - lower2 + 1 : 0;
    const bool too_big =
        n2 > 0 && (!array_size_acceptable<T>(n1) || n1 > static_cast<std::int64_t>(max_array_bytes / sizeof(T)) / n2);
    const bool ok = !too_big && detail::allocation_succeeds(allocate_now);
    if (!ok) deallocate();
    return ok;
  }

  Array_storage<T> v_;
  std::int64_t lb1_ = 1, lb2_ = 1, n1_ = 0, n2_ = 0;
  bool allocated_ = false;
};

// Position of element (i, j), j <= i, of a packed lower triangle stored row
// by row, counted from 1: i(i-1)/2 + j, in 64 bits.
inline std::int64_t packed_lower(std::int64_t i, std::int64_t j) {
  TARVEX_CHECK_INDEX("packed_lower column", j, std::int64_t{1}, i);
  return i * (i - 1) / 2 + j;
}

}  // namespace tarvex
