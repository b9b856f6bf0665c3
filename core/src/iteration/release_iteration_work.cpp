// Gives back the work kept between iterations (release_iteration_work.hpp).
#include "release_iteration_work.hpp"

#include <utility>
#include <vector>

#include "equations/kept_storage.hpp"

namespace tarvex {

void release_iteration_work(Fit_state& s) {
  Absorption_symbolic& symbolic = s.symbolic;
  // The run work holds nothing between absorptions (its row map is laid
  // out again, all -1, as after a failed run); the update slots and the
  // scatter's slots are found again by the searches they spare.
  symbolic.work = Absorption_run_work{};
  symbolic.forget_scatter();
  // The pattern with values, where it holds storage of its own (not lent to
  // the copied-out rows of C-inverse): its values mean nothing between
  // absorptions, and the next refill lays its rows out again.
  symbolic.release_large_values(0.0);
  // The copied-out rows stay for the report; the room the selected inverse
  // grew in their values does not.
  give_back_spare_room(s.cinv_rows);
  // Planned and laid out again by the next selected inverse, as for a
  // state copied into an evaluation.
  s.selinv_kept = G5vwva_kept{};
  s.assembly_work = G5vxxs_work{};
  std::vector<G5vscr_positions>().swap(s.score_positions);
  s.score_work = G5vscr_work{};
}

bool release_large_iteration_work(Fit_state& s, double limit) {
  if (sparse_storage_bytes(s.factor) <= limit) return false;
  release_iteration_work(s);
  return true;
}

}  // namespace tarvex
