// The prediction report (see the header). The statements' columns come in
// the order the prediction design handed them out: per kept statement its
// cells, the first classified factor slowest, then, when its columns stand
// alone, the overall column (the sum of its cells). The absorption left
// x'b of each column in pred_values, and var/cov in pred_var: cov(i, j)
// (i <= j, i no earlier than j's group start) at pred_columns(1, j) + i; a
// column that is not estimable carries a negative pred_columns(2, j).
#include "predictions/prediction_report.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "data/option_slots.hpp"
#include "equations/g5vpra.hpp"
#include "predictions/prediction_differences.hpp"
#include "predictions/prediction_listing.hpp"
#include "predictions/prediction_margins.hpp"
#include "predictions/cell_odometer.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/solution_labels.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Footnote kinds of the result tables.
constexpr i64 foot_info = 1;
constexpr i64 foot_warning = 5;
constexpr i64 foot_sed = 6;

constexpr double missing_value = -1e-37;
constexpr i64 label_width = 32;

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(without_surrounding_blanks(s))); }

std::string value_format(i64 decimals) {
  if (decimals < 0) return "F15.4";
  if (decimals <= 9) return "F15." + std::to_string(decimals);
  return "G15.8";
}

std::string link_name(i64 link) {
  switch (link) {
    case 2: return "Logit";
    case 3: return "Probit";
    case 4: return "CompLogLog";
    case 5: return "Logarithm";
    case 6: return "SquareRoot";
    case 7: return "Inverse";
    case link_power_transformation: return "Power";
    default: return "Predicted";
  }
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

std::string factor_name(const Factor_tables& t, i64 f) {
  if (f < 1 || f > t.facnam.a.ubound()) return "factor " + std::to_string(f);
  return trimmed(t.facnam.a(f));
}

// The classified base factors of statement ip in its order (the factors of
// its labels, parallel ones included).
std::vector<i64> table_dimensions(const Prediction_requests& r, i64 ip) {
  const i64 ipoff = ip * r.nbasef;
  std::vector<i64> dims;
  for (i64 s = 1; s <= r.nbasef; ++s) {
    const i64 m = r.pftab(pft_order, ipoff + s);
    if (m >= 1 && m <= r.nbasef && r.pftab(pft_factor, ipoff + m) > 0 && r.pftab(pft_count, ipoff + m) >= 1 &&
        std::find(dims.begin(), dims.end(), m) == dims.end())
      dims.push_back(m);
  }
  return dims;
}

struct Report_run {
  Error_handler& errh;
  const Prediction_report_inputs& in;
  Output_table_store& store;
  const Prediction_requests& r;
  const Fit_state& s;
  i64 total = 0;  // prediction columns of the fit
  Level_name_tables levels;

  double variance(i64 k) const {
    const i64 at = s.pred_columns(1, k) + k;
    return at >= 1 && at <= s.pred_var.ubound() ? s.pred_var(at) : 0.0;
  }
  // cov(i, j), i < j, when both lie in j's group; 0 otherwise.
  double covariance(i64 i, i64 j) const {
    if (i > j) std::swap(i, j);
    if (i < std::abs(s.pred_columns(2, j))) return 0.0;
    const i64 at = s.pred_columns(1, j) + i;
    return at >= 1 && at <= s.pred_var.ubound() ? s.pred_var(at) : 0.0;
  }
  bool estimable(i64 k) const { return s.pred_columns(2, k) > 0; }

  void labelling_error(i64 observed) {
    eht_add(errh, {.message = "the labels for predictions are erroneous because there were an unexpected number",
                   .etype = etype_warning});
    eht_add(errh, {.message = "expected number = " + std::to_string(total) +
                              ", observed number = " + std::to_string(observed),
                   .etype = etype_continuation});
  }

  // The factor over the responses of a multi-response fit: its levels are
  // named by the responses.
  bool is_responses_factor(i64 f) const {
    const Factor_tables& t = in.factors;
    return f >= 1 && f <= t.nfact && f <= t.inter.columns() && t.inter(inter_code, f) == fcode_trait &&
           t.flevel(f) >= 2 && t.nlev(f) == 0;
  }
  i64 responses() const {
    const Array1<i64>& list = in.response_list;
    return list.allocated() ? std::min<i64>(in.nresp, list.size()) : 0;
  }
  std::string response_name(i64 v) const {
    return v >= 1 && v <= responses() ? factor_name(in.factors, in.response_list(v)) : std::to_string(v);
  }
  // The responses each cell of statement ip gives a row: all of them when
  // the statement neither classifies nor averages the factor over them
  // (whose template key is 0), else 1 (classified, it is a dimension). The
  // base factor is returned in `keyless`.
  i64 rows_per_cell(i64 ip, i64& keyless) const {
    const i64 ipoff = ip * r.nbasef;
    keyless = 0;
    for (i64 k = 1; k <= r.nbasef; ++k)
      if (r.pftab(pft_key, k) == 0 && r.pftab(pft_factor, ipoff + k) == 0 && r.pftab(pft_average, ipoff + k) == 0 &&
          r.pftab(pft_weights, ipoff + k) == 0 && in.nresp >= 2) {
        keyless = k;
        return in.nresp;
      }
    return 1;
  }

  // The label of classify factor f at value a (a level, or a covariate's value).
  std::string label(i64 f, double a) const {
    const Factor_tables& t = in.factors;
    const i64 d = std::llround(a);
    if (is_responses_factor(f) && std::abs(a) < 1e9 && d >= 1 && d <= responses()) return response_name(d);
    // A factor on the pedigree is labelled by the identity of the cell;
    // a value outside the identities ends the report.
    if (f >= 1 && f <= t.nfact && t.inter(inter_code, f) == fcode_pedigree && levels.identifiers != nullptr &&
        levels.identifiers->idir.allocated()) {
      const i64 v = std::abs(a) < 1e15 ? d : 0;
      if (const std::string bad = identifier_out_of_range(factor_name(t, f), v, levels.identifiers->nid); !bad.empty()) {
        eht_add(errh, {.message = bad, .ecode = ehc_invalid_syntax});
        return {};
      }
    }
    if (f >= 1 && f <= t.nfact && has_level_labels(f, levels)) return trimmed(flname(label_width, f, d, levels));
    return number_label(a);
  }

  // Which model terms a statement's term selection ("use", "ignore", ...)
  // leaves out or takes in.
  void term_footnotes(i64 ip, Output_table& table) {
    const i64 b = r.nptabl(npt_selection, ip);
    const Term_table& terms = in.terms;
    const i64 nfactp = terms.nfactp;
    if (b <= 0 || b + nfactp > r.ivals.ubound()) return;
    i64 g = 0;
    for (i64 k = 1; k <= nfactp; ++k)
      if (r.ivals(b + k) == -1) ++g;
    const Factor_tables& f = in.factors;
    for (i64 k = 1; k <= nfactp; ++k) {
      const i64 sub = terms.submds.allocated() && k <= terms.submds.ubound() ? terms.submds(k) : 0;
      if (sub >= 1) continue;
      const i64 code = r.ivals(b + k);
      const i64 factor = k <= terms.neword.ubound() ? terms.neword(k) : 0;
      const bool fixed = !(k <= in.tyfact.ubound() && in.tyfact(k) != 0);
      const bool plain =
          factor >= 1 && factor <= f.nfact && factor <= f.inter.columns() && f.inter(inter_code, factor) != -4;
      const std::string name = factor_name(f, factor);
      if (code == -1 && 2 * g < nfactp) {
        ott_add_footnote(table, errh, "model term " + name + " is ignored in this prediction", foot_info);
      } else if (code == 1 || (code != -1 && fixed && plain)) {
        ott_add_footnote(table, errh, "model term " + name + " is included in this prediction", foot_info);
      }
    }
  }

  // Returns the column position after the statement, or -1 when the report ends.
  i64 statement(i64 ip, i64 p);
  void sed_tables(i64 ip, Output_table& predict, i64 p, i64 n, bool estimable_only);
  void l_define_tail_columns(Output_table& t, i64 link, const std::string& fmt, double power, double offset);
  // The margins of the statement's two-way table when it asks for them;
  // true when they were fitted.
  bool fit_margins(i64 ip, i64 p, const std::vector<i64>& dims, i64 link, const std::string& fmt, double power,
                   double offset);
  Tdiff_terms tdiff_terms(i64 ip) const;
  void contrasts(i64 ip, const Statement_predictions& pv);
  // How every base factor entered statement ip: the title, the notes and
  // the factor sets of its listing block. False when the report ends.
  bool statement_notes(i64 ip);

  // Set by fit_margins: the layout of the SED summary (w levels of the
  // first margin factor, v cells per level) and the factors' names.
  i64 margin_w = 0, margin_v = 1;
  std::string margin_name1, margin_name2;
  bool n_row = false;  // a row or margin carries the Ecode N
  // The .pvs listing (pvs_no_unit when not written) and the statement's block.
  std::int32_t pvs_unit = pvs_no_unit;
  Pvs_statement block;
};

i64 Report_run::statement(i64 ip, i64 p) {
  const i64 ipoff = ip * r.nbasef;
  const std::vector<i64> dims = table_dimensions(r, ip);
  // The cells as the design formed them (parallel factors step together).
  Cell_odometer od = cell_odometer(r, ip);
  i64 cells = od.cells();  // bounded by the design
  // Rows per cell: one per response when the factor over them is neither
  // classified nor averaged; `cells` counts the rows.
  i64 keyless = 0;
  const i64 per_cell = rows_per_cell(ip, keyless);
  cells *= per_cell;
  const bool grouped = r.nptabl(npt_fitmargin, ip) != 0 || r.nptabl(npt_sed_flags, ip) != 0;
  const i64 last = r.nptabl(npt_debug, ip);
  if (last != p + cells + (grouped ? 0 : 1) || last > total) {
    labelling_error(last);
    return -1;
  }
  // The classify list: the dimensions of two or more values.
  std::vector<i64> labelled;
  for (std::size_t q = 0; q < dims.size(); ++q)
    if (r.pftab(pft_count, ipoff + dims[q]) >= 2) labelled.push_back(static_cast<i64>(q));

  if (!statement_notes(ip) || errh.terminate) return -1;
  i64 link = r.nptabl(npt_link, ip);
  if (link <= 1) link = 1;
  const double power = in.response_power;
  const double offset = 0.0;
  const std::string fmt = value_format(r.nptabl(npt_decimals, ip));

  const std::string name = index_ctag("TABLE_PREDICT", ip);
  i64 id = 0;
  otst_register_table(store, errh, id, name);
  if (errh.terminate || id == 0) return -1;
  Output_table& t = store.table(id);
  ott_setup(t, errh, name, {.nrows = std::max<i64>(total, 1)});
  if (errh.terminate) return -1;
  for (std::size_t l = 0; l < labelled.size(); ++l) {
    const i64 f = r.pftab(pft_factor, ipoff + dims[static_cast<std::size_t>(labelled[l])]);
    ott_add_column(t, errh, ot_col_type_string, index_ctag("LABEL", static_cast<i64>(l) + 1),
                   {.name = factor_name(in.factors, f), .justify = su_justify_left});
  }
  if (per_cell > 1)
    ott_add_column(t, errh, ot_col_type_string, index_ctag("LABEL", static_cast<i64>(labelled.size()) + 1),
                   {.name = factor_name(in.factors, r.pftab(pft_factor, keyless)), .justify = su_justify_left});
  l_define_tail_columns(t, link, fmt, power, offset);
  if (errh.terminate) return -1;

  // Estimability of the statement's cells.
  i64 aliased = 0;
  for (i64 k = p + 1; k <= p + cells; ++k)
    if (!estimable(k)) ++aliased;
  if (aliased > 0) {
    ott_add_footnote(t, errh, std::to_string(aliased) + " non-estimable [aliased] cell(s) may be omitted from the table",
                     foot_warning);
  }
  const bool show_nonestimable = r.nptabl(npt_print_kind, ip) < 0;
  term_footnotes(ip, t);
  if (errh.terminate) return -1;

  // Fitted margins of a two-way table.
  margin_w = 0;
  margin_v = 1;
  n_row = false;
  // Margins are fitted over the classified dimensions only: a table with
  // rows per response has none.
  const bool margins = r.nptabl(npt_fitmargin, ip) >= 1 && r.nbasef >= 1 && per_cell == 1 &&
                       fit_margins(ip, p, dims, link, fmt, power, offset);
  if (errh.terminate) return -1;

  // Rows, cell by cell.
  i64 rows = 0, negative = 0;
  double sum_variance = 0.0;
  for (i64 c = 1; c <= cells; ++c) {
    const i64 k = p + c;
    const bool est = estimable(k);
    if (est || margins || show_nonestimable) {
      ott_next_row(t, errh);
      for (const i64 q : labelled) {
        const i64 col = ipoff + dims[static_cast<std::size_t>(q)];
        const i64 at = r.pftab(pft_key, col) + od.position(dims[static_cast<std::size_t>(q)]);
        const double a = at >= 1 && at <= r.pvals.ubound() ? r.pvals(at) : missing_value;
        ott_set_string_values(t, errh, label(r.pftab(pft_factor, col), a));
      }
      if (per_cell > 1) ott_set_string_values(t, errh, response_name((c - 1) % per_cell + 1));
      const double y = s.pred_values(k), v = variance(k);
      const double se = std::copysign(std::sqrt(std::abs(v)), v);
      if (v < 0.0) ++negative;
      ott_set_string_values(t, errh, est ? " E  " : margins ? " N  " : " *  ");
      if (!est && margins) n_row = true;
      if (link != 1) {
        const Retransformed b = l_retran(link, y, std::sqrt(std::abs(v)), power, offset);
        ott_set_real_values(t, errh, y, se, b.value, std::abs(b.approx_se));
      } else {
        ott_set_real_values(t, errh, y, se);
      }
      if (errh.terminate) return -1;
      ++rows;
      sum_variance += v;
    }
    if (c % per_cell != 0) continue;
    od.advance();
  }

  // Differences.
  const i64 n = rows;
  if (n < 2) {
    ott_add_footnote(t, errh, "overall standard error of difference not available", foot_sed);
  } else if (grouped) {
    sed_tables(ip, t, p, cells, r.nptabl(npt_print_kind, ip) >= 0);
    if (errh.terminate) return -1;
  } else {
    const i64 overall = p + cells + 1;
    if (std::abs(s.pred_columns(2, overall)) != overall) {
      eht_add(errh, {.message = "predict is out of kilter - aborting (" + std::to_string(s.pred_columns(2, overall)) +
                                ", " + std::to_string(overall) + ")",
                     .etype = etype_internal});
      return -1;
    }
    const double S = variance(overall);
    const i64 pairs = n * (n - 1) / 2;
    const double D = (static_cast<double>(n) * sum_variance - S) / static_cast<double>(pairs);
    if (D > 0.0) {
      ott_add_footnote(t, errh, "overall standard error of difference " + fformat("(g12.4)", {std::sqrt(D)}), foot_sed);
      otst_save_scalar_real_wp(store, errh, "SCALAR_PREDICT_OSED", std::sqrt(D));
    } else {
      ott_add_footnote(t, errh, "overall standard error of difference not available", foot_sed);
    }
  }
  if (errh.terminate) return -1;
  if (n_row)
    ott_add_footnote(t, errh,
                     "an Ecode value of N means that the prediction is obtained by assuming missing interaction "
                     "effects are zero",
                     foot_info);
  if (negative > 0)
    ott_add_footnote(t, errh,
                     std::to_string(negative) +
                         " of the predicted variances were negative, the sign has been preserved in the standard error",
                     foot_warning);
  ott_resize(t, errh);
  if (errh.terminate) return -1;
  if (pvs_unit != pvs_no_unit) l_dump_predict_tables(errh, pvs_unit, block, store);
  if (errh.terminate) return -1;
  return last;
}

// The variance and SED tables of a statement whose cells p + 1 .. p + n
// share one group, with the SED summary as footnotes of its prediction
// table. All cells count as one factor level set here (no fitted margins),
// so the summary is a single group.
void Report_run::sed_tables(i64 ip, Output_table& predict, i64 p, i64 n, bool estimable_only) {
  Frame frame(errh, "NEW_G5VSED");
  const i64 code = r.nptabl(npt_sed_flags, ip);
  const std::string fmt = "G18.9";
  std::vector<i64> taking;  // the predictions that take part
  i64 omitted = 0;
  for (i64 k = 1; k <= n; ++k) {
    if (!estimable_only || estimable(p + k)) {
      taking.push_back(k);
    } else {
      ++omitted;
    }
  }
  const auto m = static_cast<i64>(taking.size());
  const i64 packed = m * (m + 1) / 2;

  // Var(PV): each row its value, its covariances with the earlier ones, its variance.
  if ((code & sed_flag_vpv) != 0) {
    const std::string name = index_ctag("TABLE_PREDICT_VAR", ip);
    i64 id = 0;
    otst_register_table(store, errh, id, name);
    if (errh.terminate || id == 0) return;
    Output_table& t = store.table(id);
    ott_setup(t, errh, name, {.nrows = std::max<i64>(packed + m, 1), .type = ott_type_packed_sym_mtx});
    ott_add_column(t, errh, ot_col_type_real, "VALUES", {.name = "Var(PV)", .fmt = fmt});
    ott_add_title(t, errh, "Predicted values with Var(PV)");
    if (errh.terminate) return;
    std::vector<double> data;
    data.reserve(static_cast<std::size_t>(packed + m));
    for (std::size_t a = 0; a < taking.size(); ++a) {
      const i64 k = p + taking[a];
      data.push_back(s.pred_values(k));
      for (std::size_t b = 0; b < a; ++b) data.push_back(covariance(p + taking[b], k));
      data.push_back(variance(k));
    }
    if (!data.empty()) ott_set_column_real_wp(t, errh, 1, data);
    if (omitted > 0) ott_add_footnote(t, errh, std::to_string(omitted) + " nonestimable predictions omitted", foot_warning);
    if (errh.terminate) return;
  }

  // SEDs; the summary always, the table when asked.
  std::vector<double> var(static_cast<std::size_t>(n + 1), 0.0);
  for (const i64 k : taking) var[static_cast<std::size_t>(k)] = variance(p + k);
  std::vector<double> data;
  // The summary in three groups: pairs at the same level of the second
  // margin factor (or every pair without margins), pairs at the same level
  // of the first, all others.
  struct Group {
    double lo = 1e25, sum = 0.0, hi = 0.0;
    i64 count = 0;
  };
  Group groups[3];
  const i64 v = margin_w >= 1 ? margin_v : 1;
  const i64 w = margin_w >= 1 ? margin_w : n;
  for (const i64 k : taking) {
    data.push_back(s.pred_values(p + k));
    for (i64 j = 1; j < k; ++j) {
      const double vj = var[static_cast<std::size_t>(j)];
      const double sed = vj > 0.0
                             ? std::sqrt(std::abs(vj + var[static_cast<std::size_t>(k)] - 2.0 * covariance(p + j, p + k)))
                             : 0.0;
      const bool takes_part = std::find(taking.begin(), taking.end(), j) != taking.end();
      if (takes_part) data.push_back(sed);
      if (sed != 0.0 && estimable(p + j)) {
        Group& g = groups[w == 1 || (j - 1) % v == (k - 1) % v ? 0 : (j - 1) / v == (k - 1) / v ? 1 : 2];
        g.lo = std::min(g.lo, sed);
        g.sum += sed;
        g.hi = std::max(g.hi, sed);
        ++g.count;
      }
    }
  }
  if ((code & sed_flag_sed) != 0) {
    const std::string name = index_ctag("TABLE_PREDICT_SED", ip);
    i64 id = 0;
    otst_register_table(store, errh, id, name);
    if (errh.terminate || id == 0) return;
    Output_table& t = store.table(id);
    ott_setup(t, errh, name, {.nrows = std::max<i64>(packed, 1), .type = ott_type_packed_sym_mtx});
    ott_add_column(t, errh, ot_col_type_real, "VALUES", {.name = "SED(PV)", .fmt = fmt});
    ott_add_title(t, errh, "Predicted values with SED(PV)");
    if (!data.empty()) ott_set_column_real_wp(t, errh, 1, data);
    if (errh.terminate) return;
  }
  const auto footnote = [&](std::string label, i64 width, const Group& g) {
    if (g.count < 1) return;
    if (static_cast<i64>(label.size()) < width) label.resize(static_cast<std::size_t>(width), ' ');
    const double mean = g.sum / static_cast<double>(g.count);
    ott_add_footnote(predict, errh,
                     label + ": min " + fformat("(f11.4)", {g.lo}) + "  mean " + fformat("(f11.4)", {mean}) +
                         "  max " + fformat("(f11.4)", {g.hi}),
                     foot_sed);
  };
  if (v == 1) {
    footnote("standard error of difference", 0, groups[0]);
  } else {
    const i64 width = std::max<i64>(
        static_cast<i64>(std::max(margin_name1.size(), margin_name2.size())) + 18, label_width);
    footnote("for same level of " + margin_name1, width, groups[1]);
    footnote("for same level of " + margin_name2, width, groups[0]);
    footnote("for different levels of factors", width, groups[2]);
  }
  if (errh.terminate) return;

  // The t statistics, second-stage weights and contrasts it asks for.
  const Statement_predictions pv{.values = s.pred_values, .var = s.pred_var, .columns = s.pred_columns, .p = p, .n = n};
  if ((code & sed_flag_tdiff) != 0) {
    l_tdiff(errh, store, pv, ip, estimable_only, fmt, tdiff_terms(ip));
    if (errh.terminate) return;
  }
  if ((code & sed_flag_twostageweights) != 0) {
    l_heron(errh, store, pv, ip, 1.0);
    if (errh.terminate) return;
  }
  if ((code & sed_flag_contrast) != 0) contrasts(ip, pv);
}

bool Report_run::statement_notes(i64 ip) {
  block = Pvs_statement{.ip = ip, .heading = in.title};
  const Factor_tables& f = in.factors;
  const i64 nresp = in.nresp;
  if (nresp == 1 && in.response_list.allocated() && in.response_list.size() >= 1)
    block.title = "Predicted values of " + factor_name(f, in.response_list(1));
  // The association block: its header h, then h div 10 + h mod 10 base factors.
  std::vector<i64> associated;
  const i64 b = r.nptabl.columns() >= 1 ? r.nptabl(npt_association, 1) : 0;
  if (b >= 1 && b <= r.ivals.ubound() && r.ivals(b) > 0) {
    const i64 h = r.ivals(b), first = h / 10;
    std::string line;
    for (i64 q = 1; q <= first + h % 10 && b + q <= r.ivals.ubound(); ++q) {
      const i64 k = r.ivals(b + q);
      associated.push_back(k);
      line += ' ';
      line += k >= 1 && k <= r.nbasef ? factor_name(f, r.pftab(pft_factor, k)) : std::to_string(k);
      if (q == first) line += ";";
    }
    block.notes.push_back("Associated factors:");
    block.notes.push_back(line);
  }
  const auto is_associated = [&](i64 k) { return std::find(associated.begin(), associated.end(), k) != associated.end(); };
  const auto nlev = [&](i64 F) { return F >= 1 && F <= f.nfact && F <= f.nlev.ubound() ? f.nlev(F) : 0; };
  const auto mean_of = [&](i64 key) {
    const Array2<double>& cs = in.column_summary;
    const double m = cs.allocated() && cs.rows() >= 2 && key >= 1 && key <= cs.columns() ? cs(2, key) : 0.0;
    return fformat("(f12.4)", {m});
  };
  constexpr double sum_tolerance = 0.009999999776482582;  // 0.01 in single precision
  const i64 ipoff = ip * r.nbasef;
  i64 assoc_classified = 0, assoc_count = 0;
  const auto weights_note = [&](const std::string& name, i64 start, i64 count, bool keyless) {
    std::vector<double> w;
    double total = 0.0, size = 0.0;
    for (i64 q = 0; q < count && start + q <= r.pvals.ubound(); ++q) {
      w.push_back(r.pvals(start + q));
      total += w.back();
      size += std::abs(w.back());
    }
    if (size == 0.0) {
      block.notes.push_back(name + " terms have weights of ZERO");
      return;
    }
    block.notes.push_back(name + " levels are weighted with weights");
    l_set_notes_to_vector(block.notes, w, 8, "f9.3");
    if (std::abs(total - 1.0) <= sum_tolerance) return;
    if (!keyless && assoc_classified > 0) {
      block.notes.push_back("These weights should sum to 1 for each level of " + factor_name(f, assoc_classified));
      if (std::abs(total - static_cast<double>(assoc_count)) > sum_tolerance)
        block.notes.push_back("but they sum to " + fformat("(f10.3)", {total}) + ", not " +
                              fformat("(f10.3)", {static_cast<double>(assoc_count)}));
    } else {
      block.notes.push_back("Notice: The weights do not sum to 1 but to " + fformat("(g12.4)", {total}));
    }
  };
  for (i64 slot = 1; slot <= r.nbasef; ++slot) {
    const i64 k = r.pftab(pft_order, ipoff + slot);
    if (k < 1 || k > r.nbasef) continue;
    const auto S = [&](i64 row) { return r.pftab(row, ipoff + k); };
    const auto T = [&](i64 row) { return r.pftab(row, k); };
    const i64 F = T(1);
    const std::string name = factor_name(f, F);
    if (S(1) != 0) {
      const i64 n = S(3);
      if (n == 1 && T(2) != 0) {
        const double v = S(2) >= 1 && S(2) <= r.pvals.ubound() ? r.pvals(S(2)) : missing_value;
        // A level of a factor by its label, anything else as a number.
        const bool level = F >= 1 && F <= f.nfact && F <= f.flevel.ubound() && f.flevel(F) > 1 &&
                           std::abs(v) < 1e9 && std::llround(v) * 1000 == std::llround(1000.0 * v);
        block.notes.push_back(name + " is evaluated at " + (level ? label(F, v) : fformat("(f12.4)", {v})));
      } else if (n == 1) {
        // One response of a multi-response fit: the table is that response's.
        const double a = S(2) >= 1 && S(2) <= r.pvals.ubound() ? r.pvals(S(2)) : 1.0;
        const i64 v = std::abs(a) < 1e9 ? std::max<i64>(std::llround(a), 1) : nresp + 1;
        if (v > nresp) {
          eht_add(errh, {.message = "pvals value out of range, value = " + std::to_string(v) +
                                    " expected a value <= " + std::to_string(nresp),
                         .etype = etype_internal});
          return false;
        }
        if (nresp != 1) block.title = "Predicted values of " + response_name(v);
      } else if (n >= 2 && T(2) != 0 && is_associated(k)) {
        assoc_classified = F;
        assoc_count = n;
      }
      continue;
    }
    if (T(2) == 0) {
      // The keyless factor: responses averaged with weights, or in a set.
      if (S(5) > 0) {
        weights_note(name, S(4), S(5), true);
      } else if (S(4) > 0) {
        (is_associated(k) ? block.associated : r.nptabl(npt_random, ip) == 1 ? block.simple : block.ignored).push_back(name);
      }
      continue;
    }
    if (S(4) < 0) {
      block.present.push_back(name);
    } else if (S(4) > 0 && S(5) > 0) {
      weights_note(name, S(4), S(5), false);
    } else if (S(4) > 0) {
      if (nlev(F) >= 2) {
        block.notes.push_back(name + " is in averaging set, evaluated at covariate means");
      } else {
        (is_associated(k) ? block.associated : block.simple).push_back(name);
      }
    } else if (T(4) != 0) {
      if (T(5) == 0) {
        if (!is_associated(k)) block.simple.push_back(name);
      } else {
        (is_associated(k) ? block.associated : r.nptabl(npt_random, ip) == 1 ? block.simple : block.ignored)
            .push_back(name);
      }
    } else if (T(5) == 0) {
      block.notes.push_back("Model terms involving " + name + " are predicted at the average: " + mean_of(T(2)));
    } else if (T(3) != 0 || T(6) != 0) {
      block.notes.push_back("Model terms involving " + name + " are ignored if random");
      block.notes.push_back("and otherwise evaluated at " + mean_of(T(2)));
    } else if (nlev(F) <= 1) {
      if (!is_associated(k)) block.ignored.push_back(name);
    } else {
      block.notes.push_back("Model terms involving " + name + " are ignored unless explicitly included.");
    }
  }
  // The weights of the present combinations.
  const i64 q = r.nptabl(npt_prwts, ip);
  if (q >= 2 && q - 1 <= r.pvals.ubound()) {
    const double stored = r.pvals(q - 1);
    const i64 c = stored >= 1.0 && stored <= static_cast<double>(max_request_pool) ? static_cast<i64>(stored) : 0;
    std::vector<double> w;
    for (i64 j = 0; j < c && q + j <= r.pvals.ubound(); ++j) w.push_back(r.pvals(q + j));
    block.notes.push_back("User supplied PRESENT weights are:");
    l_set_notes_to_vector(block.notes, w, 10, "f8.4");
  }
  return true;
}

// The value, standard-error and Ecode columns of a prediction or margin
// table, and under a link the back-transformed value and its approximate
// standard error.
void Report_run::l_define_tail_columns(Output_table& t, i64 link, const std::string& fmt, double power,
                                       double offset) {
  Frame frame(errh, "L_DEFINE_TAIL_COLUMNS");
  ott_add_column(t, errh, ot_col_type_real, "VALUE", {.name = link_name(link) + "_Value", .fmt = fmt});
  ott_add_column(t, errh, ot_col_type_real, "SE", {.name = "Standard_Error", .fmt = fmt});
  ott_add_column(t, errh, ot_col_type_string, "ECODE", {.name = "Ecode", .fmt = "A1"});
  if (link != 1) {
    ott_add_column(t, errh, ot_col_type_real, "RETRANS_VALUE", {.name = "Retransformed_value", .fmt = fmt});
    ott_add_column(t, errh, ot_col_type_real, "APPROX_SE", {.name = "approx_SE", .fmt = fmt});
    if (link == link_power_transformation)
      ott_add_footnote(t, errh,
                       "assuming power transformation was (Y+ " + fformat("(f22.3)", {offset}) + ")^" +
                           fformat("(f22.3)", {power}),
                       foot_info);
  }
}

bool Report_run::fit_margins(i64 ip, i64 p, const std::vector<i64>& dims, i64 link, const std::string& fmt,
                             double power, double offset) {
  const i64 ipoff = ip * r.nbasef;
  // The first two factors of two or more values; a classified factor after
  // them makes the table more than two-way.
  i64 c = 0, nA = 0, nB = 0;
  std::size_t qa = 0, qb = 0;
  bool found_b = false, beyond = false;
  for (std::size_t q = 0; q < dims.size(); ++q) {
    const auto j = static_cast<i64>(q) + 1;
    const i64 count = r.pftab(pft_count, ipoff + dims[q]);
    if (j == c + 1) {
      qa = q;
      nA = count;
      if (nA < 2) c = j;
    } else if (j == c + 2) {
      qb = q;
      nB = count;
      found_b = nB >= 2;
      if (nB < 2) ++c;
    } else {
      eht_add(errh, {.message = "the fit margin qualifer is not available for 3-way interactions and has been ignored",
                     .etype = etype_warning});
      beyond = true;
    }
  }
  if (beyond || errh.terminate) return false;
  if (!found_b || nA < 2) {
    // A one-way table has no margins to fit; said, and the statement goes on.
    eht_add(errh, {.message = "predict statement " + std::to_string(ip) +
                              ": fitted margins need a table of two factors; no margins are fitted",
                   .etype = etype_warning});
    return false;
  }
  const i64 cells = nA * nB;
  Fit_state& fs = in.fit;
  const Statement_predictions pv{.values = fs.pred_values, .var = fs.pred_var, .columns = fs.pred_columns, .p = p,
                                 .n = cells};
  const Fitted_margins fm = g5vprz(errh, pv, nB, nA);
  if (errh.terminate) return false;
  if (fm.failures > 0) {
    eht_add(errh, {.message = "attempt to fit margins failed, no margins will be fit (" + std::to_string(fm.failures) +
                              ")",
                   .etype = etype_warning});
    return false;
  }
  // The non-estimable cells take the additive model's value and variance.
  for (i64 k = 1; k <= cells; ++k) {
    if (pv.estimable(k)) continue;
    const i64 col = p + k;
    fs.pred_values(col) = fm.cell_value[static_cast<std::size_t>(k)];
    const i64 at = fs.pred_columns(1, col) + col;
    if (at >= 1 && at <= fs.pred_var.ubound()) fs.pred_var(at) = fm.cell_variance[static_cast<std::size_t>(k)];
  }
  const i64 fa = r.pftab(pft_factor, ipoff + dims[qa]), fb = r.pftab(pft_factor, ipoff + dims[qb]);
  // Margin 1: the levels of the second factor; margin 2: of the first.
  const struct {
    i64 number, first, last, factor, key;
  } tables[2] = {{1, 1, nB, fb, r.pftab(pft_key, ipoff + dims[qb])},
                 {2, nB + 1, nB + nA, fa, r.pftab(pft_key, ipoff + dims[qa])}};
  for (const auto& m : tables) {
    Frame frame(errh, "L_SAVE_MARGIN_TABLE");
    const std::string name = index_ctag("TABLE_PREDICT_MARGIN", ip, m.number);
    i64 id = 0;
    otst_register_table(store, errh, id, name);
    if (errh.terminate || id == 0) return false;
    Output_table& t = store.table(id);
    ott_setup(t, errh, name, {.nrows = m.last - m.first + 1});
    ott_add_column(t, errh, ot_col_type_string, "LABEL",
                   {.name = factor_name(in.factors, m.factor), .justify = su_justify_left});
    l_define_tail_columns(t, link, fmt, power, offset);
    if (errh.terminate) return false;
    for (i64 j = m.first; j <= m.last; ++j) {
      const double var = fm.variance[static_cast<std::size_t>(j)];
      if (!(var > 0.0)) continue;
      const bool est = fm.flag[static_cast<std::size_t>(j)] > 0;
      if (!est) n_row = true;
      const i64 at = m.key + (j - m.first);
      const double a = at >= 1 && at <= r.pvals.ubound() ? r.pvals(at) : missing_value;
      const double y = fm.margin[static_cast<std::size_t>(j)], se = std::sqrt(var);
      ott_next_row(t, errh);
      ott_set_string_values(t, errh, label(m.factor, a), est ? " E  " : " N  ");
      if (link != 1) {
        const Retransformed b = l_retran(link, y, se, power, offset);
        ott_set_real_values(t, errh, y, se, b.value, std::abs(b.approx_se));
      } else {
        ott_set_real_values(t, errh, y, se);
      }
      if (errh.terminate) return false;
    }
    ott_add_footnote(t, errh, "overall standard error of difference not available", foot_sed);
    ott_resize(t, errh);
    if (errh.terminate) return false;
  }
  margin_w = nA;
  margin_v = nB;
  margin_name1 = factor_name(in.factors, fa);
  margin_name2 = factor_name(in.factors, fb);
  return true;
}

// The DDF of the terms of the statement's first two classify factors, as
// the Wald table gives them, their numbers of levels and the fit's error
// strata.
Tdiff_terms Report_run::tdiff_terms(i64 ip) const {
  const std::vector<i64> dims = table_dimensions(r, ip);
  Tdiff_terms t;
  const i64 ipoff = ip * r.nbasef;
  const auto levels = [&](i64 f) {
    const Factor_tables& x = in.factors;
    return f >= 1 && f <= x.nfact && f <= x.flevel.ubound() ? x.flevel(f) : 0;
  };
  if (!dims.empty()) {
    const i64 f = r.pftab(pft_factor, ipoff + dims[0]);
    t.name1 = factor_name(in.factors, f);
    t.ddf1 = wald_term_ddf(store, t.name1);
    t.levels1 = levels(f);
  }
  if (dims.size() >= 2) {
    const i64 f = r.pftab(pft_factor, ipoff + dims[1]);
    t.name2 = factor_name(in.factors, f);
    t.ddf2 = wald_term_ddf(store, t.name2);
    t.levels2 = levels(f);
  }
  t.strata = error_strata(store);
  return t;
}

// The statement's contrasts: their coefficients follow their count in PVALS.
void Report_run::contrasts(i64 ip, const Statement_predictions& pv) {
  const i64 q = r.nptabl(npt_contrasts, ip);
  if (q < 2 || q - 1 > r.pvals.ubound()) return;
  const double stored = r.pvals(q - 1);
  const i64 count = stored >= 1.0 && stored <= static_cast<double>(max_request_pool) ? static_cast<i64>(stored) : 0;
  if (count < 1 || q + count - 1 > r.pvals.ubound() || count % pv.n != 0) {
    eht_add(errh, {.message = "predict statement " + std::to_string(ip) + ": its contrasts give " +
                              std::to_string(count) + " coefficients, not a whole number of contrasts of its " +
                              std::to_string(pv.n) + " predictions; no contrasts are formed",
                   .etype = etype_warning});
    return;
  }
  std::vector<double> c(static_cast<std::size_t>(count));
  for (i64 k = 0; k < count; ++k) c[static_cast<std::size_t>(k)] = r.pvals(q + k);
  l_contrast(errh, store, pv, ip, c);
}

}  // namespace

