// g5vwvq: see g5vwvq.hpp. The factor is a right-looking L D L' of the
// stored K^-1 with its levels taken in reverse order (elimination step k is
// level stored - k), rows held as ordered maps that take the fill as it
// comes; dense storage is the same elimination with every element present.
// The factor's columns are indexed from 0 by step; the store's values are
// read as the equations read them (lower rows, columns ascending).
#include "iteration/working_variates/g5vwvq.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "numerics/ainv_mtx_type.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double smallest_pivot = 1e-10;
// An eliminated row's element at or below this fraction of its pivot is
// rounding left by a cancellation.
constexpr double cancelled = 1e-13;

void refuse_pivot(Error_handler& errh, i64 level) {
  eht_add(errh, Eht_add_args{.message = " CANNOT handle Lagrange equations in sparse Ainverse",
                             .etype = etype_error,
                             .terminate = true,
                             .iv = level});
}

}  // namespace

bool g5vwvq_factor(Error_handler& errh, const Ainv_mtxs& known, i64 position, i64 order, double scale,
                   Known_solver& s) {
  Frame frame(errh, "G5VWVQ");
  s = Known_solver{};
  s.order = order;
  s.scale = scale;
  if (position < 1 || position > known.mused || scale == 0.0) {
    eht_add(errh,
            Eht_add_args{.message = "fixed ainverse", .etype = etype_internal, .terminate = true, .iv = position});
    return false;
  }
  const Ainv_mtx& e = known.m(position);
  const Amtx_layout layout = amtx_layout(e);
  const i64 n = std::min(e.nrow, order);
  s.stored = n;
  if (layout.kind != storage_sparse && layout.kind != storage_diagonal && layout.kind != storage_dense) {
    eht_add(errh, Eht_add_args{.message = "unknown storage type when forming G scores",
                               .etype = etype_internal,
                               .terminate = true,
                               .iv = layout.kind});
    return false;
  }
  if (layout.kind == storage_diagonal) {
    s.diagonal = true;
    s.d.resize(static_cast<std::size_t>(n));
    for (i64 r = 1; r <= n; ++r) {
      const double v = e.ainv(layout.first + r);
      if (std::fabs(v) < smallest_pivot) {
        refuse_pivot(errh, r);
        return false;
      }
      s.d[static_cast<std::size_t>(r - 1)] = v;
    }
    return true;
  }
  // Rows below the diagonal (columns ascending) and the diagonal of K^-1.
  std::vector<std::map<i64, double>> row(static_cast<std::size_t>(n + 1));
  std::vector<double> diag(static_cast<std::size_t>(n + 1), 0.0);
  auto take = [&](i64 r, i64 c, double v) {
    if (c == r) {
      diag[static_cast<std::size_t>(r)] += v;
    } else if (v != 0.0) {
      row[static_cast<std::size_t>(r)][c] += v;
    }
  };
  for (i64 r = 1; r <= n; ++r) {
    if (layout.kind == storage_sparse) {
      const i64 lo = e.lainv(r) + 1;
      const i64 hi = r < e.nrow ? e.lainv(r + 1) : e.lainv.size() - e.nrow;
      for (i64 k = lo; k <= hi; ++k) {
        const i64 c = e.lainv(e.nrow + k);
        if (c > r) break;
        take(r, c, e.ainv(layout.first + k));
      }
    } else {
      for (i64 c = 1; c <= r; ++c) take(r, c, e.ainv(layout.first + packed_lower(r, c)));
    }
  }
  // Level r is eliminated at step n - r: its remaining row holds only lower
  // levels, whose rows and diagonals take its update. Fill whose value has
  // cancelled to rounding (a pedigree inverse's links between mates once
  // their offspring are eliminated) is dropped.
  s.d.assign(static_cast<std::size_t>(n), 0.0);
  s.lp.assign(static_cast<std::size_t>(n + 1), 0);
  std::vector<std::pair<i64, double>> entries;
  for (i64 r = n; r >= 1; --r) {
    const i64 k = n - r;
    const double dk = diag[static_cast<std::size_t>(r)];
    if (std::fabs(dk) < smallest_pivot) {
      refuse_pivot(errh, r);
      return false;
    }
    s.d[static_cast<std::size_t>(k)] = dk;
    entries.clear();
    for (const auto& [c, v] : row[static_cast<std::size_t>(r)])
      if (std::fabs(v) > cancelled * std::fabs(dk)) entries.emplace_back(c, v);
    std::map<i64, double>().swap(row[static_cast<std::size_t>(r)]);
    for (const auto& [c, v] : entries) {
      s.li.push_back(n - c);
      s.lx.push_back(v / dk);
    }
    s.lp[static_cast<std::size_t>(k + 1)] = static_cast<i64>(s.li.size());
    for (std::size_t a = 0; a < entries.size(); ++a) {
      const auto [ci, vi] = entries[a];
      diag[static_cast<std::size_t>(ci)] -= vi * vi / dk;
      for (std::size_t b = 0; b < a; ++b) {
        const auto [cj, vj] = entries[b];  // cj < ci: columns ascend
        row[static_cast<std::size_t>(ci)][cj] -= vi * vj / dk;
      }
    }
  }
  return true;
}

void g5vwvq_apply(const Known_solver& s, Array1<double>& x, i64 first, i64 stride) {
  const i64 n = s.stored;
  auto at = [&](i64 k) -> double& { return x(first + (n - 1 - k) * stride); };  // elimination step k
  const double to_g = 1.0 / s.scale;
  if (s.diagonal) {
    for (i64 l = 1; l <= n; ++l) x(first + (l - 1) * stride) /= s.d[static_cast<std::size_t>(l - 1)];
  } else {
    for (i64 j = 0; j < n; ++j) {
      const double v = at(j);
      for (i64 p = s.lp[static_cast<std::size_t>(j)]; p < s.lp[static_cast<std::size_t>(j + 1)]; ++p)
        at(s.li[static_cast<std::size_t>(p)]) -= s.lx[static_cast<std::size_t>(p)] * v;
    }
    for (i64 j = 0; j < n; ++j) at(j) /= s.d[static_cast<std::size_t>(j)];
    for (i64 j = n - 1; j >= 0; --j) {
      double v = at(j);
      for (i64 p = s.lp[static_cast<std::size_t>(j)]; p < s.lp[static_cast<std::size_t>(j + 1)]; ++p)
        v -= s.lx[static_cast<std::size_t>(p)] * at(s.li[static_cast<std::size_t>(p)]);
      at(j) = v;
    }
  }
  // Levels past the stored order are identity levels of K^-1.
  for (i64 l = 1; l <= s.order; ++l) x(first + (l - 1) * stride) *= to_g;
}

}  // namespace tarvex
