// Resizing of owned arrays (see alloc_utils.hpp for the contract).
//
// Requests are checked before any storage is asked for: a size that cannot
// be counted in 64 bits or that exceeds max_array_bytes (lbound_array.hpp) is
// reported as an allocation failure, so an absurd request from outside never
// reaches the allocator. Copies are clamped to positions inside both the old and the new
// bounds, whatever the arguments.
#include "alloc_utils.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tarvex {

namespace {

// The largest block we ever ask for; anything beyond is a failed allocation.
constexpr std::int64_t max_alloc_bytes = static_cast<std::int64_t>(max_array_bytes);
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? int64_min : int64_max;
  return r;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? int64_max : int64_min;
  return r;
}

// Number of elements lower..upper (0 when upper < lower), or -1 when it does
// not fit in 64 bits.
std::int64_t extent(std::int64_t lower, std::int64_t upper) {
  if (upper < lower) return 0;
  std::int64_t d = 0;
  if (__builtin_sub_overflow(upper, lower, &d) || d == int64_max) return -1;
  return d + 1;
}

// Whether `count` elements of `bytes_each` bytes stay within max_alloc_bytes.
bool size_acceptable(std::int64_t count, std::int64_t bytes_each) {
  if (count < 0) return false;
  if (count == 0) return true;
  return bytes_each <= max_alloc_bytes / count;
}

// The body of the allocation steps, run inside the caller's frame. Without
// `init` the elements are left unset (for the resizes, which write them).
template <class T>
bool alloc_out_1d(Error_handler& errh, Array1<T>& array, std::int64_t lower, std::int64_t upper,
                  std::int64_t bytes_each, const T* init) {
  if (errh.terminate) return false;
  array.deallocate();
  const bool ok = size_acceptable(extent(lower, upper), bytes_each) &&
                  (init ? array.try_allocate(lower, upper, *init)
                        : array.try_allocate_uninitialised(lower, upper));
  if (!ok) {
    array.deallocate();
    eht_add_alloc_fail(errh, upper);
  }
  return ok;
}

template <class T>
bool alloc_out_2d(Error_handler& errh, Array2<T>& array, std::int64_t lower_rows,
                  std::int64_t upper_rows, std::int64_t lower_columns,
                  std::int64_t upper_columns, bool zeroed) {
  if (errh.terminate) return false;
  array.deallocate();
  const std::int64_t n_rows = extent(lower_rows, upper_rows);
  const std::int64_t n_columns = extent(lower_columns, upper_columns);
  const std::int64_t count = (n_rows < 0 || n_columns < 0) ? -1 : sat_mul(n_rows, n_columns);
  const bool ok = count != int64_max &&
                  size_acceptable(count, static_cast<std::int64_t>(sizeof(T))) &&
                  (zeroed ? array.try_allocate(lower_rows, upper_rows, lower_columns, upper_columns, T{})
                          : array.try_allocate_uninitialised(lower_rows, upper_rows, lower_columns,
                                                             upper_columns));
  if (!ok) {
    array.deallocate();
    eht_add_alloc_fail(errh, upper_rows);
  }
  return ok;
}

// The allocation step of each numeric type, zeroing or leaving the elements
// unset; the frame carries the step's name either way.
template <class T>
struct Step_name;
template <>
struct Step_name<std::int16_t> {
  static constexpr char one[] = "REALLOCATE_INTEGER_I2B_1D_OUT";
};
template <>
struct Step_name<std::int32_t> {
  static constexpr char one[] = "REALLOCATE_INTEGER_I4B_1D_OUT";
  static constexpr char two[] = "REALLOCATE_INTEGER_I4B_2D_OUT";
};
template <>
struct Step_name<std::int64_t> {
  static constexpr char one[] = "REALLOCATE_INTEGER_I8B_1D_OUT";
  static constexpr char two[] = "REALLOCATE_INTEGER_I8B_2D_OUT";
};
template <>
struct Step_name<float> {
  static constexpr char one[] = "REALLOCATE_REAL_RP_1D_OUT";
};
template <>
struct Step_name<double> {
  static constexpr char one[] = "REALLOCATE_REAL_WP_1D_OUT";
  static constexpr char two[] = "REALLOCATE_REAL_WP_2D_OUT";
};