Retransformed l_retran(i64 link, double eta, double s, double power, double offset) {
  Retransformed out;
  switch (link) {
    case 2:
      if (eta < -15.0) {
        out.value = 3e-7;
      } else if (eta > 15.0) {
        out.value = 0.9999997;
      } else {
        out.value = 1.0 / (1.0 + std::exp(-eta));
        out.approx_se = 0.5 * std::abs(1.0 / (1.0 + std::exp(s - eta)) - 1.0 / (1.0 + std::exp(-eta - s)));
      }
      break;
    case 3:
      out.value = normal_cdf(eta);
      out.approx_se = 0.5 * std::abs(normal_cdf(eta + s) - normal_cdf(eta - s));
      break;
    case 4: {
      const double e = std::clamp(eta, -11.0, 2.5);
      const auto f = [](double x) { return 1.0 - std::exp(-std::exp(x)); };
      out.value = f(e);
      out.approx_se = 0.5 * std::abs(f(e + s) - f(e - s));
      break;
    }
    case 5:
      if (std::abs(eta) < 38.0) {
        out.value = std::exp(eta);
        out.approx_se = 0.5 * std::abs(std::exp(eta + s) - std::exp(eta - s));
      }
      break;
    case 6:
      if (eta > 0.0) {
        out.value = eta * eta;
        out.approx_se = 0.5 * std::abs((eta + s) * (eta + s) - (eta - s) * (eta - s));
      } else {
        out.approx_se = s * s;
      }
      break;
    case 7:
      out.value = 1.0 / eta;
      out.approx_se = 0.5 * std::abs(1.0 / (eta + s) - 1.0 / (eta - s));
      break;
    case link_power_transformation:
      if (power != 0.0) {
        if (eta > 0.0) {
          out.value = std::pow(eta, 1.0 / power) - offset;
          if (s < eta) out.approx_se = 0.5 * std::abs(std::pow(eta + s, 1.0 / power) - std::pow(eta - s, 1.0 / power));
        } else {
          out.approx_se = std::pow(s, 1.0 / power);
        }
      } else if (std::abs(eta) <= 38.0) {
        out.value = std::exp(eta) - offset;
        out.approx_se = 0.5 * std::abs(std::exp(eta + s) - std::exp(eta - s));
      }
      break;
    default: break;
  }
  return out;
}

