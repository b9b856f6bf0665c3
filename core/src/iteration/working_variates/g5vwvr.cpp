// g5vwvr: working variates of all parameters of one direct-product structure
// for one vector (see g5vwvr.hpp). Per component with parameters, the vector
// is first multiplied by the component's inverse along its axis and then by
// each parameter's derivative matrix, so the other components contribute the
// identity. Diagonal, unstructured and Cholesky components take their inverse
// from the parameter values (a pivoted inverse: a singular level contributes
// nothing) and their derivatives directly (g5vwvu); scaled identities and
// known matrices have (dG_c/dgamma) G_c^-1 = I / gamma; every other class is
// served by rows (g5vwvp) from the evaluation's reference tables. In a
// multivariate residual section the trait matrix's pattern inverses are
// served per unit (g5vxxm) and its parameters are unstructured.
#include "iteration/working_variates/g5vwvr.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "iteration/working_variates/g5vwvq.hpp"
#include "iteration/working_variates/residual_section_forms.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool overrun(Error_handler& errh, const Wv_pool& pool) {
  if (pool.lx <= pool.mx) return false;
  eht_add(errh, {.message = "workspace issues", .etype = etype_internal, .iv = 6});
  return true;
}

// Sigma of a diagonal, unstructured or Cholesky component from its
// parameters, inverted in place (packed lower, order t).
bool direct_inverse(Error_handler& errh, const G5vwvr_args& a, i64 j, Array1<double>& s) {
  const i64 t = a.struc(struc_order, j);
  const i64 cls = a.struc(struc_class, j);
  const i64 f = a.struc(struc_first, j);
  if (!s.try_allocate(1, packed_size(t), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(t));
    return false;
  }
  auto g = [&](i64 p) { return a.gammas(f + p - 1); };
  if (variance_class(cls).elements == Class_elements::diagonal) {
    for (i64 i = 1; i <= t; ++i) s(packed_lower(i, i)) = g(i);
  } else if (variance_class(cls).elements == Class_elements::packed_lower) {
    for (i64 p = 1; p <= packed_size(t); ++p) s(p) = g(p);
  } else {
    // L D L': element (i, k) = sum over m <= k of L(i, m) d_m L(k, m).
    auto l = [&](i64 i, i64 m) { return i == m ? 1.0 : g(packed_lower(i, m)); };
    for (i64 i = 1; i <= t; ++i)
      for (i64 k = 1; k <= i; ++k) {
        double v = 0.0;
        for (i64 m = 1; m <= k; ++m) v += l(i, m) * g(packed_lower(m, m)) * l(k, m);
        s(packed_lower(i, k)) = v;
      }
  }
  double logdet = 0.0;
  Array1<i64> perm, order;
  i64 mode = g5vsmi_mode_full, n = t, nneg = 0;
  g5vsmi(errh, {.a = s, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n, .nneg = nneg});
  return !errh.terminate;
}

// out := (I x S x I) in along an axis, S packed symmetric of order t.
void apply_packed(const Array1<double>& s, const Array1<double>& in, Array1<double>& out, i64 inner, i64 t,
                  i64 outer) {
  auto at = [&](i64 i, i64 l, i64 o) { return ((o - 1) * t + (l - 1)) * inner + i; };
  for (i64 o = 1; o <= outer; ++o)
    for (i64 i = 1; i <= inner; ++i)
      for (i64 l = 1; l <= t; ++l) {
        double v = 0.0;
        for (i64 m = 1; m <= t; ++m) v += s(l >= m ? packed_lower(l, m) : packed_lower(m, l)) * in(at(i, m, o));
        out(at(i, l, o)) = v;
      }
}

// The leading element of structure j's inverse in the structure-matrix
// store (1 when nothing is stored, as the equations read an absent matrix).
double leading_scale(const G5vwvr_args& a, i64 j) {
  const i64 id = a.ev.strdsc(dsc_inverse_matrix + strdsc_row_offset, j);
  if (id == 0) return 1.0;
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(a.ev.work, std::llabs(id), pos, &off);
  if (pos == 0 || !a.ev.work.m(pos).ainv.allocated()) return 1.0;
  return a.ev.work.m(pos).ainv(off + 1);
}

