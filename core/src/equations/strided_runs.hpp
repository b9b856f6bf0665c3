// Long integer sequences that mostly follow simple rules, held by their
// rules: the copy-out's map and the absorption's kept pattern rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvex {

// A sequence of integers held as stretches: where at least
// `strided_min_run` values in turn follow one rule (a first value, a step,
// and a change of the step from one value to the next), the stretch is that
// rule and its length; the values between such stretches are listed one by
// one. The dense tail of a factor gives the copy-out long stretches (rows
// falling by one a slot, columns by one a position, and the slots of a row
// stepping by the lengths of the columns, which shrink by one a column), so
// the map's size follows the number of its rows and columns rather than of
// its elements; a sparse sequence costs the listed values and little more.
inline constexpr std::int64_t strided_min_run = 16;

template <class T>
struct Strided_runs {
  // Stretch of values begin .. (next stretch's begin) - 1: value begin + t
  // is first + stride * t + bend * t (t - 1) / 2 when at < 0, else
  // listed[at + t]. Every term stays within the range of the values, as a
  // stretch only holds values of T.
  struct Run {
    std::int64_t begin = 0, first = 0, stride = 0, bend = 0, at = -1;
  };
  std::vector<Run> runs;
  std::vector<T> listed;
  std::int64_t count = 0;

  std::int64_t size() const { return count; }
  bool empty() const { return count == 0; }
  std::size_t bytes() const { return runs.size() * sizeof(Run) + listed.size() * sizeof(T); }
  void clear() {
    runs = {};
    listed = {};
    count = 0;
  }
  // The stretch holding value j (0 <= j < count).
  std::size_t run_of(std::int64_t j) const {
    std::size_t lo = 0, hi = runs.size();
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (runs[mid].begin <= j) lo = mid;
      else hi = mid;
    }
    return lo;
  }
  std::int64_t end_of(std::size_t r) const { return r + 1 < runs.size() ? runs[r + 1].begin : count; }
  // Calls use(b, e, run) for the stretches' parts inside values lo .. hi - 1, in turn.
  template <class Use>
  void each_part(std::int64_t lo, std::int64_t hi, const Use& use) const {
    if (lo >= hi) return;
    for (std::size_t r = run_of(lo); r < runs.size() && runs[r].begin < hi; ++r) {
      const std::int64_t b = std::max(lo, runs[r].begin), e = std::min(hi, end_of(r));
      if (b < e) use(b, e, runs[r]);
    }
  }
  // Value j (0 <= j < count).
  std::int64_t value(std::int64_t j) const {
    std::int64_t v = 0;
    each_value(j, j + 1, [&](std::int64_t, std::int64_t x) { v = x; });
    return v;
  }
  // Calls put(j, value j) for j = lo .. hi - 1 in turn.
  template <class Put>
  void each_value(std::int64_t lo, std::int64_t hi, const Put& put) const {
    each_part(lo, hi, [&](std::int64_t b, std::int64_t e, const Run& r) {
      if (r.at >= 0) {
        const T* v = listed.data() + r.at;  // value j at v[j - begin]
        for (std::int64_t j = b; j < e; ++j) put(j, static_cast<std::int64_t>(v[j - r.begin]));
      } else if (r.bend == 0) {
        for (std::int64_t j = b; j < e; ++j) put(j, r.first + r.stride * (j - r.begin));
      } else {
        const std::int64_t t = b - r.begin;
        std::int64_t v = r.first + r.stride * t + r.bend * (t * (t - 1) / 2), step = r.stride + r.bend * t;
        for (std::int64_t j = b; j < e; ++j) {
          put(j, v);
          v += step;
          step += r.bend;
        }
      }
    });
  }
  // Made from the values value(0) .. value(n-1), each part allocated once
  // to its size (may throw std::bad_alloc).
  template <class Value>
  void assign(std::int64_t n, const Value& value) {
    clear();
    std::int64_t nruns = 0, nlisted = 0;
    scan(n, value, [&](const Run&) { ++nruns; }, [&](std::int64_t) { ++nlisted; });
    std::vector<Run> made;
    std::vector<T> list;
    made.reserve(static_cast<std::size_t>(nruns));
    list.reserve(static_cast<std::size_t>(nlisted));
    scan(
        n, value, [&](const Run& r) { made.push_back(r); },
        [&](std::int64_t j) { list.push_back(static_cast<T>(value(j))); });
    runs = std::move(made);
    listed = std::move(list);
    count = n;
  }
  // Made from the values v, whose storage becomes the listed values' (the
  // listed values are moved down within it; it is given back for a smaller
  // one only where that halves it). May throw std::bad_alloc.
  void assign_from(std::vector<T>&& v) {
    clear();
    const std::int64_t n = static_cast<std::int64_t>(v.size());
    std::int64_t nruns = 0;
    const auto value = [&](std::int64_t j) { return v[static_cast<std::size_t>(j)]; };
    scan(n, value, [&](const Run&) { ++nruns; }, [](std::int64_t) {});
    std::vector<Run> made;
    made.reserve(static_cast<std::size_t>(nruns));
    // A listed value moves to an index no higher than its own, after the
    // values at and above its own were read.
    std::size_t down = 0;
    scan(
        n, value, [&](const Run& r) { made.push_back(r); },
        [&](std::int64_t j) { v[down++] = v[static_cast<std::size_t>(j)]; });
    v.resize(down);
    if (2 * down < v.capacity()) v.shrink_to_fit();
    runs = std::move(made);
    listed = std::move(v);
    count = n;
  }

 private:
  // The stretches of value(0) .. value(n-1) in turn: run(stretch) for each,
  // and list(j) for each listed value j (a listed stretch's run first).
  template <class Value, class On_run, class On_listed>
  static void scan(std::int64_t n, const Value& value, const On_run& run, const On_listed& list) {
    const auto at = [&](std::int64_t j) { return static_cast<std::int64_t>(value(j)); };
    std::int64_t listed_count = 0;
    bool listing = false;
    const auto list_to = [&](std::int64_t j, std::int64_t stop) {
      if (!listing) run(Run{.begin = j, .first = 0, .stride = 0, .bend = 0, .at = listed_count});
      listing = true;
      for (std::int64_t k = j; k < stop; ++k) list(k);
      listed_count += stop - j;
    };
    std::int64_t j = 0;
    while (j < n) {
      if (n - j < strided_min_run) {
        list_to(j, n);
        break;
      }
      const std::int64_t stride = at(j + 1) - at(j), bend = at(j + 2) - at(j + 1) - stride;
      std::int64_t e = j + 3, step = stride + bend;  // values j .. e-1 follow the rule
      while (e < n && at(e) - at(e - 1) == step + bend) {
        step += bend;
        ++e;
      }
      if (e - j >= strided_min_run) {
        run(Run{.begin = j, .first = at(j), .stride = stride, .bend = bend, .at = -1});
        listing = false;
        j = e;
        continue;
      }
      // Values j .. e-3 are listed (at least one); e-2 may start a stretch.
      const std::int64_t stop = std::max(j + 1, e - 2);
      list_to(j, stop);
      j = stop;
    }
  }
};

}  // namespace tarvex
