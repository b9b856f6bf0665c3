// The derived factor of one model-function term (pol(x,2), at(site,3),
// log(y), xfa(f,2), ...): new_tv_nextfact appends it to the factor tables
// (or fills factor NFACT itself when told not to append) from the function
// code, the base factor K and the integer k the term walk took from the
// call; setup_spl makes a spline factor. Entries a caller wrote in advance
// at NFACT + 1 (FACONST, the argument row, for and() also the weight digits) are kept where
// the code's rule reads them. Faults are messages on the handler (code 6
// terminating, notices and warnings as the rule says); the factor has been
// added before any fault is found, and the fit stops on a terminating one.
// set_factor_name stores a term text as a factor name; a text longer than
// the table's width is refused (code 6) instead of being cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

struct New_tv_nextfact_args {
  // in
  const Json_value* call = nullptr;  // the function call node (its "arguments" are read by position)
  std::string_view function_name;    // as written ("gt", "ge", "lt", "le" for agt/alt)
  std::string_view term_text;
  std::int64_t code = 0;             // function code
  std::int64_t base = 0;             // K
  std::int64_t k = 0;
  std::int64_t variable_count = 0;   // for vec() terms
  const Ainv_mtxs* known = nullptr;  // registered known matrices (none when null)
  std::optional<bool> increment;     // default true: append a factor
};

// Frame "NEW_TV_NEXTFACT".
void new_tv_nextfact(Error_handler& errh, const Communication& comm, Json_context& json, Factor_tables& t,
                     const New_tv_nextfact_args& a);

// Frame "SETUP_SPL". FACNAM = term text, FLEVEL -3, NLEV(K), definition rows (code -3, link 0,
// K's column offset, knot count or what the argument row held), FACONST 0.
void setup_spl(Error_handler& errh, std::string_view term_text, Factor_tables& t, std::int64_t base,
               std::optional<bool> increment = std::nullopt, std::optional<std::int64_t> knot_count = std::nullopt);

// Stores `name` blank-padded as the name of factor f; a name longer than the
// table's width is the error "model term name "<name>" is too long" (code 6).
void set_factor_name(Error_handler& errh, Factor_tables& t, std::int64_t f, std::string_view name);

}  // namespace tarvex
