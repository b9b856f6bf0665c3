// One known matrix: creation, sizing by kind, resizing, taking arrays over,
// copy, merge, consistency test, reset and the debug dump.
//
// Sizes are computed in 64 bits with saturation: a size that cannot be
// counted (an absurd order read from a file) becomes INT64_MAX, which the
// array layer then refuses as an allocation failure instead of overflowing.
#include "ainv_mtx_type.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "alloc_utils.hpp"
#include "debug_utilities.hpp"
#include "error_handler_output.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "packed_storage.hpp"
#include "read_write_to_file_utils.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 i64_max = std::numeric_limits<i64>::max();

// Overflow needs both operands to share a sign, so the sign of b alone tells which end was passed.
// sat_add(i64_max, 1) stays at i64_max, and a negative overflow stops at the lowest value.
i64 sat_add(i64 a, i64 b) {
  i64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? i64_max : std::numeric_limits<i64>::min();
  return r;
}

// A product overflows downwards exactly when the signs differ, which selects the limit returned. A
// zero operand cannot overflow, so it never reaches the sign test.
i64 sat_mul(i64 a, i64 b) {
  i64 r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? std::numeric_limits<i64>::min() : i64_max;
  return r;
}

// An unallocated array counts as length 0, so callers cannot tell it from one allocated with no
// elements. The resize code tests allocated() separately where that difference matters.
i64 current_size(const Array1<double>& a) { return a.allocated() ? a.size() : 0; }
i64 current_size(const Array1<i64>& a) { return a.allocated() ? a.size() : 0; }

// Gate for the size calculation: a kind that fails here gets no sizes at all. The first test is a
// range, so giving a kind a value between storage_vector and storage_unused makes it sizable.
bool is_sizable_kind(i64 kind) {
  return (kind >= storage_vector && kind <= storage_unused) || kind == storage_tridiagonal ||
         kind == storage_sparse || kind == storage_diagonal || kind == storage_dense ||
         is_spatial_storage(kind) || is_own_storage(kind);
}

// This range test relies on the covariate kinds having adjacent values, from storage_mbf up to
// storage_fam.
bool is_covariate_kind(i64 kind) { return kind >= storage_mbf && kind <= storage_fam; }

// Coordinates per point of a spatial entry.
i64 spatial_dimension(const Ainv_mtx& m) {
  // The dimension is taken from the second element of lainv, counted from its lower bound and not
  // from index 1. A zero there means not set and falls through to nnz, and then to 2.
  if (m.lainv.allocated() && m.lainv.size() >= 2) {
    const i64 g = m.lainv(m.lainv.lbound() + 1);
    if (g != 0) return g;
  }
  return m.nnz > 0 ? m.nnz : 2;
}

// Values size of the kinds sized by their order n (not sparse, not the
// covariate kinds).
i64 values_for_order(const Ainv_mtx& m, i64 n) {
  // Tridiagonal storage takes n diagonal values and n - 1 beside them: order 4 gives 7. Order 0
  // would give -1, hence the clamp to 0. A spatial entry holds its dimension times n, so 50 points
  // in 2 dimensions need 100 values. Kinds that are not handled here return 0.
  const i64 kind = m.storage_type;
  if (kind == storage_tridiagonal) return std::max<i64>(sat_add(sat_mul(2, n), -1), 0);
  if (kind == storage_vector || kind == storage_diagonal || is_own_storage(kind)) return n;
  if (kind == storage_dense) return packed_size(n);
  if (is_spatial_storage(kind)) return sat_mul(spatial_dimension(m), n);
  return 0;
}

// An MBF entry stores 1 + nnz values for each row, so nrow 100 with nnz 3 gives 400. For this kind
// nnz is therefore a per-row count, not a total. The other covariate kinds hold one value per row.
i64 covariate_values(const Ainv_mtx& m) {
  if (m.storage_type == storage_mbf) return sat_mul(m.nrow, sat_add(1, m.nnz));
  return m.nrow;
}

// Index size of every kind but sparse.
i64 index_for_kind(const Ainv_mtx& m) {
  // For covariate kinds the index length cannot be derived from the order, so whatever lainv holds
  // now is reported as its need. Own and spatial kinds have fixed lengths of 2 and 4, and the
  // remaining kinds use no index.
  const i64 kind = m.storage_type;
  if (is_covariate_kind(kind)) return current_size(m.lainv);
  if (is_own_storage(kind)) return 2;
  if (is_spatial_storage(kind)) return 4;
  return 0;
}

void release_arrays(Ainv_mtx& m) {
  m.ainv.deallocate();
  m.lainv.deallocate();
}

// ---- dump helpers (the debug channel) ----

void put_line(const std::string& text) { fu_write_text(debug_channel(), text); }

void put(const std::string& text) { fu_write_text(debug_channel(), text, false); }

