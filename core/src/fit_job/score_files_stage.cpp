// The score and AI-matrix files: see score_files_stage.hpp.
#include "fit_job/score_files_stage.hpp"

#include <string>
#include <vector>

#include "data/option_slots.hpp"
#include "fit_job/stage_views.hpp"
#include "reports/prscore.hpp"

namespace tarvex {

void score_files_stage(Error_handler& errh, const Communication& comm, Core_data& core) {
  using i64 = std::int64_t;
  const Fit_state& s = core.fit_state;
  const Variance_structure_tables& vs = core.vstructs;
  const i64 n = vs.ngamma, nvp = s.nvp;
  if (!comm.output_to_file || nvp < 1 || n < 1 || !s.score_files || !s.pmap.allocated() || s.pmap.ubound2() < n ||
      !s.scores.allocated() || s.scores.size() < nvp || !s.ai_matrix.allocated() ||
      s.ai_matrix.size() < nvp * (nvp + 1) / 2 || vs.gtype.size() < n || vs.gcon.size() < n)
    return;
  // The file numbers the AI positions by walking the parameters in order and
  // passing over one position (the skip position) that no parameter takes:
  // the parameters in the AI system must take rising positions with at most
  // one gap.
  Array1<i64> type_codes = Array1<i64>::sized(n, 0), codes = Array1<i64>::sized(n, 0);
  Array1<i64> constraint_codes = Array1<i64>::sized(n, 0);
  Array1<double> markers = Array1<double>::sized(n, 0.0);
  std::vector<bool> used(static_cast<std::size_t>(nvp + 1), false);
  i64 last = 0;
  bool rising = true;
  for (i64 i = 1; i <= n; ++i) {
    constraint_codes(i) = vs.gcon(i);
    const i64 p = s.pmap(1, i);
    if (p < 1 || p > nvp) continue;
    rising = rising && p > last;
    last = p;
    used[static_cast<std::size_t>(p)] = true;
    // An included parameter needs a non-zero type code.
    type_codes(i) = vs.gtype(i) != 0 ? vs.gtype(i) : gtype_unknown;
  }
  std::vector<i64> gaps;
  for (i64 p = 1; p <= last; ++p)
    if (!used[static_cast<std::size_t>(p)]) gaps.push_back(p);
  if (!rising || gaps.size() > 1) {
    eht_add(errh, "the score and AI-matrix files are not written: the variance parameters do not take the AI "
                  "positions in their order",
            etype_note);
    return;
  }
  prscore(errh, {.score = s.scores,
                 .gammas = vs.gammas,
                 .ai = s.ai_matrix,
                 .type_codes = type_codes,
                 .skip_position = gaps.empty() ? 0 : gaps.front(),
                 .codes = codes,
                 .n = n,
                 .markers = markers,
                 .constraint_codes = constraint_codes,
                 .file_root = restart_output_base(core)});
}

}  // namespace tarvex
