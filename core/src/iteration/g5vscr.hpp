// The trace part of the REML scores of the residual parameters (each
// section's scale and the parameters of its structures), added to the score
// vector of g5vscg: for each scored parameter T = W'DW over the section's
// records on C-inverse's pattern (D the rows of R^-1, or of its derivative
// with respect to the parameter; a constant or diagonal weight for the
// simple sections), t = ½ tr(C-inverse T), then
//   scale:     U += (t - ½ n_s) / gamma_s
//   structure: U += t - ½ (n_s + e) tau / d   (or t / gamma - ½ tau).
// Univariate sections only: a multivariate residual (NECODE > 0) is refused
// with an internal error. Frame "G5VSCR".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "iteration/cinv_blocks.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

struct G5vscr_args {
  // in
  const Design_mtx* design = nullptr;             // records' design rows, column 1 the response
  std::int64_t NSECT = 0;
  const Array2<std::int64_t>* NRSECT = nullptr;   // (1, s) records, (2, s) scale parameter, (3, s) first structure
  std::int64_t m = 1;                             // structures per section
  const Array2<std::int64_t>* param_map = nullptr;  // (1, p): score position of parameter p
  const Array2<std::int64_t>* eqorder = nullptr;  // (1, e): term code of equation e (negative: left out)
  const Array1<double>* GAMMAS = nullptr;
  const Array1<std::int64_t>* codes = nullptr;    // constraint code per parameter (4 fixed)
  const Array1<double>* tau = nullptr;
  std::int64_t NGAMMA = 0;
  std::int64_t NECODE = 0;
  std::int64_t weights_position = 0;              // AIOPT(8)
  std::int64_t df_adjust = 0;                     // e = AIOPT(9)
  // in/out
  Array1<double>* scores = nullptr;
};

void g5vscr(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a);

}  // namespace tarvex
