// Index sorts (see sorting.hpp).
//
// The shared quicksort is one template over a key policy that compares two
// records and a record with a held key. Its scans are bounded by the range
// ends as well as by the median-of-three sentinels: the sentinels alone would
// not stop them when keys are NaN or when a held text (cut to 60 characters)
// compares differently from the full text.
#include "numerics/sorting.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <string_view>

#include "alloc_utils.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Ranges of this many records or fewer are left to the insertion pass.
constexpr i64 insertion_cutoff = 9;
// Pending ranges: 31 suffice up to 10^10 records since the larger part is
// the one deferred; room for 64 covers any index vector we could allocate.
constexpr int stack_ranges = 64;

// 1-based view of contiguous storage: v[1] is the first element.
template <class T>
struct One_based {
  T* first;
  T& operator[](i64 i) const { return first[i - 1]; }
};

// Shifts greater records up one place and drops the current one into the gap. Keys 3, 1, 2 take
// the index from 1,2,3 to 2,1,3 and then 2,3,1.
template <class Policy>
void insertion_pass(const Policy& key, One_based<i64> index, i64 n) {
  for (i64 i = 2; i <= n; ++i) {
    if (!key.gt(index[i - 1], index[i])) continue;
    const i64 rec = index[i];
    const auto held = key.hold(rec);
    i64 j = i - 1;
    while (j >= 1 && key.gt_held(index[j], held)) {
      index[j + 1] = index[j];
      --j;
    }
    index[j + 1] = rec;
  }
}

// index[1..n] set to 1..n and sorted by the policy's key.
template <class Policy>
void shared_quicksort(const Policy& key, One_based<i64> index, i64 n) {
  if (n <= 0) return;
  for (i64 i = 1; i <= n; ++i) index[i] = i;
  if (n > insertion_cutoff) {
    i64 stack_l[stack_ranges], stack_r[stack_ranges];
    int depth = 0;
    i64 l = 1, r = n;
    for (;;) {
      const i64 p = (l + r) / 2;
      // Puts the middle of the three keys at p as the pivot. Keys 5, 9, 2 at l, p, r skip this
      // swap and are rotated below to 2, 5, 9.
      if (key.gt(index[l], index[p])) std::swap(index[l], index[p]);
      if (key.gt(index[p], index[r])) {
        const i64 at_p = index[p];
        if (key.gt(index[l], index[r])) {
          index[p] = index[l];
          index[l] = index[r];
        } else {
          index[p] = index[r];
        }
        index[r] = at_p;
      }
      // The key is held rather than its position, because the swaps below may move the pivot's
      // record.
      const auto v = key.hold(index[p]);
      i64 i = l, j = r;
      for (;;) {
        // Both scans step before testing, since the records at l and r are already on their proper
        // sides. They also stop on keys equal to the pivot, so runs of equal keys are split
        // between the two parts.
        do ++i;
        while (i < r && key.lt_held(index[i], v));
        do --j;
        while (j > l && key.gt_held(index[j], v));
        if (i < j) {
          std::swap(index[i], index[j]);
        } else {
          break;
        }
      }
      // If the scans meet (i == j), that record is in neither part and already in place. With l =
      // 1, r = 20, i = 15, j = 14 the sizes are 14 and 6, so the loop goes on with the 14 and
      // stacks nothing.
      const i64 left = i - l;   // [l, i - 1]
      const i64 right = r - j;  // [j + 1, r]
      bool pop = false;
      if (left > right) {
        if (right > insertion_cutoff) {
          assert(depth < stack_ranges);
          stack_l[depth] = l;
          stack_r[depth] = i - 1;
          ++depth;
          l = j + 1;
        } else if (left > insertion_cutoff) {
          r = i - 1;
        } else {
          pop = true;
        }
      } else {
        if (left > insertion_cutoff) {
          assert(depth < stack_ranges);
          stack_l[depth] = j + 1;
          stack_r[depth] = r;
          ++depth;
          r = i - 1;
        } else if (right > insertion_cutoff) {
          l = j + 1;
        } else {
          pop = true;
        }
      }
      if (pop) {
        if (depth == 0) break;
        --depth;
        l = stack_l[depth];
        r = stack_r[depth];
      }
    }
  }
  // The ranges left short are already in order among themselves, so one pass over the whole index
  // finishes them with short moves.
  insertion_pass(key, index, n);
}

