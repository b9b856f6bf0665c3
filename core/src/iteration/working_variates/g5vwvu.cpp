// g5vwvu: direct derivatives of diagonal, unstructured and Cholesky
// components. For each parameter theta of the component, (dSigma/dtheta) is
// applied along the component's axis of z without forming the derivative
// matrix: a variance (i, i) moves level i to itself, a covariance (i, j) swaps
// levels i and j, and the Cholesky parameters of Sigma = L D L' use the
// columns of L. Parameters are taken in packed lower order by rows (for a
// diagonal component level by level); each has its own working-variate
// number from the parameter map. The pool grows before each parameter; an
// overrun after the insertions is "workspace issues".
#include <string>
#include <vector>

#include "iteration/working_variates/g5vwvr.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Axis {
  const G5vwvu_args& a;
  i64 n() const { return a.inner * a.t * a.outer; }
  // Position of (inner index, level, outer index) in the vector.
  i64 at(i64 in, i64 l, i64 ou) const { return ((ou - 1) * a.t + (l - 1)) * a.inner + in; }
  i64 key(i64 p) const { return a.parameter_map(1, a.first_parameter + p - 1); }
};

// Room for one parameter's insertions; false after a failed growth.
bool make_room(Error_handler& errh, Wv_pool& pool, i64 n) {
  if (pool.mx - pool.lx >= 2 * n) return true;
  growll(errh, pool, pool.mx + 2 * n);
  return !errh.terminate;
}

void add(Wv_pool& pool, i64 list, i64 key, double v) {
  std::int64_t hint = 0;
  g5vwvs(pool, hint, list, key, v);
}

bool overrun(Error_handler& errh, const Wv_pool& pool) {
  if (pool.lx <= pool.mx) return false;
  eht_add(errh, {.message = "workspace issues", .etype = etype_internal, .iv = 6});
  return true;
}

void g5vwvu_not_chol(Error_handler& errh, const G5vwvu_args& a) {
  Frame frame(errh, "G5VWVU_NOT_CHOL");
  const Axis ax{a};
  const i64 np = variance_class(a.vclass).elements == Class_elements::diagonal ? a.t : a.t * (a.t + 1) / 2;
  for (i64 p = 1; p <= np; ++p) {
    const i64 key = ax.key(p);
    if (key <= 0) continue;
    i64 i = p, j = p;
    if (variance_class(a.vclass).elements != Class_elements::diagonal) {
      i = 1;
      while (i * (i + 1) / 2 < p) ++i;
      j = p - i * (i - 1) / 2;
    }
    if (!make_room(errh, a.pool, ax.n())) return;
    for (i64 ou = 1; ou <= a.outer; ++ou)
      for (i64 in = 1; in <= a.inner; ++in) {
        if (i == j) {
          const double v = a.z(ax.at(in, i, ou));
          if (v != 0.0) add(a.pool, a.first_list + ax.at(in, i, ou), key, v);
        } else {
          add(a.pool, a.first_list + ax.at(in, i, ou), key, a.z(ax.at(in, j, ou)));
          add(a.pool, a.first_list + ax.at(in, j, ou), key, a.z(ax.at(in, i, ou)));
        }
      }
    if (overrun(errh, a.pool)) return;
  }
}

void g5vwvu_chol(Error_handler& errh, const G5vwvu_args& a) {
  Frame frame(errh, "G5VWVU_CHOL");
  const Axis ax{a};
  const i64 t = a.t;
  auto par = [&](i64 i, i64 j) { return a.gammas(a.first_parameter + packed_lower(i, j) - 1); };
  std::vector<double> w(static_cast<std::size_t>(t + 1));
  for (i64 j = 1; j <= t; ++j) {
    for (i64 i = 1; i <= t; ++i) w[static_cast<std::size_t>(i)] = i < j ? 0.0 : (i == j ? 1.0 : par(i, j));
    // d_j: l_j (l_j' z).
    const i64 dkey = ax.key(packed_lower(j, j));
    if (dkey > 0) {
      if (!make_room(errh, a.pool, ax.n())) return;
      for (i64 ou = 1; ou <= a.outer; ++ou)
        for (i64 in = 1; in <= a.inner; ++in) {
          double s = 0.0;
          for (i64 i = j; i <= t; ++i) s += w[static_cast<std::size_t>(i)] * a.z(ax.at(in, i, ou));
          for (i64 i = j; i <= t; ++i)
            add(a.pool, a.first_list + ax.at(in, i, ou), dkey, w[static_cast<std::size_t>(i)] * s);
        }
      if (overrun(errh, a.pool)) return;
    }
    // L(i, j), i > j: e_i (w'z) + w z_i with w = d_j l_j.
    const double d = par(j, j);
    for (i64 i = j; i <= t; ++i) w[static_cast<std::size_t>(i)] *= d;
    for (i64 i = j + 1; i <= t; ++i) {
      const i64 key = ax.key(packed_lower(i, j));
      if (key <= 0) continue;
      if (!make_room(errh, a.pool, ax.n())) return;
      for (i64 ou = 1; ou <= a.outer; ++ou)
        for (i64 in = 1; in <= a.inner; ++in) {
          const double zi = a.z(ax.at(in, i, ou));
          double dot = 0.0;
          for (i64 k = j; k <= t; ++k) dot += w[static_cast<std::size_t>(k)] * a.z(ax.at(in, k, ou));
          for (i64 k = j; k <= t; ++k) {
            const double v = k == i ? dot + w[static_cast<std::size_t>(i)] * zi : zi * w[static_cast<std::size_t>(k)];
            add(a.pool, a.first_list + ax.at(in, k, ou), key, v);
          }
        }
      if (overrun(errh, a.pool)) return;
    }
  }
}

}  // namespace

void g5vwvu(Error_handler& errh, const G5vwvu_args& a) {
  Frame frame(errh, "G5VWVU");
  if (variance_class(a.vclass).cholesky_factor) {
    g5vwvu_chol(errh, a);
  } else {
    g5vwvu_not_chol(errh, a);
  }
}

}  // namespace tarvex