// G^-1 u of an extended factor-analytic component j (along its axis in w)
// made Z' P y where the inverse cannot give it: with a zero specific
// variance, the factor levels are set to 0 and each zero-variance level
// takes Z_e' P y of its removed equation. The other components are
// identities, or a known matrix K last with j first: w is (I x K) G^-1 u
// along K's axis (the inverse was applied along j's axis only), so the
// zero-variance levels take K Z_e' P y, formed by solving with the stored
// K^-1 (g5vwvq). False after an error.
bool xfa_data_side(Error_handler& errh, const G5vwvr_args& a, i64 j, Array1<double>& w, i64 inner, i64 o,
                   i64 outer) {
  const i64 k = a.struc(struc_argument, j), f = a.struc(struc_first, j), n = o - k;
  bool zero = false;
  for (i64 z = 1; z <= n; ++z) zero = zero || a.gammas(f + z - 1) == 0.0;
  if (!zero) return true;
  bool crossed = a.folded_py != nullptr && a.n_values == 0;
  i64 known = 0;  // struc column of a known matrix crossed with j
  for (i64 c = 1; c <= a.n_components; ++c) {
    const i64 other = a.first_structure + c - 1;
    if (other == j) continue;
    const i64 cls = a.struc(struc_class, other);
    if (known_matrix_class(cls) && c == a.n_components && j == a.first_structure && a.struc(struc_nparam, other) == 0) {
      known = other;
    } else if (!identity_class(cls) || a.struc(struc_first, other) != 0) {
      crossed = false;
    }
  }
  if (!crossed) {
    eht_add(errh, {.message = "XFA structures can only be used cross I for now", .etype = etype_error,
                   .terminate = true, .iv = 3015});
    return false;
  }
  Known_solver solver;
  if (known != 0 && !g5vwvq_factor(errh, a.known, -a.struc(struc_class, known), a.struc(struc_order, known),
                                   leading_scale(a, known), solver))
    return false;
  auto at = [&](i64 i, i64 l, i64 ou) { return ((ou - 1) * o + (l - 1)) * inner + i; };
  for (i64 ou = 1; ou <= outer; ++ou)
    for (i64 i = 1; i <= inner; ++i) {
      for (i64 l = n + 1; l <= o; ++l) w(at(i, l, ou)) = 0.0;
      for (i64 z = 1; z <= n; ++z)
        if (a.gammas(f + z - 1) == 0.0) w(at(i, z, ou)) = (*a.folded_py)(a.x_offset + at(i, z, ou));
    }
  if (known != 0) {
    // j first (outer is 1), K last: level z's slab holds inner / order(K)
    // consecutive vectors over K's levels.
    const i64 ok = a.struc(struc_order, known);
    for (i64 z = 1; z <= n; ++z) {
      if (a.gammas(f + z - 1) != 0.0) continue;
      for (i64 b = 1; b <= inner / ok; ++b) g5vwvq_apply(solver, w, at(1, z, 1) + (b - 1) * ok, 1);
    }
  }
  return true;
}