template <class T>
struct Scalar_keys {
  One_based<const T> k;  // k[rec], rec = 1..n
  bool gt(i64 a, i64 b) const { return k[a] > k[b]; }
  T hold(i64 a) const { return k[a]; }
  bool lt_held(i64 a, T v) const { return k[a] < v; }
  bool gt_held(i64 a, T v) const { return k[a] > v; }
};

// Orders columns by row 2, with row 1 breaking ties: column (7, 1) comes before (2, 3) because 1 <
// 3.
struct Pair_keys {
  const Array2<double>* k;
  struct Held {
    double second, first;
  };
  Held hold(i64 a) const { return {(*k)(2, a), (*k)(1, a)}; }
  static bool less(const Held& x, const Held& y) {
    return x.second < y.second || (x.second == y.second && x.first < y.first);
  }
  bool gt(i64 a, i64 b) const { return less(hold(b), hold(a)); }
  bool lt_held(i64 a, const Held& v) const { return less(hold(a), v); }
  bool gt_held(i64 a, const Held& v) const { return less(v, hold(a)); }
};

struct Row_keys {
  const Array2<double>* m;
  i64 row;
  double key(i64 a) const { return (*m)(row, a); }
  bool gt(i64 a, i64 b) const { return key(a) > key(b); }
  double hold(i64 a) const { return key(a); }
  bool lt_held(i64 a, double v) const { return key(a) < v; }
  bool gt_held(i64 a, double v) const { return key(a) > v; }
};

// -1, 0, 1 as x is below, equal to or above y, the shorter padded by blanks.
int compare_padded(std::string_view x, std::string_view y) {
  const std::size_t n = std::max(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes compare unsigned, so codes above 127 sort after ASCII; a tab sorts below the padding
    // blank.
    const unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : ' ';
    const unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : ' ';
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return 0;
}

struct Text_keys {
  const Array1<std::string>* t;
  std::string_view key(i64 a) const { return (*t)(a); }
  bool gt(i64 a, i64 b) const { return compare_padded(key(a), key(b)) > 0; }
  // The view points into the stored text and stays valid because the sort moves only index
  // entries.
  std::string_view hold(i64 a) const {
    return key(a).substr(0, static_cast<std::size_t>(sortax_held_length));
  }
  bool lt_held(i64 a, std::string_view v) const { return compare_padded(key(a), v) < 0; }
  bool gt_held(i64 a, std::string_view v) const { return compare_padded(key(a), v) > 0; }
};

// Needs n >= 1, as the address of element 1 is taken. The array may start below 1; those elements
// are left alone.
One_based<i64> one_based(Array1<i64>& index, i64 n) {
  assert(index.lbound() <= 1 && index.ubound() >= n);
  (void)n;
  return {&index(1)};
}

}  // namespace

// Earlier contents of index(1..n) are overwritten with the record numbers in ascending key order;
// the keys stay where they are. With n <= 0 index is left as it was.
void sortix(std::int64_t n, const Array1<std::int64_t>& keys, Array1<std::int64_t>& index) {
  if (n <= 0) return;
  assert(keys.lbound() <= 1 && keys.ubound() >= n);
  shared_quicksort(Scalar_keys<i64>{{&keys(1)}}, one_based(index, n), n);
}

void sortrx(std::int64_t n, const Array1<double>& keys, Array1<std::int64_t>& index) {
  if (n <= 0) return;
  assert(keys.lbound() <= 1 && keys.ubound() >= n);
  shared_quicksort(Scalar_keys<double>{{&keys(1)}}, one_based(index, n), n);
}

void sortd1(std::int64_t n, const Array1<double>& keys, Array1<std::int64_t>& index) {
  sortrx(n, keys, index);
}