void write_formatted(std::string_view format, const std::vector<Fortran_value>& items) {
  fu_write_formatted(debug_channel(), format, items);
}

// Without a title neither the opening nor the closing line is printed. Each return path of
// amtx_dump makes the closing call, so that the frame is completed.
void title_line(const std::optional<std::string>& title, bool closing) {
  if (!title) return;
  dump_title(*title, Dump_title_args{.framed = true, .closing = closing});
}

// The labels end in an open parenthesis because the caller prints the kind number and the closing
// text after them. An empty result is the signal for an unrecognised kind.
std::string kind_label(i64 kind) {
  switch (kind) {
    case storage_vector: return "vector (";
    case storage_mbf: return "MBF (";
    case storage_spline: return "SPLINE (";
    case storage_pval: return "PVAL (";
    case storage_fam: return "FAM (";
    case storage_tridiagonal: return "tri-diagonal (";
    case storage_sparse: return "sparse (";
    case storage_diagonal: return "diagonal (";
    case storage_dense: return "dense (";
    default: break;
  }
  if (is_spatial_storage(kind)) return "spatial (";
  if (is_own_storage(kind)) return "??? (";
  return {};
}

// Prints elements first to last, per_line on a line. With 10 and F12.5 the format becomes
// (10(1X,F12.5)), and Fortran format reversion starts a new line after every tenth item.
template <class T>
void write_rows(const Array1<T>& a, i64 first, i64 last, const std::string& element_format, i64 per_line) {
  std::vector<Fortran_value> items;
  if (a.allocated()) {
    // The requested range is clipped to the bounds of the array, so a caller may pass a computed
    // size that is larger than what is actually held.
    const i64 hi = std::min(last, a.ubound());
    for (i64 i = std::max(first, a.lbound()); i <= hi; ++i) items.emplace_back(a(i));
  }
  std::string format = "(";
  format += to_string_integer_i8b(per_line);
  format += "(1X,";
  format += element_format;
  format += "))";
  write_formatted(format, items);
}

}  // namespace

// The number is always appended, so a kind that has no case here, such as a spatial one, can still
// be identified from the text.
std::string storage_type_to_string(std::int64_t kind) {
  std::string name;
  switch (kind) {
    case storage_unknown: name = "storage_unknown"; break;
    case storage_vector: name = "storage_vector"; break;
    case storage_mbf: name = "storage_mbf"; break;
    case storage_spline: name = "storage_spline"; break;
    case storage_pval: name = "storage_pval"; break;
    case storage_fam: name = "storage_fam"; break;
    case storage_unused: name = "storage_unused"; break;
    case storage_tridiagonal: name = "storage_tridiagonal"; break;
    case storage_sparse: name = "storage_sparse"; break;
    case storage_diagonal: name = "storage_diagonal"; break;
    case storage_dense: name = "storage_dense"; break;
    default: name = "NO IDEA"; break;
  }
  return name + " (" + to_string_integer_i8b(kind) + ")";
}

// The options are tried in order: extra wins over n, and with neither the present nrow and nnz are
// used. A sparse index holds nrow row starts followed by one column number per value, hence the
// nrow term in its sizes. On an unknown kind an error is added, false is returned and both outputs
// stay untouched.
bool amtx_get_array_sizes(Error_handler& errh, const Ainv_mtx& m, std::int64_t& values_size,
                          std::int64_t& index_size, const Amtx_sizes_args& args) {
  const i64 kind = m.storage_type;
  if (!is_sizable_kind(kind)) {
    eht_add(errh, Eht_add_args{.message = "Unknown TYPE",
                               .etype = etype_internal,
                               .iv = kind,
                               .routine = "AINV_MTX::GET_ARRAY_SIZES"});
    return false;
  }
  const bool add = args.add.value_or(true);
  const i64 nnz_more = args.nnz_more.value_or(0);
  i64 nv = 0;
  i64 ni = 0;
  if (kind == storage_unused) {
    nv = 0;
    ni = 0;
  } else if (args.extra) {
    // Here extra counts elements, not rows. A sparse entry with nrow 10, 20 values and 30 indices
    // asked for 5 extra gives 25 and 35; with add false it gives 5 and 15. If lainv is still
    // empty, nrow takes its place so that the row starts have room.
    const i64 extra = *args.extra;
    nv = add ? sat_add(current_size(m.ainv), extra) : extra;
    if (kind == storage_sparse) {
      const i64 have = current_size(m.lainv);
      ni = sat_add(extra, (add && have != 0) ? have : m.nrow);
    } else {
      ni = index_for_kind(m);
    }
  } else if (args.n) {
    // The enlarged order serves the kinds sized by order. Sparse sizes add n to the index
    // directly, and covariate sizes ignore n and keep using m.nrow.
    const i64 order = add ? sat_add(m.nrow, *args.n) : *args.n;
    if (kind == storage_sparse) {
      // With nrow 10, nnz 20, n 2 and nnz_more 5, adding gives 25 values and 25 + 10 + 2 = 37
      // indices. Without adding, the arguments are totals: 5 values and 5 + 2 = 7 indices.
      if (add) {
        nv = sat_add(m.nnz, nnz_more);
        ni = sat_add(sat_add(nv, m.nrow), *args.n);
      } else {
        nv = args.nnz_more ? *args.nnz_more : m.nnz;
        ni = sat_add(nv, *args.n);
      }
    } else {
      nv = is_covariate_kind(kind) ? covariate_values(m) : values_for_order(m, order);
      ni = index_for_kind(m);
    }
  } else {
    if (kind == storage_sparse) {
      nv = (!add && args.nnz_more) ? *args.nnz_more : sat_add(m.nnz, nnz_more);
      ni = sat_add(nv, m.nrow);
    } else {
      nv = is_covariate_kind(kind) ? covariate_values(m) : values_for_order(m, m.nrow);
      ni = index_for_kind(m);
    }
  }
  // The floors are applied last and whatever add says, so a size below a recorded minimum is not
  // reported. amtx_set_arrays records the lengths of arrays it took over here.
  if (m.min_ainv_size > 0) nv = std::max(nv, m.min_ainv_size);
  if (m.min_lainv_size > 0) ni = std::max(ni, m.min_lainv_size);
  values_size = nv;
  index_size = ni;
  return true;
}