template <class T>
bool step_1d(Error_handler& errh, Array1<T>& array, std::int64_t lower, std::int64_t upper,
             bool zeroed) {
  Frame frame(errh, Step_name<T>::one);
  const T zero{};
  return alloc_out_1d<T>(errh, array, lower, upper, sizeof(T), zeroed ? &zero : nullptr);
}

template <class T>
bool step_2d(Error_handler& errh, Array2<T>& array, std::int64_t lower_rows,
             std::int64_t upper_rows, std::int64_t lower_columns, std::int64_t upper_columns,
             bool zeroed) {
  Frame frame(errh, Step_name<T>::two);
  return alloc_out_2d(errh, array, lower_rows, upper_rows, lower_columns, upper_columns, zeroed);
}

// A text as an element of width `width`: cut or extended with blanks.
std::string fit_width(const std::string& text, std::int64_t width) {
  std::string out = text.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
  out.resize(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), ' ');
  return out;
}

// The arguments of a one-dimensional resize after defaults.
template <class T>
struct Resize_1d {
  std::optional<std::int64_t> n;
  bool keep = false;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::int64_t> n_keep;
  const T* fill = nullptr;
  std::optional<std::int64_t> lower_bound;
  std::optional<std::int64_t> front_index;
  std::int64_t* shift = nullptr;
  bool at_end = false;
  std::optional<std::int64_t> max_size;
  bool force = false;          // reallocate even when the rule asks for nothing
  bool fresh_unset = false;    // the allocation step leaves the elements unset
  bool caller_writes = false;  // elements without an old value or a fill may stay unset
};

// `alloc_out(array, lower, upper)` is the allocation step; `assign(value)`
// turns an old element or the fill value into a new element.
template <class T, class Alloc, class Assign>
void resize_1d(Array1<T>& a, const Resize_1d<T>& r, Alloc alloc_out, Assign assign) {
  const bool allocated = a.allocated();
  const std::int64_t c = !allocated ? -1 : (a.empty() ? 0 : a.ubound());
  const bool keep = allocated && r.keep;
  bool needed = r.force;
  const std::int64_t new_lb = r.lower_bound.value_or(1);
  if (allocated) {
    const std::int64_t current_lb = a.empty() ? 1 : a.lbound();
    if (r.lower_bound ? *r.lower_bound != current_lb : current_lb != 1) needed = true;
  }
  const std::int64_t u = realloc_length(needed, c, keep,
                                        Realloc_length_args{.n = r.n,
                                                            .exact = r.exact,
                                                            .factor = r.factor,
                                                            .front_index = r.front_index,
                                                            .max_size = r.max_size});
  if (!needed) {
    if (r.shift) *r.shift = 0;
    return;
  }

  // Elements that get neither an old value nor the fill are zero, as from a
  // zeroing allocation, unless the caller writes them.
  const bool zero_rest = r.fresh_unset && !r.caller_writes;
  const auto put_range = [](Array1<T>& x, std::int64_t lo, std::int64_t hi, const T& value) {
    if (lo <= hi) std::fill(&x(lo), &x(hi) + 1, value);
  };
  if (!keep) {
    a.deallocate();
    if (!alloc_out(a, new_lb, u)) return;
    if (r.fill) {
      a.fill(assign(*r.fill));
    } else if (zero_rest) {
      a.fill(T{});
    }
    if (r.shift) *r.shift = 0;
    return;
  }

  Array1<T> fresh;
  if (!alloc_out(fresh, new_lb, u)) {
    a.deallocate();
    return;
  }
  const std::int64_t k = std::min({c, u, r.n_keep.value_or(int64_max)});
  const std::int64_t old_lb = a.lbound();
  const std::int64_t old_ub = a.ubound();
  std::int64_t s = 0;
  if (!r.at_end) {
    const std::int64_t first_kept = std::max(old_lb, new_lb);
    // Below the old lower bound nothing is carried over and no fill lands.
    if (zero_rest) put_range(fresh, new_lb, std::min(first_kept - 1, std::min(k, u)), T{});
    for (std::int64_t i = first_kept; i <= k; ++i) fresh(i) = assign(a(i));
    const std::int64_t first_rest = std::max(sat_add(k, 1), new_lb);
    if (r.fill) {
      put_range(fresh, first_rest, u, assign(*r.fill));
    } else if (zero_rest) {
      put_range(fresh, first_rest, u, T{});
    }
  } else {
    s = u - c;
    // Old c-k+lb .. c go to the end; only positions inside both arrays move.
    const std::int64_t lo = std::max({sat_add(c - k, new_lb), old_lb, new_lb - s});
    const std::int64_t hi = std::min(c, old_ub);
    for (std::int64_t i = lo; i <= hi; ++i) fresh(i + s) = assign(a(i));
    if (r.fill || zero_rest) {
      const T value = r.fill ? assign(*r.fill) : T{};
      if (lo <= hi) {
        put_range(fresh, new_lb, std::min(lo + s - 1, u), value);
        put_range(fresh, std::max(hi + s + 1, new_lb), u, value);
      } else {
        put_range(fresh, new_lb, u, value);
      }
    }
  }
  a = std::move(fresh);
  if (r.shift) *r.shift = s;
}

