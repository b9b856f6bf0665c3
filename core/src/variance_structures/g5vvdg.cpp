// Per-iteration evaluation of a spatial or power structure: see
// power_structures.hpp. The matrices live in one storage "Power" of two
// windows, "Ri" then "R", each (k + 2) U values: block 0 the matrix, block
// l the matrix for parameter l (dR/dtheta_l, or R^-1 dR R^-1 on the inverse
// side), every block a packed lower triangle by rows, block by block over
// the subsections. The products R^-1 dR R^-1 go through BLAS on the full
// blocks: this is the cost of an iteration on a large layout.
#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/blas_lapack.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/special_functions.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double theta_low = power_theta_low;
constexpr double theta_high = power_theta_high;
constexpr double tiny_correlation = 1e-17;
constexpr double tiny_inverse = 1e-12;
// A correlation matrix whose inverse has a diagonal element above this has
// a condition number above it too (its diagonal is 1): half the digits are
// lost in the inversion and the likelihood formed from it is noise (a
// Gaussian kernel at a correlation near 1 factors, yet gives a LogL far
// from the true one).
constexpr double largest_inverse_diagonal = 1e8;
// The part of a nugget's variance ratio that a correlation matrix too near
// singular to invert takes on its diagonal.
constexpr double folded_nugget_fraction = 0.5;
// Single-precision 1.01 widened: the bound of a range above the smallest distance.
constexpr double range_bound_factor = 1.0099999904632568;
constexpr double smallest_start = 1e10;
// Columns per panel of the lower-triangle product.
constexpr i64 product_panel = 128;

// Matern defaults of nu, delta, alpha and lambda.
constexpr double matern_defaults[4] = {0.5, 1.0, 0.0, 2.0};

bool is_finite_range(i64 model) { return model >= power_sph && model <= power_lvr; }

// Whether the entry's points fall into subsections (blocks of the matrix).
bool has_subsections(const Ainv_mtx& e, i64 n) {
  const Array1<i64>& h = e.lainv;
  return h(power_header_nsub) > 1 && h.size() >= power_header_length + 2 * n;
}

// Whether the block table of an entry with subsections is laid out for
// order n.
bool layout_formed(const Ainv_mtx& e, i64 n) { return e.lainv(power_header_subsection) < 0 && e.ncol_nestr == n; }

// Visits the runs of points of one subsection level in point order: f(first
// point, size, packed offset). Returns the packed total.
template <class F>
i64 for_each_run(const Ainv_mtx& e, i64 n, F&& f) {
  const Array1<i64>& h = e.lainv;
  i64 offset = 0;
  for (i64 q = 1; q <= n;) {
    const i64 level = h(power_header_length + 2 * q - 1);
    i64 s = 1;
    while (q + s <= n && h(power_header_length + 2 * (q + s) - 1) == level) ++s;
    f(q, s, offset);
    offset += packed_size(s);
    q += s;
  }
  return offset;
}

// The blocks (first point, size, packed offset) and their packed total U:
// read from the entry's block table where it is laid out, found from the
// subsection codes for this evaluation alone where it is not.
bool blocks_of(const Ainv_mtx& e, i64 n, std::vector<Power_block>& blocks, i64& total) {
  blocks.clear();
  total = 0;
  if (!has_subsections(e, n)) {
    blocks.push_back({1, n, 0});
    total = packed_size(n);
    return true;
  }
  if (!layout_formed(e, n)) {
    total = for_each_run(e, n, [&](i64 q, i64 s, i64 offset) { blocks.push_back({q, s, offset}); });
    return true;
  }
  for (i64 q = 1; q <= n;) {
    const i64 s = e.nestr(1, q);
    if (s < 1) return false;
    blocks.push_back({q, s, e.nestr(2, q)});
    total += packed_size(s);
    q += s;
  }
  return true;
}

// Full column-major copy of a packed block of order s.
void unpack(const double* p, i64 s, double* full) {
  for (i64 i = 1; i <= s; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const double v = p[packed_lower(i, j) - 1];
      full[(j - 1) * s + (i - 1)] = v;
      full[(i - 1) * s + (j - 1)] = v;
    }
}

