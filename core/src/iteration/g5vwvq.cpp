// g5vwvq: see g5vwvq.hpp. The factor is an up-looking sparse L D L' of the
// stored K^-1 with its levels taken in reverse order (elimination step k is
// level stored - k): each step's pattern is the reach of its column in the
// elimination tree, so dense storage simply fills every column. Work is
// indexed from 0 inside; the store's values are read as the equations read
// them (lower rows, columns ascending).
#include "iteration/g5vwvq.hpp"

#include <cmath>

#include "numerics/ainv_mtx_type.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Compared with the magnitude of a pivot, so negative pivots are accepted and only those close to
// zero are refused.
constexpr double smallest_pivot = 1e-10;

void refuse_pivot(Error_handler& errh, i64 level) {
  eht_add(errh, Eht_add_args{.message = " CANNOT handle Lagrange equations in sparse Ainverse",
                             .etype = etype_error,
                             .terminate = true,
                             .iv = level});
}

}  // namespace

// Fills s for g5vwvq_apply, which may run only after a true return: a refused pivot leaves the
// remaining entries of s.d at zero, and apply divides by them. Each false return comes with a
// terminating error.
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
  // When order is below nrow only the leading block of order levels is factored; when it is above,
  // the extra levels stay out of the factor and are merely scaled in apply.
  const i64 n = std::min(e.nrow, order);
  s.stored = n;
  if (layout.kind != storage_sparse && layout.kind != storage_diagonal && layout.kind != storage_dense) {
    eht_add(errh, Eht_add_args{.message = "unknown storage type when forming G scores",
                               .etype = etype_internal,
                               .terminate = true,
                               .iv = layout.kind});
    return false;
  }
  // Here s.d is indexed by level, r - 1, without the reversal used for the factor below; apply has
  // a separate branch for this.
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
  // The upper triangle of B = J K^-1 J (J reverses the levels) by columns:
  // stored (r, c), c <= r, is B(n - r, n - c) with n - r <= n - c.
  std::vector<i64> count(static_cast<std::size_t>(n + 1), 0);
  // Both passes below go through this one walk, so the entries counted are exactly the entries
  // placed.
  auto visit = [&](auto&& take) {
    for (i64 r = 1; r <= n; ++r) {
      if (layout.kind == storage_sparse) {
        const i64 lo = e.lainv(r) + 1;
        // The list holds nrow row offsets and then the columns, with no closing offset, so the
        // last row ends at the number of columns: size 8 with nrow 3 gives 5.
        const i64 hi = r < e.nrow ? e.lainv(r + 1) : e.lainv.size() - e.nrow;
        for (i64 k = lo; k <= hi; ++k) {
          const i64 c = e.lainv(e.nrow + k);
          // Stopping here relies on ascending columns; an unsorted row would lose lower entries
          // that follow an upper one.
          if (c > r) break;
          take(r, c, e.ainv(layout.first + k));
        }
      } else {
        for (i64 c = 1; c <= r; ++c) {
          const double v = e.ainv(layout.first + packed_lower(r, c));
          if (v != 0.0) take(r, c, v);
        }
      }
    }
  };
  // Counts go one place up so that the running sum turns them into column starts. With n = 3,
  // stored (3, 1) belongs to row 0 of column 2 and is counted in count[3].
  visit([&](i64, i64 c, double) { ++count[static_cast<std::size_t>(n - c + 1)]; });
  std::vector<i64> ap(static_cast<std::size_t>(n + 1), 0);
  for (i64 k = 0; k < n; ++k)
    ap[static_cast<std::size_t>(k + 1)] = ap[static_cast<std::size_t>(k)] + count[static_cast<std::size_t>(k + 1)];
  std::vector<i64> ai(static_cast<std::size_t>(ap[static_cast<std::size_t>(n)]));
  std::vector<double> ax(ai.size());
  std::vector<i64> fill(ap.begin(), ap.end() - 1);
  visit([&](i64 r, i64 c, double v) {
    i64& p = fill[static_cast<std::size_t>(n - c)];
    ai[static_cast<std::size_t>(p)] = n - r;
    ax[static_cast<std::size_t>(p)] = v;
    ++p;
  });
  // Symbolic: elimination tree and column counts.
  std::vector<i64> parent(static_cast<std::size_t>(n), -1), flag(static_cast<std::size_t>(n), -1),
      lnz(static_cast<std::size_t>(n), 0);
  for (i64 k = 0; k < n; ++k) {
    flag[static_cast<std::size_t>(k)] = k;
    for (i64 p = ap[static_cast<std::size_t>(k)]; p < ap[static_cast<std::size_t>(k + 1)]; ++p) {
      // Climbs from each entry towards the root and stops at a node already seen in step k, so
      // each column i that gains an entry in row k of L is counted once. The first k to reach a
      // root becomes its parent.
      for (i64 i = ai[static_cast<std::size_t>(p)]; i < k && flag[static_cast<std::size_t>(i)] != k;
           i = parent[static_cast<std::size_t>(i)]) {
        if (parent[static_cast<std::size_t>(i)] == -1) parent[static_cast<std::size_t>(i)] = k;
        ++lnz[static_cast<std::size_t>(i)];
        flag[static_cast<std::size_t>(i)] = k;
      }
    }
  }
  s.lp.assign(static_cast<std::size_t>(n + 1), 0);
  for (i64 k = 0; k < n; ++k)
    s.lp[static_cast<std::size_t>(k + 1)] = s.lp[static_cast<std::size_t>(k)] + lnz[static_cast<std::size_t>(k)];
  s.li.assign(static_cast<std::size_t>(s.lp[static_cast<std::size_t>(n)]), 0);
  s.lx.assign(s.li.size(), 0.0);
  s.d.assign(static_cast<std::size_t>(n), 0.0);
  // Numeric.
  std::vector<double> y(static_cast<std::size_t>(n), 0.0);
  std::vector<i64> pattern(static_cast<std::size_t>(n), 0);
  for (i64 k = 0; k < n; ++k) {
    i64 top = n;
    // The symbolic pass left values from 0 to n - 1 in flag, so marks of -2 and below cannot be
    // mistaken for them.
    flag[static_cast<std::size_t>(k)] = -2 - k;  // a mark no earlier step used
    // From here lnz[k] is the number of entries already written to column k, no longer the final
    // count; only later steps append to it.
    lnz[static_cast<std::size_t>(k)] = 0;
    const i64 mark = -2 - k;
    for (i64 p = ap[static_cast<std::size_t>(k)]; p < ap[static_cast<std::size_t>(k + 1)]; ++p) {
      i64 i = ai[static_cast<std::size_t>(p)];
      y[static_cast<std::size_t>(i)] += ax[static_cast<std::size_t>(p)];
      i64 len = 0;
      // Each path is gathered from the bottom up and then stacked in front of the earlier ones, so
      // a column comes before its ancestors and y(i) is final when it is used.
      for (; flag[static_cast<std::size_t>(i)] != mark; i = parent[static_cast<std::size_t>(i)]) {
        pattern[static_cast<std::size_t>(len++)] = i;
        flag[static_cast<std::size_t>(i)] = mark;
      }
      while (len > 0) pattern[static_cast<std::size_t>(--top)] = pattern[static_cast<std::size_t>(--len)];
    }
    double dk = y[static_cast<std::size_t>(k)];
    y[static_cast<std::size_t>(k)] = 0.0;
    // Solves for row k of L. For K^-1 with 2 on the diagonal and -1 beside it, step 0 gives d = 2;
    // step 1 has yi = -1, so lki = -0.5 and dk = 2 - 0.5 = 1.5.
    for (; top < n; ++top) {
      const i64 i = pattern[static_cast<std::size_t>(top)];
      const double yi = y[static_cast<std::size_t>(i)];
      y[static_cast<std::size_t>(i)] = 0.0;
      const i64 p2 = s.lp[static_cast<std::size_t>(i)] + lnz[static_cast<std::size_t>(i)];
      for (i64 p = s.lp[static_cast<std::size_t>(i)]; p < p2; ++p)
        y[static_cast<std::size_t>(s.li[static_cast<std::size_t>(p)])] -= s.lx[static_cast<std::size_t>(p)] * yi;
      const double lki = yi / s.d[static_cast<std::size_t>(i)];
      dk -= lki * yi;
      s.li[static_cast<std::size_t>(p2)] = k;
      s.lx[static_cast<std::size_t>(p2)] = lki;
      ++lnz[static_cast<std::size_t>(i)];
    }
    if (std::fabs(dk) < smallest_pivot) {
      // Step k counts from the last stored level, so n - k is the level number to report.
      refuse_pivot(errh, n - k);
      return false;
    }
    s.d[static_cast<std::size_t>(k)] = dk;
  }
  return true;
}

// Overwrites x with K x / scale by a forward, a diagonal and a backward solve; first is the index
// of level 1 and stride the distance between levels. With the 2, -1 example and scale 1, x = (1,
// 0) becomes (2/3, 1/3).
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
    // Column j of L serves as row j of L'. Its row numbers are all above j, so going down from n -
    // 1 finds those values finished.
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
