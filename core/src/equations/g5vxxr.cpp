// Rows of residual and structure inverses: see g5vxxr.hpp.
#include "equations/g5vxxr.hpp"

#include <algorithm>
#include <vector>

#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;

const i64* struc_column(const Array2<i64>& struc, i64 j) { return &struc(1, j); }
}  // namespace

// Builds row r of the direct product of the m components as a sparse row: cols(1..count) lists the
// columns, and v holds the values at those columns. The last component is fetched first and each
// earlier one is multiplied in. Positions of v outside the list are not cleared here, so read v
// only through cols.
void g5vxxr(Error_handler& errh, const G5vxxr_args& a) {
  Frame frame(errh, "G5VXXR");
  i64 q = a.r - 1;
  // The row reference and scale selector of component k.
  auto reference = [&](i64 k, i64 triple[3], i64& b) {
    const i64 j = a.first + k - 1;
    b = 0;
    // The special component takes its triple from gamdsc and a selector b that is zero or
    // negative: o = 5 with struc_nonscale 3 gives -3, while struc_nonscale 7 is clamped to 0.
    if (a.special >= 1 && k == a.special && a.struc(struc_first, j) > 0) {
      const i64 g = a.o + a.struc(struc_first, j);
      for (i64 e = 0; e < 3; ++e) triple[e] = a.gamdsc(dsc_inverse_row_code + e, g);
      b = -std::max<i64>(0, a.o - a.struc(struc_nonscale, j) + 1);
    } else {
      for (i64 e = 0; e < 3; ++e) triple[e] = a.strdsc(dsc_inverse_row_code + e + strdsc_row_offset, j);
    }
  };
  a.count = 0;
  {
    const i64 j = a.first + a.m - 1;
    i64 triple[3], b;
    reference(a.m, triple, b);
    g5vvrw(errh, G5vvrw_args{.row = a.v, .cols = a.cols, .count = a.count, .index = q,
                             .n = a.struc(struc_order, j), .triple = triple, .struc = struc_column(a.struc, j),
                             .work = a.work, .b = b, .vclass = a.struc(struc_class, j), .known = a.known,
                             .cursor = a.cursor});
    if (errh.terminate) return;
  }
  // Dividing before the other components are multiplied in applies s exactly once to the whole
  // product.
  for (i64 i = 1; i <= a.count; ++i) a.v(a.cols(i)) /= a.s;
  i64 prod = a.struc(struc_order, a.first + a.m - 1);
  std::vector<i64> comp;  // component k's columns, read before the list is overwritten
  for (i64 k = a.m - 1; k >= 1; --k) {
    const i64 j = a.first + k - 1;
    i64 triple[3], b;
    reference(k, triple, b);
    // total enters as the current count, so component k's columns land behind the list already
    // held; cols needs room for both.
    i64 total = a.count;
    g5vvrw(errh, G5vvrw_args{.row = a.v2, .cols = a.cols, .count = total, .index = q,
                             .n = a.struc(struc_order, j), .triple = triple, .struc = struc_column(a.struc, j),
                             .work = a.work, .b = b, .vclass = a.struc(struc_class, j), .known = a.known,
                             .cursor = a.cursor});
    if (errh.terminate) return;
    const i64 len = total - a.count;
    comp.assign(static_cast<std::size_t>(len), 0);
    for (i64 e = 1; e <= len; ++e) comp[static_cast<std::size_t>(e - 1)] = a.cols(a.count + e);
    // Highest component column first: every old value is read before a
    // write can reach it (component column 1 maps onto itself, last).
    for (i64 e = len; e >= 1; --e) {
      const i64 ck = comp[static_cast<std::size_t>(e - 1)];
      const double w = a.v2(ck);
      for (i64 i = a.count; i >= 1; --i) {
        const i64 c = a.cols(i);
        // With prod = 3, held columns 1, 3 and component columns 1, 2, ck = 2 puts 4, 6 in slots 3
        // and 4, then ck = 1 leaves 1, 3 in slots 1 and 2.
        const i64 nc = prod * (ck - 1) + c;
        a.v(nc) = a.v(c) * w;
        a.cols((e - 1) * a.count + i) = nc;
      }
    }
    a.count *= len;
    prod *= a.struc(struc_order, j);
  }
  if (a.scale != nullptr && a.count > 0) {
    const Array1<double>& w = *a.scale;
    // The weights are indexed by product row and column, so scaling has to wait for the full
    // expansion.
    for (i64 i = 1; i <= a.count; ++i) {
      const i64 c = a.cols(i);
      a.v(c) = w(a.t + c) * a.v(c) * w(a.t + a.r);
    }
  }
}