// The arguments of a one-dimensional resize after defaults; an argument kind
// without a front index, shift or cap leaves them unset.
// The size, keep and fill arguments every one-dimensional kind shares.
template <class T, class Args>
Resize_1d<T> size_and_fill(const Args& args) {
  return Resize_1d<T>{.n = args.n,
                      .keep = args.keep.value_or(false),
                      .exact = args.exact,
                      .factor = args.factor,
                      .n_keep = args.n_keep,
                      .fill = args.fill ? &*args.fill : nullptr};
}

template <class T, class Args>
Resize_1d<T> from_args(const Args& args) {
  Resize_1d<T> r = size_and_fill<T>(args);
  r.lower_bound = args.lower_bound;
  r.fresh_unset = true;
  if constexpr (requires { args.front_index; }) {
    r.front_index = args.front_index;
    r.shift = args.shift;
    r.at_end = args.at_end.value_or(args.front_index.has_value());
    r.max_size = args.max_size;
    r.caller_writes = args.caller_writes;
  }
  return r;
}

template <class T>
T same(const T& v) {
  return v;
}

// The arguments of a two-dimensional resize after defaults.
template <class T>
struct Resize_2d {
  std::optional<std::int64_t> n_rows;
  std::optional<std::int64_t> n_columns;
  bool keep = false;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::string> mode;
  std::optional<std::int64_t> n_keep_rows;
  std::optional<std::int64_t> n_keep_columns;
  const T* fill = nullptr;
  std::optional<std::int64_t> front_column;
  bool at_end = false;
  std::int64_t* shift = nullptr;
  std::optional<std::int64_t> max_rows;
  std::optional<std::int64_t> max_columns;
  std::optional<std::int64_t> lower_bound_rows;
  std::optional<std::int64_t> lower_bound_columns;
  bool caller_writes = false;
  bool* reallocated = nullptr;
};

