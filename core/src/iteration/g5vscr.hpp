// Trace parts of the REML scores of the residual parameters, added to the
// score vector: per scored parameter T = W'DW over the section's records on
// C-inverse's pattern (D rows of R^-1 or of its derivative; a constant or
// diagonal weight for simple sections), t = ½ tr(C-inverse T); scale:
// U += (t - ½ n_s)/gamma_s; structure: U += t - ½ (n_s + e) tau/d (or
// t/gamma - ½ tau). Multivariate sections (NECODE > 0) use pattern blocks
// B_p(t, t') = sum a_r x_r''C^-1 x_r: trait parameter U += (Q(l) - ½ tau)/
// gamma_s with Q = sum_p S_p^-1 B_p S_p^-1; scale U += ½ (t - s_w -
// NTRT aireal_df_offset)/gamma_s, t = sum_p tr(B_p S_p^-1). Frame "G5VSCR".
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
  std::int64_t weights_position = 0;              // the records' root weights (0: none)
  std::int64_t df_adjust = 0;                     // e = aiopt_df_offset
  // multivariate residual only
  std::int64_t NTRT = 1;
  const Array1<std::int64_t>* lcode = nullptr;    // pattern of each unit (over the whole fit)
  const Array2<std::int64_t>* patterns = nullptr; // (5, NECODE): rows 3..5 the pattern inverse's reference
  double weight_sum = 0.0;                        // s_w (0: the count of records is used)
  double AIREAL9 = 0.0;
  // An identity-by-structure section (identity first, larger) is scored from
  // one small matrix per section; false keeps the record-by-record path.
  bool pair_path = true;
  // in/out
  Array1<double>* scores = nullptr;
};

void g5vscr(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a);

}  // namespace tarvex
