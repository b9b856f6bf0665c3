// The G-inverse derivatives of direct-product random terms for the
// algebraic denominator DF (see the header): which terms they cover, each
// parameter's level map A = (dG_c/dtheta) G_c^-1 and the dense block
// -G^-1 (I (x) A (x) I). The level maps of served models go through the
// working variates' own row products (g5vwvp), so A is the matrix the AI
// matrix of the fit was formed with; those of unstructured, Cholesky and
// doubled components go through the working variates (g5vwvr) themselves.
#include "reports/wald_structure_derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "equations/equation_store.hpp"
#include "iteration/working_variates/g5vwvr.hpp"
#include "numerics/dense_cholesky.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;

// The specific variances of an extended factor-analytic structure at
// column j (the first order - k parameters).
bool zero_specific(const Variance_structure_tables& vs, i64 j) {
  const i64 k = vs.struc(struc_argument, j), f = vs.struc(struc_first, j);
  for (i64 z = 1; z <= vs.struc(struc_order, j) - k; ++z)
    if (f + z - 1 >= 1 && f + z - 1 <= vs.ngamma && vs.gammas(f + z - 1) == 0.0) return true;
  return false;
}

// Whether an unstructured or Cholesky component's matrix is positive
// definite at its parameters: us holds G_c packed by rows, chol the L D L'
// factors (D on the packed diagonal, L unit lower), positive definite
// exactly when every d_m is positive.
bool direct_positive_definite(const Variance_structure_tables& vs, i64 j) {
  const i64 o = vs.struc(struc_order, j), f = vs.struc(struc_first, j);
  auto g = [&](i64 i, i64 m) { return vs.gammas(f + packed_lower(i, m) - 1); };
  if (variance_class(vs.struc(struc_class, j)).cholesky_factor) {
    for (i64 m = 1; m <= o; ++m)
      if (!(g(m, m) > 0.0) || !std::isfinite(g(m, m))) return false;
    return true;
  }
  const std::size_t n = static_cast<std::size_t>(o);
  std::vector<double> a(n * n, 0.0), l;
  for (i64 i = 1; i <= o; ++i)
    for (i64 m = 1; m <= i; ++m) {
      a[static_cast<std::size_t>((i - 1) * o + m - 1)] = g(i, m);
      a[static_cast<std::size_t>((m - 1) * o + i - 1)] = g(i, m);
    }
  return dense_cholesky(a, n, l);
}
}  // namespace

bool structured_term_components(const Variance_structure_tables& vs, i64 f, i64 n, i64 size,
                                std::vector<Term_component>& components) {
  components.clear();
  i64 after = size;
  for (i64 j = f; j < f + n; ++j) {
    const i64 order = std::max<i64>(vs.struc(struc_order, j), 1);
    after /= order;
    const bool doubled = vs.struc(struc_formed, j) == struc_sing;
    const i64 np = vs.struc(struc_nparam, j), first = vs.struc(struc_first, j);
    // A variance of the structure's own (the last of its parameters, as
    // a "v" model adds it) is served with the others; one held elsewhere
    // is shared with other structures.
    const i64 common = vs.struc(struc_common_variance, j);
    if (common != 0 && (np == 0 || common != first + np - 1)) return false;
    if (np == 0) continue;
    const i64 cls = vs.struc(struc_class, j);
    const Variance_class& vc = variance_class(cls);
    Term_component c{.structure = j, .first_gamma = first, .parameters = np, .levels = order,
                     .stride = after};
    if (c.first_gamma < 1 || c.first_gamma + np - 1 > vs.ngamma) return false;
    const bool direct = vc.elements == Class_elements::packed_lower || vc.cholesky_factor;
    if (doubled) {
      if (order % 2 != 0) return false;
      c.form = Component_form::doubled;
    } else if (direct && np == packed_size(order)) {
      if (!direct_positive_definite(vs, j)) return false;
      c.form = Component_form::direct;
    } else if (vc.working_variates == Class_working_variates::scaled && np == 1) {
      c.form = Component_form::scaled;
      c.levels = 1;
    } else if (vc.elements == Class_elements::diagonal && np == order) {
      c.form = Component_form::diagonal;
    } else if (vc.working_variates == Class_working_variates::by_rows && vc.evaluate != nullptr &&
               !(vc.factors_in_equations && zero_specific(vs, j))) {
      c.form = Component_form::served;
    } else {
      return false;
    }
    components.push_back(c);
  }
  return !components.empty() && after >= 1;
}

