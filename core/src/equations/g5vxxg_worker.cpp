// Scatter of a random term's G^-1 rows into the equation store: rows in
// order, columns ascending within a row so the store cursor only moves
// forward. The crossed product reads the outer factor's lower rows and the
// inner factor's full rows (mirrored once from its lower rows).
#include <cmath>

#include "equations/equation_store.hpp"
#include "equations/g5vxxg_internal.hpp"

namespace tarvex::g5vxxg_detail {

namespace {

// The diagonal of equation e as it stands in the store.
double diagonal_of(const G5vxxg_args& a, i64 e) {
  if (e <= a.neqd) return a.xsmd(packed_lower(e, e));
  const i64 pos = g5vxii(e, a.store, a.neqd);
  return pos > 0 && a.store.IX(1, pos) == e ? a.store.X(pos) : 0.0;
}

}  // namespace

void add_rows(Error_handler& errh, const G5vxxg_args& a, i64 off, const Lower_rows& rows,
              const std::vector<char>* zero_diagonal) {
  for (i64 r = 1; r <= rows.order; ++r) {
    i64 cursor = 0;
    for (i64 k = rows.start[static_cast<std::size_t>(r - 1)]; k < rows.start[static_cast<std::size_t>(r)]; ++k) {
      eqs_add(errh, a.xsmd, a.store, a.neqd, off + r, off + rows.col[static_cast<std::size_t>(k)],
              rows.val[static_cast<std::size_t>(k)], cursor);
      if (errh.terminate) return;
    }
    if (zero_diagonal && (*zero_diagonal)[static_cast<std::size_t>(r)] && diagonal_of(a, off + r) != 0.0)
      eht_add(errh, Eht_add_args{.message = " Unexpected data when GRM diagonal element is ZERO",
                                 .etype = etype_warning});
  }
}

void add_crossed(Error_handler& errh, const G5vxxg_args& a, i64 off, const Lower_rows& outer,
                 const Lower_rows& inner) {
  const i64 m = inner.order;
  // Full rows of the inner factor.
  std::vector<i64> fstart(static_cast<std::size_t>(m + 2), 0);
  for (i64 r = 1; r <= m; ++r)
    for (i64 k = inner.start[static_cast<std::size_t>(r - 1)]; k < inner.start[static_cast<std::size_t>(r)]; ++k) {
      const i64 c = inner.col[static_cast<std::size_t>(k)];
      fstart[static_cast<std::size_t>(r + 1)] += 1;
      if (c != r) fstart[static_cast<std::size_t>(c + 1)] += 1;
    }
  for (i64 r = 1; r <= m; ++r) fstart[static_cast<std::size_t>(r + 1)] += fstart[static_cast<std::size_t>(r)];
  std::vector<i64> fcol(static_cast<std::size_t>(fstart[static_cast<std::size_t>(m + 1)]));
  std::vector<double> fval(fcol.size());
  std::vector<i64> fill(fstart.begin(), fstart.end() - 1);
  // Visiting rows in order puts row r's own lower columns first and then the
  // mirrored elements of later rows, so every full row comes out ascending.
  for (i64 r = 1; r <= m; ++r)
    for (i64 k = inner.start[static_cast<std::size_t>(r - 1)]; k < inner.start[static_cast<std::size_t>(r)]; ++k) {
      const i64 c = inner.col[static_cast<std::size_t>(k)];
      const double v = inner.val[static_cast<std::size_t>(k)];
      auto& p = fill[static_cast<std::size_t>(r)];
      fcol[static_cast<std::size_t>(p)] = c;
      fval[static_cast<std::size_t>(p)] = v;
      ++p;
      if (c != r) {
        auto& q = fill[static_cast<std::size_t>(c)];
        fcol[static_cast<std::size_t>(q)] = r;
        fval[static_cast<std::size_t>(q)] = v;
        ++q;
      }
    }
  for (i64 ao = 1; ao <= outer.order; ++ao)
    for (i64 r = 1; r <= m; ++r) {
      const i64 row = off + (ao - 1) * m + r;
      i64 cursor = 0;
      for (i64 k = outer.start[static_cast<std::size_t>(ao - 1)]; k < outer.start[static_cast<std::size_t>(ao)];
           ++k) {
        const i64 b = outer.col[static_cast<std::size_t>(k)];
        const double sigma = outer.val[static_cast<std::size_t>(k)];
        if (sigma == 0.0) continue;
        for (i64 l = fstart[static_cast<std::size_t>(r)]; l < fstart[static_cast<std::size_t>(r + 1)]; ++l) {
          const i64 c = fcol[static_cast<std::size_t>(l)];
          if (b == ao && c > r) break;
          eqs_add(errh, a.xsmd, a.store, a.neqd, row, off + (b - 1) * m + c, sigma * fval[static_cast<std::size_t>(l)],
                  cursor);
          if (errh.terminate) return;
        }
      }
    }
}

}  // namespace tarvex::g5vxxg_detail
