// The walk that turns the terms of one part of the standard model tree
// ("fixed", "random", "sparse", "residual") into entries of the factor
// tables: plain variables and the reserved names, interactions as chains of
// two-way product factors, and model-function calls (variance models,
// functions with a code of their own, zero(n), level-by-level at/sat).
// A factor that already exists under the term's name is reused.
//
// Every routine enters its frame, reports through the handler and returns as
// soon as the terminate flag is set; the factor number returned is then the
// one found so far (0 when none). The expansion counter lets one term yield
// several factors: the caller sets it to 1 and calls again while it stays
// above 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "model_description/initial_values_type.hpp"

namespace tarvex {

// The factor tables and the stores the term readers hand on.
struct Term_walk {
  Factor_tables& t;
  std::int64_t& ntrt;                                 // number of traits
  const Ainv_mtxs* known = nullptr;                   // registered known matrices
  Initial_values* initial_values = nullptr;           // optional
  const Dataset_variable_source* datasets = nullptr;  // optional
};

// The list of factors a part's terms produced.
struct Term_list {
  std::int64_t count = 0;
  Array1<std::int64_t> factors;
  Array1<std::int64_t> groups;  // linked-group number of each entry
  Array1<double> values;        // the initial ratio of each entry (with_values)
  Array1<std::int64_t> submodels;  // the submodel mark of each entry (with_values)
  bool with_values = false;     // skip repeats, dropped terms and factor 0; record ratios
  std::int64_t current_submodel = 0;  // the mark the walk gives terms that carry none
  // The factors among entries 1..count (kept by list_append), so that the
  // repeat test is one probe, not a scan of the list.
  std::unordered_set<std::int64_t> present;
};

// The largest submodel mark a term may carry.
inline constexpr std::int64_t largest_submodel_mark = 1000;

// The "submodel" member of a term, a linked group or a formula part: a
// whole number from 0 to largest_submodel_mark. Absent (or not an object)
// gives `inherited`; a bad value is a terminating error naming `where`.
std::int64_t submodel_mark_from_jptr(Error_handler& errh, const Json_value* node, std::int64_t inherited,
                                     std::string_view where);

// Frame "LOOP_OVER_TERMS_FROM_JPTR". `group_counter` counts the linked
// groups met (the caller starts it at 0); `current_group` is the number the
// listed terms carry (0 at top level; nested groups pass the counter itself).
void loop_over_terms_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                               const Json_value* terms, std::string_view part, std::int64_t& group_counter,
                               std::int64_t& current_group, Term_walk& w, Term_list& list);

// Frame "ADD_TERM_FROM_JPTR".
void add_term_from_jptr(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                        const Json_value* node, std::int64_t& factor, Term_walk& w, std::int64_t* counter);

// Frame "ADD_SPECIAL_TERM_FROM_JPTR". Plain variables and "mu", "mv",
// "units" and the trait name.
void add_special_term_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                const Json_value* node, std::int64_t& factor, Term_walk& w);

// Frame "ADD_INTERACTION_FROM_JPTR".
void add_interaction_from_jptr(Error_handler& errh, const Communication& comm, std::string_view part,
                               Json_context& json, const Json_value* node, std::int64_t& factor, Term_walk& w,
                               std::int64_t* counter = nullptr);

// Frame "ADD_FUNCTION_FROM_JPTR".
void add_function_from_jptr(Error_handler& errh, const Communication& comm, std::string_view part,
                            Json_context& json, const Json_value* node, std::int64_t& factor, Term_walk& w,
                            std::int64_t* counter = nullptr);

// Whether a model function of this name is a variance model (its
// constraints are read from its first argument, not from the call itself).
bool names_variance_model(std::string_view function_name);

// The constraint code of a term's "ps_constraints" member: 1 when absent.
std::int64_t term_constraint_code(Error_handler& errh, Json_context& json, const Json_value* term);

}  // namespace tarvex
