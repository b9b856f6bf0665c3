// aidwvr: see aidwvr.hpp. Lines are written in the format "(2i7, g14.6)".
#include "iteration/working_variates/aidwvr.hpp"

#include "file_io_utilities.hpp"
#include "file_units.hpp"

namespace tarvex {

void aidwvr(Error_handler& errh, const Aidwvr_args& a) {
  Frame frame(errh, "AIDWVR");
  // Later calls write through the unit number stored here, so the block with section 1, record 1
  // must come first.
  if (a.section == 1 && a.r0 == 1) {
    open_and_check_file(errh, {.new_unit = &a.unit, .name = a.file_root, .extension = "wvr",
                               .status = "replace", .action = "write"});
    if (errh.terminate) return;
    fu_write_text(a.unit, aidwvr_header);
  }
  for (std::int64_t r = a.r0; r <= a.r1; ++r) {
    // With list_offset 256, record 257 starts at node 1; a link of 0 ends the list.
    for (std::int64_t c = r - a.list_offset; c > 0; c = a.pool.node(c).next) {
      const Wv_triplet& node = a.pool.node(c);
      // This also drops the zeroed head of an empty list, which the walk still visits.
      if (node.value == 0.0) continue;
      fu_write_formatted(a.unit, "(2i7, g14.6)", {r, node.key, node.value});
    }
  }
}

}  // namespace tarvex
