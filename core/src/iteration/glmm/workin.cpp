// Reset and debug dump of the hierarchical-GLM settings record.
#include "iteration/glmm/workin.hpp"

#include "debug_utilities.hpp"

namespace tarvex {

// HG is replaced rather than cleared in place, so an array of another size also comes back to
// hglm_hg_size elements.
void hit_reset(Hglm_info& info) {
  info.HLINK = 0;
  info.HDIST = 0;
  info.NHSECT = 0;
  info.HG = Array1<std::int64_t>::sized(hglm_hg_size);
}

// The opening and closing titles use the same text and level; without a level the dump runs at 0.
void hit_dump(const Hglm_info& info, std::optional<std::string_view> title, std::optional<std::int64_t> level) {
  const std::int64_t lv = level.value_or(0);
  dump_title(title.value_or("Hglm_info"), {.level = lv});
  pp_dump_integer_i8b_scalar("HLINK", info.HLINK, lv);
  pp_dump_integer_i8b_scalar("HDIST", info.HDIST, lv);
  pp_dump_integer_i8b_scalar("NHSECT", info.NHSECT, lv);
  pp_dump_integer_i8b_vector("HG", info.HG, {.level = lv});
  dump_title(title.value_or("Hglm_info"), {.closing = true, .level = lv});
}

}  // namespace tarvex
