// t-differences, second-stage weights and contrasts of a statement's
// predictions (see the header).
#include "predictions/prediction_differences.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "numerics/blocked_inverse.hpp"
#include "numerics/distributions.hpp"
#include "output_tables/column_info_type.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 foot_info = 1;
constexpr i64 foot_continuation = 4;
constexpr i64 foot_note = 3;
constexpr i64 notice_location = 1;

// The three levels of the critical values, in percent.
constexpr double critical_levels[3] = {5.0, 1.0, 0.1};

// Registers and sets up a table; nullptr when the store refused it.
Output_table* new_table(Error_handler& errh, Output_table_store& store, const std::string& name, i64 rows,
                        i64 type = ott_type_table) {
  // The row count is raised to at least one before setup, so a caller may ask for zero rows, as
  // l_tdiff does when no prediction takes part. The returned pointer refers to the table inside
  // the store, which keeps ownership; callers test it for nullptr and return without further
  // output.
  i64 id = 0;
  otst_register_table(store, errh, id, name);
  if (errh.terminate || id == 0) return nullptr;
  Output_table& t = store.table(id);
  ott_setup(t, errh, name, {.nrows = std::max<i64>(rows, 1), .type = type});
  return errh.terminate ? nullptr : &t;
}

}  // namespace

// k counts within the statement (1..n), while the store is indexed by column, so p is added first.
// With p = 10, prediction 3 reads values(13). A column outside the stored range gives 0 instead of
// an out-of-range read.
double Statement_predictions::value(i64 k) const {
  const i64 c = p + k;
  return c >= 1 && c <= values.ubound() ? values(c) : 0.0;
}

// columns(1, c) is the offset of column c in the packed variance store, so row i of that column
// lies at offset + i and the diagonal at offset + c.
double Statement_predictions::variance(i64 k) const {
  const i64 c = p + k;
  const i64 at = columns(1, c) + c;
  return at >= 1 && at <= var.ubound() ? var(at) : 0.0;
}

// The order of j and k does not matter to the caller: the pair is swapped so that k is the later
// column, since an element is stored under its later column.
double Statement_predictions::covariance(i64 j, i64 k) const {
  if (j > k) std::swap(j, k);
  const i64 cj = p + j, ck = p + k;
  // The group start is a store column number, so it is compared with cj and not with j. Its sign
  // carries estimability and is dropped by abs. With p = 10, j = 2, k = 5 and columns(2, 15) =
  // -11, cj = 12 is not before 11, so the element is read at columns(1, 15) + 12; a start of 13
  // would give 0.
  if (cj < std::abs(columns(2, ck))) return 0.0;
  const i64 at = columns(1, ck) + cj;
  return at >= 1 && at <= var.ubound() ? var(at) : 0.0;
}

bool Statement_predictions::estimable(i64 k) const { return columns(2, p + k) > 0; }

// Zero stands for "no DDF" in each case that yields none, and l_tdiff tests for ddf > 0 on that
// basis. Blanks are stripped from the table's labels but not from `name`, so a name passed with
// surrounding blanks matches nothing.
double wald_term_ddf(const Output_table_store& store, std::string_view name) {
  const i64 id = otst_find_table(store, tn_wald);
  if (id == 0 || name.empty()) return 0.0;
  const Output_table& t = store.table(id);
  const i64 c_label = cit_find_column(t.cinfo, "LABEL"), c_ddf = cit_find_column(t.cinfo, "DENDF");
  if (c_label == 0 || c_ddf == 0) return 0.0;
  const i64 pl = t.cinfo.columns(c_label).pos, pd = t.cinfo.columns(c_ddf).pos;
  for (i64 r = 1; r <= t.nrows; ++r) {
    const std::string* label = ott_string_entry(t, pl, r);
    if (label == nullptr) continue;
    std::string_view l = *label;
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (l != name) continue;
    const double d = ott_real_entry(t, pd, r);
    // The first row with the label decides, even when its DDF is missing or not positive; later
    // rows are not searched.
    return std::isfinite(d) && d > 0.0 ? d : 0.0;
  }
  return 0.0;
}

