// The fit job driver's own work between its stages: the checks and
// settings it makes itself rather than through a stage routine. Each is a
// routine of its own so that it can be run on hand-made tables; the driver
// calls them in its fixed order. Routines that can stop the job say so by
// the terminate flag, or (for the internal-error messages, which close the
// job without setting the flag) by returning false.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "lbound_array.hpp"
#include "text_output.hpp"

namespace tarvex {

// A debug mask of 9999 or more: the mask less 9999, or all ten categories
// when that is 0; `override_set` tells whether it applied.
std::int64_t debug_mask_override(std::int64_t mask, bool& override_set);

// Listing lines naming the analysed responses ("Uni", "Bi" or
// "Multivariate analysis of"); nothing without output to file.
void l_add_bi_uni_mult_info_line(const Communication& comm, const Fit_job_state& job, const Factor_tables& factors,
                                 const Text_output& out);

// Listing lines of the known matrices with AINV ids 2 .. relationship id
// count; nothing without output to file or stored matrices.
void l_print_some_things(const Communication& comm, const Fit_job_state& job, const Text_output& out);

// Moves the first free parameter past leading initial values that are 0 or
// missing, stopping at the last parameter.
void l_adjust_nfrstg(std::int64_t& first_free, std::int64_t last, const Array1<double>& gammas);

// The term submodel vector from the marks the model parse read (resized to
// NFACTP, new entries 0), cleared
// without `impute`, and NSUBMD its largest entry (the smallest integer for
// no terms).
void l_set_submodels(Error_handler& errh, Core_data& core);

// The trait column and factor maps from the response list, and the warning
// that the trait term is missing from a multivariate model.
void l_set_trait_maps(Error_handler& errh, const Communication& comm, Core_data& core);

// The submodel flag, noeff of imputed terms, MVTERM and SUBMDS from the
// term list. False (after the internal-error message) when a term names no
// factor.
bool l_check_model_terms(Error_handler& errh, Core_data& core);

// NYCOL from NYFAC; false (after the internal-error message) when the
// analysed response is not a data field.
bool l_set_nycol(Error_handler& errh, Core_data& core);

// The three missing-value-mode rules, applied in order to the value of asuv
// on entry.
void set_missing_value_mode(std::int64_t& asuv, std::int64_t& mvterm, std::int64_t& multivariate_glm_flag,
                            std::int64_t ntrait, const std::array<std::int64_t, 2>& families,
                            const std::array<std::int64_t, 2>& links);

// The grid state of the record loop before the data are read: -1 (off), or
// 0 (collecting keys) when both "rowfactor" and "columnfactor" are data
// fields at their own positions and the model has an mv term; without the
// mv term a notice.
std::int64_t l_grid_fill_state(Error_handler& errh, const Core_data& core);

// Multinomial and threshold responses: responses per record, and the traits
// of the threshold levels.
void l_set_threshold_traits(Error_handler& errh, const Communication& comm, Core_data& core);

// Column means and standard deviations of the data summary, and the stop
// when the analysed response does not vary.
void adjust_data_summary(Error_handler& errh, Array2<double>& summary, std::int64_t lbin, std::int64_t records_read,
                         const Array1<std::int64_t>& missing_counts, std::int64_t nycol,
                         const Array1<std::int64_t>& zero_counts);

// Whether binomial responses are counts (a value above 1) rather than
// proportions.
bool l_binomial_count_flag(const Core_data& core);

// Drops the second and later occurrences of a factor from the term list
// with a warning; kept terms close up and NFACTP becomes their count.
void drop_duplicate_terms(Error_handler& errh, Core_data& core);

// The checks before the design rows: the weights column, the thresholds
// term of a multinomial model and the label sorting requests.
void l_check_before_design(Error_handler& errh, const Communication& comm, Core_data& core);

// The working response store: records stored x NTRAIT x responses per
// record values, zero-filled; a size beyond what can be held is an
// allocation failure with the requested count.
void l_size_working_responses(Error_handler& errh, Core_data& core);

// The nesting of the equation ordering ("!NEST"): the nesting entry from the
// term list, or the warning that the nested factor is not in the model.
void resolve_nesting(Error_handler& errh, const Communication& comm, Core_data& core, const Text_output& out);

// The default iteration limit: 11 x impute with impute, else 100.
std::int64_t default_maxiterations(std::int64_t maxiterations, std::int64_t impute);

// The solver choice: a large gaussian identity-link model with blup 1
// switches to 4; blup 4 or more gives the notice and an iteration limit of 1.
void choose_solver(Error_handler& errh, std::int64_t& blup, std::int64_t& maxiterations,
                   const std::array<std::int64_t, 2>& families, const std::array<std::int64_t, 2>& links,
                   std::int64_t n_equations);

}  // namespace tarvex
