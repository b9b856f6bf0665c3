// The fit job driver's own checks and settings between its stages (see
// aidata_body_steps.hpp). They read and write the fit state's tables in
// place; indices that come from the tables are checked against the arrays
// before use, so a table a stage left short ends the job with a message
// instead of reading past an array.
#include "fit_job/aidata_body_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "alloc_utils.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Masks below this value pass through debug_mask_override unchanged. At or above it, the excess
// over the base becomes the mask.
inline constexpr std::int64_t debug_override_base = 9999;
// Marker for a missing gamma. l_adjust_nfrstg compares it with ==, so only a value stored as
// exactly this double counts as missing.
inline constexpr double missing_value = -1e-37;
// Also the lower bound of the iterative codes: choose_solver leaves any smaller code with its
// iteration limit untouched.
inline constexpr std::int64_t pcg_blup = 4;
inline constexpr std::int64_t large_model_equations = 100000;

// Gives an empty string for an index outside the name table, so messages can be built from indices
// nobody has checked yet.
std::string name_of(const Factor_tables& t, std::int64_t f) {
  if (f < 1 || f > t.facnam.a.ubound()) return {};
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

// Once this returns true, flevel(f), nlev(f) and the column inter(.., f) can be read without
// another upper bound check. The name table is not covered; name_of tests that bound itself.
bool valid_factor(const Factor_tables& t, std::int64_t f) {
  return f >= 1 && f <= t.nfact && f <= t.flevel.ubound() && f <= t.nlev.ubound() && t.inter.allocated() &&
         f <= t.inter.ubound2();
}

}  // namespace

// Splits an override request from a plain mask. For example 10007 gives mask 8 with override_set
// true, 9999 alone gives debug_all_categories, and 12 comes back as 12 with override_set false.
std::int64_t debug_mask_override(std::int64_t mask, bool& override_set) {
  override_set = false;
  if (mask < debug_override_base) return mask;
  override_set = true;
  const std::int64_t rest = mask - debug_override_base;
  return rest == 0 ? debug_all_categories : rest;
}

void l_add_bi_uni_mult_info_line(const Communication& comm, const Fit_job_state& job, const Factor_tables& factors,
                                 const Text_output& out) {
  if (!comm.output_to_file) return;
  const Array1<std::int64_t>& responses = job.response_list;
  // A position past the end of the list reads as 0, which the multivariate branch below takes as
  // the end of the responses.
  auto response = [&](std::int64_t i) -> std::int64_t {
    return responses.allocated() && i <= responses.ubound() ? responses(i) : 0;
  };
  // Pads or cuts the name to factor_name_width, so the univariate heading has a fixed width,
  // unlike the trimmed names in the other headings.
  auto full_name = [&](std::int64_t f) -> std::string {
    std::string n = f >= 1 && f <= factors.facnam.a.ubound() ? factors.facnam.a(f) : std::string();
    n.resize(static_cast<std::size_t>(factor_name_width), ' ');
    return n;
  };
  if (job.nresp == 1) {
    out.write(unit_listing, fformat("(/, a, 'variate analysis of ', a)", {std::string(" Uni"), full_name(job.nyfac)}) + "\n");
  } else if (job.nresp == 2) {
    // The second response may be stored with a negative sign, so its absolute value is used to
    // find the name.
    const std::string names = name_of(factors, response(1)) + " and " + name_of(factors, std::abs(response(2)));
    out.write(unit_listing, fformat("(/, a, 'variate analysis of ', a)", {std::string(" Bi"), names}) + "\n");
  } else {
    out.write(unit_listing, fformat("(/,a)", {std::string(" Multivariate analysis of")}) + "\n");
    for (std::int64_t i = 1; i <= job.nresp; ++i) {
      if (response(i) < 1) break;
      out.write(unit_listing, fformat("(1x, a)", {name_of(factors, response(i))}) + "\n");
    }
    write_line(out, unit_listing, "");
  }
}