std::vector<Error_stratum> error_strata(const Output_table_store& store) {
  std::vector<Error_stratum> out;
  const i64 id = otst_find_table(store, tn_stratvar);
  if (id == 0) return out;
  const Output_table& t = store.table(id);
  const i64 c_df = cit_find_column(t.cinfo, "DF"), c_var = cit_find_column(t.cinfo, "VAR");
  if (c_df == 0 || c_var == 0) return out;
  const i64 pd = t.cinfo.columns(c_df).pos, pv = t.cinfo.columns(c_var).pos;
  // Rows are copied unfiltered and in table order. The order matters because l_tdiff falls back on
  // the first stratum when no DF matches.
  for (i64 r = 1; r <= t.nrows; ++r) out.push_back({.df = ott_real_entry(t, pd, r), .variance = ott_real_entry(t, pv, r)});
  return out;
}

double combined_ddf(const Error_stratum& g1, i64 levels1, const Error_stratum& g2, i64 levels2, int& chosen) {
  // Satterthwaite's DF of a difference whose variance is X + V of the two
  // strata, X being (levels - 1) times the variance of the stratum with
  // more DF.
  if (g1.df < g2.df) {
    // The first term has fewer DF, so x is built from the second stratum. With g1 = (10 DF,
    // variance 4), g2 = (30 DF, variance 2) and levels2 = 3, x = 2 * 2 = 4 and the result is 8 * 8
    // / (16 / 30 + 16 / 10) = 30.
    chosen = 1;
    const double x = static_cast<double>(levels2 - 1) * g2.variance;
    return (x + g1.variance) * (x + g1.variance) / (x * x / g2.df + g1.variance * g1.variance / g1.df);
  }
  // Equal DF also come here, so the second term is the chosen one on a tie. Both DF are divisors
  // and must not be zero; the caller discards a result that is not finite or not positive.
  chosen = 2;
  const double x = static_cast<double>(levels1 - 1) * g1.variance;
  return (x + g2.variance) * (x + g2.variance) / (x * x / g1.df + g2.variance * g2.variance / g2.df);
}

