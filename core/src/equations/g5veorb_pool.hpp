// Storage of the hash sets of a large model's working rows (internal to
// g5veorb*.cpp): blocks of power-of-two sizes (the sets' own sizes) cut from
// chunks on large pages, a freed block kept on the list of its size for the
// next set that grows to it. The merges probe the sets of random rows, so
// sets packed on large pages miss the address translation far less often
// than sets spread over the heap's small pages, and a set's growth or free
// costs a list push or pop. Blocks above the largest size come from the heap
// and go back to it. The pool belongs to one ordering call; once closed (the
// call is ending) the frees of pooled blocks do nothing and the chunks go
// with the pool. Allocation failure throws as the heap's does.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "equations/g5veorb_pages.hpp"

namespace tarvex::eorb {

class Row_pool {
 public:
  Row_pool() = default;
  Row_pool(const Row_pool&) = delete;
  Row_pool& operator=(const Row_pool&) = delete;

  void* take(std::size_t bytes) {
    const int k = size_class(bytes);
    if (k > max_shift) return ::operator new(bytes);
    void*& head = free_[static_cast<std::size_t>(k)];
    if (head != nullptr) {
      void* p = head;
      std::memcpy(&head, p, sizeof(void*));
      return p;
    }
    const std::size_t size = std::size_t{1} << k;
    if (left_ < size) {
      void* chunk = large_page_memory(chunk_bytes);
      if (chunk == nullptr) throw std::bad_alloc();
      chunks_.emplace_back(static_cast<std::byte*>(chunk));
      next_ = chunks_.back().get();
      left_ = chunk_bytes;
    }
    void* p = next_;
    next_ += size;
    left_ -= size;
    return p;
  }

  void give(void* p, std::size_t bytes) {
    const int k = size_class(bytes);
    if (k > max_shift) {
      ::operator delete(p);
      return;
    }
    if (closed_) return;
    void*& head = free_[static_cast<std::size_t>(k)];
    std::memcpy(p, &head, sizeof(void*));
    head = p;
  }

  // From now on pooled blocks are not handed back one by one.
  void close() { closed_ = true; }

 private:
  static constexpr int min_shift = 4;   // 16 bytes: room for the list link
  static constexpr int max_shift = 20;  // larger blocks come from the heap
  static constexpr std::size_t chunk_bytes = std::size_t{4} << 20;
  static_assert(chunk_bytes >= (std::size_t{1} << max_shift));

  static int size_class(std::size_t bytes) {
    return bytes <= (std::size_t{1} << min_shift) ? min_shift : static_cast<int>(std::bit_width(bytes - 1));
  }

  std::array<void*, max_shift + 1> free_{};  // per size class, links inside the blocks
  std::vector<std::unique_ptr<std::byte, Free_memory>> chunks_;
  std::byte* next_ = nullptr;  // the unused rest of the last chunk
  std::size_t left_ = 0;
  bool closed_ = false;
};

// A container allocator drawing on a Row_pool; without a pool it is the
// heap's allocator. It travels with the storage on swaps and assignments, so
// every block is given back to where it came from.
template <class T>
struct Pool_allocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  Row_pool* pool = nullptr;

  Pool_allocator() = default;
  explicit Pool_allocator(Row_pool* p) : pool(p) {}
  template <class U>
  Pool_allocator(const Pool_allocator<U>& other) : pool(other.pool) {}  // NOLINT: rebinding converts implicitly

  T* allocate(std::size_t n) {
    if (pool == nullptr) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(pool->take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (pool == nullptr) std::allocator<T>{}.deallocate(p, n);
    else pool->give(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const Pool_allocator<U>& other) const {
    return pool == other.pool;
  }
};

}  // namespace tarvex::eorb