// Lists the known matrices from id 2 upwards, one line each. The printed number is the id less 2,
// so id 2 appears as GIV0.
void l_print_some_things(const Communication& comm, const Fit_job_state& job, const Text_output& out) {
  const Ainv_mtxs& store = job.known_matrices;
  if (!comm.output_to_file || !store.m.allocated() || store.mused == 0 || job.relationship_id_count < 2) return;
  for (std::int64_t k = 2; k <= job.relationship_id_count; ++k) {
    if (!store.ainv_pos.allocated() || k > store.ainv_pos.ubound()) break;
    const std::int64_t position = adjust_ainv_pm_integer_i8b(store.ainv_pos(k));
    // A position outside the store skips only this matrix, while an id past the end of ainv_pos
    // ends the listing, since larger ids would be past it too.
    if (position < 1 || position > store.m.ubound()) continue;
    const Ainv_mtx& m = store.m(position);
    if (m.nrow < 1) continue;
    std::string name(without_trailing_blanks(m.name.value_or("")));
    // Short names are padded to 12 characters to keep the number columns aligned. Longer names are
    // printed whole and push the columns right.
    if (name.size() < 12) name.resize(12, ' ');
    // For matrices with these name prefixes the last column shows the first stored element of the
    // inverse instead of ldet, or 0.0 when no elements are held.
    const bool first_value = name.starts_with("Cov_AD") || name.starts_with("Dominance") ||
                             name.starts_with("H_Dominance");
    double value = m.ldet;
    if (first_value) value = m.ainv.allocated() && m.ainv.size() > 0 ? m.ainv(m.ainv.lbound()) : 0.0;
    out.write(unit_listing,
              fformat("(' GIV', i0, 2x, a, 2i8, f12.2)", {k - 2, name, m.nrow, m.storage_type, value}) + "\n");
  }
}

// Moves first_free past leading gammas that are zero or missing. With first_free 3, last 6 and
// gammas(3..5) = 0, missing, 0.8 it stops at 5. It never passes last, even if gammas(last) is
// zero, and does not move when it starts outside the array.
void l_adjust_nfrstg(std::int64_t& first_free, std::int64_t last, const Array1<double>& gammas) {
  while (first_free < last && gammas.allocated() && first_free >= gammas.lbound() && first_free <= gammas.ubound() &&
         (gammas(first_free) == 0.0 || gammas(first_free) == missing_value)) {
    ++first_free;
  }
}

// Fills term_submodels with one mark per model term and sets nsubmd to the largest.
// l_check_model_terms later reads these marks, so they must be in place before it runs.
void l_set_submodels(Error_handler& errh, Core_data& core) {
  Fit_job_state& job = core.fit_job;
  const std::int64_t nfactp = core.terms.nfactp;
  reallocate_integer_i8b_1d(errh, job.term_submodels, {.n = nfactp, .keep = true, .exact = true, .fill = 0});
  if (errh.terminate) return;
  // The marks are the ones the model parse read from the job's terms
  // ("submodel" of a term, a linked group or a formula part).
  for (std::int64_t l = 1; l <= nfactp; ++l) {
    const bool marked = core.terms.submds.allocated() && l <= core.terms.submds.ubound();
    job.term_submodels(l) = marked ? core.terms.submds(l) : 0;
  }
  // Without imputation the marks have no effect: all are cleared, and nsubmd becomes 0 as long as
  // there is at least one term.
  if (core.impute == 0) job.term_submodels.fill(0);
  job.nsubmd = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t l = 1; l <= nfactp; ++l) job.nsubmd = std::max(job.nsubmd, job.term_submodels(l));
}

