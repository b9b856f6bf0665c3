// Resizing of owned arrays: one call picks the new extent (exactly the
// request, or the growth rule: at least the request and `factor` times the
// current size, with a slack before an array shrinks), allocates, carries the
// old contents over when asked (in place, or moved to the end of the new
// array) and fills the rest: with the fill value, or with zeros when no fill
// is given, each fresh element written once. A caller that writes every
// element which receives no old value, before anything reads it, sets
// `caller_writes`, and those elements are then left unset instead of zeroed
// (a fill, when also given, is still written). An allocation failure adds code -999 with the
// requested upper bound to the caller's handler and leaves the array not
// allocated; callers test errh.terminate after the call. Nothing throws.
//
// Text arrays: a Fixed_text_array keeps the element width it was declared
// with; a Variable_text_array carries one width that a reallocation may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Texts of one fixed width (the declaration's), indices from 1. Elements are
// kept blank-padded to `width`.
struct Fixed_text_array {
  Array1<std::string> a;
  std::int64_t width = 0;
};

// Texts whose common width is chosen by the reallocation (30 for a new array
// unless string_length says otherwise), indices from 1.
struct Variable_text_array {
  Array1<std::string> a;
  std::int64_t width = 0;
};

// Element width of a variable-width text array that is allocated without a
// string_length.
inline constexpr std::int64_t alloc_default_string_length = 30;

// Optional arguments of the one-dimensional resizes (integers and 8-byte reals).
template <class T>
struct Realloc_1d_args {
  std::optional<std::int64_t> n;            // requested upper bound
  std::optional<bool> keep;                 // carry contents over; no shrinking under the rule
  std::optional<bool> exact;                // default true: the new bound is exactly n
  std::optional<std::int64_t> factor;       // growth multiplier, default 2
  std::optional<std::int64_t> n_keep;       // highest old index carried over
  std::optional<T> fill;                    // value of elements that receive no old value
  std::optional<std::int64_t> lower_bound;  // default 1
  std::optional<std::int64_t> front_index;  // old index that must become valid at the front
  std::int64_t* shift = nullptr;            // out: positions the kept elements moved
  std::optional<bool> at_end;               // default: whether front_index is given
  std::optional<std::int64_t> max_size;     // cap on the growth branches of the rule
  bool caller_writes = false;               // see above: elements without an old value left unset
};

// The 4-byte real resize has no front index, shift, at_end or cap.
struct Realloc_real_rp_1d_args {
  std::optional<std::int64_t> n;
  std::optional<bool> keep;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::int64_t> n_keep;
  std::optional<float> fill;
  std::optional<std::int64_t> lower_bound;
};

// Optional arguments of the two-dimensional integer resizes.
template <class T>
struct Realloc_2d_args {
  std::optional<std::int64_t> n_rows;
  std::optional<std::int64_t> n_columns;
  std::optional<bool> keep;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::string> mode;  // "g" general (default), "l" lower, "u" upper triangle
  std::optional<std::int64_t> n_keep_rows;
  std::optional<std::int64_t> n_keep_columns;
  std::optional<T> fill;
  std::optional<std::int64_t> front_column;
  std::optional<bool> at_end;
  std::int64_t* shift = nullptr;
  std::optional<std::int64_t> max_rows;
  std::optional<std::int64_t> max_columns;
  std::optional<std::int64_t> lower_bound_rows;
  std::optional<std::int64_t> lower_bound_columns;
  bool caller_writes = false;
  bool* reallocated = nullptr;  // out: whether new storage was allocated
};

// The 8-byte real two-dimensional resize has no front column, at_end or shift.
struct Realloc_real_wp_2d_args {
  std::optional<std::int64_t> n_rows;
  std::optional<std::int64_t> n_columns;
  std::optional<bool> keep;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::string> mode;
  std::optional<std::int64_t> n_keep_rows;
  std::optional<std::int64_t> n_keep_columns;
  std::optional<double> fill;
  std::optional<std::int64_t> max_rows;
  std::optional<std::int64_t> max_columns;
  std::optional<std::int64_t> lower_bound_rows;
  std::optional<std::int64_t> lower_bound_columns;
  bool caller_writes = false;
};

struct Realloc_character_args {
  std::optional<std::int64_t> n;
  std::optional<bool> keep;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::int64_t> n_keep;
  std::optional<std::string> fill;
  std::optional<std::int64_t> string_length;  // variable-width arrays only
  std::optional<std::int64_t> max_size;
};