void l_tdiff(Error_handler& errh, Output_table_store& store, const Statement_predictions& pv, i64 ip,
             bool estimable_only, std::string_view fmt, const Tdiff_terms& terms) {
  Frame frame(errh, "L_TDIFF");
  const i64 n = pv.n;
  // Indexed by prediction number, so slot 0 is unused. m counts the predictions that take part and
  // sizes the packed triangle: m = 3 needs 3 * 4 / 2 = 6 entries.
  std::vector<char> takes(static_cast<std::size_t>(n + 1), 0);
  i64 m = 0;
  for (i64 k = 1; k <= n; ++k)
    if (!estimable_only || pv.estimable(k)) {
      takes[static_cast<std::size_t>(k)] = 1;
      ++m;
    }
  // This pointer is used again after the critical value tables have been registered, so the store
  // has to keep a table in place while others are added.
  Output_table* t = new_table(errh, store, index_ctag("TABLE_PREDICT_TDIFF", ip), m * (m + 1) / 2,
                              ott_type_packed_sym_mtx);
  if (t == nullptr) return;
  ott_add_column(*t, errh, ot_col_type_real, "VALUES", {.name = "TDIFF", .fmt = std::string(fmt)});
  ott_add_title(*t, errh, "Predicted values with t statistics");
  if (errh.terminate) return;

  // Critical values for each classify factor whose term has a DDF.
  const bool critical = terms.ddf1 > 0.0 || terms.ddf2 > 0.0;
  if (critical) {
    // Six rows allow three levels for each of two factors. A factor without a DDF is skipped
    // below, which leaves three rows unfilled; the resize after the loop is there for that case.
    Output_table* c = new_table(errh, store, index_ctag("TABLE_PREDICT_TDIFF_CRITICAL1", ip), 6);
    if (c == nullptr) return;
    ott_add_column(*c, errh, ot_col_type_string, "FACTOR", {.name = "Factor", .justify = su_justify_left});
    ott_add_column(*c, errh, ot_col_type_real, "DDF", {.name = "DDF", .fmt = "f0.1"});
    ott_add_column(*c, errh, ot_col_type_real, "LEVEL", {.name = "Level (%)", .fmt = "f3.1"});
    ott_add_column(*c, errh, ot_col_type_real, "TUKEY", {.name = "Tukey (Two Sided)", .fmt = "f5.2"});
    ott_add_column(*c, errh, ot_col_type_real, "BONFERRONI", {.name = "Bonferroni (Two Sided)", .fmt = "f5.2"});
    if (errh.terminate) return;
    for (const auto& [name, ddf] : {std::pair{terms.name1, terms.ddf1}, std::pair{terms.name2, terms.ddf2}}) {
      if (ddf <= 0.0) continue;
      for (std::int32_t level = 1; level <= 3; ++level) {
        ott_next_row(*c, errh);
        ott_set_string_values(*c, errh, name);
        ott_set_real_values(*c, errh, ddf, critical_levels[level - 1], tukey(level, n, ddf), bfcv(level, n, ddf));
        if (errh.terminate) return;
      }
    }
    ott_resize(*c, errh);
    if (errh.terminate) return;
  }
  // A two-way table whose factors' terms both have a DDF, in a fit that
  // formed error strata: each term takes the first stratum whose DF is its
  // DDF (within 0.01), else the first stratum, and the pairs at different
  // levels of both factors are referred to the combined DF. With one of the
  // two terms missing there is no level count and no stratum for it, so no
  // combined DF is formed.
  if (terms.ddf1 > 0.0 && terms.ddf2 > 0.0 && terms.levels1 >= 1 && terms.levels2 >= 1 && !terms.strata.empty() &&
      terms.strata.front().df > 0.0) {
    // The tolerance is a single precision 0.01 and the comparison is strict. The fallback to the
    // first stratum is why the condition above requires a positive DF there: it becomes a divisor
    // in combined_ddf.
    const auto stratum_of = [&](double ddf) {
      for (const Error_stratum& g : terms.strata)
        if (std::abs(g.df - ddf) < static_cast<double>(0.01f)) return g;
      return terms.strata.front();
    };
    const Error_stratum g1 = stratum_of(terms.ddf1), g2 = stratum_of(terms.ddf2);
    int chosen = 0;
    const double g = combined_ddf(g1, terms.levels1, g2, terms.levels2, chosen);
    // Strata variances of zero can make the quotient 0 / 0, so the table is formed just for a
    // usable DF.
    if (std::isfinite(g) && g > 0.0) {
      Output_table* c = new_table(errh, store, index_ctag("TABLE_PREDICT_TDIFF_CRITICAL2", ip), 3);
      if (c == nullptr) return;
      ott_add_column(*c, errh, ot_col_type_real, "LEVEL", {.name = "Level (%)", .fmt = "f3.1"});
      ott_add_column(*c, errh, ot_col_type_real, "TUKEY", {.name = "Tukey (Two Sided)", .fmt = "f5.2"});
      ott_add_column(*c, errh, ot_col_type_real, "BONFERRONI", {.name = "Bonferroni (Two Sided)", .fmt = "f5.2"});
      if (errh.terminate) return;
      for (std::int32_t level = 1; level <= 3; ++level) {
        ott_next_row(*c, errh);
        ott_set_real_values(*c, errh, critical_levels[level - 1], tukey(level, n, g), bfcv(level, n, g));
        if (errh.terminate) return;
      }
      // Contrasts at the same level of the chosen factor are referred to the stratum that was not
      // chosen. With DF 10 and 30, chosen is 1, and the footnote gives 30 DF for contrasts with
      // the same level of the first factor.
      const double other = chosen == 1 ? g2.df : g1.df;
      ott_add_footnote(*c, errh,
                       fformat("(F0.1)", {other}) + " denominator degrees of freedom for contrasts with same " +
                           (chosen == 1 ? terms.name1 : terms.name2),
                       foot_info);
      ott_add_footnote(*c, errh, fformat("(F0.1)", {g}) + " denominator degrees of freedom for all other contrasts",
                       foot_info);
      if (errh.terminate) return;
    }
  }

  // t statistics, packed by rows: each prediction's value, then its t with
  // every earlier one that takes part.
  std::vector<double> var(static_cast<std::size_t>(n + 1), 0.0);
  for (i64 k = 1; k <= n; ++k)
    if (takes[static_cast<std::size_t>(k)] != 0) var[static_cast<std::size_t>(k)] = pv.variance(k);
  std::vector<double> data;
  data.reserve(static_cast<std::size_t>(m * (m + 1) / 2));
  // The fill order has to agree with the row count given at registration. Three predictions taking
  // part give y1, y2, t21, y3, t31, t32.
  for (i64 k = 1; k <= n; ++k) {
    if (takes[static_cast<std::size_t>(k)] == 0) continue;
    data.push_back(pv.value(k));
    for (i64 j = 1; j < k; ++j) {
      if (takes[static_cast<std::size_t>(j)] == 0) continue;
      const double vj = var[static_cast<std::size_t>(j)];
      double entry = 0.0;
      if (vj > 0.0) {
        // The variance of a difference is var(j) + var(k) - 2 cov(j, k); abs keeps the square root
        // defined if it comes out negative. Variances 2 and 3 with covariance 0.5 give d = 4, so
        // values 10 and 7 for k and j give t = 3 / 2 = 1.5. A d of 1e-10 or less is stored itself,
        // which avoids dividing by a vanishing standard error, and a vj that is not positive
        // leaves 0.
        const double d = std::abs(vj + var[static_cast<std::size_t>(k)] - 2.0 * pv.covariance(j, k));
        entry = d > 1e-10 ? (pv.value(k) - pv.value(j)) / std::sqrt(d) : d;
      }
      data.push_back(entry);
    }
  }
  if (!data.empty()) ott_set_column_real_wp(*t, errh, 1, data);
  if (errh.terminate) return;
  // When just the second factor has a DDF, neither branch applies and the table gets no footnote
  // on degrees of freedom.
  if (!critical) {
    ott_add_footnote(*t, errh, "critical values for testing these values are not available because", foot_info);
    ott_add_footnote(*t, errh, "degrees of freedom are not available and/or the table is too complex",
                     foot_continuation);
  } else if (terms.ddf1 > 0.0) {
    // The DDF of the first factor's term: what the pairwise t of a one-way
    // table is referred to.
    ott_add_footnote(*t, errh, fformat("(f10.1)", {terms.ddf1}) + " denominator degrees of freedom for contrasts",
                     foot_info);
  }
}