// Gives absent arrays a zero-length allocation, so later code finds them present but empty. The
// nest tables become 2 rows by 0 columns, with their column counters set to 0 to match. Arrays
// that already exist are left alone.
void amtx_finish_off(Error_handler& errh, Ainv_mtx& m) {
  if (!m.nesta.allocated()) {
    if (!m.nesta.try_allocate(1, 2, 1, 0)) {
      eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = 0, .routine = "AMTX_FINISH_OFF"});
      return;
    }
    m.ncol_nesta = 0;
  }
  if (!m.nestr.allocated()) {
    if (!m.nestr.try_allocate(1, 2, 1, 0)) {
      eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = 0, .routine = "AMTX_FINISH_OFF"});
      return;
    }
    m.ncol_nestr = 0;
  }
  if (!m.ainv.allocated()) m.ainv.try_allocate(1, 0);
  if (!m.lainv.allocated()) m.lainv.try_allocate(1, 0);
}

// Without exact the arrays only grow: a request below the present length leaves them as they are.
// With exact any difference triggers a resize. Callers must check errh afterwards, since nothing
// is returned.
void amtx_resize_to(Error_handler& errh, Ainv_mtx& m, std::int64_t values_size, std::int64_t index_size,
                    const Amtx_resize_args& args) {
  const bool exact = args.exact.value_or(false);
  // By default contents are kept when there are values to keep. amtx_reserve overrides this and
  // passes true if its caller gave no choice.
  const bool keep = args.keep.value_or(m.ainv.allocated());
  const i64 have_v = current_size(m.ainv);
  const i64 have_i = current_size(m.lainv);
  bool resize_v = exact ? have_v != values_size : have_v < values_size;
  bool resize_i = exact ? have_i != index_size : have_i < index_size;
  if (!m.ainv.allocated()) resize_v = resize_i = true;

  if (resize_v || resize_i) {
    i64 need_v = 0;
    i64 need_i = 0;
    // These are the sizes the entry needs for its current nrow and nnz, not the new ones, and they
    // are passed on as n_keep. A kind without sizes leaves here before either array has been
    // touched.
    if (!amtx_get_array_sizes(errh, m, need_v, need_i)) return;
    const bool had_values = m.ainv.allocated();
    reallocate_real_wp_1d(errh, m.ainv,
                          Realloc_1d_args<double>{.n = values_size,
                                                  .keep = keep,
                                                  .exact = exact,
                                                  .n_keep = need_v,
                                                  .fill = args.value_fill});
    if (errh.terminate) return;
    // The log determinant belongs to the values. When those are new or discarded it no longer
    // describes them, so it goes back to 0.
    if (!had_values || !keep) m.ldet = 0.0;
    if (resize_i) {
      reallocate_integer_i8b_1d(errh, m.lainv,
                                Realloc_1d_args<i64>{.n = index_size,
                                                     .keep = keep,
                                                     .exact = exact,
                                                     .n_keep = need_i,
                                                     .fill = args.index_fill});
      if (errh.terminate) return;
    }
  }
  // Reached even when no resize was needed, so the nest tables exist after a successful call in
  // either case.
  amtx_finish_off(errh, m);
}

