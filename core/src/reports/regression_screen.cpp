// aiscrn and aiscreen: see regression_screen.hpp. The working matrix is the
// kept dense equations bordered by the total sum of squares U and the
// right-hand sides, [U r'; r C]; the inverse of its rows for the response
// and a subset's terms has 1/RSS(subset) at (1, 1). The current inverse is
// kept in the order [response, included terms in term order]: a dropped
// term's block is moved to the front and swept out (smirev), an added term's
// block is put in front of the current inverse, swept in (smifwd) and moved
// back into term order (smspvp).
#include "reports/regression_screen.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/screening_kernels.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

double sym(const Array1<double>& a, i64 r, i64 c) { return r >= c ? a(packed_lower(r, c)) : a(packed_lower(c, r)); }

struct Screen {
  Array1<double> working;        // [U r'; r C] over the kept equations, order 1 + kept
  Array1<double> given;          // the same for the covariates as given (empty: nothing was centred)
  std::vector<i64> role;         // per screened term: screen_role_* or 0
  std::vector<i64> first, size;  // per screened term: first row in `working` (>= 2) and kept equations
  std::vector<i64> df, number;   // per screened term
  double U = 0.0;
  i64 H = 0;
};

bool setup_table(Error_handler& errh, Output_table& t, const Screen& s) {
  const i64 nt = static_cast<i64>(s.df.size());
  ott_setup(t, errh, tn_aiscreen, {.nrows = 900});
  if (errh.terminate) return false;
  ott_add_column(t, errh, ot_col_type_integer, "LINENO", {.name = "NO", .fmt = "i5"});
  ott_add_column(t, errh, ot_col_type_integer, "REG_DF", {.name = "DF", .fmt = "i5"});
  ott_add_column(t, errh, ot_col_type_real, "REG_SS", {.name = "SUM OF SQUARES", .fmt = "d15.7"});
  ott_add_column(t, errh, ot_col_type_integer, "ADJ_DF", {.name = "DF", .fmt = "i7"});
  ott_add_column(t, errh, ot_col_type_real, "ADJ_MS", {.name = "MEAN SQUARE", .fmt = "d15.7"});
  ott_add_column(t, errh, ot_col_type_real, "ADJ_RS", {.name = "R-SQUARED", .fmt = "f10.5"});
  ott_add_column(t, errh, ot_col_type_real, "FAC_RS", {.name = "R-SQUARED", .fmt = "f10.5"});
  for (i64 j = 1; j <= nt; ++j)
    ott_add_column(t, errh, ot_col_type_integer, "INCLUDED_" + std::to_string(j),
                   {.name = std::to_string(s.number[static_cast<std::size_t>(j - 1)]), .fmt = "i3"});
  if (errh.terminate) return false;
  ott_add_spanning_label(t, errh, "LINE", 1, 1);
  ott_add_spanning_label(t, errh, "REGRESSION", 2, 2);
  ott_add_spanning_label(t, errh, "RESIDUAL", 3, 3);
  ott_add_spanning_label(t, errh, "ADJUSTED", 4, 6);
  ott_add_spanning_label(t, errh, "FACTORS", 7, 7);
  ott_add_spanning_label(t, errh, "INCLUDED", 8, 7 + nt);
  return !errh.terminate;
}

