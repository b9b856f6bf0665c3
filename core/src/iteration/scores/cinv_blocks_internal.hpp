// Rows of one structure (its inverse, or a parameter's derivative of it) as
// sparse (column, value) lists served by the structure row server, and the
// mixed-radix level arithmetic of a direct-product term, shared by the
// condensed C-inverse blocks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "iteration/scores/cinv_blocks.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex::cinvb {

using i64 = std::int64_t;
using Row_list = std::vector<std::pair<i64, double>>;

// Rows 1..d of structure `column` described by `triple`; false on a failure
// of the row server (terminate flag set).
inline bool serve_rows(Error_handler& errh, const Structure_rows_source& src, i64 column, const i64* triple,
                       i64 selector, std::vector<Row_list>& out) {
  const Array2<i64>& st = *src.struc;
  const i64 d = st(struc_order, column);
  out.assign(static_cast<std::size_t>(d), {});
  Array1<double> row(1, d, 0.0);
  Array1<i64> cols(1, d + 1, 0);
  Array1<i64> cursor(1, d + 1, 0);
  for (i64 r = 1; r <= d; ++r) {
    i64 count = 0, index = r - 1;
    g5vvrw(errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = index, .n = d, .triple = triple,
                             .struc = &st(1, column), .work = *src.work, .b = selector, .vclass = st(struc_class, column),
                             .known = *src.known, .cursor = cursor});
    if (errh.terminate) return false;
    for (i64 t = 1; t <= count; ++t) {
      const i64 c = cols(t);
      if (row(c) != 0.0) out[static_cast<std::size_t>(r - 1)].emplace_back(c, row(c));
    }
  }
  return true;
}

// The inverse's reference of a structure (second reference of its entry).
inline const i64* inverse_triple(const Structure_rows_source& src, i64 column) {
  return &(*src.strdsc)(10, column);
}

// g5vscm: V^-1 (order n) from the rows that `triple` describes for struc
// column `column`; Q += V^-1 B V^-1 (Q is not cleared), t = tr(B V^-1); then
// a zero diagonal Q(m-1, m-1) makes the later rows' column m-1 take B's
// values where their own diagonal is not zero. Frame "G5VSCM".
inline bool g5vscm(Error_handler& errh, const Structure_rows_source& src, const Array1<double>& B, i64 n, i64 column,
                   const i64* triple, Array1<double>& Q, double& t) {
  Frame frame(errh, "G5VSCM");
  std::vector<Row_list> rows;
  if (!serve_rows(errh, src, column, triple, 0, rows)) return false;
  std::vector<double> vi(static_cast<std::size_t>(n * n), 0.0), b(static_cast<std::size_t>(n * n), 0.0);
  auto at = [n](std::vector<double>& m, i64 i, i64 j) -> double& {
    return m[static_cast<std::size_t>((i - 1) * n + (j - 1))];
  };
  for (i64 i = 1; i <= n; ++i)
    for (const auto& [c, v] : rows[static_cast<std::size_t>(i - 1)])
      if (c <= n) at(vi, i, c) = v;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) at(b, i, j) = at(b, j, i) = B(packed_lower(i, j));
  std::vector<double> w(static_cast<std::size_t>(n * n), 0.0);
  t = 0.0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 l = 1; l <= n; ++l) {
      for (i64 j = 1; j <= n; ++j) at(w, i, j) += at(vi, i, l) * at(b, l, j);
      t += at(b, i, l) * at(vi, l, i);
    }
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      double s = 0.0;
      for (i64 l = 1; l <= n; ++l) s += at(w, i, l) * at(vi, l, j);
      Q(packed_lower(i, j)) += s;
    }
  for (i64 m = 2; m <= n; ++m)
    if (Q(packed_lower(m - 1, m - 1)) == 0.0)
      for (i64 o = m; o <= n; ++o)
        if (Q(packed_lower(o, o)) != 0.0) Q(packed_lower(o, m - 1)) = B(packed_lower(o, m - 1));
  return true;
}

// A direct-product term of n structures: strides of the levels (the last
// fastest) and the product row of given component rows at a level tuple.
struct Product {
  std::vector<i64> dim, stride;  // 0-based component index
  i64 size = 1;
  explicit Product(const std::vector<i64>& d) : dim(d), stride(d.size(), 1) {
    for (std::size_t j = d.size(); j-- > 0;) {
      stride[j] = size;
      size *= d[j];
    }
  }
  // Advances the tuple (levels 1..dim) skipping component `skip` (-1: none);
  // false after the last tuple.
  bool next(std::vector<i64>& t, std::ptrdiff_t skip) const {
    for (std::size_t j = dim.size(); j-- > 0;) {
      if (static_cast<std::ptrdiff_t>(j) == skip) continue;
      if (t[j] < dim[j]) {
        ++t[j];
        return true;
      }
      t[j] = 1;
    }
    return false;
  }
  // (offset, value) of the product of rows[j][t[j]-1] over j != skip;
  // offset = sum (column - 1) * stride.
  void row(const std::vector<std::vector<Row_list>>& rows, const std::vector<i64>& t, std::ptrdiff_t skip,
           std::vector<std::pair<i64, double>>& out) const {
    out.assign(1, {0, 1.0});
    std::vector<std::pair<i64, double>> grown;
    for (std::size_t j = 0; j < dim.size(); ++j) {
      if (static_cast<std::ptrdiff_t>(j) == skip) continue;
      grown.clear();
      for (const auto& [off, v] : out)
        for (const auto& [c, w] : rows[j][static_cast<std::size_t>(t[j] - 1)])
          grown.emplace_back(off + (c - 1) * stride[j], v * w);
      out.swap(grown);
    }
  }
};

}  // namespace tarvex::cinvb
