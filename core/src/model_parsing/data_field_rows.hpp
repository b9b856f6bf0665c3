// The data-field rows of the factor tables (initialise_inter_faconst) and
// the move of the mv term to the end of the term lists (shift_mv_to_end),
// both run by the fit job between the model parse and the data.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"

namespace tarvex {

// Frame "INITIALISE_INTER_FACONST". The definition rows (inter_rows x NFACT) and FACONST (NFACT)
// are allocated zero-filled and set for the data fields: column offsets,
// pedigree markers; a single-column pedigree field's FLEVEL becomes the
// pedigree size. A grouped field whose level count is no multiple of its
// column count is "invalid definition for <name>" (terminating).
void initialise_inter_faconst(Error_handler& errh, std::int64_t pedigree_size, Factor_tables& factors);

// Moves the first mv term (code row -4) before the last position to the
// end of NEWORD, rotating the submodel, noeff and gammas lists alike.
void shift_mv_to_end(std::int64_t nfactp, const Array2<std::int64_t>& inter, Array1<std::int64_t>& neword,
                     Array1<std::int64_t>& submodels, Array1<std::int64_t>& noeff, Array1<double>& gammas);

}  // namespace tarvex
