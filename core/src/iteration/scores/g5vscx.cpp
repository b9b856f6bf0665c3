// g5vscx and g5vscy: see cinv_blocks.hpp.
#include <algorithm>
#include <utility>

#include "iteration/scores/cinv_blocks.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

}  // namespace

// Builds a table indexed directly by the 1-based equation number, giving the fold and the slot in
// its removed list; a first member of -1 marks an equation that no fold removed. The folds and
// gammas are held by pointer, so both must outlive the expander.
Xfa_expander::Xfa_expander(const std::vector<Xfa_fold>& f, const Array1<double>& g, i64 neq)
    : folds(&f), gammas(&g), where(static_cast<std::size_t>(std::max<i64>(neq, 0) + 1), {-1, 0}) {
  for (std::size_t a = 0; a < folds->size(); ++a)
    for (std::size_t r = 0; r < (*folds)[a].removed.size(); ++r) {
      const i64 e = (*folds)[a].removed[r].equation;
      if (e >= 1 && e <= neq) where[static_cast<std::size_t>(e)] = {static_cast<std::int32_t>(a), static_cast<i64>(r)};
    }
}

// Writes equation e as a combination of other equations: itself with coefficient 1 if kept,
// otherwise the factor equations of its level weighted by its variable's loadings. With 3
// variables and 2 factors these are the fold's variables 4 and 5.
void Xfa_expander::expand(i64 e, Xfa_expansion& out) const {
  out.clear();
  if (!removed(e)) {
    out.emplace_back(e, 1.0);
    return;
  }
  const auto [a, r] = where[static_cast<std::size_t>(e)];
  const Xfa_fold& f = (*folds)[static_cast<std::size_t>(a)];
  const Xfa_removed_equation& x = f.removed[static_cast<std::size_t>(r)];
  for (i64 l = 1; l <= f.factors; ++l)
    out.emplace_back(f.equation(f.variables + l, x.level), (*gammas)(f.loading(x.variable, l)));
}

// Forms the bilinear form a' C^-1 b over two expansions. For a removed equation with the single
// loading 0.5 and C^-1 equal to 4 on its factor's diagonal, a = b gives 0.5 x 0.5 x 4 = 1.
double xfa_combined(const Cinv_view& cinv, const Xfa_expansion& a, const Xfa_expansion& b) {
  double v = 0.0;
  for (const auto& [i, x] : a)
    for (const auto& [j, y] : b) v += x * y * cinv.at(i, j);
  return v;
}

void g5vscx(Error_handler& errh, const Cinv_view& cinv, i64 position, const Xfa_fold& fold,
            const std::vector<Xfa_fold>& folds, const Array1<double>& gammas, Array1<double>& B) {
  Frame frame(errh, "G5VSCX");
  if (position != 1 && position != 2) {
    eht_add(errh, Eht_add_args{.message = "XFA structures can only be used cross I for now", .etype = etype_error,
                               .terminate = true, .iv = 3015});
    return;
  }
  const i64 p = fold.variables;
  // These factor-by-variable entries are cleared because the loop over the removed equations below
  // subtracts into B, so anything already there would stay in the sum.
  for (i64 z = 1; z <= p; ++z)
    if (gammas(fold.first + z - 1) == 0.0)
      for (i64 l = 1; l <= fold.factors; ++l) B(packed_lower(p + l, z)) = 0.0;
  const Xfa_expander ex(folds, gammas, cinv.NEQ);
  Xfa_expansion c;  // W'R^-1 Z_e over the kept equations
  Xfa_expansion w;
  std::vector<double> acc(static_cast<std::size_t>(cinv.NEQ + 1), 0.0);
  std::vector<i64> touched;
  for (const Xfa_removed_equation& r : fold.removed) {
    // The removed equation's column of the reduced design: its assembled
    // coefficients with the removed equations (its own diagonal included)
    // carried to the factors they stand for.
    touched.clear();
    auto add = [&](i64 col, double v) {
      ex.expand(col, w);
      for (const auto& [e, x] : w) {
        if (e < 1 || e > cinv.NEQ) continue;
        // If contributions cancel to exactly zero, a later one lists e a second time. That does no
        // harm: the first visit below takes the whole sum and resets it, so the repeat carries 0.
        if (acc[static_cast<std::size_t>(e)] == 0.0) touched.push_back(e);
        acc[static_cast<std::size_t>(e)] += x * v;
      }
    };
    for (const auto& [col, v] : r.coefficients) add(col, v);
    add(r.equation, r.diagonal);
    c.clear();
    for (const i64 e : touched) {
      c.emplace_back(e, acc[static_cast<std::size_t>(e)]);
      // The reset leaves acc all zero for the next removed equation without clearing its full
      // length.
      acc[static_cast<std::size_t>(e)] = 0.0;
    }
    for (i64 l = 1; l <= fold.factors; ++l) {
      const i64 f = fold.equation(p + l, r.level);
      double s = 0.0;
      for (const auto& [e, v] : c) s += v * cinv.at(f, e);
      B(packed_lower(p + l, r.variable)) -= s;
    }
  }
}

void g5vscy(const Cinv_view& cinv, Sparse_mtx_llist& rows, Array1<double>& diagonal, const Xfa_fold& fold,
            const std::vector<Xfa_fold>& folds, const Array1<double>& gammas) {
  const i64 neq = cinv.NEQ;
  const Xfa_expander ex(folds, gammas, neq);
  std::vector<char> mine(static_cast<std::size_t>(neq + 1), 0);
  for (const Xfa_removed_equation& r : fold.removed)
    if (r.equation >= 1 && r.equation <= neq) mine[static_cast<std::size_t>(r.equation)] = 1;
  const Array1<i64>& last = *cinv.last;
  Xfa_expansion a, b;
  // New values first: the rewrites must read the entries as the selected
  // inverse left them (only kept-kept entries are read, never written).
  std::vector<std::pair<i64, double>> updates;
  for (i64 j = std::max<i64>(cinv.NEQD + 1, fold.offset + 1); j <= neq; ++j) {
    const bool row_mine = mine[static_cast<std::size_t>(j)] != 0;
    bool expanded = false;
    for (i64 q = last(j - 1) + 1; q <= last(j); ++q) {
      const i64 c = rows.IX(1, q);
      const bool col_mine = c >= 1 && c <= neq && mine[static_cast<std::size_t>(c)] != 0;
      if (!row_mine && !col_mine) continue;
      // The row's expansion is formed once, at its first affected position, and serves the rest of
      // the row.
      if (!expanded) {
        ex.expand(j, a);
        expanded = true;
      }
      ex.expand(c, b);
      updates.emplace_back(q, xfa_combined(cinv, a, b));
    }
  }
  for (const Xfa_removed_equation& r : fold.removed) {
    ex.expand(r.equation, a);
    // Writing at once is possible here because the combination reads kept equations, while the
    // entries overwritten belong to removed ones.
    if (r.equation >= diagonal.lbound() && r.equation <= diagonal.ubound()) diagonal(r.equation) = xfa_combined(cinv, a, a);
  }
  for (const auto& [q, v] : updates) rows.X(q) = v;
}

}  // namespace tarvex