bool tied_parameter(const Variance_structure_tables& vs, i64 p, i64& q, double& r) {
  if (p < 1 || p > vs.ngamma || !vs.glink.allocated() || p > vs.glink.ubound() || !vs.gmcon.allocated() ||
      p > vs.gmcon.ubound())
    return false;
  q = vs.glink(p);
  if (q < 1 || q == p || q > vs.ngamma) return false;
  r = vs.gmcon(p);
  return std::isfinite(r);
}

void follow_ties(const Variance_structure_tables& vs, Array1<double>& gammas) {
  i64 q = 0;
  double r = 0.0;
  for (i64 p = 1; p <= vs.ngamma && p <= gammas.ubound(); ++p)
    if (tied_parameter(vs, p, q, r) && q <= gammas.ubound()) gammas(p) = r * gammas(q);
}

bool xfa_with_zero_specific_variance(const Variance_structure_tables& vs) {
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (variance_class(vs.struc(struc_class, j)).factors_in_equations && vs.struc(struc_nparam, j) > 0 &&
        zero_specific(vs, j))
      return true;
  return false;
}

namespace {

// A of an unstructured, Cholesky or doubled component from its working
// variates over the component alone, applied to each unit vector e_m: the
// variate of parameter p (keyed p here) is column m of (dG_c/dtheta) G_c^-1,
// or for a doubled component of order 2h column m of dG*^-1/dtheta =
// -[[0, 0], [0, dV/dtheta]], whose block gives A(l, h + m) = (dV/dtheta)(l, m).
bool variates_level_map(Error_handler& errh, const Level_map_args& a, const Term_component& c, i64 p,
                        Array1<double>& map) {
  const i64 o = c.levels, h = o / 2;
  const bool doubled = c.form == Component_form::doubled;
  Array2<i64> keys = Array2<i64>::sized(1, std::max<i64>(a.vs.ngamma, 1), 0);
  keys(1, c.first_gamma + p - 1) = 1;
  Wv_pool pool;
  growll(errh, pool, 4 * o + 2);
  if (errh.terminate) return false;
  Array1<double> unit = Array1<double>::sized(o, 0.0);
  for (i64 m = 1; m <= o; ++m) {
    if (doubled && m <= h) continue;
    unit.fill(0.0);
    unit(m) = 1.0;
    wv_pool_start_lists(pool, o);
    g5vwvr(errh, G5vwvr_args{.pool = pool, .first_list = 0, .n_components = 1, .first_structure = c.structure,
                             .x = unit, .x_offset = 0, .struc = a.vs.struc, .ev = a.ev, .known = a.known,
                             .gammas = a.vs.gammas, .parameter_map = keys});
    if (errh.terminate) return false;
    for (i64 l = 1; l <= o; ++l)
      for (i64 n = l; n != 0; n = pool.node(n).next) {
        if (pool.node(n).key != 1) continue;
        if (!doubled)
          map((m - 1) * o + l) += pool.node(n).value;
        else if (l > h)
          map((m - 1) * o + l - h) -= pool.node(n).value;
      }
  }
  return true;
}

}  // namespace

