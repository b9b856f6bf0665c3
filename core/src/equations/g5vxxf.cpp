// Folding of extended factor-analytic equations with zero specific variances:
// see g5vxxf.hpp. The equations to remove are folded one at a time in
// ascending order; each fold reads the equation's current row (its columns
// below it, the right-hand side and the dense columns included) and its
// current column (elements of later rows, found through an index built once
// and extended whenever a fold creates a new element in a column still to
// be removed), then adds lambda_k times them into the factor equations of
// the same level. The factor block gets the full congruence
//   C(f_k, f_l) += l_k C(e, f_l) + l_l C(e, f_k) + l_k l_l C(e, e).
#include "equations/g5vxxf.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Fold {
  Error_handler& errh;
  const G5vxxf_args& a;
  std::vector<i64> slot;                // equation -> index into columns, -1 when not to be removed
  std::vector<std::vector<i64>> rows;   // later rows holding the column of a removed equation

  i64 head(i64 e) const { return e - a.neqd; }
  bool removed(i64 e) const { return e > a.neqd && a.store.IX(1, head(e)) == 0; }
  i64 equation(i64 z, i64 b) const {
    return a.position == 1 ? a.offset + (z - 1) * a.other_levels + b : a.offset + (b - 1) * a.order + z;
  }
  double param(i64 p) const { return a.gammas(a.first + p - 1); }

  // Value of column c in sparse row r (0 when absent).
  double value(i64 r, i64 c) const {
    for (i64 k = head(r); k > 0; k = a.store.IX(2, k)) {
      const i64 col = a.store.IX(1, k);
      if (col == c) return a.store.X(k);
      if (col > c) break;
    }
    return 0.0;
  }

  void note_column(i64 row, i64 c) {
    if (c <= a.neqd || c >= row) return;
    const i64 s = slot[static_cast<std::size_t>(c)];
    if (s >= 0 && !removed(c)) rows[static_cast<std::size_t>(s)].push_back(row);
  }

  // Adds (column, value) pairs, sorted here, into sparse row r.
  void add_row(i64 r, std::vector<std::pair<i64, double>>& adds) {
    std::sort(adds.begin(), adds.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    i64 cursor = head(r);
    for (const auto& [c, v] : adds) {
      if (v == 0.0) continue;
      g5vlli(errh, a.store, cursor, c, v);
      if (errh.terminate) return;
      note_column(r, c);
    }
  }

  void add_one(i64 r, i64 c, double v) {
    if (v == 0.0) return;
    i64 cursor = head(r);
    g5vlli(errh, a.store, cursor, c, v);
  }

  void fold(i64 e, i64 j, i64 level) {
    const i64 p = a.variables, nk = a.factors;
    std::vector<double> lambda(static_cast<std::size_t>(nk + 1), 0.0);
    std::vector<i64> f(static_cast<std::size_t>(nk + 1), 0);
    for (i64 k = 1; k <= nk; ++k) {
      lambda[static_cast<std::size_t>(k)] = param(p + (k - 1) * p + j);
      f[static_cast<std::size_t>(k)] = equation(p + k, level);
    }
    auto factor_index = [&](i64 eq) -> i64 {
      for (i64 k = 1; k <= nk; ++k)
        if (f[static_cast<std::size_t>(k)] == eq) return k;
      return 0;
    };
    // The row of e: columns below e (removed ones left out) and the diagonal.
    std::vector<std::pair<i64, double>> below;
    double d = 0.0;
    for (i64 k = head(e); k > 0; k = a.store.IX(2, k)) {
      const i64 c = a.store.IX(1, k);
      if (c == e) {
        d = a.store.X(k);
        break;
      }
      if (c >= 1 && !removed(c)) below.emplace_back(c, a.store.X(k));
    }
    // The column of e in later rows; the factor equations of this level apart.
    auto& later_rows = rows[static_cast<std::size_t>(slot[static_cast<std::size_t>(e)])];
    std::sort(later_rows.begin(), later_rows.end());
    later_rows.erase(std::unique(later_rows.begin(), later_rows.end()), later_rows.end());
    std::vector<std::pair<i64, double>> above;
    std::vector<double> to_factor(static_cast<std::size_t>(nk + 1), 0.0);
    for (const i64 r : later_rows) {
      if (removed(r)) continue;
      const double v = value(r, e);
      if (v == 0.0) continue;
      if (const i64 k = factor_index(r); k > 0) {
        to_factor[static_cast<std::size_t>(k)] = v;
      } else {
        above.emplace_back(r, v);
      }
    }
    for (i64 k = 1; k <= nk && !errh.terminate; ++k) {
      const i64 fk = f[static_cast<std::size_t>(k)];
      const double lk = lambda[static_cast<std::size_t>(k)];
      std::vector<std::pair<i64, double>> adds;
      if (lk != 0.0) {
        for (const auto& [c, v] : below) adds.emplace_back(c, lk * v);
        for (const auto& [r, v] : above)
          if (r < fk) adds.emplace_back(r, lk * v);
      }
      for (i64 l = 1; l <= k; ++l) {
        const double ll = lambda[static_cast<std::size_t>(l)];
        const double cl = to_factor[static_cast<std::size_t>(l)], ck = to_factor[static_cast<std::size_t>(k)];
        const double v = l == k ? 2.0 * lk * ck + lk * lk * d : lk * cl + ll * ck + lk * ll * d;
        adds.emplace_back(f[static_cast<std::size_t>(l)], v);
      }
      add_row(fk, adds);
      if (lk == 0.0) continue;
      for (const auto& [r, v] : above)
        if (r > fk) {
          add_one(r, fk, lk * v);
          if (errh.terminate) return;
        }
    }
    if (errh.terminate) return;
    a.store.IX(1, head(e)) = 0;
  }
};

