// The loadings of extended factor-analytic structures as a fit reports
// them. The evaluation at the start of each iteration rotates the loadings
// of a structure fitted with rotation to principal axes (g5vvxfar), so the
// update of the last iteration leaves them off those axes; rotating them
// once more after that update reports them as the rotation defines them
// (L'L diagonal). L L' and the likelihood do not change. A structure whose
// first loading is held for a stage of the staged fit, or which was never
// fitted with rotation (one factor, or the staging not begun), is left as
// it is. "Failed to rotate XFA loadings" when the rotation fails.
#pragma once

#include "error_handler_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

void rotate_reported_loadings(Error_handler& errh, Variance_structure_tables& t);

}  // namespace tarvex