// Working variates of a component j held doubled, G* = [[V, I], [I, 0]]
// over 2h levels, whose inverse [[0, I], [I, -V]] is linear in V: they are
// taken on the inverse side, t = (dG^-1/dtheta) u, which is
// [0; -dV/dtheta u_2] along j's axis and the other components' inverses
// along theirs. t lives on the equations of the second half, which carry no
// records, so it enters the AI rows directly (g5vwvc) and with
// t'G t = 0 gives y'P Vdot_i P Vdot_j P y and the score's quadratic part.
// dV/dtheta comes from each parameter's rows at order h. `emit(v, key)`
// files the variates of one parameter; false after an error.
template <class Emit>
bool doubled_variates(Error_handler& errh, const G5vwvr_args& a, i64 j, const Array1<double>& z, i64 n_total,
                      i64 inner, i64 o, i64 outer, Emit emit) {
  const i64 h = o / 2, half = inner * h * outer;
  Array1<double> w, x, wh, dh, out;
  Array2<i64> column;
  if (!w.try_allocate(1, n_total, 0.0) || !x.try_allocate(1, n_total, 0.0) || !wh.try_allocate(1, half, 0.0) ||
      !dh.try_allocate(1, half, 0.0) || !out.try_allocate(1, n_total, 0.0) ||
      !column.try_allocate(1, struc_rows, 1, 1, 0)) {
    eht_add_alloc_fail(errh, n_total);
    return false;
  }
  // The other components' inverses along their axes.
  for (i64 i = 1; i <= n_total; ++i) w(i) = z(i);
  i64 outer_k = 1;
  for (i64 c = 1; c <= a.n_components; ++c) {
    const i64 k = a.first_structure + c - 1;
    const i64 ok = a.struc(struc_order, k);
    if (k != j) {
      i64 inverse[3];
      for (i64 e = 0; e < 3; ++e) inverse[e] = a.ev.strdsc(dsc_inverse_row_code + e + strdsc_row_offset, k);
      g5vwvp(errh, {.in = w, .inner = n_total / (outer_k * ok), .o = ok, .outer = outer_k, .out = x,
                    .triple = inverse, .structure = k, .struc = a.struc, .work = a.ev.work, .b = 0, .known = a.known,
                    .zero_diagonal = 1.0});
      if (errh.terminate) return false;
      for (i64 i = 1; i <= n_total; ++i) w(i) = x(i);
    }
    outer_k *= ok;
  }
  auto at = [&](i64 i, i64 l, i64 ou, i64 n) { return ((ou - 1) * n + (l - 1)) * inner + i; };
  for (i64 ou = 1; ou <= outer; ++ou)
    for (i64 l = 1; l <= h; ++l)
      for (i64 i = 1; i <= inner; ++i) wh(at(i, l, ou, h)) = w(at(i, h + l, ou, o));
  for (i64 r = 1; r <= struc_rows; ++r) column(r, 1) = a.struc(r, j);
  column(struc_formed, 1) = 1;  // the rows of dV at order h
  const i64 f = a.struc(struc_first, j);
  for (i64 t = 1; t <= a.struc(struc_nparam, j); ++t) {
    const i64 g = f + t - 1;
    const i64 key = a.parameter_map(1, g);
    if (key <= 0) continue;
    i64 derivative[3];
    for (i64 e = 0; e < 3; ++e) derivative[e] = a.ev.gamdsc(dsc_row_code + e, g);
    const i64 b = std::max<i64>(0, t - a.struc(struc_nonscale, j));
    g5vwvp(errh, {.in = wh, .inner = inner, .o = h, .outer = outer, .out = dh, .triple = derivative, .structure = 1,
                  .struc = column, .work = a.ev.work, .b = b, .known = a.known, .zero_diagonal = 0.0});
    if (errh.terminate) return false;
    out.fill(0.0);
    for (i64 ou = 1; ou <= outer; ++ou)
      for (i64 l = 1; l <= h; ++l)
        for (i64 i = 1; i <= inner; ++i) out(at(i, h + l, ou, o)) = -dh(at(i, l, ou, h));
    if (!emit(out, key)) return false;
  }
  return true;
}

// Divides the working variates of the structure's parameters in the lists
// of the block's records by the records' root weights (a record of weight 0
// has none: its rows of R^-1 are zero).
void unweight_variates(const G5vwvr_args& a, i64 n_total) {
  std::vector<i64> keys;
  for (i64 c = 1; c <= a.n_components; ++c) {
    const i64 j = a.first_structure + c - 1;
    for (i64 t = 1; t <= a.struc(struc_nparam, j); ++t) {
      const i64 key = a.parameter_map(1, a.struc(struc_first, j) + t - 1);
      if (key > 0) keys.push_back(key);
    }
  }
  for (i64 i = 1; i <= n_total; ++i) {
    const double r = (*a.root_weights)(a.x_offset + i);
    if (r == 1.0) continue;
    const i64 head = a.first_list + i;
    if (a.pool.node(head).key == 0) continue;
    for (i64 n = head; n != 0; n = a.pool.node(n).next)
      if (std::find(keys.begin(), keys.end(), a.pool.node(n).key) != keys.end())
        a.pool.node(n).value = r > 0.0 ? a.pool.node(n).value / r : 0.0;
  }
}

