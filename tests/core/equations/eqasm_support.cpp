// Bodies of the helpers declared in eqasm_support.hpp.
#include "eqasm_support.hpp"

namespace tarvex::eqasm_test {

// Makes small matrices and design rows for the assembly tests and reads an assembled system back
// into full form, so that it can be compared with a triple product computed element by element.
// The matrices are symmetric and indexed from 1, while the nested vectors of design rows count
// from 0.
Full spd(i64 n, double seed) {
  Full a(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      // The diagonal outweighs its row for n up to 6 at seed 0: at least 2.3 against at most 5 *
      // 0.4 = 2.0.
      const double v = i == j ? 2.0 + 0.3 * static_cast<double>(i) + seed
                              : 0.4 * std::sin(seed * 3.0 + static_cast<double>(i * 7 + j));
      a(i, j) = a(j, i) = v;
    }
  return a;
}

Full read_store(const Array1<double>& xsmd, const Sparse_mtx_llist& store, i64 neq, i64 neqd) {
  Full c(neq);
  for (i64 i = 1; i <= neqd; ++i)
    for (i64 j = 1; j <= i; ++j) c(i, j) = c(j, i) = xsmd(packed_lower(i, j));
  for (i64 i = neqd + 1; i <= neq; ++i) {
    // Slot i - neqd heads the chain of sparse equation i; IX(2, e) links to the next slot and ends
    // the chain when not positive.
    i64 e = i - neqd;
    while (true) {
      const i64 j = store.IX(1, e);
      if (j >= 1) {
        c(i, j) += store.X(e);
        // Mirroring the diagonal as well would double it.
        if (j != i) c(j, i) += store.X(e);
      }
      if (store.IX(2, e) <= 0) break;
      e = store.IX(2, e);
    }
  }
  return c;
}

Design_mtx design_from(const std::vector<std::vector<double>>& rows) {
  Design_mtx d;
  std::vector<double> v;
  std::vector<i64> c;
  d.row_start = Array1<i64>::sized(static_cast<i64>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Holds the number of entries before the row: rows with 2 and 1 non-zeros give 0 and 2.
    d.row_start(static_cast<i64>(r) + 1) = static_cast<i64>(v.size());
    for (std::size_t j = 0; j < rows[r].size(); ++j)
      if (rows[r][j] != 0.0) {
        v.push_back(rows[r][j]);
        c.push_back(static_cast<i64>(j) + 1);
      }
  }
  d.nentries = static_cast<i64>(v.size());
  // Added after nentries is set, so the padding element is not counted.
  v.push_back(0.0);
  c.push_back(0);
  d.values = Array1<double>::from(v);
  d.columns = Array1<i64>::from(c);
  d.is_setup = d.is_finalised = true;
  return d;
}

Full sandwich(const std::vector<std::vector<double>>& w, const Full& m) {
  const i64 n = static_cast<i64>(w.size());
  const i64 q = static_cast<i64>(w[0].size());
  Full c(q);
  for (i64 a = 1; a <= q; ++a)
    for (i64 b = 1; b <= q; ++b) {
      double s = 0.0;
      for (i64 i = 1; i <= n; ++i)
        for (i64 k = 1; k <= n; ++k)
          s += w[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(a - 1)] * m(i, k) *
               w[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(b - 1)];
      c(a, b) = s;
    }
  return c;
}

double max_abs_diff(const Full& a, const Full& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) d = std::max(d, std::abs(a.v[k] - b.v[k]));
  return d;
}

}  // namespace tarvex::eqasm_test
