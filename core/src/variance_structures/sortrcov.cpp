// Record order of the residual structures: see sortrcov.hpp.
//
// The sort key is the tuple (section, row, column, position in the data),
// compared exactly rather than folded into one real number, so that large
// layouts cannot lose the order to rounding.
#include "variance_structures/sortrcov.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Holds the section, row and column of one record as integers. The position in the data has no
// member here: a stable sort over ascending indices supplies that last tie-break.
struct Key {
  i64 s, r, c;
};

const char* presorted_text = "Data is assumed presorted to match R structure";

// A structure that the data fill to `found` levels: the order follows the
// data; when fewer than declared, a structure with one parameter per level
// (class at most 7) loses its surplus parameters, whose values become 0.
void fit_order(Variance_structure_tables& t, i64 j, i64 found) {
  const i64 order = t.struc(struc_order, j);
  // Surplus parameters go only when there is at least one parameter per declared level. Classes
  // flagged as variance matrices are left out, because their parameters do not map one to one onto
  // levels.
  if (found < order && !variance_class(t.struc(struc_class, j)).variance_matrix && t.struc(struc_nparam, j) >= order) {
    const i64 drop = order - found;
    const i64 p = t.struc(struc_nparam, j), f = t.struc(struc_first, j);
    t.struc(struc_nparam, j) = p - drop;
    // With first 21, 10 parameters, order 10 and 8 levels found, drop is 2, the count becomes 8
    // and positions 29 and 30 are zeroed. The positions stay in the vector, so no other
    // structure's first position moves.
    for (i64 q = f + p - drop; q <= f + p - 1; ++q)
      if (q >= 1 && q <= t.ngamma) t.gammas(q) = 0.0;
  }
  // The order is overwritten last because the surplus is worked out from the declared value. It
  // also grows when the data hold more levels than declared, and then no parameters are added.
  t.struc(struc_order, j) = found;
}

// Fixes the first parameter of a non-identity structure whose order is at most idlim. It has to
// run after fit_order, since the order tested must be the measured one.
void short_dimension(Error_handler& errh, Variance_structure_tables& t, i64 j, i64 idlim) {
  if (identity_class(t.struc(struc_class, j)) || t.struc(struc_order, j) > idlim) return;
  const i64 f = t.struc(struc_first, j);
  if (t.struc(struc_nparam, j) < 1 || f < 1 || f > t.ngamma) return;
  // Only the constraint code changes; the parameter keeps its current value.
  t.gcon(f) = gcon_fixed;
  eht_add(errh, "Short spatial dimension structure parameter fixed (!IDLIM)", etype_note);
}

}  // namespace

