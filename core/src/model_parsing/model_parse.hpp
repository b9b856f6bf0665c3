// The model parse of a fit job and the steps that settle the equations:
// - new_parse_linear_model: the "model" object of the standardised job into
//   the factor and term tables, the responses, families and links, trait
//   factor, weights, offset and quadrature settings;
// - parse_family_from_jptr and parse_model_formula_from_jptr, its readers of
//   one family and one formula part;
// - new_getrcov: the "residual" part into the residual-section list;
// - reorder_model_terms and handle_high: dense/sparse packing of the terms
//   and the high equations of genetic groups;
// - more_aidata_setup: the equation layout and the checks of the terms.
// Every routine reports through the handler and returns at the first
// terminating message; the tables keep what was added so far.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json_value.hpp"
#include "model_description/model_terms_to_factors.hpp"
#include "model_description/factor_tables.hpp"
#include "model_parsing/model_parse_settings_type.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "model_description/initial_values_type.hpp"

namespace tarvex {

// What the model parse and the steps after it read and set of the per-fit
// state: references into the fit job's records under their names there,
// built by the fit job for one call.
struct Model_parse_job {
  std::int64_t& nyfac;
  std::int64_t& ncol;
  std::int64_t& ntrait;
  std::int64_t& nresp;
  Array1<std::int64_t>& response_list;
  std::int64_t& mvterm;
  std::int64_t& nsubmd;
  std::array<std::int64_t, 2>& family_codes;
  std::array<std::int64_t, 2>& link_codes;
  std::int64_t& threshold_count;
  std::int64_t& records_stored;
  std::int64_t& relationship_id_count;
};
struct Model_parse_view {
  bool& reorder_terms;
  std::int64_t& dense;
  std::int64_t& gdense;
  std::int64_t& maxiterations;
  Factor_tables& factors;
  Term_table& terms;
  Model_parse_job fit_job;
  Model_parse_settings& model_parse;
  Residual_sections& residual;
  Equation_layout& layout;
};

// ---- one family ----

struct Family_reading {
  std::int64_t distribution = 1;
  std::int64_t link = 1;
  double phi = 1.0;
  std::int64_t total = 0;  // factor of the binomial totals
  std::int64_t k = 1;      // categories less one of an ordinal family
  double dispersion = -1.0;
  std::int64_t dispersion_flag = 1;  // 0 when "dispersion" is given
};

// Frame "PARSE_FAMILY_FROM_JPTR". A null node gives the defaults above. The
// dispersion members are read only with `read_dispersion`.
void parse_family_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                            const Factor_tables& t, const Json_value* family, Family_reading& out,
                            bool read_dispersion = false);

// True when both families are gaussian with the identity link.
bool families_gaussian_identity(std::int64_t dist1, std::int64_t link1, std::int64_t dist2, std::int64_t link2);

// ---- one formula part ----

// Frame "PARSE_MODEL_FORMULA_FROM_JPTR". The part's terms (its member name
// names the part) walked into the factor tables; each listed term appended
// to `terms` (NEWORD, noeff and, for a part other than "residual", gammas).
// A null node does nothing. With `list`, the terms go to that list instead.
void parse_model_formula_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                   const Json_value* part, Term_walk& w, Term_table& terms,
                                   Term_list* list = nullptr);

// ---- the model parse ----

struct Model_parse_inputs {
  const Json_value* options = nullptr;                // the job's "options" (for "varscale")
  const Ainv_mtxs* known = nullptr;                   // known matrices registered for the job
  Initial_values* initial_values = nullptr;
  const Dataset_variable_source* datasets = nullptr;
};

// Frame "NEW_PARSE_LINEAR_MODEL". Fills core.factors, core.terms, the model
// members of core.fit_job (NYFAC, NRESP, response list, NTRAIT, NCOL, the
// family and link codes, threshold count) and core.model_parse. Returns the
// model node that the host is to read back as the model description (the
// caller keeps it as "INFO_RESPONSE"); null when the parse stopped first.
const Json_value* new_parse_linear_model(Error_handler& errh, Communication& comm, Json_context& json,
                                         Json_value* model, const Model_parse_view& core,
                                         const Model_parse_inputs& in);

// ---- the residual model ----

struct New_getrcov_inputs {
  std::optional<std::int64_t> record_count;  // records stored for the analysis (default: the fit job's count)
  const Ainv_mtxs* known = nullptr;
  Initial_values* initial_values = nullptr;  // the fit job's local store
  const Dataset_variable_source* datasets = nullptr;
};

// Frame "NEW_GETRCOV". Reads "residual" of the model into core.residual
// (list, term count, given flag, structure kind); settles the Sigma setting
// (core.model_parse.sigma_setting) and MVTERM (core.fit_job.mvterm).
void new_getrcov(Error_handler& errh, Communication& comm, Json_context& json, const Json_value* model,
                 const Model_parse_view& core, const New_getrcov_inputs& in);

// ---- term order ----

// Frame "REORDER_MODEL_TERMS". Packs fixed terms into the dense block up to
// the dense limit (core.dense in/out), brings in the first random term on
// request (core.gdense in/out), sorts the sparse terms by size with the
// reordering switch (core.reorder_terms). NEWORD must be NFACT long.
void reorder_model_terms(Error_handler& errh, Communication& comm, const Model_parse_view& core);

// True when the term at `position` is an and() factor or is followed by one.
bool is_part_of_and(std::int64_t position, std::int64_t length, const Array1<std::int64_t>& neword,
                    const Array2<std::int64_t>& inter);

struct Handle_high_inputs {
  const Ainv_mtxs* known = nullptr;
  std::int64_t pedigree_size = 0;             // pedigree entries read
  std::int64_t pedigree_matrix_position = 0;  // position of relationship id 2
};

// Frame "HANDLE_HIGH". The LAST pairs of pedigree terms with genetic groups
// and the list of high equations (core.layout.high, rebuilt).
void handle_high(Error_handler& errh, const Model_parse_view& core, const Handle_high_inputs& in);

// A pedigree factor and the number of its genetic groups.
struct Last_pair {
  std::int64_t factor = 0;
  std::int64_t count = 0;
};

// Frame "SETHIGH". `high` is rebuilt from the pairs (an empty pair ends them).
void sethigh(Error_handler& errh, Array1<std::int64_t>& high, const Factor_tables& t, const Term_table& terms,
             const std::array<Last_pair, 3>& pairs);

// ---- equation layout ----

// Frame "MORE_AIDATA_SETUP". Walks NEWORD in its final order: equation
// count, dense end, first random term, per-term constraint codes and sizes,
// shrink factor (core.layout); rewrites NFACTP. Reads the dense limit from
// core.dense, the GDENSE equations from core.gdense, the traits, families
// and relationship-id count from core.fit_job, the iteration limit from
// core.maxiterations. The per-term vectors of core.layout must be released
// before the call.
void more_aidata_setup(Error_handler& errh, Communication& comm, const Model_parse_view& core);

}  // namespace tarvex
