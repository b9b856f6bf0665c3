// What the term set-up reads of the fit for one factor table pass: the
// per-field summary (MinNon0, Mean, MaxNon0, StndDevn), the missing and
// zero counts, the level-label keys, the job's fields of special roles and
// the term list. Built once per call of aidsum; the checks of covariates,
// conditions and markers take it by reference.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "json/communication_type.hpp"
#include "design/design.hpp"

namespace tarvex {

struct Aidsum_context {
  const Design_view& core;
  Communication& comm;
  std::int64_t n_fields = 0;   // data fields with a summary
  std::int64_t n_records = 0;
  std::int64_t n_traits = 0;

  Factor_tables& t() const { return core.factors; }
  bool field_ok(std::int64_t f) const { return f >= 1 && f <= n_fields; }
  double stat(std::int64_t row, std::int64_t f) const {
    const Array2<double>& s = core.fit_job.column_summary;
    return field_ok(f) && f <= s.ubound2() ? s(row, f) : 0.0;
  }
  double min_non0(std::int64_t f) const { return stat(1, f); }
  double mean(std::int64_t f) const { return stat(2, f); }
  double max_non0(std::int64_t f) const { return stat(3, f); }
  double std_devn(std::int64_t f) const { return stat(4, f); }
  std::int64_t missing(std::int64_t f) const {
    const Array1<std::int64_t>& m = core.fit_job.missing_counts;
    return f >= 1 && f <= m.ubound() ? m(f) : 0;
  }
  std::int64_t zeros(std::int64_t f) const {
    const Array1<std::int64_t>& z = core.fit_job.zero_counts;
    return f >= 1 && f <= z.ubound() ? z(f) : 0;
  }
  // The level-label key of field f (0 when the field has none).
  std::int64_t key(std::int64_t f) const {
    const Array1<std::int16_t>& k = core.data_fields.fldfac;
    return f >= 1 && f <= k.ubound() ? k(f) : 0;
  }
  std::int64_t fllkey(std::int64_t row, std::int64_t key) const {
    const Array2<std::int64_t>& k = core.level_labels.fllkey;
    return key >= 1 && key <= k.ubound2() ? k(row, key) : 0;
  }
  bool declared(std::int64_t k) const {
    const Array1<std::int64_t>& b = core.data_fields.facaux;
    return k >= 1 && k <= b.ubound() && k < b(k);
  }
  bool is_model_term(std::int64_t k) const {
    for (std::int64_t i = 1; i <= core.terms.nfactp; ++i)
      if (core.terms.neword(i) == k) return true;
    return false;
  }
  bool is_response_field(std::int64_t f) const {
    const Array1<std::int64_t>& r = core.fit_job.trait_column_map;
    for (std::int64_t i = r.lbound(); i <= r.ubound(); ++i)
      if (r(i) == f) return true;
    return false;
  }
  bool is_weights_field(std::int64_t f) const { return f >= 1 && f == core.fit_job.ncol; }
  // The data field of the model's offset variable ("offset" of the model
  // options).
  bool is_offset_field(std::int64_t f) const {
    const std::int64_t o = core.model_parse.offset_factor;
    return f >= 1 && o >= 1 && o <= core.factors.nfact && core.factors.inter(inter_column, o) + 1 == f;
  }
  std::string name(std::int64_t k) const;
};

// Levels beyond the largest level the data use that are still formed; a
// count further above the data is cut to the data's levels. Kept small: a
// level may cost far more than an equation (at() forms a term per level, a
// factor-analytic or unstructured model a dense block over them).
inline constexpr std::int64_t unused_levels_kept = 1000;

// Relationship-matrix ids every job registers (1 and 2); a file's matrix
// takes the next.
inline constexpr std::int64_t job_relationship_ids = 2;

// A factor whose records carry its level numbers (field f of variable k,
// largest code n), with codes far above their count: the codes the records
// use are renumbered in code order after any relationship matrix's levels,
// the field labelled by its codes, n set to the levels formed, with a note.
// Unchanged when anything needs every level. False when a terminating error
// stopped it.
bool compact_sparse_level_codes(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f,
                                std::int64_t& n);

// Nearest whole number, halves away from zero; 0 for a value beyond the
// 8-byte range (the callers compare it with sizes, where 0 means none).
inline std::int64_t nearest_whole(double x) {
  return std::abs(x) < 9.2e18 ? static_cast<std::int64_t>(std::llround(x)) : 0;
}
// The whole part, truncated toward zero, with the same guard.
inline std::int64_t whole_part(double x) { return std::abs(x) < 9.2e18 ? static_cast<std::int64_t>(x) : 0; }

// The rules of the second pass for variables that are not factors with
// counted levels: conditions, trigonometric and power terms, contrasts,
// marker terms and covariates. False when a terminating error ended the pass.
bool aidsum_covariate_checks(Error_handler& errh, Aidsum_context& c, std::int64_t k);

// What the summary table shows for column j of a variable read from the
// data: "Variate" (a response, or a variate column), "Weight", "j g" for
// the later columns of a group, else "Covariate".
std::string covariate_column_description(const Aidsum_context& c, std::int64_t k, std::int64_t j);

// The model-term summary table: where it goes, chosen once per fit, and
// its header and the rows of factor k (one per field of a grouped
// variable) written as the second pass settles them.
struct Summary_destination {
  std::optional<std::int32_t> unit;  // none: nothing is printed
  bool wide = false;                 // from 100,000 records
  bool debug = false;                // the debug channel, flushed at the end
};
Summary_destination aidsum_summary_destination(const Aidsum_context& c, const Error_handler& errh);
void aidsum_summary_header(const Summary_destination& d);
void aidsum_summary_rows(const Aidsum_context& c, const Summary_destination& d, std::int64_t k);

// The first pass: the bases of the spl, fac, pol, leg and bis terms formed
// from the records, their store entries, register rows and sizes. False when
// a terminating error ended the pass.
bool aidsum_basis_terms(Error_handler& errh, Aidsum_context& c);

}  // namespace tarvex