void l_heron(Error_handler& errh, Output_table_store& store, const Statement_predictions& pv, i64 ip, double scale) {
  Frame frame(errh, "L_HERON");
  // Maps positions 1..p of the reduced matrix to prediction numbers. Leaving out the other
  // predictions before inversion matters, because the weights depend on which rows and columns the
  // matrix has.
  std::vector<i64> kept;
  for (i64 k = 1; k <= pv.n; ++k)
    if (pv.estimable(k)) kept.push_back(k);
  const auto p = static_cast<i64>(kept.size());
  if (p < 1) return;
  Array1<double> a = Array1<double>::sized(p * (p + 1) / 2, 0.0);
  i64 at = 0;
  for (i64 r = 1; r <= p; ++r) {
    // Row r holds its covariances with earlier kept predictions and then its variance, so diagonal
    // r lands at r * (r + 1) / 2: positions 1, 3 and 6 for p = 3.
    for (i64 c = 1; c < r; ++c) a(++at) = pv.covariance(kept[static_cast<std::size_t>(c - 1)], kept[static_cast<std::size_t>(r - 1)]);
    a(++at) = pv.variance(kept[static_cast<std::size_t>(r - 1)]);
  }
  double logdet = 0.0;
  i64 nzero = 0, nneg = 0;
  // The matrix is replaced by its inverse in `a`, which the output loop below reads; the variances
  // are no longer there after this call.
  g5vsmige(errh, {.a = a, .logdet = logdet, .nzero = nzero, .n = p, .nneg = nneg});
  if (errh.terminate) return;
  // The table is registered after this test, so a matrix that fails it leaves a notice with the
  // two counts and p, and no table.
  if (nzero != 0 || nneg != 0) {
    eht_add(errh, {.message = "two stage predict failed (" + std::to_string(nneg) + ", " + std::to_string(nzero) +
                              ", " + std::to_string(p) + ")",
                   .etype = etype_notice, .location = notice_location});
    return;
  }
  Output_table* t = new_table(errh, store, index_ctag("TABLE_PREDICT_HERON", ip), p);
  if (t == nullptr) return;
  ott_add_column(*t, errh, ot_col_type_real, "C1", {.name = "COL1", .fmt = "g14.6"});
  ott_add_column(*t, errh, ot_col_type_real, "C2", {.name = "COL2", .fmt = "g14.6"});
  if (scale != 1.0) {
    ott_add_title(*t, errh, "Predicted values with Effective Replication (ER)");
    ott_add_title(*t, errh, "Divide ER by variance (" + fformat("(g14.7)", {scale}) + ") to get weights");
  } else {
    ott_add_title(*t, errh, "Predicted values with Second Stage Weights");
  }
  for (i64 j = 1; j <= p && !errh.terminate; ++j) {
    ott_next_row(*t, errh);
    // Takes the diagonal of the inverse. With scale 4, a diagonal of 0.5 is reported as 2, and
    // dividing by 4 as the title says gives the weight 0.5 back.
    ott_set_real_values(*t, errh, pv.value(kept[static_cast<std::size_t>(j - 1)]), scale * a(j * (j + 1) / 2));
  }
}