void g5vwvr_uni(Error_handler& errh, const G5vwvr_args& a) {
  Frame frame(errh, "G5VWVR_UNI");
  i64 n_total = 1;
  for (i64 c = 1; c <= a.n_components; ++c) n_total *= a.struc(struc_order, a.first_structure + c - 1);
  // A block of a residual section covers whole levels of the slowest
  // component; that component must then take no part (no parameters), since
  // only the block's levels are at hand.
  i64 first_order = a.struc(struc_order, a.first_structure);
  if (a.n_values > 0 && a.n_values != n_total) {
    const i64 rest = n_total / first_order;
    if (a.n_values % rest != 0 || a.n_values > n_total || a.struc(struc_nparam, a.first_structure) != 0) {
      eht_add(errh, {.message = "working-variate block does not hold whole units of the structure",
                     .etype = etype_internal, .iv = a.n_values});
      return;
    }
    first_order = a.n_values / rest;
    n_total = a.n_values;
  }
  Array1<double> z, w, out;
  if (!z.try_allocate(1, n_total, 0.0) || !w.try_allocate(1, n_total, 0.0) || !out.try_allocate(1, n_total, 0.0)) {
    eht_add_alloc_fail(errh, n_total);
    return;
  }
  // With record weights the structure's working variates are
  // (dR/dtheta) R^-1 e = W^-1/2 (dSigma/dtheta) Sigma^-1 W^1/2 e: the
  // vector enters weighted and each variate leaves unweighted (below).
  const Array1<double>* roots = a.root_weights;
  if (roots != nullptr && roots->ubound() < a.x_offset + n_total) {
    eht_add(errh, {.message = "weights shorter than the records of the section", .etype = etype_internal,
                   .iv = a.x_offset + n_total});
    return;
  }
  for (i64 i = 1; i <= n_total; ++i) z(i) = a.x(a.x_offset + i) * (roots ? (*roots)(a.x_offset + i) : 1.0);
  Wv_pool& pool = a.pool;
  auto grow = [&]() {
    if (pool.mx < pool.lx + n_total) growll(errh, pool, pool.mx + 2 * n_total);
    return !errh.terminate;
  };
  auto insert = [&](const Array1<double>& v, i64 key) {
    for (i64 i = 1; i <= n_total; ++i) {
      if (v(i) == 0.0) continue;
      std::int64_t hint = 0;
      g5vwvs(pool, hint, a.first_list + i, key, v(i));
    }
  };
  i64 outer = 1;
  for (i64 c = 1; c <= a.n_components; ++c) {
    const i64 j = a.first_structure + c - 1;
    const i64 o = c == 1 ? first_order : a.struc(struc_order, j);
    const i64 inner = n_total / (outer * o);
    const i64 np = a.struc(struc_nparam, j);
    const i64 cls = a.struc(struc_class, j);
    const i64 f = a.struc(struc_first, j);
    if (np == 0) {
      outer *= o;
      continue;
    }
    const Class_working_variates form = variance_class(cls).working_variates;
    if (a.struc(struc_formed, j) == struc_sing) {
      if (!doubled_variates(errh, a, j, z, n_total, inner, o, outer, [&](const Array1<double>& v, i64 key) {
            if (!grow()) return false;
            insert(v, key);
            return !overrun(errh, pool);
          }))
        return;
    } else if (form == Class_working_variates::direct) {
      Array1<double> s;
      if (!direct_inverse(errh, a, j, s)) return;
      apply_packed(s, z, w, inner, o, outer);
      g5vwvu(errh, {.pool = pool, .first_list = a.first_list, .z = w, .inner = inner, .t = o, .outer = outer,
                    .vclass = cls, .gammas = a.gammas, .first_parameter = f, .parameter_map = a.parameter_map});
      if (errh.terminate) return;
    } else if (form == Class_working_variates::scaled) {
      for (i64 t = 1; t <= np; ++t) {
        const i64 key = a.parameter_map(1, f + t - 1);
        const double gamma = a.gammas(f + t - 1);
        if (key <= 0 || gamma == 0.0) continue;
        if (!grow()) return;
        for (i64 i = 1; i <= n_total; ++i) w(i) = z(i) / gamma;
        insert(w, key);
        if (overrun(errh, pool)) return;
      }
    } else {
      i64 inverse[3];
      for (i64 e = 0; e < 3; ++e) inverse[e] = a.ev.strdsc(dsc_inverse_row_code + e + strdsc_row_offset, j);
      g5vwvp(errh, {.in = z, .inner = inner, .o = o, .outer = outer, .out = w, .triple = inverse, .structure = j,
                    .struc = a.struc, .work = a.ev.work, .b = 0, .known = a.known, .zero_diagonal = 1.0});
      if (errh.terminate) return;
      for (i64 i = 1; i <= n_total; ++i)
        if (std::fabs(w(i)) < wv_drop) w(i) = 0.0;
      if (variance_class(cls).factors_in_equations && !xfa_data_side(errh, a, j, w, inner, o, outer)) return;
      for (i64 t = 1; t <= np; ++t) {
        const i64 g = f + t - 1;
        const i64 key = a.parameter_map(1, g);
        if (key <= 0) continue;
        i64 derivative[3];
        for (i64 e = 0; e < 3; ++e) derivative[e] = a.ev.gamdsc(dsc_row_code + e, g);
        const i64 b = std::max<i64>(0, t - a.struc(struc_nonscale, j));
        g5vwvp(errh, {.in = w, .inner = inner, .o = o, .outer = outer, .out = out, .triple = derivative,
                      .structure = j, .struc = a.struc, .work = a.ev.work, .b = b, .known = a.known,
                      .zero_diagonal = 0.0});
        if (errh.terminate) return;
        if (!grow()) return;
        insert(out, key);
        if (overrun(errh, pool)) return;
      }
    }
    outer *= o;
  }
  if (roots != nullptr) unweight_variates(a, n_total);
}