void sortd2(std::int64_t n, const Array2<double>& keys, Array1<std::int64_t>& index) {
  if (n <= 0) return;
  shared_quicksort(Pair_keys{&keys}, one_based(index, n), n);
}

void sortd3(std::int64_t n, std::int64_t k, const Array2<double>& matrix,
            Array1<std::int64_t>& index) {
  if (n <= 0) return;
  shared_quicksort(Row_keys{&matrix, k}, one_based(index, n), n);
}

void sortax(std::int64_t n, const Array1<std::string>& texts, Array1<std::int64_t>& index) {
  if (n <= 0) return;
  shared_quicksort(Text_keys{&texts}, one_based(index, n), n);
}

// Unlike the sorts above, this one reads index as input: index(1..n) must already hold the record
// numbers, which are then permuted into ascending order of keys(1, rec).
void myquicksort(Error_handler& errh, const Array2<std::int64_t>& keys,
                 Array1<std::int64_t>& index, std::int64_t n) {
  Frame frame(errh, "MYQUICKSORT");
  constexpr i64 initial_stack = 500;
  constexpr i64 cutoff = 7;
  Array1<i64> stack;
  if (!stack.try_allocate(1, initial_stack, 0)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = initial_stack});
    return;
  }
  if (n <= 1) return;
  const One_based<i64> ix = one_based(index, n);
  auto key = [&keys](i64 rec) { return keys(1, rec); };

  i64 jstack = 0;
  i64 l = 1, r = n;
  for (;;) {
    // Ranges of up to 7 records are insertion-sorted at once, then the latest pending range is
    // taken up; an empty stack ends the sort.
    if (r - l < cutoff) {
      for (i64 j = l + 1; j <= r; ++j) {
        const i64 rec = ix[j];
        const i64 v = key(rec);
        i64 i = j - 1;
        while (i >= l && key(ix[i]) > v) {
          ix[i + 1] = ix[i];
          --i;
        }
        ix[i + 1] = rec;
      }
      if (jstack == 0) break;
      r = stack(jstack);
      l = stack(jstack - 1);
      jstack -= 2;
      continue;
    }
    const i64 k = (l + r) / 2;
    // Parks the middle record at l + 1. The three swaps then leave the keys at l, l + 1 and r in
    // ascending order, so the scans can start at l + 2 and r - 1.
    std::swap(ix[k], ix[l + 1]);
    if (key(ix[l]) > key(ix[r])) std::swap(ix[l], ix[r]);
    if (key(ix[l + 1]) > key(ix[r])) std::swap(ix[l + 1], ix[r]);
    if (key(ix[l]) > key(ix[l + 1])) std::swap(ix[l], ix[l + 1]);
    const i64 pivot = ix[l + 1];
    const i64 v = key(pivot);
    i64 i = l + 1, j = r;
    for (;;) {
      do ++i;
      while (i < r && key(ix[i]) < v);
      do --j;
      while (j > l && key(ix[j]) > v);
      if (j < i) break;
      std::swap(ix[i], ix[j]);
    }
    // The scan left j on a record not above the pivot, so that record can go to l + 1 while the
    // pivot takes its final place at j.
    ix[l + 1] = ix[j];
    ix[j] = pivot;
    jstack += 2;
    // Each pending range takes two slots, its right end above its left. If the stack cannot grow,
    // index is left partly sorted but still holds the same records.
    if (jstack > stack.ubound()) {
      reallocate_integer_i8b_1d(errh, stack, {.n = jstack, .keep = true, .fill = 0});
      if (errh.terminate) return;
    }
    // The right part has r - i + 1 records, the left j - l. Deferring the larger keeps the number
    // of pending ranges to about log2(n).
    if (r - i + 1 >= j - l) {
      stack(jstack) = r;
      stack(jstack - 1) = i;
      r = j - 1;
    } else {
      stack(jstack) = j - 1;
      stack(jstack - 1) = l;
      l = i;
    }
  }
}

}  // namespace tarvex
