// Saved equation sizes: reset and debug dump.
#include "saved_sizes_type.hpp"

#include "debug_utilities.hpp"

namespace tarvex {

void sst_reset(Saved_sizes& s) {
  s.SMTX_LX = 0;
  s.SMTX_A = 0;
}

void sst_dump(const Saved_sizes& s) {
  dump_title("Saved sizes", Dump_title_args{.framed = true});
  pp_dump_integer_i8b_scalar("SMTX_LX", s.SMTX_LX);
  pp_dump_integer_i8b_scalar("SMTX_A", s.SMTX_A);
  dump_title("Saved sizes", Dump_title_args{.framed = true, .closing = true});
}

}  // namespace tarvex