// The share of the units term's variance ratio that may be moved onto the
// diagonal of the residual structure under evaluation (0: none). Half of
// it: the rest keeps the term's equations as well scaled as the matrix.
double folded_nugget_share(const Model_context& m) {
  const Variance_structure_tables& t = m.t;
  const i64 q = m.a.nugget_parameter;
  if (m.a.nugget_structure != m.j || q < 1 || q > t.ngamma || t.nsect != 1) return 0.0;
  const i64 scale = t.nrsect(nrsect_variance, 1);
  if (scale < 1 || scale > t.ngamma || !(t.gammas(scale) > 0.0)) return 0.0;
  const double g = t.gammas(q);
  return g > 0.0 && std::isfinite(g) ? folded_nugget_fraction * g : 0.0;
}

}  // namespace

bool power_block_of(const Ainv_mtx& e, std::int64_t r, Power_block& b) {
  const Array1<i64>& h = e.lainv;
  if (h.size() < power_header_length || h(power_header_nsub) <= 1 || h(power_header_subsection) >= 0) return false;
  const i64 n = e.ncol_nestr;
  if (r < 1 || r > n || h.size() < power_header_length + 2 * n) return false;
  const i64 first = h(power_header_length + 2 * r);
  if (first < 1 || first > r) return false;
  b = {first, e.nestr(1, first), e.nestr(2, first)};
  return b.size >= r - first + 1;
}

bool form_power_layout(Error_handler& errh, Ainv_mtx& e, std::int64_t n) {
  if (!has_subsections(e, n) || layout_formed(e, n)) return true;
  if (!e.nestr.try_allocate(1, 2, 1, n, 0)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = 2 * n});
    return false;
  }
  e.ncol_nestr = n;
  Array1<i64>& h = e.lainv;
  const i64 total = for_each_run(e, n, [&](i64 q, i64 s, i64 offset) {
    e.nestr(1, q) = s;
    e.nestr(2, q) = offset;
    for (i64 r = q; r < q + s; ++r) h(power_header_length + 2 * r) = q;
  });
  h(power_header_subsection) = -total;
  return true;
}

void set_power_parameter_types(Variance_structure_tables& t, std::int64_t j) {
  if (j < 1 || j > t.nstruc) return;
  const i64 model = t.struc(struc_argument, j);
  const i64 k = t.struc(struc_nonscale, j);
  const i64 f = t.struc(struc_first, j);
  if (k < 1 || f < 1 || !t.gtype.allocated() || f + std::min<i64>(k, 5) - 1 > t.gtype.ubound()) return;
  if (model == power_mat) {
    const i64 types[5] = {9, 10, 11, 12, gtype_loading};
    for (i64 q = 0; q < std::min<i64>(k, 5); ++q) t.gtype(f + q) = types[q];
  } else if (is_finite_range(model)) {
    t.gtype(f) = 8;
    if (k >= 2) t.gtype(f + 1) = gtype_partial_correlation;
  } else {
    t.gtype(f) = gtype_partial_correlation;
    if (k == 2) t.gtype(f + 1) = gtype_partial_correlation;
  }
}