void amtx_reserve(Error_handler& errh, Ainv_mtx& m, const Amtx_reserve_args& args) {
  // Kind and nnz must be stored before sizing, because the size calculation reads them from m.
  // They stay changed if sizing then fails. The order n is used for sizing only: the caller has to
  // update m.nrow itself.
  if (args.kind) m.storage_type = *args.kind;
  if (args.nnz) m.nnz = *args.nnz;
  i64 nv = 0;
  i64 ni = 0;
  if (!amtx_get_array_sizes(errh, m, nv, ni,
                            Amtx_sizes_args{.extra = args.extra, .nnz_more = args.nnz_more, .n = args.n, .add = args.add}))
    return;
  amtx_resize_to(errh, m, nv, ni,
                 Amtx_resize_args{.exact = args.exact.value_or(false),
                                  .keep = args.keep.value_or(true),
                                  .index_fill = args.index_fill,
                                  .value_fill = args.value_fill});
  if (!m.name) m.name = "<UNKNOWN>";
}

namespace {

// Takes one given array over as `target`, `count` elements long.
template <class T>
bool take_array(Error_handler& errh, Array1<T>& target, Array1<T>& given, i64 count, bool move) {
  const i64 given_length = given.allocated() ? given.size() : 0;
  // When the lengths agree the array is kept whole, including its lower bound. Otherwise a new
  // array starting at 1 receives the leading count elements.
  if (given_length == count) {
    if (move) {
      target = std::move(given);
      given.deallocate();
    } else {
      // The copy is completed before it replaces the target, so a failed allocation leaves the
      // target as it was.
      Array1<T> copy;
      if (!copy.try_allocate(given.lbound(), given.ubound())) {
        eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = count});
        return false;
      }
      std::copy(given.begin(), given.end(), copy.begin());
      target = std::move(copy);
    }
    return true;
  }
  Array1<T> fresh;
  if (!fresh.try_allocate(1, count)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = count});
    return false;
  }
  // Reads count elements from the given array, so count must not exceed its length. capped_count
  // and the plain given length both ensure this.
  std::copy(given.begin(), given.begin() + count, fresh.begin());
  target = std::move(fresh);
  // Although the elements were copied, a move still empties the given array, so the caller sees
  // the same ownership result whether or not it was shortened.
  if (move) given.deallocate();
  return true;
}

// A need of 0 means the kind states no requirement, and everything given is taken. Otherwise the
// smaller number wins: need 6 of 10 given takes 6, and need 10 of 6 given takes 6 without an
// error.
i64 capped_count(i64 needed, i64 given_length) {
  return needed == 0 ? given_length : std::min(needed, given_length);
}

}  // namespace

// Kind, nrow and nnz must already be set when check is on, as the needed sizes come from them.
// With check off the given lengths are used as they are, also for kinds that have no sizes. If
// taking the indices fails, the values have already been replaced.
void amtx_set_arrays(Error_handler& errh, Ainv_mtx& m, const Amtx_set_arrays_args& args) {
  const bool move = args.move.value_or(false);
  const i64 given_v = args.values && args.values->allocated() ? args.values->size() : 0;
  const i64 given_i = args.indices && args.indices->allocated() ? args.indices->size() : 0;
  i64 count_v = given_v;
  i64 count_i = given_i;
  if (args.check.value_or(true)) {
    i64 nv = 0;
    i64 ni = 0;
    // Sizes are worked out before either array is replaced, so any size that depends on lainv uses
    // the one held so far.
    if (!amtx_get_array_sizes(errh, m, nv, ni, Amtx_sizes_args{.add = false})) return;
    count_v = capped_count(nv, given_v);
    count_i = capped_count(ni, given_i);
  }
  if (args.values) {
    if (!take_array(errh, m.ainv, *args.values, count_v, move)) return;
    // The length taken becomes the minimum for later size calculations. The same is done for the
    // index array below.
    m.min_ainv_size = m.ainv.size();
  }
  if (args.indices) {
    if (!take_array(errh, m.lainv, *args.indices, count_i, move)) return;
    m.min_lainv_size = m.lainv.size();
  }
  if (args.ldet) m.ldet = *args.ldet;
}

void amtx_create(Error_handler& errh, Ainv_mtx& m, std::int64_t kind, const Amtx_create_args& args) {
  // The reset frees the arrays of m before anything is read from args, so values and indices must
  // not point at m's own arrays.
  amtx_reset(m);
  m.storage_type = kind;
  // Only these four kinds can be created here. Any other kind is reported and leaves m reset
  // except for its storage_type.
  if (kind == storage_sparse || kind == storage_diagonal || kind == storage_dense || kind == storage_vector) {
    if (args.nrow) m.nrow = *args.nrow;
    if (kind == storage_sparse && args.nnz) m.nnz = *args.nnz;
  } else {
    eht_add(errh, Eht_add_args{.message = "unknow handled",
                               .etype = etype_internal,
                               .iv = kind,
                               .routine = "AINV_MTX_TYPE::CREATE"});
    return;
  }
  if (args.size2) m.size2 = *args.size2;
  // Passing any of ldet, values or indices rules out the reserve step, so an entry given just a
  // determinant gets no arrays even if reserve is true.
  if (args.ldet || args.values || args.indices) {
    amtx_set_arrays(errh, m,
                    Amtx_set_arrays_args{.ldet = args.ldet,
                                         .values = args.values,
                                         .indices = args.indices,
                                         .move = args.move,
                                         .check = args.check});
  } else if (args.reserve.value_or(false)) {
    // Neither extra nor n is passed, so the sizes follow from the nrow and nnz set above: sparse
    // with 10 rows and 20 values reserves at least 20 and 30 elements.
    amtx_reserve(errh, m, Amtx_reserve_args{.add = false});
  }
  if (errh.terminate) return;
  if (args.name) {
    m.name = *args.name;
  } else if (!m.name) {
    m.name = "<UNKNOWN>";
  }
}

