// initialise_inter_faconst: the definition rows and FACONST entries of the data
// fields, once the variable definitions and the pedigree stage have run.
// Each field learns its first data column (the column offset in the column row + 1)
// and whether it is a pedigree factor. A grouped field (NLEV > 1) must hold
// a whole number of levels per column; otherwise the job stops with
// "invalid definition for <name>" and the rows from that field on stay zero.
#include "model_parsing/data_field_rows.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void initialise_inter_faconst(Error_handler& errh, std::int64_t pedigree_size, Factor_tables& factors) {
  Frame frame(errh, "INITIALISE_INTER_FACONST");
  const std::int64_t nfact = factors.nfact;
  factors.inter.deallocate();
  factors.faconst.deallocate();
  if (!factors.inter.try_allocate(1, inter_rows, 1, nfact, 0) || !factors.faconst.try_allocate(1, nfact, 0.0)) {
    factors.inter.deallocate();
    factors.faconst.deallocate();
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = nfact});
    return;
  }
  std::int64_t offset = 0;
  for (std::int64_t i = 1; i <= nfact; ++i) {
    const std::int64_t levels = factors.flevel(i);
    const std::int64_t columns = factors.nlev(i);
    if (columns > 1 && (levels / columns) * columns != levels) {
      eht_add(errh, {.message = "invalid definition for " + std::string(without_trailing_blanks(factors.facnam.a(i))),
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    factors.faconst(i) = 0.0;
    factors.inter(inter_code, i) = levels;
    factors.inter(inter_link, i) = 0;
    factors.inter(inter_column, i) = offset;
    factors.inter(inter_argument, i) = 0;
    offset += columns;
    if (levels == -1) {
      factors.inter(inter_link, i) = -1;
      if (columns == 1) {
        factors.inter(inter_argument, i) = 1;
        factors.flevel(i) = pedigree_size;
      }
    }
  }
}

}  // namespace tarvex