// Numbers the traits by walking the responses in order, and for each trait k stores its factor and
// the data field it is read from. The field is the factor's zero-based column offset plus a
// one-based step: with offset 4, three levels and nlev other than 1, the traits read fields 5, 6
// and 7.
void l_set_trait_maps(Error_handler& errh, const Communication& comm, Core_data& core) {
  Fit_job_state& job = core.fit_job;
  const Factor_tables& t = core.factors;
  const std::int64_t n = std::max(job.lbin, job.ntrait);
  job.trait_column_map = Array1<std::int64_t>::sized(std::max<std::int64_t>(n, 0));
  job.trait_factor_map = Array1<std::int64_t>::sized(std::max<std::int64_t>(n, 0));
  std::int64_t k = 0;
  const std::int64_t nresponses = job.response_list.allocated() ? job.response_list.ubound() : 0;
  for (std::int64_t i = 1; i <= nresponses && k < n; ++i) {
    const std::int64_t r = job.response_list(i);
    // An entry below 1 ends the response list, while a positive but invalid factor number is just
    // passed over.
    if (r < 1) break;
    if (!valid_factor(t, r)) continue;
    for (std::int64_t m = 1; m <= t.flevel(r) && k < n; ++m) {
      ++k;
      job.trait_factor_map(k) = r;
      // With nlev 1 every level shares one field, so the offset is not stepped by m. The walk over
      // the levels then stops once ntrait traits are mapped; a response with three levels and
      // ntrait 1 gets a single entry.
      if (t.nlev(r) == 1) {
        job.trait_column_map(k) = t.inter(inter_column, r) + 1;
        if (k >= job.ntrait) break;
      } else {
        job.trait_column_map(k) = t.inter(inter_column, r) + m;
      }
    }
  }
  if (job.ntrait >= 2) {
    bool has_trait_term = false;
    for (std::int64_t f = 1; f <= t.nfact && t.inter.allocated() && f <= t.inter.ubound2(); ++f) {
      if (t.inter(inter_code, f) == fcode_trait) has_trait_term = true;
    }
    // Only a warning: the multivariate job goes on without a trait term.
    if (!has_trait_term) {
      eht_add(errh, "it is usual to include " + std::string(without_trailing_blanks(comm.variable_name_trait)) +
                        " in the multivariate analysis model",
              etype_warning);
    }
  }
}

// Checks every term's factor number and collects what later stages need from the terms:
// submodel_flag, mvterm and the final submds. It returns false only for an invalid factor. A
// failed reallocation returns true, and the caller learns of it from errh.terminate.
bool l_check_model_terms(Error_handler& errh, Core_data& core) {
  Fit_job_state& job = core.fit_job;
  Term_table& terms = core.terms;
  const Factor_tables& t = core.factors;
  job.submodel_flag = false;
  for (std::int64_t l = 1; l <= terms.nfactp; ++l) {
    const std::int64_t f = terms.neword(l);
    // Zero and negative entries are places without an active term, such as the -f that
    // drop_duplicate_terms writes, so they are not errors.
    if (f < 1) continue;
    if (f > t.nfact || !valid_factor(t, f)) {
      eht_add(errh, {.message = "issue occurred trying to set up the model, I = " + std::to_string(l) +
                                ", NEWORD(I) = " + std::to_string(f) + ", NFACT = " + std::to_string(t.nfact),
                     .etype = etype_internal,
                     .terminate = false});
      return false;
    }
    const std::int64_t submodel = l <= job.term_submodels.ubound() ? job.term_submodels(l) : 0;
    // When imputing, a term with no noeff value of its own takes its submodel number. A value
    // already set is kept.
    if (core.impute >= 1 && terms.noeff(l) == 0) terms.noeff(l) = submodel;
    if (submodel >= 1) job.submodel_flag = true;
    // Stores the factor number, not the term position. If several terms carry this code, the last
    // one is kept.
    if (t.inter(inter_code, f) == fcode_missing_value_term) job.mvterm = f;
  }
  // Sized for the larger of the term and factor counts, and places beyond the terms are filled
  // with 0.
  reallocate_integer_i8b_1d(errh, terms.submds, {.n = std::max(terms.nfactp, t.nfact), .keep = true, .fill = 0});
  if (errh.terminate) return true;
  for (std::int64_t l = 1; l <= terms.nfactp; ++l) {
    // Unless some term has a mark of 1 or more, all marks are written as 0, negative ones
    // included.
    terms.submds(l) = job.submodel_flag && l <= job.term_submodels.ubound() ? job.term_submodels(l) : 0;
  }
  return true;
}

bool l_set_nycol(Error_handler& errh, Core_data& core) {
  Fit_job_state& job = core.fit_job;
  const Factor_tables& t = core.factors;
  // The stored offset can be negative, so its absolute value is taken before turning it into a
  // one-based field: -6 gives field 7. With an invalid nyfac, nycol keeps its earlier value, and
  // that is what the message below shows.
  if (job.nyfac >= 1 && valid_factor(t, job.nyfac)) job.nycol = std::abs(t.inter(inter_column, job.nyfac)) + 1;
  if (job.nyfac < 1 || !valid_factor(t, job.nyfac) || job.nycol > job.lbin) {
    eht_add(errh, {.message = "invalid analysis trait number, NYFAC = " + std::to_string(job.nyfac) +
                              ", NYCOL = " + std::to_string(job.nycol) + ", LBIN = " + std::to_string(job.lbin),
                   .etype = etype_internal,
                   .terminate = false});
    return false;
  }
  return true;
}