// Kind, name, nnz and the nest tables stay. With free set to false the two arrays stay as well,
// and a later non-exact resize can reuse their room.
void amtx_empty(Ainv_mtx& m, std::optional<bool> free) {
  m.nrow = 0;
  if (free.value_or(true)) release_arrays(m);
}

void amtx_reset(Ainv_mtx& m) {
  m.storage_type = storage_unknown;
  m.nrow = 0;
  m.size2 = 0;
  m.LC4 = 0;
  m.nnz = 0;
  m.ldet = 0.0;
  m.ncol_nesta = 0;
  m.ncol_nestr = 0;
  m.is_wts = false;
  m.wts_offset = 0;
  release_arrays(m);
  m.nesta.deallocate();
  m.nestr.deallocate();
  m.name.reset();
  m.deferred_id = 0;
  m.deferred_offset = 0;
}

namespace {

// The result keeps the bounds of the source, and the target is replaced only once the copy is
// complete. The count serves the error message alone.
template <class A>
bool copy_checked(Error_handler& errh, A& target, const A& source, i64 count_for_message) {
  A copy;
  bool ok = true;
  // The choice has to be made at compile time, because the two array shapes are asked for their
  // bounds through different calls.
  if constexpr (std::is_same_v<A, Array2<i64>>) {
    ok = copy.try_allocate(source.lbound1(), source.ubound1(), source.lbound2(), source.ubound2());
  } else {
    ok = copy.try_allocate(source.lbound(), source.ubound());
  }
  if (!ok) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = count_for_message});
    return false;
  }
  std::copy(source.vec().begin(), source.vec().end(), copy.vec().begin());
  target = std::move(copy);
  return true;
}

template <class A>
bool take_or_copy(Error_handler& errh, A& target, A& source, bool move, i64 count_for_message) {
  // An absent source is a success and leaves the target alone. In amtx_copy the target has just
  // been reset, so it is absent too.
  if (!source.allocated()) return true;
  if (move) {
    target = std::move(source);
    source.deallocate();
    return true;
  }
  return copy_checked(errh, target, source, count_for_message);
}

}  // namespace

void amtx_copy(Error_handler& errh, Ainv_mtx& m, Ainv_mtx& source, std::optional<bool> move) {
  // Without this test the reset below would wipe the source before it was read.
  if (&m == &source) return;
  const bool mv = move.value_or(false);
  amtx_reset(m);
  if (source.name) {
    m.name = mv ? std::move(*source.name) : *source.name;
    // A moved-from optional still holds a value, so it is cleared explicitly to leave the source
    // without a name. The source's scalar fields are left as they were even in a move.
    if (mv) source.name.reset();
  }
  m.storage_type = source.storage_type;
  m.nrow = source.nrow;
  m.size2 = source.size2;
  m.LC4 = source.LC4;
  m.nnz = source.nnz;
  m.ldet = source.ldet;
  m.is_wts = source.is_wts;
  m.wts_offset = source.wts_offset;
  m.aux1 = source.aux1;
  m.aux2 = source.aux2;
  m.aux3 = source.aux3;
  m.min_ainv_size = source.min_ainv_size;
  m.min_lainv_size = source.min_lainv_size;
  if (source.storage_type == storage_deferred) {
    m.deferred_id = source.deferred_id;
    m.deferred_offset = source.deferred_offset;
  }
  // A failure from here on leaves m with its scalars and possibly some of its arrays, so errh must
  // be checked before m is used.
  if (!take_or_copy(errh, m.ainv, source.ainv, mv, source.ainv.size())) return;
  if (!take_or_copy(errh, m.lainv, source.lainv, mv, source.lainv.size())) return;
  if (source.nesta.allocated()) {
    if (!take_or_copy(errh, m.nesta, source.nesta, mv, source.ncol_nesta)) return;
    m.ncol_nesta = source.ncol_nesta;
  }
  if (source.nestr.allocated()) {
    if (!take_or_copy(errh, m.nestr, source.nestr, mv, source.ncol_nestr)) return;
    m.ncol_nestr = source.ncol_nestr;
  }
}