// Fills out(1..n, j) with row o of record j's n by n matrix, from the tridiagonal weights when
// they fit, otherwise through the record's pattern code.
void g5vxxm(Error_handler& errh, const G5vxxm_args& a) {
  Frame frame(errh, "G5VXXM");
  const i64 n = a.n;
  const i64 o = a.o;
  if (variance_class(a.struc(struc_class, a.column)).record_weights) {
    // Class -1 names the known matrix at store position 1, the fit's
    // weights; a matrix registered under identifier 1 is taken when the
    // weights are not there.
    i64 pos = 1;
    if ((a.known.mused < 1 || a.known.m(1).storage_type != storage_tridiagonal) && a.known.nainv >= 1 &&
        a.known.ainv_pos.size() >= 1)
      pos = adjust_ainv_pm_integer_i8b(a.known.ainv_pos(1));
    if (pos >= 1 && pos <= a.known.mused && a.known.m(pos).storage_type == storage_tridiagonal &&
        a.known.m(pos).size2 == n) {
      const Array1<double>& w = a.known.m(pos).ainv;
      for (i64 j = 1; j <= a.nrec; ++j) {
        // Each record owns 2n elements of w, the diagonal of k at 2k - 1 and its link to k + 1 at
        // 2k. For n = 3, o = 2, j = 2, base is 6 and w(8), w(9), w(10) fill rows 1 to 3.
        const i64 base = 2 * n * (j - 1);
        for (i64 k = 1; k <= n; ++k) a.out(k, j) = 0.0;
        a.out(o, j) = w(base + 2 * o - 1);
        if (o > 1) a.out(o - 1, j) = w(base + 2 * o - 2);
        if (o < n) a.out(o + 1, j) = w(base + 2 * o);
      }
      // This path leaves before a.scale is applied.
      return;
    }
  }
  Array1<i64> cols;
  if (!cols.try_allocate(1, n, 0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  Array1<double> row;
  if (!row.try_allocate(1, n, 0.0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  i64 last_code = -1, last_rec = 0;
  for (i64 j = 1; j <= a.nrec; ++j) {
    const i64 code = a.lcode(a.lcode_offset + j);
    // A repeated code copies the last computed column. Code 0 gives a zero column and leaves the
    // memory alone, so with codes 4, 0, 4 the third record copies the first.
    if (code == last_code) {
      for (i64 k = 1; k <= n; ++k) a.out(k, j) = a.out(k, last_rec);
      continue;
    }
    for (i64 k = 1; k <= n; ++k) a.out(k, j) = 0.0;
    if (code == 0) continue;
    i64 triple[3] = {a.patterns(3, code), a.patterns(4, code), a.patterns(5, code)};
    i64 count = 0, q = o - 1;
    g5vvrw(errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = q, .n = n, .triple = triple,
                             .struc = &a.struc(1, a.column), .work = a.work, .b = 0,
                             .vclass = a.struc(struc_class, a.column), .known = a.known, .cursor = a.cursor});
    if (errh.terminate) return;
    for (i64 k = 1; k <= count; ++k) a.out(cols(k), j) = row(cols(k));
    last_code = code;
    last_rec = j;
  }
  // Scaling runs after the loop because the copies above need unscaled columns; each record has
  // its own n weights.
  if (a.scale != nullptr) {
    const Array1<double>& w = *a.scale;
    for (i64 j = 1; j <= a.nrec; ++j) {
      const i64 u = a.t + (j - 1) * n;
      for (i64 k = 1; k <= n; ++k) a.out(k, j) *= w(u + k) * w(u + o);
    }
  }
}

}  // namespace tarvex
