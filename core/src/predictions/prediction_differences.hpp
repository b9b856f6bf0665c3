// Tables a predict statement may ask for beside its SEDs, all formed from
// its predicted values and their variance matrix: the t statistics of the
// pairwise differences with Tukey and Bonferroni critical values
// ("TABLE_PREDICT_TDIFF_<i>", "TABLE_PREDICT_TDIFF_CRITICAL1_<i>", and for a
// two-way table over two error strata "TABLE_PREDICT_TDIFF_CRITICAL2_<i>"
// at the combined DF), the
// second-stage weights (the diagonal of the inverse variance matrix of the
// estimable predictions, "TABLE_PREDICT_HERON_<i>") and user contrasts of
// the predictions with their standard errors
// ("TABLE_PREDICT_CONSTRAST_<i>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// The n predictions of one statement: columns p + 1 .. p + n of the fit's
// prediction store. Prediction k (1..n) is column p + k; cov(i, j), i <= j,
// lies at columns(1, j) + i when i is no earlier than the start of j's
// group (|columns(2, j)|), and is 0 otherwise; a column whose code
// (columns(2, ·)) is not positive is not estimable.
struct Statement_predictions {
  const Array1<double>& values;
  const Array1<double>& var;
  const Array2<std::int64_t>& columns;
  std::int64_t p = 0;
  std::int64_t n = 0;

  double value(std::int64_t k) const;
  double variance(std::int64_t k) const;
  double covariance(std::int64_t j, std::int64_t k) const;
  bool estimable(std::int64_t k) const;
};

// One error stratum of the fit: its degrees of freedom and its variance.
struct Error_stratum {
  double df = 0.0, variance = 0.0;
};

// The model terms that stand for a statement's first and second classify
// factors, by name, with their denominator degrees of freedom (0 when the
// factor is not a fixed term or the fit formed no DDF for it) and their
// factors' numbers of levels; the fit's error strata in their table's order
// (empty when the fit formed none).
struct Tdiff_terms {
  std::string name1, name2;
  double ddf1 = 0.0, ddf2 = 0.0;
  std::int64_t levels1 = 0, levels2 = 0;
  std::vector<Error_stratum> strata;
};

// Frame "L_TDIFF". `fmt` is the number format of the value column.
void l_tdiff(Error_handler& errh, Output_table_store& store, const Statement_predictions& pv, std::int64_t ip,
             bool estimable_only, std::string_view fmt, const Tdiff_terms& terms);

// Frame "L_HERON". Only estimable predictions take part; with `scale` other
// than 1 the weights times `scale` are reported as effective replication.
void l_heron(Error_handler& errh, Output_table_store& store, const Statement_predictions& pv, std::int64_t ip,
             double scale);

// K contrasts of the n predictions, `coefficients` holding K·n values
// contrast after contrast. Reports through the caller's frame.
void l_contrast(Error_handler& errh, Output_table_store& store, const Statement_predictions& pv, std::int64_t ip,
                const std::vector<double>& coefficients);

// The denominator DF that the store's Wald table gives the term labelled
// `name`; 0 when there is no such table, row or value.
double wald_term_ddf(const Output_table_store& store, std::string_view name);

// The error strata of the store's stratum variance table, in its order;
// empty when there is no such table.
std::vector<Error_stratum> error_strata(const Output_table_store& store);

// The combined denominator DF of a two-way table whose factors' terms lie in
// two error strata: g1 and g2 are the strata of the first and second
// factor's terms, levels1 and levels2 the factors' numbers of levels. The
// stratum with fewer DF is `chosen` (1 or 2; 2 on equal DF): contrasts at the
// same level of its factor take the other stratum's DF, all other contrasts
// the combined DF returned.
double combined_ddf(const Error_stratum& g1, std::int64_t levels1, const Error_stratum& g2, std::int64_t levels2,
                    int& chosen);

}  // namespace tarvex
