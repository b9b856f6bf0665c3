// g5vimpy: one submodel block of an imputation round. The block's solutions
// are zeroed, so each observed record's working response becomes its
// response less the effects of the other blocks; the working copy of the
// block's data is then loaded from its stored copy (or, on the first block of
// an initialising round, copied into every stored copy).
#include <string>

#include "equations/equation_store.hpp"
#include "equations/g5vemv.hpp"
#include "iteration/imputation/g5vimp.hpp"

namespace tarvex {

void g5vimpy(Error_handler& errh, const G5vimpy_args& a) {
  Frame frame(errh, "G5VIMPY");
  using i64 = std::int64_t;
  const i64 j = a.block;
  const bool bad_block = j < 1 || j > a.blocks.columns() || a.blocks(1, j) < 1 || a.blocks(2, j) > a.NEQ ||
                         a.solutions.size() < a.NEQ;
  const bool bad_copy = a.m < 0 || a.working_copy.size() < a.m || a.copies.rows() < a.m ||
                        a.copies.columns() < a.K || (!(j == 1 && a.initialise) && j > a.K);
  if (bad_block || bad_copy || a.y.size() < a.n_records || a.positions.size() < a.n_records) {
    eht_add(errh, Eht_add_args{.message = "imputation block " + std::to_string(j) + " out of range",
                               .etype = etype_internal, .terminate = true, .iv = j});
    return;
  }
  for (i64 e = a.blocks(1, j); e <= a.blocks(2, j); ++e) a.solutions(e) = 0.0;
  const Design_mtx& d = a.design;
  for (i64 r = 1; r <= a.n_records; ++r) {
    const double y = a.y(r);
    if (y == emv_missing) continue;
    const i64 p = a.positions(r);
    if (p < 1 || p > a.working_response.ubound()) {
      eht_add(errh, Eht_add_args{.message = "imputation record position out of range", .etype = etype_internal,
                                 .terminate = true, .iv = r});
      return;
    }
    a.working_response(p) = 0.0;
    a.working_response(p) = y - g5vybr(d.values, d.columns, a.solutions, a.NEQ, d.row_start(r) + 1);
  }
  if (j == 1 && a.initialise) {
    for (i64 k = 1; k <= a.K; ++k)
      for (i64 i = 1; i <= a.m; ++i) a.copies(i, k) = a.working_copy(i);
  } else {
    for (i64 i = 1; i <= a.m; ++i) a.working_copy(i) = a.copies(i, j);
  }
}

}  // namespace tarvex