void aiscreen(Error_handler& errh, Output_table& t, const Screen& s, i64 first_count, i64 lower, i64 upper) {
  Frame frame(errh, "AISCREEN");
  if (!setup_table(errh, t, s)) return;
  const i64 nt = static_cast<i64>(s.df.size());
  std::vector<i64> in(static_cast<std::size_t>(nt), 0);  // the included terms
  i64 S = s.H;
  for (i64 j = 0; j < first_count; ++j) {
    in[static_cast<std::size_t>(j)] = 1;
    S -= s.df[static_cast<std::size_t>(j)];
  }
  // The current inverse over [response, included terms in order].
  auto rows_of = [&](const std::vector<i64>& inc) {
    std::vector<i64> rows{1};
    for (i64 j = 0; j < nt; ++j)
      if (inc[static_cast<std::size_t>(j)] != 0)
        for (i64 k = 0; k < s.size[static_cast<std::size_t>(j)]; ++k) rows.push_back(s.first[static_cast<std::size_t>(j)] + k);
    return rows;
  };
  std::vector<i64> rows = rows_of(in);
  i64 n = static_cast<i64>(rows.size());
  Array1<double> cur = Array1<double>::sized(packed_size(n), 0.0);
  for (i64 r = 1; r <= n; ++r)
    for (i64 c = 1; c <= r; ++c) cur(packed_lower(r, c)) = sym(s.working, rows[static_cast<std::size_t>(r - 1)], rows[static_cast<std::size_t>(c - 1)]);
  {
    const Sweep_result inv = smifwd(errh, cur, n, n);
    if (errh.terminate) return;
    if (inv.nonpositive > 0) {
      eht_add(errh, {.message = "singularity in initial matrix inversion", .etype = etype_error});
      return;
    }
  }
  // Block sizes of the current order: the response, then the included terms.
  auto block_sizes = [&]() {
    std::vector<i64> b{1};
    for (i64 j = 0; j < nt; ++j)
      if (in[static_cast<std::size_t>(j)] != 0 && s.size[static_cast<std::size_t>(j)] > 0) b.push_back(s.size[static_cast<std::size_t>(j)]);
    Array1<i64> out = Array1<i64>::sized(static_cast<i64>(b.size()), 0);
    for (std::size_t k = 0; k < b.size(); ++k) out(static_cast<i64>(k + 1)) = b[k];
    return out;
  };
  // The block number of term j (0-based) in the current order (term j included).
  auto block_of = [&](i64 j) {
    i64 b = 1;
    for (i64 k = 0; k <= j; ++k)
      if (in[static_cast<std::size_t>(k)] != 0 && s.size[static_cast<std::size_t>(k)] > 0) ++b;
    return b;
  };

  Subset_generator gen{.nv = nt, .forced = 0, .lower = lower, .upper = upper};
  double best = -1.0;
  bool finished = false;
  // A subset without the constant column that holds a centred covariate:
  // its own equations as given, inverted afresh.
  auto as_given_rss = [&](double& W) {
    if (!s.given.allocated()) return true;
    bool constant = false, centred = false;
    for (i64 j = 0; j < nt; ++j)
      if (in[static_cast<std::size_t>(j)] != 0) {
        constant = constant || s.role[static_cast<std::size_t>(j)] == screen_role_constant;
        centred = centred || s.role[static_cast<std::size_t>(j)] == screen_role_centred;
      }
    if (constant || !centred) return true;
    const std::vector<i64> sub = rows_of(in);
    const i64 ns = static_cast<i64>(sub.size());
    Array1<double> own = Array1<double>::sized(packed_size(ns), 0.0);
    for (i64 r = 1; r <= ns; ++r)
      for (i64 c = 1; c <= r; ++c)
        own(packed_lower(r, c)) = sym(s.given, sub[static_cast<std::size_t>(r - 1)], sub[static_cast<std::size_t>(c - 1)]);
    const Sweep_result inv = smifwd(errh, own, ns, ns);
    if (errh.terminate) return false;
    if (inv.nonpositive > 0 || !(own(1) > 0.0)) {
      eht_add(errh, {.message = "singularity in introducing the next factor", .etype = etype_error});
      return false;
    }
    W = 1.0 / own(1);
    return true;
  };
  for (i64 line = 1; line <= screen_max_lines; ++line) {
    double W = 1.0 / cur(1);
    if (!as_given_rss(W)) return;
    const double fac = 1.0 - (W / s.U) * (static_cast<double>(s.H) / static_cast<double>(S));
    ott_next_row(t, errh);
    if (errh.terminate) return;
    ott_set_integer_values(t, errh, line, s.H - S, S);
    ott_set_real_values(t, errh, s.U - W, W / static_cast<double>(S), 1.0 - W / s.U, fac);
    for (i64 j = 0; j < nt; ++j)
      ott_set_integer_values(t, errh, in[static_cast<std::size_t>(j)] != 0 ? s.df[static_cast<std::size_t>(j)] : 0);
    if (errh.terminate) return;
    if (fac >= best) {
      ott_insert_text(t, errh, std::string(67, ' ') + "*****       *****");
      best = fac;
    }
    if (line == screen_max_lines || finished) break;
    i64 dropped = 0, added = 0;
    const i64 status = scrgen(gen, dropped, added);
    if (status == scrgen_exhausted) break;
    if (dropped != 0) {
      const i64 j = dropped - 1;
      const i64 m = s.size[static_cast<std::size_t>(j)];
      S += s.df[static_cast<std::size_t>(j)];
      if (m > 0) {
        const Array1<i64> sizes = block_sizes();
        const i64 code = smspvp(cur, -block_of(j), 0, sizes, n);
        const Sweep_result r = code == smspvp_ok ? smirev(errh, cur, m, n) : Sweep_result{.nonpositive = 1};
        if (errh.terminate) return;
        if (r.nonpositive > 0) {
          eht_add(errh, {.message = "singularity in dropping the next factor", .etype = etype_error});
          return;
        }
        Array1<double> smaller = Array1<double>::sized(packed_size(n - m), 0.0);
        for (i64 r2 = 1; r2 <= n - m; ++r2)
          for (i64 c = 1; c <= r2; ++c) smaller(packed_lower(r2, c)) = cur(packed_lower(m + r2, m + c));
        cur = smaller;
        n -= m;
      }
      in[static_cast<std::size_t>(j)] = 0;
    }
    if (added != 0) {
      const i64 j = added - 1;
      const i64 m = s.size[static_cast<std::size_t>(j)];
      S -= s.df[static_cast<std::size_t>(j)];
      if (m > 0) {
        // [its own block | cross-products with the current rows | the current inverse].
        rows = rows_of(in);
        Array1<double> grown = Array1<double>::sized(packed_size(n + m), 0.0);
        const i64 f = s.first[static_cast<std::size_t>(j)];
        for (i64 r = 1; r <= m; ++r)
          for (i64 c = 1; c <= r; ++c) grown(packed_lower(r, c)) = sym(s.working, f + r - 1, f + c - 1);
        for (i64 r = 1; r <= n; ++r) {
          for (i64 c = 1; c <= m; ++c) grown(packed_lower(m + r, c)) = sym(s.working, rows[static_cast<std::size_t>(r - 1)], f + c - 1);
          for (i64 c = 1; c <= r; ++c) grown(packed_lower(m + r, m + c)) = cur(packed_lower(r, c));
        }
        const Sweep_result r = smifwd(errh, grown, m, n + m);
        if (errh.terminate) return;
        if (r.nonpositive > 0) {
          eht_add(errh, {.message = "singularity in introducing the next factor", .etype = etype_error});
          return;
        }
        // Back into term order: after the response and the included terms before it.
        std::vector<i64> b{m, 1};
        for (i64 k = 0; k < nt; ++k)
          if (in[static_cast<std::size_t>(k)] != 0 && s.size[static_cast<std::size_t>(k)] > 0)
            b.push_back(s.size[static_cast<std::size_t>(k)]);
        Array1<i64> sizes = Array1<i64>::sized(static_cast<i64>(b.size()), 0);
        for (std::size_t k = 0; k < b.size(); ++k) sizes(static_cast<i64>(k + 1)) = b[k];
        i64 before = 1;  // blocks ahead of it in the new order: the response and the included terms before j
        for (i64 k = 0; k < j; ++k)
          if (in[static_cast<std::size_t>(k)] != 0 && s.size[static_cast<std::size_t>(k)] > 0) ++before;
        // In the grown order block 1 is the term, block 2 the response, then the included terms.
        if (smspvp(grown, -1, before + 1, sizes, n + m) != smspvp_ok) {
          eht_add(errh, {.message = "singularity in introducing the next factor", .etype = etype_error});
          return;
        }
        cur = grown;
        n += m;
      }
      in[static_cast<std::size_t>(j)] = 1;
    }
    // The last code's line is the last line.
    finished = status == scrgen_last_code;
  }
  t.nrows = t.irow;
}

}  // namespace