// (equation, variable, level), ascending by equation.
struct Target {
  i64 e, j, level;
};

// The removed equations as assembled, before the first fold changes them:
// the row below the diagonal (right-hand side in column 1) and the column in
// later rows.
void record_removed(const G5vxxf_args& a, Fold& fold, const std::vector<Target>& targets) {
  Xfa_fold out{.offset = a.offset, .first = a.first, .position = a.position, .factors = a.factors,
               .order = a.order, .other_levels = a.other_levels, .variables = a.variables, .removed = {}};
  for (const Target& t : targets) {
    Xfa_removed_equation r{.equation = t.e, .variable = t.j, .level = t.level};
    for (i64 k = fold.head(t.e); k > 0; k = a.store.IX(2, k)) {
      const i64 c = a.store.IX(1, k);
      const double v = a.store.X(k);
      if (c == 1) {
        r.rhs = v;
      } else if (c == t.e) {
        r.diagonal = v;
        break;
      } else if (c > 1 && v != 0.0) {
        r.coefficients.emplace_back(c, v);
      }
    }
    auto later = fold.rows[static_cast<std::size_t>(fold.slot[static_cast<std::size_t>(t.e)])];
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());
    for (const i64 row : later)
      if (const double v = fold.value(row, t.e); v != 0.0) r.coefficients.emplace_back(row, v);
    out.removed.push_back(std::move(r));
  }
  a.folds->push_back(std::move(out));
}

void internal(Error_handler& errh, const char* text, i64 value) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_internal, .iv = value});
}

}  // namespace

void g5vxxf(Error_handler& errh, const G5vxxf_args& a) {
  Frame frame(errh, "G5VXXF");
  const i64 p = a.variables, nk = a.factors, levels = a.order * a.other_levels;
  if (p < 1 || nk < 1 || a.order != p + nk || a.other_levels < 1 || (a.position != 1 && a.position != 2)) {
    internal(errh, "extended factor analytic structure not set up as expected", a.order);
    return;
  }
  if (a.offset < 1 || a.offset + levels > a.neq) {
    internal(errh, "Sparse matrix linked list not set up as expected", a.offset + levels);
    return;
  }
  if (a.first < a.gammas.lbound() || a.first + p * (nk + 1) - 1 > a.gammas.ubound()) {
    internal(errh, "extended factor analytic parameters not set up as expected", a.first);
    return;
  }
  for (i64 e = std::max(a.offset + 1, a.neqd + 1); e <= a.offset + levels; ++e) {
    const i64 r = e - a.neqd;
    if (a.store.IX(2, r) == -1) {
      g5vlld(errh, a.store, r, e, 0.0);
      if (errh.terminate) return;
    }
  }
  std::vector<i64> zero;
  for (i64 j = 1; j <= p; ++j)
    if (a.gammas(a.first + j - 1) == 0.0) zero.push_back(j);
  if (zero.empty()) return;
  a.zero_specific = 1;

  Fold fold{errh, a, std::vector<i64>(static_cast<std::size_t>(a.neq + 1), -1), {}};
  std::vector<Target> targets;
  for (const i64 j : zero)
    for (i64 b = 1; b <= a.other_levels; ++b) targets.push_back({fold.equation(j, b), j, b});
  std::sort(targets.begin(), targets.end(), [](const Target& x, const Target& y) { return x.e < y.e; });
  if (targets.front().e <= a.neqd) {
    // A removed equation is marked in its sparse row head; the dense block has none.
    internal(errh, "extended factor analytic equations with zero specific variances in the dense block",
             targets.front().e);
    return;
  }
  for (std::size_t s = 0; s < targets.size(); ++s)
    fold.slot[static_cast<std::size_t>(targets[s].e)] = static_cast<i64>(s);
  fold.rows.resize(targets.size());
  // Later rows that hold a column to be removed.
  for (i64 row = a.neqd + 1; row <= a.neq; ++row) {
    const i64 h = row - a.neqd;
    if (a.store.IX(2, h) <= 0 || a.store.IX(1, h) == 0) continue;
    for (i64 k = a.store.IX(2, h); k > 0; k = a.store.IX(2, k)) {
      const i64 c = a.store.IX(1, k);
      if (c >= row) break;
      fold.note_column(row, c);
    }
  }
  if (a.folds != nullptr) record_removed(a, fold, targets);
  for (const Target& t : targets) {
    fold.fold(t.e, t.j, t.level);
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
