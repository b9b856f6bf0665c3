// Bodies of the helpers declared in vs_evaluation.hpp.
#include "vs_evaluation.hpp"

namespace tarvex::vs_evaluation {

// Builds structure tables from plain descriptions and turns evaluated structures back into full
// matrices, asking g5vvrw for one row at a time. A caller makes the tables, evaluates them through
// Evaluation, then reads with the same tables: order and class come from the structure column,
// stored values from r.ev.work and r.known. The input vectors are 0-based while table columns and
// gammas count from 1, hence the shifts by one.
Variance_structure_tables tables(const std::vector<Structure>& s, const std::vector<double>& gammas) {
  Error_handler errh;
  Variance_structure_tables t;
  t.nstruc = static_cast<i64>(s.size());
  vst_grow_struc(errh, t, t.nstruc);
  for (i64 j = 1; j <= t.nstruc; ++j) {
    const Structure& x = s[static_cast<std::size_t>(j - 1)];
    t.struc(struc_order, j) = x.order;
    t.struc(struc_nparam, j) = x.nparam;
    t.struc(struc_class, j) = x.vclass;
    t.struc(struc_first, j) = x.first;
    t.struc(struc_common_variance, j) = x.common;
    t.struc(struc_sharing, j) = x.sharing;
  }
  t.ngamma = static_cast<i64>(gammas.size());
  l_reallocate_gamma_stuff(errh, t);
  for (i64 i = 1; i <= t.ngamma; ++i) {
    t.gammas(i) = gammas[static_cast<std::size_t>(i - 1)];
    t.gcon(i) = gcon_positive;
  }
  return t;
}

double value_of(const Ainv_mtxs& work, i64 id) {
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(work, id, pos, &off);
  // A position of 0 means the identifier was not found; NaN compares unequal to every number, so
  // an equality check on it fails. The offset is 0-based, hence off + 1.
  return pos == 0 ? std::nan("") : work.m(pos).ainv(off + 1);
}

Full read_matrix(Evaluation& r, Variance_structure_tables& t, i64 j, const i64* triple, i64 b) {
  const i64 n = t.struc(struc_order, j);
  Full m(n);
  Array1<i64> cursor;
  for (i64 row = 1; row <= n; ++row) {
    Array1<double> values = Array1<double>::sized(n, 0.0);
    Array1<i64> cols = Array1<i64>::sized(n);
    i64 count = 0, index = row - 1;
    g5vvrw(r.errh, G5vvrw_args{.row = values, .cols = cols, .count = count, .index = index, .n = n,
                               .triple = triple, .struc = &t.struc(1, j), .work = r.ev.work, .b = b,
                               .vclass = t.struc(struc_class, j), .known = r.known, .cursor = cursor});
    // Values are stored by column number, not by k; cols lists the columns that were filled, and
    // the rest of the row stays zero.
    for (i64 k = 1; k <= count; ++k) m(row, cols(k)) = values(cols(k));
  }
  return m;
}

Full read_product(Evaluation& r, Variance_structure_tables& t, const std::vector<Factor>& factors) {
  i64 total = 1;
  for (const Factor& f : factors) total *= t.struc(struc_order, f.j);
  Full m(total);
  Array1<i64> cursor;
  for (i64 row = 1; row <= total; ++row) {
    // The empty product: column offset 0 with value 1, which the first factor multiplies.
    std::vector<std::pair<i64, double>> entries{{0, 1.0}};
    // The index is set once per combined row and is not reduced in this loop, so factors must be
    // visited innermost first.
    i64 stride = 1, index = row - 1;
    for (const Factor& f : factors) {
      const i64 n = t.struc(struc_order, f.j);
      Array1<double> values = Array1<double>::sized(n, 0.0);
      Array1<i64> cols = Array1<i64>::sized(n);
      i64 count = 0;
      g5vvrw(r.errh, G5vvrw_args{.row = values, .cols = cols, .count = count, .index = index, .n = n,
                                 .triple = f.triple, .struc = &t.struc(1, f.j), .work = r.ev.work, .b = f.b,
                                 .vclass = t.struc(struc_class, f.j), .known = r.known, .cursor = cursor});
      std::vector<std::pair<i64, double>> next;
      // Example with orders 2 and 3: column 2 of the first factor gives offset 1, then column 3 of
      // the second adds 2 * 2, giving offset 5, which is matrix column 6.
      for (const auto& [c0, v0] : entries)
        for (i64 k = 1; k <= count; ++k) next.emplace_back(c0 + (cols(k) - 1) * stride, v0 * values(cols(k)));
      entries = std::move(next);
      stride *= n;
    }
    for (const auto& [c0, v0] : entries) m(row, c0 + 1) += v0;
  }
  return m;
}

}  // namespace tarvex::vs_evaluation