bool component_level_map(Error_handler& errh, const Level_map_args& a, const Term_component& c, i64 p,
                         Array1<double>& map) {
  const i64 o = c.levels, g = c.first_gamma + p - 1;
  map = Array1<double>::sized(o * o, 0.0);
  if (c.form == Component_form::scaled) {
    map(1) = 1.0 / a.vs.gammas(g);
    return true;
  }
  if (c.form == Component_form::diagonal) {
    map((p - 1) * o + p) = 1.0 / a.vs.gammas(g);
    return true;
  }
  if (c.form == Component_form::direct || c.form == Component_form::doubled)
    return variates_level_map(errh, a, c, p, map);
  // Column m of G_c^-1 and then of (dG_c/dtheta) G_c^-1: the component's
  // rows applied to the columns of the identity, as the working variates
  // apply them to a term's solutions (an excluded level's inverse row is
  // the identity's, its derivative row 0).
  const i64 j = c.structure;
  Array1<double> unit = Array1<double>::sized(o * o, 0.0), inverse = Array1<double>::sized(o * o, 0.0);
  for (i64 m = 1; m <= o; ++m) unit((m - 1) * o + m) = 1.0;
  i64 inverse_rows[3], derivative_rows[3];
  for (i64 e = 0; e < 3; ++e) {
    inverse_rows[e] = a.ev.strdsc(dsc_inverse_row_code + e + strdsc_row_offset, j);
    derivative_rows[e] = a.ev.gamdsc(dsc_row_code + e, g);
  }
  g5vwvp(errh, {.in = unit, .inner = 1, .o = o, .outer = o, .out = inverse, .triple = inverse_rows, .structure = j,
                .struc = a.vs.struc, .work = a.ev.work, .b = 0, .known = a.known, .zero_diagonal = 1.0});
  if (errh.terminate) return false;
  const i64 b = std::max<i64>(0, p - a.vs.struc(struc_nonscale, j));
  g5vwvp(errh, {.in = inverse, .inner = 1, .o = o, .outer = o, .out = map, .triple = derivative_rows, .structure = j,
                .struc = a.vs.struc, .work = a.ev.work, .b = b, .known = a.known, .zero_diagonal = 0.0});
  return !errh.terminate;
}

std::vector<double> dense_term_inverse(const Sparse_mtx_llist& alone, i64 first, i64 size, i64 nd) {
  std::vector<double> ginv(static_cast<std::size_t>(size * size), 0.0);
  for (i64 l = 1; l <= size; ++l) {
    i64 e = first + l - 1 - nd;
    if (alone.IX(2, e) == eqs_untouched) continue;
    for (;;) {
      const i64 c = alone.IX(1, e) - first + 1;
      if (c >= 1 && c <= l) {
        ginv[static_cast<std::size_t>((l - 1) * size + c - 1)] = alone.X(e);
        ginv[static_cast<std::size_t>((c - 1) * size + l - 1)] = alone.X(e);
      }
      const i64 next = alone.IX(2, e);
      if (next <= 0) break;
      e = next;
    }
  }
  return ginv;
}

Array1<double> inverse_derivative_block(const std::vector<double>& ginv, i64 size, const Array1<double>& map,
                                        i64 levels, i64 stride) {
  // (I (x) A (x) I)(f, c) is A(level(f), level(c)) where f and c differ
  // only in the component's level: f = c + (level(f) - level(c)) stride.
  Array1<double> block = Array1<double>::sized(std::max<i64>(packed_size(size), 1), 0.0);
  auto level = [&](i64 e) { return ((e - 1) / stride) % levels; };
  for (i64 c = 1; c <= size; ++c) {
    const i64 lc = level(c);
    for (i64 lp = 0; lp < levels; ++lp) {
      const double v = map(lc * levels + lp + 1);
      if (v == 0.0) continue;
      const i64 f = c + (lp - lc) * stride;
      for (i64 l = c; l <= size; ++l)
        block(packed_lower(l, c)) -= ginv[static_cast<std::size_t>((l - 1) * size + f - 1)] * v;
    }
  }
  return block;
}

}  // namespace tarvex