void sortrcov(Error_handler& errh, const Communication& comm, Variance_structure_tables& t, const Sortrcov_args& a) {
  Frame frame(errh, "SORTRCOV");
  const i64 n = a.n_records, rpr = std::max<i64>(a.responses_per_record, 1), d = a.d;
  // Field 0 is allowed and means that the field is absent. This return comes before the order
  // vector is allocated, so the caller's vector is left as it was.
  if (n < 0 || a.records.width < std::max({a.row_field, a.column_field, a.section_field, i64{0}}) ||
      std::min({a.row_field, a.column_field, a.section_field}) < 0 || a.responses.size() < n * rpr) {
    eht_add(errh, Eht_add_args{.message = "record fields of the residual layout lie outside the records",
                               .etype = etype_internal});
    return;
  }
  if (!a.order.try_allocate(1, std::max<i64>(n, 0), 0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  // The identity order is the fallback: every later return that does not reach the permutation
  // leaves the records in data order.
  for (i64 i = 1; i <= n; ++i) a.order(i) = i;
  // The sort needs a full set of responses for each record: 100 records with 2 responses need 200
  // values. Otherwise the tables and the responses stay unchanged.
  if (n * rpr != a.n_data_values) {
    eht_add(errh, presorted_text, etype_notice);
    return;
  }
  // Without a section field both the row and the column are needed to define an order, so the data
  // order is kept silently.
  if (a.section_field == 0 && (a.row_field == 0 || a.column_field == 0)) return;
  // A limit of 0 stands for 1, so by default only dimensions with a single level have their
  // parameter fixed.
  const i64 idlim = a.idlim == 0 ? 1 : a.idlim;

  std::vector<Key> key(static_cast<std::size_t>(n));
  // One slot more than the record width, so that field k of the record sits at index k and index 0
  // is free for the constant.
  std::vector<double> buffer(static_cast<std::size_t>(a.records.width + 1), 0.0);
  for (i64 i = 1; i <= n; ++i) {
    buffer[0] = 1.0;  // field 0 reads as the constant 1
    dst_read_row(a.records.store, errh, a.records.recode, buffer.data() + 1, i, a.records.nfactor,
                 a.records.factors, a.records.nrecode, a.records.width);
    if (errh.terminate) return;
    buffer[0] = 1.0;
    // Fractions are cut toward zero, so 2.1 and 2.9 both give key 2 and tie. NaN and infinities
    // become 0, because converting them to an integer is undefined.
    auto field = [&](i64 k) {
      const double v = buffer[static_cast<std::size_t>(k)];
      return std::isfinite(v) ? static_cast<i64>(v) : i64{0};
    };
    key[static_cast<std::size_t>(i - 1)] = {field(a.section_field), field(a.row_field), field(a.column_field)};
  }
  std::vector<i64> idx(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) idx[static_cast<std::size_t>(i)] = i;
  // Indices start in ascending order, so records with equal keys keep their order in the data.
  std::stable_sort(idx.begin(), idx.end(), [&](i64 x, i64 y) {
    const Key& p = key[static_cast<std::size_t>(x)];
    const Key& q = key[static_cast<std::size_t>(y)];
    if (p.s != q.s) return p.s < q.s;
    if (p.r != q.r) return p.r < q.r;
    return p.c < q.c;
  });
  // Key of the record at sorted position p (counting from 1).
  auto at = [&](i64 p) -> const Key& { return key[static_cast<std::size_t>(idx[static_cast<std::size_t>(p - 1)])]; };

  // A copy is taken because t.nsect is lowered inside the loop when the data run out early.
  const i64 nsect = t.nsect;
  // start is the sorted position of the first record of the current section, and placed is the
  // last section whose size has been taken into account.
  i64 start = 1, placed = 0;
  bool mismatch = false;
  for (i64 k = 1; k <= nsect; ++k) {
    const i64 j1 = t.nrsect(nrsect_first_structure, k);
    // This is met only when there are no records at all, since running out after a section is
    // handled at the end of the loop.
    if (start > n) {
      if (d == 1 && a.row_field == 0) {
        eht_add(errh, "Data does not have " + to_string_integer_i8b(nsect) + " sections", etype_error);
        eht_add(errh, presorted_text, etype_notice);
        return;
      }
      mismatch = true;
      break;
    }
    i64 rows = 1, cols = 1;
    if (d == 1) {
      // Section values need not equal k: the k-th distinct value in sorted order is taken as
      // section k.
      const i64 s0 = at(start).s;
      // The end of the section's run by a binary search over the sorted sections.
      i64 lo = start, hi = n;
      // Position lo is always in the section and every position after hi is outside it. Rounding
      // mid up makes each pass shrink the range. Sections 1 1 1 2 2 from start 1 try mid 3, then
      // mid 4, and end at lo 3, which gives 3 rows.
      while (lo < hi) {
        const i64 mid = lo + (hi - lo + 1) / 2;
        if (at(mid).s == s0) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      rows = lo - start + 1;
      fit_order(t, j1, rows);
      t.nrsect(nrsect_size, k) = rows;
      if (a.ntrt == 1) short_dimension(errh, t, j1, idlim);
    } else if (d == 2) {
      // The first row of the section sets the column pattern. A repeated column ends it: columns
      // 1, 2, 2 give cols 2, and the third record then fails the grid check.
      const Key& first = at(start);
      cols = 1;
      while (start + cols <= n && at(start + cols).s == first.s && at(start + cols).r == first.r &&
             at(start + cols).c > at(start + cols - 1).c)
        ++cols;
      rows = 0;
      bool fits = true;
      i64 p = start;
      while (p <= n && at(p).s == first.s) {
        // Tested before the block is read, so that no position past n is used. A 2 by 3 grid
        // lacking its last cell has n 5, and its second block would need positions 4 to 6.
        if (p + cols - 1 > n) {
          fits = false;
          break;
        }
        const i64 r0 = at(p).r;
        // Each block must stay in one section and one row and repeat the first row's column
        // values, which need not run from 1.
        for (i64 q = 0; q < cols && fits; ++q) {
          const Key& e = at(p + q);
          fits = e.s == first.s && e.r == r0 && e.c == at(start + q).c;
        }
        if (!fits) break;
        ++rows;
        p += cols;
      }
      // Leaves before this section's orders are touched, but sections already measured keep their
      // new orders and sizes.
      if (!fits) {
        eht_add(errh, "layout error in section " + to_string_integer_i8b(k), etype_error);
        mismatch = true;
        break;
      }
      fit_order(t, j1, rows);
      if (rpr == 1) fit_order(t, j1 + 1, cols);
      t.nrsect(nrsect_size, k) = rows * cols;
      if (a.ntrt == 1) {
        short_dimension(errh, t, j1, idlim);
        short_dimension(errh, t, j1 + 1, idlim);
      }
    } else if (d == 3) {
      // Three dimensions are not measured against the data: declared orders 4, 5 and 6 simply
      // claim 120 records.
      t.nrsect(nrsect_size, k) =
          t.struc(struc_order, j1) * t.struc(struc_order, j1 + 1) * t.struc(struc_order, j1 + 2);
    }
    if (comm.output_to_file && a.res_unit) {
      const i64 ro = t.struc(struc_order, j1), co = d >= 2 ? t.struc(struc_order, j1 + 1) : 1;
      fu_write_formatted(*a.res_unit, "(' Sorting Section', i3, ':', i7, ' rows by', i4,     ' columns')",
                         {k, ro, co});
    }
    start += t.nrsect(nrsect_size, k) / rpr;
    placed = k;
    // A section whose size comes from declared orders can claim more records than remain.
    if (start > n + 1) {
      mismatch = true;
      break;
    }
    // The data ended exactly at a section boundary, so the remaining sections are dropped and the
    // layout still counts as fitting.
    if (start == n + 1 && k < nsect) {
      eht_add(errh, "Fewer sections of data than expected", etype_warning);
      const i64 d_per = std::max<i64>(t.nspat, d);
      for (i64 r = k + 1; r <= nsect; ++r) {
        const i64 v = t.nrsect(nrsect_variance, r);
        // The marker gamma_missing is the value chkstr looks for when it closes gaps in the
        // parameter vectors.
        if (v >= 1 && v <= t.ngamma) t.gammas(v) = gamma_missing;
        for (i64 j = t.nrsect(nrsect_first_structure, r); j < t.nrsect(nrsect_first_structure, r) + d_per; ++j) {
          if (j < 1 || j > t.struc.columns()) continue;
          const i64 f = t.struc(struc_first, j);
          for (i64 q = f; q >= 1 && q < f + t.struc(struc_nparam, j) && q <= t.ngamma; ++q) t.gammas(q) = gamma_missing;
          // Cleared only after the first position and the parameter count have been used to mark
          // the parameters above.
          for (i64 row = struc_class; row <= struc_setup_link; ++row) t.struc(row, j) = 0;
        }
      }
      t.nsect = k;
      break;
    }
  }
  // The permutation needs every section placed and every record used exactly once; t.nsect may
  // already be the lowered count.
  if (!mismatch && placed == t.nsect && start == n + 1) {
    // Responses of each record together, permuted into the sorted order.
    std::vector<double> sorted(static_cast<std::size_t>(n * rpr));
    for (i64 p = 1; p <= n; ++p) {
      const i64 rec = idx[static_cast<std::size_t>(p - 1)] + 1;
      a.order(p) = rec;
      // With 2 responses per record, record 5 at sorted position 2 moves values 9 and 10 to places
      // 3 and 4.
      for (i64 v = 1; v <= rpr; ++v) sorted[static_cast<std::size_t>((p - 1) * rpr + v - 1)] = a.responses((rec - 1) * rpr + v);
    }
    // Copied back from a second vector, because permuting in place would overwrite values still to
    // be read.
    for (i64 k = 1; k <= n * rpr; ++k) a.responses(k) = sorted[static_cast<std::size_t>(k - 1)];
    return;
  }
  // The layout does not fit: records stay in data order.
  i64 total = 0;
  // Sections after the one that failed contribute the sizes they held on entry.
  for (i64 k = 1; k <= t.nsect; ++k) total += t.nrsect(nrsect_size, k);
  if (total != n) {
    eht_add(errh, "R structures do not match records in data.", etype_error);
    if (comm.output_to_file && a.listing_unit) {
      std::vector<Fortran_value> items{total, n};
      for (i64 k = 1; k <= t.nsect; ++k) items.emplace_back(t.nrsect(nrsect_size, k));
      fu_write_formatted(*a.listing_unit,
                         "(' Total Records defined: ', i0,                        ';  Records in data: ', i0, "
                         "40(/,10i7))",
                         items);
    }
  }
  if (d == 2) {
    eht_add(errh, "Spatial Layout is not rectangular grid", etype_error);
    // Most often a subject or plot with an occasion or cell dropped: say how
    // to complete the grid rather than leave the user to guess.
    eht_add(errh, Eht_add_args{.message = "each section needs one record for every cell of its two dimensions (for "
                                          "example every occasion of every subject): add a record with a missing "
                                          "response for each absent cell and put the term mv in the random model to "
                                          "estimate the missing values",
                               .etype = etype_continuation,
                               .ecode = ehc_invalid_input});
  }
}

}  // namespace tarvex