void g5vwvr_multi(Error_handler& errh, const G5vwvr_args& a) {
  Frame frame(errh, "G5VWVR_MULTI");
  const i64 nt = a.n_traits;
  const i64 tc = a.first_structure + 1;
  const i64 n = a.n_values;
  const i64 units = n / nt;
  // A trait structure without parameters (the weights of a threshold
  // model) has no working variates.
  if (tc <= a.struc.ubound2() && a.struc(struc_nparam, tc) == 0 &&
      variance_class(a.struc(struc_class, tc)).record_weights)
    return;
  if (a.lcode == nullptr || a.patterns == nullptr || a.n_components != 2 || a.struc(struc_order, tc) != nt ||
      n < 1 || n % nt != 0) {
    eht_add(errh, {.message = "something wrong with the struc setup", .etype = etype_internal, .iv = 2111});
    return;
  }
  if (a.struc(struc_first, tc) == 0) {
    eht_add(errh, {.message = "something wrong with the struc setup", .etype = etype_internal, .iv = 2111});
    return;
  }
  Array2<double> out;
  Array1<double> e;
  Array1<i64> cursor;
  if (!out.try_allocate(1, nt, 1, std::max<i64>(units, 1), 0.0) || !e.try_allocate(1, n, 0.0) ||
      !cursor.try_allocate(1, nt + 1, 0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  // e*(t, u) = sum over s of Sigma_p^-1(t, s) e(s, u).
  if (!each_trait_row(errh, a, tc, units, out, cursor, [&](i64 t) {
        for (i64 u = 1; u <= units; ++u) {
          double v = 0.0;
          for (i64 s = 1; s <= nt; ++s) v += out(s, u) * a.x(a.x_offset + (u - 1) * nt + s);
          e((u - 1) * nt + t) = v;
        }
        return true;
      }))
    return;
  if (a.pool.mx < a.pool.lx + n) {
    growll(errh, a.pool, a.pool.lx + n);
    if (errh.terminate) return;
  }
  g5vwvu(errh, {.pool = a.pool, .first_list = a.first_list, .z = e, .inner = 1, .t = nt, .outer = units,
                .vclass = vclass_us, .gammas = a.gammas, .first_parameter = a.struc(struc_first, tc),
                .parameter_map = a.parameter_map});
}

}  // namespace

void g5vwvr(Error_handler& errh, const G5vwvr_args& a) { by_trait_count(errh, "G5VWVR", a, g5vwvr_multi, g5vwvr_uni); }

}  // namespace tarvex