// Settles asuv and mvterm together. Two traits with a family code of 2 or more, not multinomial,
// and asuv and mvterm both 0 end with asuv 1, the GLM flag 1 and mvterm -2. Two traits whose
// family and link codes are all below 2 keep asuv 0 and get mvterm -1.
void set_missing_value_mode(std::int64_t& asuv, std::int64_t& mvterm, std::int64_t& multivariate_glm_flag,
                            std::int64_t ntrait, const std::array<std::int64_t, 2>& families,
                            const std::array<std::int64_t, 2>& links) {
  // The value passed in is kept because the next block may change asuv, and the multinomial test
  // must still see the original.
  const std::int64_t a = asuv;
  if (a == 0 && ntrait >= 2 &&
      (families[0] >= 2 || links[0] >= 2 || families[1] >= 2 || links[1] >= 2 || mvterm > 0)) {
    asuv = 1;
    multivariate_glm_flag = 1;
  }
  if (a == 0 && families[0] == family_multinomial) {
    // Takes back the 1 that the block above may have set, but leaves multivariate_glm_flag as it
    // is.
    asuv = 0;
    if (mvterm == 0 && ntrait >= 2) mvterm = -1;
    return;
  }
  // A missing value term found in the model, or a code set earlier, is not overwritten.
  if (mvterm != 0) return;
  if (asuv == 1) {
    if (ntrait >= 2) mvterm = -2;
  } else if (ntrait >= 2 || asuv >= 2) {
    mvterm = -1;
  }
}

// Returns 0 when the grid can be filled out and -1 when it cannot.
std::int64_t l_grid_fill_state(Error_handler& errh, const Core_data& core) {
  const std::int64_t row = core.rowfactor;
  const std::int64_t column = core.columnfactor;
  const Factor_tables& t = core.factors;
  if (row < 1 || column < 1) return -1;
  // Needs the positive factor number that l_check_model_terms stores. The codes -1 and -2 from
  // set_missing_value_mode do not count as mv being in the model.
  if (core.fit_job.mvterm < 1) {
    eht_add(errh, "you must include mv in the linear model if you want to fill-out the spatial grid", etype_notice);
    return -1;
  }
  // True when the factor is read from the data field with its own number, for example factor 3
  // with column offset 2. Both row and column must pass.
  auto own_field = [&](std::int64_t f) { return valid_factor(t, f) && t.inter(inter_column, f) + 1 == f; };
  return own_field(row) && own_field(column) ? 0 : -1;
}