void l_contrast(Error_handler& errh, Output_table_store& store, const Statement_predictions& pv, i64 ip,
                const std::vector<double>& coefficients) {
  const i64 n = pv.n;
  if (n < 1) return;
  // Whole contrasts only: a trailing part shorter than n is dropped by the integer division, so 7
  // coefficients for n = 3 give K = 2.
  const i64 K = static_cast<i64>(coefficients.size()) / n;
  if (K < 1) return;
  const auto c = [&](i64 h, i64 k) { return coefficients[static_cast<std::size_t>((h - 1) * n + (k - 1))]; };
  std::vector<double> estimate(static_cast<std::size_t>(K + 1), 0.0), variance(static_cast<std::size_t>(K + 1), 0.0);
  bool nonestimable = false;
  for (i64 k = 1; k <= n; ++k) {
    const double y = pv.value(k), vk = pv.variance(k);
    if (!pv.estimable(k)) nonestimable = true;
    // Accumulates c'y and c'Vc for each contrast, taking each pair once with factor 2.
    // Coefficients 1, -1 on values 12, 9 with variances 2, 3 and covariance 1 give estimate 3 and
    // variance 2 - 2 + 3 = 3. Zero coefficients are skipped and cost no covariance lookup.
    for (i64 h = 1; h <= K; ++h) {
      const auto hh = static_cast<std::size_t>(h);
      const double ck = c(h, k);
      if (ck == 0.0) continue;
      estimate[hh] += ck * y;
      for (i64 j = 1; j < k; ++j) {
        const double cj = c(h, j);
        if (cj != 0.0) variance[hh] += 2.0 * ck * cj * pv.covariance(j, k);
      }
      variance[hh] += ck * ck * vk;
    }
  }
  Output_table* t = new_table(errh, store, index_ctag("TABLE_PREDICT_CONSTRAST", ip), K);
  if (t == nullptr) return;
  ott_add_column(*t, errh, ot_col_type_real, index_ctag("VALUE", 1), {.name = "Contrast", .fmt = "f12.4"});
  ott_add_column(*t, errh, ot_col_type_real, "SE", {.name = "Stnd_Error", .fmt = "f12.4"});
  ott_add_column(*t, errh, ot_col_type_real, "TVALUE", {.name = "t-value", .fmt = "f8.2"});
  for (i64 k = 1; k <= n; ++k)
    ott_add_column(*t, errh, ot_col_type_real, index_ctag("COEFF", k), {.name = "", .fmt = "f10.3"});
  // The coefficients start at column 4 because the estimate, its standard error and the t value
  // come first; a column added before them shifts both bounds.
  ott_add_spanning_label(*t, errh, "Coefficients", 4, n + 3);
  if (errh.terminate) return;
  i64 improper = 0;
  for (i64 h = 1; h <= K; ++h) {
    const auto hh = static_cast<std::size_t>(h);
    // A negative variance (from a variance matrix that is not positive
    // semi-definite) keeps its sign in the standard error, as the
    // prediction table does.
    const double v = variance[hh];
    const double se = std::copysign(std::sqrt(std::abs(v)), v);
    ott_next_row(*t, errh);
    ott_set_real_values(*t, errh, estimate[hh], se, estimate[hh] / se);
    // Proper when the coefficients sum to zero up to the rounding of
    // fractions such as thirds.
    double sum = 0.0, size = 0.0;
    for (i64 k = 1; k <= n; ++k) {
      // Continues the row begun above, so the coefficients must follow the three statistics in the
      // order in which the columns were added.
      ott_set_real_values(*t, errh, c(h, k));
      sum += c(h, k);
      size += std::abs(c(h, k));
    }
    // The tolerance scales with the coefficients: 1 and three times -1/3 have size 2, so a sum up
    // to 2e-12 passes. A contrast of zeros compares 0 with 0 and counts as proper.
    if (std::abs(sum) > 1e-12 * size) ++improper;
    if (errh.terminate) return;
  }
  if (nonestimable)
    ott_add_footnote(*t, errh, "Contrasts involving Non-Estimable values are likely Non-Estimable", foot_note);
  if (improper > 0)
    ott_add_footnote(*t, errh,
                     std::to_string(improper) + " of these Contrasts are not \"proper\" in that they do not sum to zero",
                     foot_note);
}

}  // namespace tarvex