void aiscrn(Error_handler& errh, Output_table& table, const Aiscrn_args& a) {
  Frame frame(errh, "AISCRN");
  if (a.equations == nullptr || a.terms == nullptr || a.df == nullptr || a.sizes == nullptr || a.flags == nullptr ||
      a.u < 1 || a.equations->size() < packed_size(a.u)) {
    eht_add(errh, {.message = "regression screen called without its equations", .etype = etype_internal});
    return;
  }
  const Array1<double>& e = *a.equations;
  const i64 nterms = a.terms->size();
  // Step 1: the terms that make up the u - 1 equations.
  i64 walked = 0, main_effects = 0;
  for (i64 sum = 1; walked < nterms && sum < a.u;) {
    ++walked;
    sum += (*a.sizes)(walked);
    if ((*a.flags)(walked) == 0) ++main_effects;
  }
  // Step 2: the kept equations (non-zero diagonal).
  std::vector<i64> kept;
  for (i64 i = 2; i <= a.u; ++i)
    if (e(packed_lower(i, i)) != 0.0) kept.push_back(i);
  const i64 k = static_cast<i64>(kept.size());
  // Step 3: b = C^- r and F = b'r.
  Array1<double> g = Array1<double>::sized(packed_size(k + 1), 0.0);
  for (i64 r = 1; r <= k; ++r)
    for (i64 c = 1; c <= r; ++c) g(packed_lower(r + 1, c + 1)) = e(packed_lower(kept[static_cast<std::size_t>(r - 1)], kept[static_cast<std::size_t>(c - 1)]));
  {
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, n = k + 1, nneg = 0;
    double logdet = 0.0;
    g5vsmi(errh, {.a = g, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n, .nneg = nneg});
    if (errh.terminate) return;
  }
  double F = 0.0;
  for (i64 r = 1; r <= k; ++r) {
    double b = 0.0;
    for (i64 c = 1; c <= k; ++c) b += sym(g, r + 1, c + 1) * e(packed_lower(kept[static_cast<std::size_t>(c - 1)], 1));
    F += b * e(packed_lower(kept[static_cast<std::size_t>(r - 1)], 1));
  }
  Screen s;
  s.U = e(1) * static_cast<double>(a.d) + F;
  // Step 4: the working matrix [U r'; r C] over the kept equations.
  s.working = Array1<double>::sized(packed_size(k + 1), 0.0);
  s.working(1) = s.U;
  for (i64 r = 1; r <= k; ++r) {
    s.working(packed_lower(r + 1, 1)) = e(packed_lower(kept[static_cast<std::size_t>(r - 1)], 1));
    for (i64 c = 1; c <= r; ++c) s.working(packed_lower(r + 1, c + 1)) = sym(e, kept[static_cast<std::size_t>(r - 1)], kept[static_cast<std::size_t>(c - 1)]);
  }
  if (a.as_given != nullptr && a.roles != nullptr && a.as_given->size() >= packed_size(a.u)) {
    const Array1<double>& given = *a.as_given;
    s.given = Array1<double>::sized(packed_size(k + 1), 0.0);
    s.given(1) = s.U;
    for (i64 r = 1; r <= k; ++r) {
      s.given(packed_lower(r + 1, 1)) = given(packed_lower(kept[static_cast<std::size_t>(r - 1)], 1));
      for (i64 c = 1; c <= r; ++c)
        s.given(packed_lower(r + 1, c + 1)) =
            sym(given, kept[static_cast<std::size_t>(r - 1)], kept[static_cast<std::size_t>(c - 1)]);
    }
  }
  // Step 5: the screened terms, until their DF reach the kept equations.
  i64 t = 0, dfsum = 0, eq = 2, row = 2;
  while (t < nterms && dfsum < k) {
    ++t;
    dfsum += (*a.df)(t);
    i64 n_kept = 0;
    for (i64 q = 0; q < (*a.sizes)(t); ++q)
      if (std::find(kept.begin(), kept.end(), eq + q) != kept.end()) ++n_kept;
    s.first.push_back(row);
    s.size.push_back(n_kept);
    s.df.push_back((*a.df)(t));
    s.number.push_back((*a.terms)(t));
    s.role.push_back(a.roles != nullptr && t <= a.roles->size() ? (*a.roles)(t) : 0);
    row += n_kept;
    eq += (*a.sizes)(t);
  }
  if (t > screen_max_terms) {
    eht_add(errh, {.message = "regression Screen was requested for " + std::to_string(t) +
                              " terms in DENSE equations but is not performed for more than 20 are specified",
                   .etype = etype_notice});
    eht_add(errh, {.message = "use the !DENSE qualifier to move some into the sparse equations",
                   .etype = etype_continuation});
    return;
  }
  if (t < 2) return;
  s.H = a.d + dfsum;
  // Step 6: the subset sizes.
  const i64 m = std::max<i64>(a.min_size, 0);
  i64 upper = std::min({a.max_size, m + 5, t});
  if (upper < m) upper = std::min(m + 5, t);
  const i64 first_count = std::min(t - 1, m);
  aiscreen(errh, table, s, first_count, std::min(first_count, upper), upper);
  if (errh.terminate) return;
  if (main_effects > 0 && main_effects < walked) {
    ott_add_footnote(table, errh,
                     "the regression screen ignores marginality which should be considered in comparing models "
                     "involving interactions",
                     5);
    ott_add_footnote(table, errh,
                     "it is generally not valid to drop a main effect unless all interactions involving it have also "
                     "been dropped",
                     4);
  }
}

}  // namespace tarvex