// Tells whether two partial descriptions of one matrix can be merged without conflict. An array
// held by both sides is a conflict, even if the contents are equal. A sparse m with values and
// nrow 10 fits an unknown other that has just an index and nrow 0.
bool amtx_is_consistent_with(const Ainv_mtx& m, const Ainv_mtx& other) {
  if (m.storage_type == storage_deferred) {
    return m.deferred_id == other.deferred_id && m.deferred_offset == other.deferred_offset;
  }
  // These kinds are compatible with any kind on the other side. Two kinds outside this group must
  // be equal.
  auto loose = [](i64 kind) { return kind == storage_unknown || (kind >= storage_mbf && kind <= storage_unused); };
  if (!(loose(m.storage_type) || loose(other.storage_type) || m.storage_type == other.storage_type)) return false;
  // An order of 0 means not yet known and agrees with any other order.
  if (other.nrow != 0 && m.nrow != 0 && m.nrow != other.nrow) return false;
  if (m.ainv.allocated() && other.ainv.allocated()) return false;
  if (m.lainv.allocated() && other.lainv.allocated()) return false;
  if (m.nesta.allocated() && other.nesta.allocated()) return false;
  if (m.nestr.allocated() && other.nestr.allocated()) return false;
  return true;
}

// Lets what is set in other override m and empties other of the arrays it hands over. It makes no
// compatibility test itself, so amtx_is_consistent_with has to be asked beforehand if conflicts
// matter.
void amtx_combine(Ainv_mtx& m, Ainv_mtx& other) {
  if (&m == &other) return;
  // A name made of blanks counts as no name and does not replace an existing one.
  const bool other_named = other.name && other.name->find_first_not_of(' ') != std::string::npos;
  if (other_named || !m.name) {
    m.name = std::move(other.name);
    other.name.reset();
  }
  const i64 ok = other.storage_type;
  // A loose kind fills in an unknown or unused one but does not displace a definite one: dense
  // merged with MBF stays dense, while unknown merged with MBF becomes MBF.
  if (ok == storage_unknown || (ok >= storage_mbf && ok <= storage_unused)) {
    if (m.storage_type == storage_unknown || m.storage_type == storage_unused) m.storage_type = ok;
  } else {
    m.storage_type = ok;
  }
  // Zero means not set for these counts, so a merge cannot bring a value in m back to 0.
  if (other.nrow != 0) m.nrow = other.nrow;
  if (other.size2 != 0) m.size2 = other.size2;
  if (other.LC4 != 0) m.LC4 = other.LC4;
  if (other.nnz != 0) m.nnz = other.nnz;
  if (other.is_wts) {
    m.is_wts = true;
    m.wts_offset = other.wts_offset;
  }
  m.aux1 = other.aux1;
  m.aux2 = other.aux2;
  m.aux3 = other.aux3;
  // Each array travels with its recorded minimum or column count, because the old number in m
  // would not describe the new array.
  if (other.lainv.allocated()) {
    m.lainv = std::move(other.lainv);
    other.lainv.deallocate();
    m.min_lainv_size = other.min_lainv_size;
  }
  if (other.ainv.allocated()) {
    m.ainv = std::move(other.ainv);
    other.ainv.deallocate();
    m.min_ainv_size = other.min_ainv_size;
  }
  if (other.nesta.allocated()) {
    m.nesta = std::move(other.nesta);
    other.nesta.deallocate();
    m.ncol_nesta = other.ncol_nesta;
  }
  if (other.nestr.allocated()) {
    m.nestr = std::move(other.nestr);
    other.nestr.deallocate();
    m.ncol_nestr = other.ncol_nestr;
  }
}