void prediction_report_tables(Error_handler& errh, const Prediction_report_inputs& in, Output_table_store& store,
                              bool listing) {
  Frame frame(errh, "NEW_G5VPRR");
  const Fit_state& s = in.fit;
  const Prediction_requests& r = in.requests;
  const i64 total = in.total;
  if (total < 1 || !s.pred_values.allocated() || s.pred_values.size() < total || !s.pred_columns.allocated() ||
      s.pred_columns.columns() < total || s.pred_columns.rows() < 2)
    return;
  if (s.pred_columns(1, 1) == prediction_bad_key) {
    eht_add(errh, {.message = "prediction aborted: insufficient space for absorption", .etype = etype_warning});
    return;
  }
  // The last iteration did not reach the absorption: nothing to report.
  if (s.pred_values(1) == prediction_unabsorbed) {
    eht_add(errh, {.message = "no predictions are reported: the last iteration did not form them", .etype = etype_warning});
    return;
  }
  Report_run run{.errh = errh, .in = in, .store = store, .r = r, .s = s, .total = total, .levels = in.levels};
  if (listing) {
    run.pvs_unit = open_pvslu(errh, in.output_folder, in.base_name, in.title);
    if (errh.terminate) return;
    if (run.pvs_unit != pvs_no_unit)
      write_pvs_preamble(run.pvs_unit, r.nptabl.columns() >= 1 && r.nptabl(npt_association, 1) > 0);
  }
  i64 p = 0;
  for (i64 ip = 1; ip <= r.npstmt && p >= 0 && !errh.terminate; ++ip) {
    if (r.nptabl(npt_status, ip) < 0) continue;
    p = run.statement(ip, p);
  }
  if (run.pvs_unit != pvs_no_unit) fu_close(run.pvs_unit);
  if (p >= 0 && !errh.terminate && p != total) run.labelling_error(p);
}

}  // namespace tarvex