template <class T, class Alloc>
void resize_2d(Array2<T>& a, const Resize_2d<T>& r, Alloc alloc_out) {
  const bool allocated = a.allocated();
  const std::int64_t c1 = !allocated ? -1 : (a.rows() == 0 ? 0 : a.ubound1());
  const std::int64_t c2 = !allocated ? -1 : (a.columns() == 0 ? 0 : a.ubound2());
  const bool keep = allocated && r.keep;

  // With at_end the columns always start at 1.
  const std::optional<std::int64_t> lb_columns_asked =
      r.at_end ? std::optional<std::int64_t>(1) : r.lower_bound_columns;
  bool lb_change = false;
  if (allocated) {
    const std::int64_t cur_lb1 = a.rows() == 0 ? 1 : a.lbound1();
    const std::int64_t cur_lb2 = a.columns() == 0 ? 1 : a.lbound2();
    if (r.lower_bound_rows ? *r.lower_bound_rows != cur_lb1 : cur_lb1 != 1) lb_change = true;
    if (lb_columns_asked ? *lb_columns_asked != cur_lb2 : cur_lb2 != 1) lb_change = true;
  }
  bool needed = false;
  const Realloc_bounds_2d u = realloc_defaults(needed, allocated, c1, c2, keep,
                                               Realloc_defaults_args{.n_rows = r.n_rows,
                                                                     .n_columns = r.n_columns,
                                                                     .exact = r.exact,
                                                                     .factor = r.factor,
                                                                     .front_column = r.front_column,
                                                                     .max_rows = r.max_rows,
                                                                     .max_columns = r.max_columns});
  if (r.reallocated) *r.reallocated = false;
  if (!needed && !lb_change) {
    if (r.shift) *r.shift = 0;
    return;
  }

  char m = 'g';
  if (r.mode) m = r.mode->empty() ? ' ' : (*r.mode)[0];
  const auto general = [&] { return m == 'G' || m == 'g'; };
  std::int64_t lb1 = r.lower_bound_rows.value_or(1);
  std::int64_t lb2 = lb_columns_asked.value_or(1);
  std::int64_t k1 = 0, k2 = 0, s = 0;
  if (!keep) {
    if (!general()) lb1 = lb2 = 1;
  } else {
    k1 = std::min({c1, u.rows, r.n_keep_rows.value_or(int64_max)});
    k2 = std::min({c2, u.columns, r.n_keep_columns.value_or(int64_max)});
    s = r.at_end ? u.columns - c2 : 0;
    if (k1 != k2) {
      m = 'g';
    } else if (!general()) {
      lb1 = lb2 = 1;
    }
  }

  Array2<T> fresh;
  if (!keep) a.deallocate();
  if (!alloc_out(fresh, lb1, u.rows, lb2, u.columns)) {
    a.deallocate();
    return;
  }
  if (r.reallocated) *r.reallocated = true;
  // The allocation leaves the elements unset: each gets the fill, or zero
  // unless the caller writes it; carried-over elements are written below.
  if (r.fill) {
    fresh.fill(*r.fill);
  } else if (!r.caller_writes) {
    fresh.fill(T{});
  }
  if (!keep) {
    a = std::move(fresh);
    if (r.shift) *r.shift = 0;
    return;
  }

  const auto copy = [&](std::int64_t i, std::int64_t j) {
    const bool in_old = i >= a.lbound1() && i <= a.ubound1() && j >= a.lbound2() && j <= a.ubound2();
    const std::int64_t jn = j + s;
    const bool in_new = i >= fresh.lbound1() && i <= fresh.ubound1() && jn >= fresh.lbound2() &&
                        jn <= fresh.ubound2();
    if (in_old && in_new) fresh(i, jn) = a(i, j);
  };
  if (m == 'L' || m == 'l') {
    for (std::int64_t j = 1; j <= k2; ++j)
      for (std::int64_t i = j; i <= k1; ++i) copy(i, j);
  } else if (m == 'U' || m == 'u') {
    for (std::int64_t j = 1; j <= k2; ++j)
      for (std::int64_t i = 1; i <= j; ++i) copy(i, j);
  } else if (r.at_end) {
    for (std::int64_t j = std::max(c2 - k2 + 1, a.lbound2()); j <= c2; ++j)
      for (std::int64_t i = std::max<std::int64_t>(1, a.lbound1()); i <= k1; ++i) copy(i, j);
  } else {
    for (std::int64_t j = std::max(lb2, a.lbound2()); j <= k2; ++j)
      for (std::int64_t i = std::max(lb1, a.lbound1()); i <= k1; ++i) copy(i, j);
  }
  a = std::move(fresh);
  if (r.shift) *r.shift = s;
}

// The arguments of a two-dimensional resize after defaults; an argument kind
// without a front column leaves it, at_end and the shift unset.
template <class T, class Args>
Resize_2d<T> from_args_2d(const Args& args) {
  Resize_2d<T> r{.n_rows = args.n_rows,
                 .n_columns = args.n_columns,
                 .keep = args.keep.value_or(false),
                 .exact = args.exact,
                 .factor = args.factor,
                 .mode = args.mode,
                 .n_keep_rows = args.n_keep_rows,
                 .n_keep_columns = args.n_keep_columns,
                 .fill = args.fill ? &*args.fill : nullptr,
                 .max_rows = args.max_rows,
                 .max_columns = args.max_columns,
                 .lower_bound_rows = args.lower_bound_rows,
                 .lower_bound_columns = args.lower_bound_columns,
                 .caller_writes = args.caller_writes};
  if constexpr (requires { args.front_column; }) {
    r.front_column = args.front_column;
    r.at_end = args.at_end.value_or(args.front_column.has_value());
    r.shift = args.shift;
    r.reallocated = args.reallocated;
  }
  return r;
}

}  // namespace