// Turns a one-trait multinomial response into one trait per threshold. It rewrites ntrait and both
// trait maps, so it relies on nycol from l_set_nycol and the maps from l_set_trait_maps. Other
// families only get responses_per_record 1.
void l_set_threshold_traits(Error_handler& errh, const Communication& comm, Core_data& core) {
  Fit_job_state& job = core.fit_job;
  Factor_tables& t = core.factors;
  if (job.family_codes[0] != family_multinomial) {
    job.responses_per_record = 1;
    return;
  }
  job.responses_per_record = 2;
  const std::int64_t k = job.threshold_count;
  if (k == 1) {
    eht_add(errh, {.message = "issue in the threshold model specification, unexpected number of threshold levels (" +
                              std::to_string(k) + ")",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  // With as many traits as thresholds already, or no thresholds given, nothing needs expanding.
  if (k <= job.ntrait) return;
  bool ok = job.ntrait == 1;
  const std::int64_t c = job.nycol;
  if (ok && c >= 1 && job.column_summary.allocated() && c <= job.column_summary.ubound2()) {
    const auto smallest = static_cast<std::int64_t>(job.column_summary(5, c));
    const auto largest = static_cast<std::int64_t>(job.column_summary(6, c));
    // Class values must start at 1 or lower and go past the number of thresholds: three thresholds
    // with classes 1 to 4 pass, but a largest class of 3 is refused.
    ok = smallest <= 1 && largest > k;
  } else {
    ok = false;
  }
  if (!ok) {
    eht_add(errh, {.message = "issue in the threshold model specification", .etype = etype_error, .terminate = true});
    return;
  }
  // The first entries are saved before the maps are resized, because all k new traits are read
  // from that same field and factor.
  const std::int64_t first_field = job.trait_column_map.size() >= 1 ? job.trait_column_map(1) : 0;
  const std::int64_t first_factor = job.trait_factor_map.size() >= 1 ? job.trait_factor_map(1) : 0;
  job.ntrait = k;
  reallocate_integer_i8b_1d(errh, job.trait_column_map, {.n = k, .keep = true, .exact = false, .fill = 0});
  reallocate_integer_i8b_1d(errh, job.trait_factor_map, {.n = k, .keep = true, .exact = false, .fill = 0});
  if (errh.terminate) return;
  for (std::int64_t i = 1; i <= k; ++i) {
    job.trait_column_map(i) = first_field;
    job.trait_factor_map(i) = first_factor;
  }
  for (std::int64_t f = 1; f <= t.nfact && valid_factor(t, f); ++f) {
    if (t.inter(inter_code, f) == -9 && same_padded_text(t.facnam.a(f), comm.variable_name_trait)) {
      // The trait factor must have as many levels as the new ntrait, so its level count is updated
      // along with it.
      t.flevel(f) = job.ntrait;
      break;
    }
  }
}

// Turns running totals into statistics in place: row 2 goes from sum to mean and row 4 from sum of
// squares to standard deviation, while rows 1 and 3 hold the minimum and maximum. It must run once
// per set of totals, as a second pass would treat means as sums. Values 1, 2, 3 give sum 6 and
// squares 14, so mean 2 and deviation sqrt((14 - 12) / 2) = 1.
void adjust_data_summary(Error_handler& errh, Array2<double>& summary, std::int64_t lbin, std::int64_t records_read,
                         const Array1<std::int64_t>& missing_counts, std::int64_t nycol,
                         const Array1<std::int64_t>& zero_counts) {
  if (!summary.allocated()) return;
  const std::int64_t fields = std::min(lbin, summary.ubound2());
  for (std::int64_t i = 1; i <= fields; ++i) {
    // A minimum above the maximum means no value was ever recorded, so the starting limits are
    // replaced by zeros.
    if (summary(1, i) > summary(3, i)) {
      for (std::int64_t r = 1; r <= 4; ++r) summary(r, i) = 0.0;
      continue;
    }
    const std::int64_t missing = i <= missing_counts.ubound() ? missing_counts(i) : 0;
    // With no valid records the mean would divide by zero, so the field is left as it is.
    if (missing >= records_read) continue;
    const auto n = static_cast<double>(records_read - missing);
    const double sum = summary(2, i);
    const double mean = sum / n;
    summary(2, i) = mean;
    double w = summary(4, i) - mean * sum;
    // For one value n - 1 would be 0, and for two it would be 1 and change nothing, so the
    // division starts at three.
    if (records_read - missing > 2) w /= n - 1.0;
    // Rounding can leave a tiny or negative remainder for a constant field; it becomes 0 instead
    // of reaching sqrt.
    summary(4, i) = w < 1e-12 ? 0.0 : std::sqrt(w);
  }
  if (nycol < 1 || nycol > summary.ubound2()) return;
  const bool no_zeros = nycol > zero_counts.ubound() || zero_counts(nycol) == 0;
  // A response fixed at zero stops the job, and so does one without any values, since its limits
  // were zeroed above. A fixed nonzero value stops it only if no zeros were counted: limits 5 and
  // 5 with three zeros counted pass.
  if (summary(3, nycol) - summary(1, nycol) == 0.0 && (summary(3, nycol) == 0.0 || no_zeros)) {
    eht_add(errh, {.message = "no variation in the response variable", .etype = etype_error, .terminate = true});
  }
}

bool l_binomial_count_flag(const Core_data& core) {
  const Fit_job_state& job = core.fit_job;
  const Factor_tables& t = core.factors;
  const Array2<double>& s = job.column_summary;
  // Row 3 is the field's maximum. A maximum of 1 fits 0/1 data or proportions, so only a larger
  // one marks the response as counts.
  auto largest_above_one = [&](std::int64_t field) {
    return s.allocated() && field >= 1 && field <= s.ubound2() && s(3, field) > 1.0;
  };
  bool counts = false;
  if (job.family_codes[0] == family_binomial && job.ncol >= 1) counts = largest_above_one(job.nycol);
  if (job.family_codes[1] == family_binomial && job.second_total_field >= 1) {
    const std::int64_t second = job.response_list.size() >= 2 ? std::abs(job.response_list(2)) : 0;
    counts = valid_factor(t, second) && largest_above_one(t.inter(inter_column, second) + 1);
  }
  return counts;
}

// Keeps the first occurrence of each factor and closes the gaps in the parallel term arrays. Terms
// 5, 7, 5, 9 become 5, 7, 9, 0 and nfactp drops from 4 to 3, with a warning for the second 5.
void drop_duplicate_terms(Error_handler& errh, Core_data& core) {
  Term_table& terms = core.terms;
  const Factor_tables& t = core.factors;
  Array1<std::int64_t> first_term;
  // Indexed by factor number; 0 means the factor has not been met yet, otherwise the entry is the
  // term's position before compaction, which the warning reports.
  if (!first_term.try_allocate(1, t.nfact, 0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = t.nfact});
    return;
  }
  std::int64_t kept = 0;
  auto length = [](const auto& a) -> std::int64_t { return a.allocated() ? a.ubound() : 0; };
  // The scan stops at the shortest of the arrays it moves entries in, so no move can run past one
  // of them.
  const std::int64_t last =
      std::min({t.nfact, length(terms.neword), length(terms.gammas), length(terms.noeff)});
  for (std::int64_t l = 1; l <= last; ++l) {
    const std::int64_t f = terms.neword(l);
    if (f < 1 || f > t.nfact) continue;
    if (first_term(f) != 0) {
      eht_add(errh, "second occurrence of " + name_of(t, f) + " is droped from the model [" +
                        std::to_string(first_term(f)) + ", " + std::to_string(l) + "]",
              etype_warning);
      terms.neword(l) = -f;
      continue;
    }
    first_term(f) = l;
    ++kept;
    // kept never exceeds l, so entries move only towards the front and cannot overwrite a term
    // that is still to be read.
    if (kept < l) {
      terms.neword(kept) = terms.neword(l);
      terms.gammas(kept) = terms.gammas(l);
      if (l <= terms.submds.ubound()) terms.submds(kept) = terms.submds(l);
      terms.noeff(kept) = terms.noeff(l);
      terms.neword(l) = 0;
      terms.gammas(l) = 0.0;
    }
  }
  // The kept terms are 1..kept: the places after them are emptied and the
  // term count follows, so that no later stage meets a dropped or emptied
  // place among the terms (a fixed term given again as random left one).
  if (kept < terms.nfactp && kept < last) {
    for (std::int64_t l = kept + 1; l <= std::min(terms.nfactp, last); ++l) {
      terms.neword(l) = 0;
      terms.gammas(l) = 0.0;
      terms.noeff(l) = 0;
      if (l <= length(terms.submds)) terms.submds(l) = 0;
    }
    terms.nfactp = kept;
  }
}

void l_check_before_design(Error_handler& errh, const Communication& comm, Core_data& core) {
  const Fit_job_state& job = core.fit_job;
  const Factor_tables& t = core.factors;
  if (job.lbin < job.ncol) {
    eht_add(errh, {.message = "unexpected number of columns, NCOL = " + std::to_string(job.ncol) +
                              ", LBIN = " + std::to_string(job.lbin),
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  if (job.family_codes[0] == family_multinomial) {
    bool fitted = false;
    for (std::int64_t l = 1; l <= core.terms.nfactp; ++l) {
      const std::int64_t f = core.terms.neword(l);
      // Only positive entries count, so a trait term that was dropped as a duplicate or emptied
      // does not satisfy this check.
      if (f >= 1 && f <= t.nfact && same_padded_text(t.facnam.a(f), comm.variable_name_trait)) fitted = true;
    }
    if (!fitted) {
      eht_add(errh, {.message = "the model term \"" + std::string(without_trailing_blanks(comm.variable_name_trait)) +
                                "\" must be fitted in multinomial models to model the Thresholds",
                     .etype = etype_error,
                     .terminate = true});
    }
  }
}

// Makes zeroed room for records x traits x responses per record, for example 1000 x 3 x 2 = 6000
// values. Both ntrait and responses_per_record can change in l_set_threshold_traits, so the sizing
// has to follow it.
void l_size_working_responses(Error_handler& errh, Core_data& core) {
  Fit_job_state& job = core.fit_job;
  job.working_responses.deallocate();
  const std::int64_t records = std::max<std::int64_t>(job.records_stored, 0);
  const std::int64_t traits = std::max<std::int64_t>(job.ntrait, 0);
  const std::int64_t per_record = std::max<std::int64_t>(job.responses_per_record, 0);
  std::int64_t n = 0;
  // The products are checked for overflow before allocating; a wrapped product could otherwise
  // pass as a small valid size. Overflow is reported the same way as a failed allocation.
  if (__builtin_mul_overflow(records, traits, &n) || __builtin_mul_overflow(n, per_record, &n) ||
      !job.working_responses.try_allocate(1, n, 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = n});
  }
}

// Walks the terms while equation holds the first equation number of the current one, and records
// where the nesting factor enters. With term sizes 1, 10 and 4 the third term starts at equation
// 12.
void resolve_nesting(Error_handler& errh, const Communication& comm, Core_data& core, const Text_output& out) {
  Fit_job_state& job = core.fit_job;
  const Factor_tables& t = core.factors;
  if (job.nesting_value < 1) return;
  std::int64_t nest = job.nesting_value;
  std::int64_t equation = 1;
  bool recorded = false;
  for (std::int64_t l = 1; l <= core.terms.nfactp; ++l) {
    const std::int64_t f = core.terms.neword(l);
    if (!valid_factor(t, f)) continue;
    // nlev 0 together with left and right parts marks a compound term; it matches if it is the
    // nesting factor or has it on either side.
    if (t.nlev(f) == 0 && (f == nest || t.inter(inter_left, f) == nest || t.inter(inter_right, f) == nest)) {
      if (comm.output_to_file) {
        out.write(unit_listing,
                  fformat("(' Equation ordering: nesting on ', a24, 2i7)",
                          {t.facnam.a(f), t.inter(inter_left_levels, f), t.inter(inter_right_levels, f)}) +
                      "\n");
      }
      job.nesting_entry = {equation, t.inter(inter_left_levels, f), l};
      recorded = true;
      break;
    }
    if (t.nlev(f) != 0 && f == nest) {
      job.nesting_entry = {equation, 1, l};
      recorded = true;
      nest = equation;
    }
    // The term's own size is preferred, with the factor's level count standing in where term_sizes
    // is too short. A wrong size would shift the start of every later term.
    const std::int64_t size = l <= job.term_sizes.ubound() ? job.term_sizes(l) : t.flevel(f);
    equation += size;
  }
  if (recorded) return;
  const std::string name = job.nesting_value <= t.nfact
                               ? name_of(t, job.nesting_value)
                               : std::string(without_trailing_blanks(fformat("('Factor',I4,10X)", {job.nesting_value})));
  eht_add(errh, "!NEST qualifier ignored, " + name + " was not found in the model", etype_warning);
  // Clearing the value makes a later call return at once instead of repeating the search and the
  // warning.
  job.nesting_value = 0;
}

// A limit given by the user is returned unchanged. Otherwise imputation gets 11 iterations per
// unit of impute, so 3 gives 33, and other jobs get 100.
std::int64_t default_maxiterations(std::int64_t maxiterations, std::int64_t impute) {
  if (maxiterations != maxiterations_not_given) return maxiterations;
  return impute >= 1 ? 11 * impute : 100;
}

void choose_solver(Error_handler& errh, std::int64_t& blup, std::int64_t& maxiterations,
                   const std::array<std::int64_t, 2>& families, const std::array<std::int64_t, 2>& links,
                   std::int64_t n_equations) {
  // Only a plain Gaussian identity model with blup 1 is switched to PCG, and only above the limit:
  // exactly 100000 equations keep blup 1.
  if (blup == 1 && families[0] == family_gaussian && links[0] == link_identity &&
      n_equations > large_model_equations) {
    blup = pcg_blup;
  }
  if (blup < pcg_blup) return;
  eht_add(errh,
          "use  !BLUP 4  to solve the MME by PCG iteration, !BLUP i [10<i<19] for Gauss-Seidel iteration with "
          "relaxer i/10",
          etype_notice);
  // Folds a large iteration limit into the solver code, keeping the code's last digit: blup 4 with
  // a limit of 135 becomes 4 + 130 = 134. This must come before maxiterations is set to 1. The
  // usual default of 100 does not trigger it.
  if (maxiterations > 100) blup = blup % 10 + (maxiterations / 10) * 10;
  maxiterations = 1;
}

}  // namespace tarvex