std::int64_t g5vvdg(Error_handler& errh, Model_context& m, std::int64_t entry) {
  Variance_structure_tables& t = m.t;
  Structure_evaluation& ev = m.ev;
  const Ainv_mtx& e = m.known.m(entry);
  const i64 j = m.j, n = m.n, f = m.f;
  if (e.lainv.size() < power_header_length || f < 1) return -1;
  const i64 model = e.lainv(power_header_model);
  const i64 d = std::clamp<i64>(e.lainv(power_header_ncoord), 1, 2);
  if (e.ainv.size() < n * d) return -1;
  i64 k = t.struc(struc_nonscale, j);
  if (k < 1) return -1;
  if (model == power_mat) {
    if (d == 1 && k > 2) {
      // On a line only the range and the smoothness act; the anisotropy
      // parameters and the metric power are held, not treated as variances.
      for (i64 q = f + 2; q < f + k; ++q) t.gcon(q) = gcon_fixed;
    }
  }
  set_power_parameter_types(t, j);
  if (model == power_mat && k >= 5) t.gcon(f + 4) = gcon_fixed;
  const i64 kd = model == power_mat && d == 1 ? std::min<i64>(k, 2) : k;  // matrices formed

  std::vector<Power_block> blocks;
  i64 u = 0;
  if (!blocks_of(e, n, blocks, u)) return -1;
  const bool several = blocks.size() > 1;

  i64 id_ri = 0, id_r = 0, pos = 0, first_ri = 0, first_r = 0;
  Setup_der_mtx_ids_contig_args w;
  w.windows[0] = {.size = (k + 2) * u, .name = "Ri", .out = {&id_ri, &pos, nullptr, &first_ri}};
  w.windows[1] = {.size = (k + 2) * u, .name = "R", .out = {&id_r, &pos, nullptr, &first_r}};
  w.label = "Power";
  w.fill = 0.0;
  setup_der_mtx_ids_contig(errh, ev.work, w);
  if (errh.terminate) return 0;
  // Both windows are read as matrices of U packed values.
  ev.work.m(adjust_ainv_pm_integer_i8b(id_ri)).nrow = u;
  ev.work.m(adjust_ainv_pm_integer_i8b(id_r)).nrow = u;
  auto ri_block = [&](i64 l) { return ev.work.m(pos).ainv.data() + (first_ri - 1) + l * u; };
  auto r_block = [&](i64 l) { return ev.work.m(pos).ainv.data() + (first_r - 1) + l * u; };
  const double* coords = e.ainv.data();

  // Kernels over all blocks.
  auto run_kernels = [&]() -> bool {
    if (model == power_mat) {
      double par[4];
      for (i64 q = 0; q < 4; ++q) par[q] = matern_defaults[q];
      for (i64 q = 2; q <= kd && q <= 5; ++q) par[q - 2] = t.gammas(f + q - 1);
      const i64 nder = std::min<i64>(kd, 4);
      Array1<std::int32_t> codes = Array1<std::int32_t>::sized(std::max<i64>(nder, 1), 0);
      for (i64 q = 1; q <= nder; ++q) codes(q) = static_cast<std::int32_t>(t.gcon(f + q - 1));
      for (const Power_block& b : blocks) {
        const i64 len = packed_size(b.size);
        Array1<double> xy, res;
        if (!xy.try_allocate(1, b.size * d) || !res.try_allocate(1, (nder + 1) * len, 0.0)) {
          model_alloc_failure(errh, (nder + 1) * len);
          return false;
        }
        for (i64 q = 1; q <= b.size * d; ++q) xy(q) = coords[(b.first - 1) * d + q - 1];
        g5vmat(errh, G5vmat_args{.coordinates = &xy, .ncoord = d, .n = b.size, .result = &res, .stride = len,
                                 .nder = nder, .codes = &codes, .phi = t.gammas(f), .nu = par[0], .ratio = par[1],
                                 .angle = par[2], .lambda = par[3]});
        if (errh.terminate) return false;
        for (i64 l = 0; l <= nder; ++l) std::copy(&res(l * len + 1), &res(l * len + 1) + len, r_block(l) + b.offset);
      }
      return true;
    }
    if (is_finite_range(model)) {
      for (;;) {
        const double theta = t.gammas(f);
        const double mult = k >= 2 ? t.gammas(f + 1) : 1.0;
        const double cutoff = model == power_lin ? 1.0 / theta : theta;
        double smallest = smallest_start, largest = 0.0;
        for (const Power_block& b : blocks)
          powisp(Powisp_args{.coords = coords + (b.first - 1) * d, .d = d, .m = b.size, .model = model, .k = k,
                             .cutoff = cutoff, .smallest = smallest, .largest = largest, .theta = theta, .w = mult,
                             .r = r_block(0) + b.offset, .dr1 = r_block(1) + b.offset,
                             .dr2 = k >= 2 ? r_block(2) + b.offset : nullptr});
        if (smallest > cutoff && smallest < smallest_start) {
          // Every pair lies beyond the range: start again from three times
          // the smallest distance.
          t.gammas(f) = model == power_lin ? 1.0 / (3.0 * smallest) : 3.0 * smallest;
          continue;
        }
        if (m.a.parameter_bounds && f <= m.a.parameter_bounds->ubound() && f >= m.a.parameter_bounds->lbound())
          (*m.a.parameter_bounds)(f) = range_bound_factor * smallest;
        return true;
      }
    }
    // The kernels take a correlation in [theta_low, theta_high]. An
    // estimated one that the update has moved outside is set to that bound
    // and held there, as a variance reaching its bound is: the parameter
    // then is the value the likelihood was evaluated at, and the fit does
    // not drift on a score of a correlation it cannot use. A fixed or
    // constrained value is the user's and keeps its stored value.
    for (i64 q = f; q < f + std::min<i64>(k, 2); ++q) {
      const double g = t.gammas(q);
      if (!(g < theta_low || g > theta_high)) continue;
      if (t.gcon(q) == gcon_fixed || t.gcon(q) == gcon_constrained) continue;
      t.gammas(q) = std::clamp(g, theta_low, theta_high);
      t.gcon(q) = gcon_boundary;
    }
    const double th1 = std::clamp(t.gammas(f), theta_low, theta_high);
    const double th2 = k >= 2 ? std::clamp(t.gammas(f + 1), theta_low, theta_high) : 1.0;
    // The kernel moves a repeated point off its twin: it moves a copy, the
    // known matrix keeps the points as the set-up left them.
    Array1<double> xy;
    if (!xy.try_allocate(1, std::max<i64>(n * d, 1))) {
      model_alloc_failure(errh, n * d);
      return false;
    }
    std::copy(coords, coords + n * d, xy.data());
    for (const Power_block& b : blocks) {
      powexp(errh, Powexp_args{.coords = xy.data() + (b.first - 1) * d, .d = d, .m = b.size, .metric = model, .k = k,
                               .phi1 = -std::log(th1), .phi2 = k >= 2 ? -std::log(th2) : 0.0, .theta1 = th1,
                               .theta2 = th2, .r = r_block(0) + b.offset, .dr1 = r_block(1) + b.offset,
                               .dr2 = k >= 2 ? r_block(2) + b.offset : nullptr});
      if (errh.terminate) return false;
    }
    return true;
  };
  if (!run_kernels()) return 0;

  // Copy for inversion; negligible correlations are exact zeros everywhere.
  double* r0 = r_block(0);
  double* ri0 = ri_block(0);
  for (i64 p = 0; p < u; ++p) {
    if (std::fabs(r0[p]) < tiny_correlation) {
      for (i64 l = 0; l <= k; ++l) r_block(l)[p] = 0.0;
    }
    ri0[p] = r0[p];
  }
  // The blocks of ri0 inverted in place: `failed` the leading minor that
  // did not factor, or the first row whose inverse diagonal is beyond the
  // limit (`inaccurate`): such a matrix has lost most of its digits in the
  // inversion and is treated as one that does not factor.
  double logdet = 0.0;
  i64 failed = 0;
  bool inaccurate = false;
  auto invert = [&]() {
    logdet = 0.0;
    failed = 0;
    inaccurate = false;
    for (const Power_block& b : blocks) {
      double ld = 0.0;
      i64 info = 0;
      smilm(errh, ri0 + b.offset, 1, b.size, ld, false, info);
      if (errh.terminate) return;
      if (info != 0) {
        failed = info;
        return;
      }
      for (i64 i = 1; i <= b.size; ++i)
        if (!(ri0[b.offset + packed_lower(i, i) - 1] < largest_inverse_diagonal)) {
          failed = i;
          inaccurate = true;
          return;
        }
      logdet += ld;
    }
  };
  invert();
  if (errh.terminate) return 0;
  const double share = failed != 0 ? folded_nugget_share(m) : 0.0;
  if (share > 0.0) {
    // The model's variance here is s (C + (gamma / s) I) with C this
    // correlation matrix, s the section's scale and gamma the ratio of the
    // units term beside it: part of the nugget makes a matrix that inverts
    // where C alone does not, and the equations give the term the rest.
    // The variance, its derivatives and the likelihood are the model's.
    const double diagonal = share / t.gammas(t.nrsect(nrsect_variance, 1));
    for (const Power_block& b : blocks)
      for (i64 i = 1; i <= b.size; ++i) r0[b.offset + packed_lower(i, i) - 1] += diagonal;
    for (i64 p = 0; p < u; ++p) ri0[p] = r0[p];
    invert();
    if (errh.terminate) return 0;
    if (failed == 0) {
      ev.folded_nugget = m.a.nugget_parameter;
      ev.folded_share = share;
    }
  }
  if (failed != 0 && inaccurate) {
    eht_add(errh, Eht_add_args{.message = "the spatial R matrix is too near singular to be inverted accurately "
                                          "(diagonal element " +
                                          to_string_integer_i8b(failed) + " of its inverse is above 1e8)",
                               .etype = etype_error, .ecode = ehc_spatial_not_factored, .terminate = true});
    return failed;
  }
  if (failed != 0) {
    const std::string text = several ? "failed to invert the blocked spartial R matrix (leading minor order="
                                     : "failed to invert the spatial R matrix  (leading minor order=";
    eht_add(errh, Eht_add_args{.message = text + to_string_integer_i8b(failed) + ")", .etype = etype_error,
                               .ecode = ehc_spatial_not_factored, .terminate = true});
    return failed;
  }
  ev.strldt(j) = logdet;

  // Negligible elements of the inverse, against a typical element.
  {
    const i64 at[5] = {1, 3, 6, 10, u};
    double ref = 0.0;
    for (const i64 p : at) ref += ri0[std::min(p, u) - 1];
    ref /= 5.0;
    const double cut = std::fabs(ref * tiny_inverse);
    for (i64 p = 0; p < u; ++p)
      if (std::fabs(ri0[p]) < cut) ri0[p] = 0.0;
  }

  // Traces and the inverse-side derivatives, block by block.
  const i64 ntrace = several ? kd : std::min<i64>(kd, 4);
  for (i64 l = 1; l <= k; ++l) ev.gamdld(f + l - 1) = 0.0;
  i64 smax = 0;
  for (const Power_block& b : blocks) smax = std::max(smax, b.size);
  // dR is not read after the first product: its storage takes the result.
  Array1<double> a_, dr_, wk_;
  if (!a_.try_allocate(1, smax * smax) || !dr_.try_allocate(1, smax * smax) || !wk_.try_allocate(1, smax * smax)) {
    model_alloc_failure(errh, smax * smax);
    return 0;
  }
  double* const a = a_.data();
  double* const dr = dr_.data();
  double* const wk = wk_.data();
  double* const out = dr;
  for (const Power_block& b : blocks) {
    const i64 s = b.size;
    unpack(ri0 + b.offset, s, a);
    for (i64 l = 1; l <= kd; ++l) {
      unpack(r_block(l) + b.offset, s, dr);
      if (l <= ntrace) {
        double tr = 0.0;
        for (i64 q = 0; q < s * s; ++q) tr += a[q] * dr[q];
        ev.gamdld(f + l - 1) += tr;
      }
      blas_dgemm('N', 'N', s, s, s, 1.0, a, s, dr, s, 0.0, wk, s);
      // Only the lower triangle of (R^-1 dR) R^-1 is kept: each panel of
      // columns is formed from its diagonal down.
      for (i64 c0 = 1; c0 <= s; c0 += product_panel) {
        const i64 nc = std::min(product_panel, s - c0 + 1);
        const i64 rows = s - c0 + 1;
        blas_dgemm('N', 'N', rows, nc, s, 1.0, wk + (c0 - 1), s, a + (c0 - 1) * s, s, 0.0, out + (c0 - 1) * s + (c0 - 1),
                   s);
      }
      double* dst = ri_block(l) + b.offset;
      for (i64 i = 1; i <= s; ++i)
        for (i64 c = 1; c <= i; ++c) dst[packed_lower(i, c) - 1] = out[(c - 1) * s + (i - 1)];
    }
  }

  // Identifiers and descriptors.
  const i64 sc = m.oscale(), si = m.oscinv();
  set_strdsc(m, {rowcode_dense, sc, id_r, rowcode_dense, si, id_ri});
  for (i64 l = 1; l <= k; ++l) {
    if (l > kd || (model == power_mat && l == 5)) continue;
    i64 idr = 0, idi = 0;
    const std::string suffix = "Power " + to_string_integer_i8b(l);
    setup_der_mtx_id_contig(errh, ev.work, {.target = pos, .offset = first_r - 1 + l * u, .order = u,
                                            .out = {&idr}, .name = "R", .suffix = suffix});
    setup_der_mtx_id_contig(errh, ev.work, {.target = pos, .offset = first_ri - 1 + l * u, .order = u,
                                            .out = {&idi}, .name = "Ri", .suffix = suffix});
    if (errh.terminate) return 0;
    l_stlbri(m, f + l - 1, {rowcode_dense, sc, idr, rowcode_dense, si, idi});
  }
  return 0;
}

std::int64_t l_spatial(Error_handler& errh, Model_context& m) {
  const i64 kind = storage_spatial + m.j;
  for (i64 p = 1; p <= m.known.mused; ++p) {
    const Ainv_mtx& e = m.known.m(p);
    if (e.storage_type != kind || e.nrow != m.n) continue;
    const i64 flag = g5vvdg(errh, m, p);
    if (errh.terminate) return idks_done;
    if (flag == 0) return idks_done_explicit;
  }
  return idks_unusable;
}

}  // namespace tarvex