// One resize serves every element kind; the routines are its instances,
// named for their kinds (`reallocate_integer_i4b_1d(errh, a, {.n = 10})`).
template <class T, class Args = Realloc_1d_args<T>>
struct Reallocate_1d {
  void operator()(Error_handler& errh, Array1<T>& array, const Args& args = {}) const;
};
template <class T, class Args = Realloc_2d_args<T>>
struct Reallocate_2d {
  void operator()(Error_handler& errh, Array2<T>& array, const Args& args = {}) const;
};

inline constexpr Reallocate_1d<std::int16_t> reallocate_integer_i2b_1d{};
inline constexpr Reallocate_1d<std::int32_t> reallocate_integer_i4b_1d{};
inline constexpr Reallocate_1d<std::int64_t> reallocate_integer_i8b_1d{};
inline constexpr Reallocate_1d<double> reallocate_real_wp_1d{};
inline constexpr Reallocate_1d<float, Realloc_real_rp_1d_args> reallocate_real_rp_1d{};

inline constexpr Reallocate_2d<std::int32_t> reallocate_integer_i4b_2d{};
inline constexpr Reallocate_2d<std::int64_t> reallocate_integer_i8b_2d{};
inline constexpr Reallocate_2d<double, Realloc_real_wp_2d_args> reallocate_real_wp_2d{};

// The two forms of the text resize (the array's type says which one is given).
void reallocate_character_1d(Error_handler& errh, Fixed_text_array& fixed_array,
                             const Realloc_character_args& args = {});
void reallocate_character_1d(Error_handler& errh, Variable_text_array& variable_array,
                             const Realloc_character_args& args = {});

// The growth rule for one dimension.
struct Realloc_length_args {
  std::optional<std::int64_t> n;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::int64_t> front_index;
  std::optional<std::int64_t> max_size;
  bool two_d = false;
  std::optional<std::int64_t> other_n;  // the other dimension's request (two_d)
  std::int64_t other_current = -1;      // the other dimension's current upper bound (two_d)
};

// Returns the new upper bound of one dimension whose current upper bound is
// `current` (-1 not allocated, 0 allocated and empty). Sets `needed` when a
// new allocation is required (never clears it).
std::int64_t realloc_length(bool& needed, std::int64_t current, bool keep,
                            const Realloc_length_args& args);

struct Realloc_defaults_args {
  std::optional<std::int64_t> n_rows;
  std::optional<std::int64_t> n_columns;
  std::optional<bool> exact;
  std::optional<std::int64_t> factor;
  std::optional<std::int64_t> front_column;
  std::optional<std::int64_t> max_rows;
  std::optional<std::int64_t> max_columns;
};

struct Realloc_bounds_2d {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
};

// The growth rule for both dimensions of an array with current upper bounds
// c_rows and c_columns (both -1 when not allocated). `needed` is set to
// "not allocated" first, then by either dimension.
Realloc_bounds_2d realloc_defaults(bool& needed, bool allocated, std::int64_t c_rows,
                                   std::int64_t c_columns, bool keep,
                                   const Realloc_defaults_args& args);

// Allocation steps: each enters a frame named after itself, does nothing more
// when the handler is terminated, releases the array's storage and allocates
// it with the given bounds. Return whether the array is now allocated; a
// failure adds code -999 with the requested (row) upper bound.
template <class T>
struct Reallocate_1d_out {
  bool operator()(Error_handler& errh, Array1<T>& array, std::int64_t lower, std::int64_t upper) const;
};
template <class T>
struct Reallocate_2d_out {
  bool operator()(Error_handler& errh, Array2<T>& array, std::int64_t lower_rows, std::int64_t upper_rows,
                  std::int64_t lower_columns, std::int64_t upper_columns) const;
};

inline constexpr Reallocate_1d_out<std::int16_t> reallocate_integer_i2b_1d_out{};
inline constexpr Reallocate_1d_out<std::int32_t> reallocate_integer_i4b_1d_out{};
inline constexpr Reallocate_1d_out<std::int64_t> reallocate_integer_i8b_1d_out{};
inline constexpr Reallocate_1d_out<float> reallocate_real_rp_1d_out{};
inline constexpr Reallocate_1d_out<double> reallocate_real_wp_1d_out{};
inline constexpr Reallocate_2d_out<std::int32_t> reallocate_integer_i4b_2d_out{};
inline constexpr Reallocate_2d_out<std::int64_t> reallocate_integer_i8b_2d_out{};
inline constexpr Reallocate_2d_out<double> reallocate_real_wp_2d_out{};
// Text elements are set to `width` blanks.
bool reallocate_character_fixed_1d_out(Error_handler& errh, Fixed_text_array& array,
                                       std::int64_t upper);
// Sets the array's width to `width`.
bool reallocate_character_variable_1d_out(Error_handler& errh, Variable_text_array& array,
                                          std::int64_t upper, std::int64_t width);

}  // namespace tarvex