std::int64_t realloc_length(bool& needed, std::int64_t current, bool keep,
                            const Realloc_length_args& args) {
  std::int64_t initial = args.two_d ? 8 : 128;
  std::int64_t slack = args.two_d ? 128 : 16384;
  if (args.two_d && args.other_n && *args.other_n > 0 && *args.other_n == args.other_current) {
    // Spread the one-dimensional amounts over the other dimension's length.
    initial = std::max<std::int64_t>(128 / *args.other_n, 8);
    slack = std::max<std::int64_t>(16384 / *args.other_n, 128);
  }
  const std::int64_t factor = args.factor.value_or(2);
  const bool exact = args.exact.value_or(true);
  const auto capped = [&](std::int64_t v) { return args.max_size ? std::min(v, *args.max_size) : v; };
  const std::int64_t c = current;

  if (c < 0) {
    needed = true;
    if (args.n) return *args.n;
    if (args.front_index) return sat_add(std::llabs(std::max(*args.front_index, -int64_max)), 1);
    return initial;
  }
  if (!args.n && !args.front_index) {
    needed = true;
    return capped(sat_mul(factor, c));
  }
  if (args.n) {
    const std::int64_t r = *args.n;
    if (exact) {
      needed = true;
      return r;
    }
    if (r > c) {
      needed = true;
      return capped(std::max(r, sat_mul(factor, c)));
    }
    if (c <= sat_add(r, slack) || keep) return c;
    needed = true;
    return r;
  }
  const std::int64_t i = *args.front_index;
  if (i > 0) {
    if (exact) needed = true;
    return c;
  }
  needed = true;
  const std::int64_t bound = sat_add(sat_add(c, 1), -std::max(i, -int64_max));
  if (exact) return bound;
  return capped(std::max(bound, sat_mul(factor, c)));
}

Realloc_bounds_2d realloc_defaults(bool& needed, bool allocated, std::int64_t c_rows,
                                   std::int64_t c_columns, bool keep,
                                   const Realloc_defaults_args& args) {
  needed = !allocated;
  const bool k = allocated && keep;
  Realloc_bounds_2d out;
  out.rows = realloc_length(needed, c_rows, k,
                            Realloc_length_args{.n = args.n_rows,
                                                .exact = args.exact,
                                                .factor = args.factor,
                                                .max_size = args.max_rows,
                                                .two_d = true,
                                                .other_n = args.n_columns,
                                                .other_current = c_columns});
  out.columns = realloc_length(needed, c_columns, k,
                               Realloc_length_args{.n = args.n_columns,
                                                   .exact = args.exact,
                                                   .factor = args.factor,
                                                   .front_index = args.front_column,
                                                   .max_size = args.max_columns,
                                                   .two_d = true,
                                                   .other_n = args.n_rows,
                                                   .other_current = c_rows});
  return out;
}

// ---- allocation steps ----

template <class T>
bool Reallocate_1d_out<T>::operator()(Error_handler& errh, Array1<T>& array, std::int64_t lower,
                                      std::int64_t upper) const {
  return step_1d(errh, array, lower, upper, true);
}
template <class T>
bool Reallocate_2d_out<T>::operator()(Error_handler& errh, Array2<T>& array, std::int64_t lower_rows,
                                      std::int64_t upper_rows, std::int64_t lower_columns,
                                      std::int64_t upper_columns) const {
  return step_2d(errh, array, lower_rows, upper_rows, lower_columns, upper_columns, true);
}

template struct Reallocate_1d_out<std::int16_t>;
template struct Reallocate_1d_out<std::int32_t>;
template struct Reallocate_1d_out<std::int64_t>;
template struct Reallocate_1d_out<float>;
template struct Reallocate_1d_out<double>;
template struct Reallocate_2d_out<std::int32_t>;
template struct Reallocate_2d_out<std::int64_t>;
template struct Reallocate_2d_out<double>;

namespace {

// A text array of `upper` entries of `width` blanks; false, with the array
// deallocated and the failure added, where it cannot be had.
template <class Text_array>
bool text_array_out(Error_handler& errh, Text_array& array, std::int64_t upper, std::int64_t width) {
  array.a.deallocate();
  const std::int64_t bytes_each = sat_add(static_cast<std::int64_t>(sizeof(std::string)), width);
  bool ok = size_acceptable(extent(1, upper), bytes_each) && width <= max_alloc_bytes;
  if (ok) ok = array.a.try_allocate(1, upper, std::string(static_cast<std::size_t>(width), ' '));
  if (!ok) {
    array.a.deallocate();
    eht_add_alloc_fail(errh, upper);
  }
  return ok;
}

}  // namespace