void amtx_dump(const Ainv_mtx& m, const Amtx_dump_args& args) {
  const std::string real_format = args.real_format.value_or("F12.5");
  const std::string integer_format = args.integer_format.value_or("I5");
  // Zero or a negative number would give an invalid repeat count in the format, so at least one
  // item per line is used.
  const i64 per_line = std::max<i64>(args.per_line.value_or(10), 1);
  const i64 kind = m.storage_type;

  title_line(args.title, false);
  std::string heading;
  if (args.label) {
    heading = *args.label;
  } else if (m.name) {
    heading = *m.name;
  } else {
    heading = "AINV Matrix";
    if (args.index) heading += " " + to_string_integer_i8b(*args.index);
  }
  put(heading + ": ");

  // Unknown and deferred entries leave early, before the size calculation whose result the rest of
  // the dump depends on.
  if (kind == storage_unknown) {
    put_line("unknown");
    title_line(args.title, true);
    return;
  }
  if (kind == storage_deferred) {
    write_formatted("(2(A,I0))", {std::string("DEFERRED ("), kind, std::string(")")});
    write_formatted("(A,I0)", {std::string("Data in matrix ID ="), m.deferred_id});
    write_formatted("(A,I0)", {std::string("at offset         ="), m.deferred_offset});
    title_line(args.title, true);
    return;
  }

  if (m.ainv.allocated()) write_formatted("(2(A,I0))", {std::string("AINV actual size  : "), m.ainv.size()});
  if (m.lainv.allocated()) write_formatted("(2(A,I0))", {std::string("LAINV actual size : "), m.lainv.size()});
  if (m.nesta.allocated())
    write_formatted("(3(A,I0))", {std::string("NESTA actual size : "), m.nesta.rows(), std::string(" x "),
                                  m.nesta.columns()});
  if (m.nestr.allocated())
    write_formatted("(3(A,I0))", {std::string("NESTR actual size : "), m.nestr.rows(), std::string(" x "),
                                  m.nestr.columns()});

  // The dump has no error handler from its caller, so sizing errors are collected here and printed
  // near the end.
  Error_handler local;
  i64 nv = 0;
  i64 ni = 0;
  const bool sized = amtx_get_array_sizes(local, m, nv, ni);
  const std::string label = kind_label(kind);

  if (label.empty()) {
    write_formatted("(A,I0)", {std::string("Unknown type: "), kind});
  } else if (kind == storage_sparse) {
    write_formatted("(23(A,I0))", {label, kind, std::string("), nrow = "), m.nrow,
                                   std::string(", number of non-zero values = "), m.nnz});
    put_line("Row starts:");
    write_rows(m.lainv, 1, m.nrow, integer_format, per_line);
    // One line per stored value: its number, its column and its value.
    const std::string line_format = "(" + integer_format + ",1X," + integer_format + ",1X," + real_format + ")";
    for (i64 i = 1; i <= m.nrow; ++i) {
      if (!m.lainv.allocated() || i > m.lainv.ubound()) break;
      // A row start is the number of values stored before that row, hence the + 1. With nrow 3,
      // nnz 5 and starts 0, 2, 3, the rows cover values 1 to 2, 3 to 3 and 4 to 5. The last row
      // has no next start and ends at nnz.
      const i64 first = m.lainv(i) + 1;
      const i64 last = (i < m.nrow && i + 1 <= m.lainv.ubound()) ? m.lainv(i + 1) : m.nnz;
      for (i64 k = first; k <= last; ++k) {
        // Column numbers follow the nrow row starts, so value k has its column at nrow + k. The
        // bounds test ends the row instead of reading outside an array when the starts or counts
        // do not fit.
        const i64 col_pos = m.nrow + k;
        if (k < 1 || col_pos > m.lainv.ubound() || !m.ainv.allocated() || k > m.ainv.ubound()) break;
        write_formatted(line_format, {k, m.lainv(col_pos), m.ainv(k)});
      }
    }
  } else {
    write_formatted("(2(A,I0))", {label, kind, std::string("), nrow = "), m.nrow});
    if (sized) {
      if (is_covariate_kind(kind) && kind != storage_fam) {
        write_formatted("(A,I0,A)", {std::string("AINV ("), nv, std::string("):")});
      } else {
        put_line("AINV:");
      }
      write_rows(m.ainv, 1, nv, real_format, per_line);
      if (kind == storage_fam || is_spatial_storage(kind) || is_own_storage(kind)) {
        put_line("LAINV:");
        write_rows(m.lainv, 1, ni, integer_format, per_line);
      } else if (is_covariate_kind(kind)) {
        write_formatted("(A,I0,A)", {std::string("LAINV ("), ni, std::string("):")});
        i64 first = 1;
        // A leading run of zeros is skipped to keep the output short: 0 0 0 7 9 starts at position
        // 4. If all are zero, first stays one past the end and no elements are listed.
        if (m.lainv.allocated() && m.lainv.size() >= 1 && m.lainv(m.lainv.lbound()) == 0) {
          first = m.lainv.ubound() + 1;
          for (i64 i = m.lainv.lbound(); i <= m.lainv.ubound(); ++i) {
            if (m.lainv(i) != 0) {
              first = i;
              break;
            }
          }
          write_formatted("(A,I0)", {std::string("starting at position "), first});
          put_line("(all values prior to this are zero)");
        }
        write_rows(m.lainv, first, ni, integer_format, per_line);
      }
      if (kind == storage_dense && m.LC4 != 0) write_formatted("(A,I0)", {std::string("LC4 set to "), m.LC4});
    }
  }

  write_formatted("(A,L1)", {std::string("is made up of weights : "), m.is_wts});
  if (m.is_wts) write_formatted("(A,I0)", {std::string("    offset into wts : "), m.wts_offset});
  // Compares with the size computed above, which includes any recorded minimum. A negative result
  // means the array is shorter than the entry needs.
  if (sized && m.ainv.allocated())
    write_formatted("(A,I0)", {std::string("Storage is oversized by: "), m.ainv.size() - nv});
  if (!sized) {
    put_line("something went wrong:");
    eht_dump(local);
  }
  title_line(args.title, true);
}