bool reallocate_character_fixed_1d_out(Error_handler& errh, Fixed_text_array& array,
                                       std::int64_t upper) {
  const std::int64_t width = std::max<std::int64_t>(array.width, 0);
  Frame frame(errh, "REALLOCATE_CHARACTER_FIXED_1D_OUT");
  if (errh.terminate) return false;
  return text_array_out(errh, array, upper, width);
}

bool reallocate_character_variable_1d_out(Error_handler& errh, Variable_text_array& array,
                                          std::int64_t upper, std::int64_t width) {
  const std::int64_t w = std::max<std::int64_t>(width, 0);
  Frame frame(errh, "REALLOCATE_CHARACTER_VARIABLE_1D_OUT");
  if (errh.terminate) return false;
  if (!text_array_out(errh, array, upper, w)) return false;
  array.width = w;
  return true;
}

// ---- resizes ----

template <class T, class Args>
void Reallocate_1d<T, Args>::operator()(Error_handler& errh, Array1<T>& array, const Args& args) const {
  resize_1d(
      array, from_args<T>(args),
      [&](Array1<T>& a, std::int64_t lo, std::int64_t hi) { return step_1d(errh, a, lo, hi, false); },
      same<T>);
}

template <class T, class Args>
void Reallocate_2d<T, Args>::operator()(Error_handler& errh, Array2<T>& array, const Args& args) const {
  resize_2d(array, from_args_2d<T>(args),
            [&](Array2<T>& a, std::int64_t l1, std::int64_t u1, std::int64_t l2, std::int64_t u2) {
              return step_2d(errh, a, l1, u1, l2, u2, false);
            });
}

template struct Reallocate_1d<std::int16_t>;
template struct Reallocate_1d<std::int32_t>;
template struct Reallocate_1d<std::int64_t>;
template struct Reallocate_1d<double>;
template struct Reallocate_1d<float, Realloc_real_rp_1d_args>;
template struct Reallocate_2d<std::int32_t>;
template struct Reallocate_2d<std::int64_t>;
template struct Reallocate_2d<double, Realloc_real_wp_2d_args>;

namespace {

// The resize of a text array of either kind: `out(target, upper)` is the
// kind's allocation step on a record of that kind, and every kept or filled
// element is fitted to `width`. `force` reallocates even when the size rule
// asks for nothing (a variable-width array given a new width).
template <class Text_array, class Out>
void resize_text_1d(Text_array& array, const Realloc_character_args& args, std::int64_t width, bool force,
                    Out out) {
  Resize_1d<std::string> r = size_and_fill<std::string>(args);
  r.max_size = args.max_size;
  r.force = force;
  resize_1d(
      array.a, r,
      [&](Array1<std::string>& a, std::int64_t, std::int64_t hi) {
        // The step works on the record; the array being filled may be a temporary.
        Text_array target{.a = std::move(a), .width = array.width};
        const bool ok = out(target, hi);
        a = std::move(target.a);
        return ok;
      },
      [&](const std::string& text) { return fit_width(text, width); });
}

}  // namespace

void reallocate_character_1d(Error_handler& errh, Fixed_text_array& fixed_array,
                             const Realloc_character_args& args) {
  resize_text_1d(fixed_array, args, fixed_array.width, false, [&](Fixed_text_array& target, std::int64_t hi) {
    return reallocate_character_fixed_1d_out(errh, target, hi);
  });
}

void reallocate_character_1d(Error_handler& errh, Variable_text_array& variable_array,
                             const Realloc_character_args& args) {
  const bool allocated = variable_array.a.allocated();
  const std::int64_t old_width = variable_array.width;
  const std::int64_t width = std::max<std::int64_t>(
      args.string_length.value_or(allocated ? old_width : alloc_default_string_length), 0);
  resize_text_1d(variable_array, args, width, allocated && args.string_length && width != old_width,
                 [&](Variable_text_array& target, std::int64_t hi) {
                   return reallocate_character_variable_1d_out(errh, target, hi, width);
                 });
  if (variable_array.a.allocated()) variable_array.width = width;
}

}  // namespace tarvex