// ---- file form ----

void amtx_write_to_file(Error_handler& errh, const Ainv_mtx& m, std::int64_t& status, std::int32_t unit,
                        bool unformatted) {
  (void)errh;
  // A status that is already nonzero makes the call do nothing, so several writes can be chained
  // and checked once.
  if (status != 0) return;
  write_character_scalar(status, unit, unformatted, Rw_text{.variable = &m.name});
  // The order of these seven numbers and of the records after them is the file format;
  // amtx_read_from_file picks them up by position. Other scalars, ldet among them, are not part of
  // it.
  const Array1<i64> header =
      Array1<i64>::from({m.storage_type, m.nrow, m.size2, m.nnz, m.ncol_nesta, m.ncol_nestr, m.LC4});
  write_integer_vector(status, unit, unformatted, header);
  // Trimmed to what the kind needs; an entry without sizes (deferred, or not
  // set up) is written as it is held.
  Error_handler local;
  i64 nv = 0;
  i64 ni = 0;
  const bool sized = amtx_get_array_sizes(local, m, nv, ni);
  // A missing size means the whole array is written. The sizing error stays in the local handler
  // and does not reach the caller.
  write_real_wp_vector(status, unit, unformatted, m.ainv, sized ? std::optional<i64>(nv) : std::nullopt);
  write_integer_vector(status, unit, unformatted, m.lainv, sized ? std::optional<i64>(ni) : std::nullopt);
  write_integer_2d_array(status, unit, unformatted, m.nesta, 2, m.ncol_nesta);
  write_integer_2d_array(status, unit, unformatted, m.nestr, 2, m.ncol_nestr);
}

namespace {

// Whether the sizes read back describe arrays that code indexing the entry by
// its kind and order can use without reading past their ends.
bool read_back_consistent(const Ainv_mtx& m) {
  // A used-column count must fit the table it belongs to. A missing table allows only 0, and a
  // table with used columns needs at least 2 rows.
  const auto nest_ok = [](const Array2<i64>& t, i64 ncol) {
    if (ncol < 0) return false;
    if (!t.allocated()) return ncol == 0;
    return ncol <= t.columns() && (ncol == 0 || t.rows() >= 2);
  };
  // Negative counts must be refused before sizing, since they could yield negative sizes that
  // every array length would satisfy.
  if (m.nrow < 0 || m.nnz < 0 || !nest_ok(m.nesta, m.ncol_nesta) || !nest_ok(m.nestr, m.ncol_nestr)) return false;
  Error_handler local;
  i64 nv = 0;
  i64 ni = 0;
  if (!amtx_get_array_sizes(local, m, nv, ni)) return true;  // no sizes to compare with
  // Longer arrays are accepted, shorter ones are not: a tridiagonal entry of order 4 with 6 values
  // fails because it needs 7. An absurd order saturates the size and fails the same way. Arrays
  // that are absent are not compared.
  if (m.ainv.allocated() && m.ainv.size() < nv) return false;
  if (m.lainv.allocated() && m.lainv.size() < ni) return false;
  return true;
}

}  // namespace

void amtx_read_from_file(Error_handler& errh, Ainv_mtx& m, std::int64_t& status, std::int32_t unit,
                         bool unformatted) {
  // The old contents are dropped even when status is already nonzero, so a failed read does not
  // leave the previous matrix in place.
  m = Ainv_mtx{};
  if (status != 0) return;
  Frame frame(errh, "AMTX_READ_FROM_FILE");
  read_character_scalar(errh, status, unit, unformatted, Rw_text_target{.variable = &m.name});
  Array1<i64> header;
  read_integer_vector(errh, status, unit, unformatted, header, nullptr, 7);
  // The header elements may be indexed only after a successful read, since a failed one need not
  // have filled all seven.
  if (status != 0) return;
  m.storage_type = header(1);
  m.nrow = header(2);
  m.size2 = header(3);
  m.nnz = header(4);
  m.ncol_nesta = header(5);
  m.ncol_nestr = header(6);
  m.LC4 = header(7);
  read_real_wp_vector(errh, status, unit, unformatted, m.ainv);
  read_integer_vector(errh, status, unit, unformatted, m.lainv);
  read_integer_2d_array(errh, status, unit, unformatted, m.nesta);
  read_integer_2d_array(errh, status, unit, unformatted, m.nestr);
  if (status != 0) return;
  // Checked once everything is in, because the test compares header counts with the arrays that
  // follow them. On failure m keeps what was read, so the caller must look at status before using
  // it.
  if (!read_back_consistent(m)) {
    status = rw_status_corrupt;
    eht_add(errh, Eht_add_args{.message = "corrupt file on unit " + to_string_integer_i4b(unit) +
                                          ": the sizes of a stored matrix do not match its arrays",
                               .ecode = ehc_io_error});
  }
}

}  // namespace tarvex
