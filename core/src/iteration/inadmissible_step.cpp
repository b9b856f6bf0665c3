#include "inadmissible_step.hpp"

#include <cstddef>

#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {
// Halvings of one step before the fault is reported: 2^-30 of a step is no
// step at all.
constexpr std::int64_t max_halvings = 30;
}  // namespace

void inadmissible_step_start(const Error_handler& errh, const Variance_structure_tables& vs, Inadmissible_step& st) {
  st.messages_before = errh.count;
  st.start_values.assign(vs.gammas.begin(), vs.gammas.end());
  st.start_codes.assign(vs.gcon.begin(), vs.gcon.end());
}

void inadmissible_step_evaluated(Inadmissible_step& st) {
  st.evaluated = st.start_values;
  st.halvings = 0;
}

bool inadmissible_step_back(Error_handler& errh, Variance_structure_tables& vs, Inadmissible_step& st) {
  if (!errh.terminate || errh.terminate_code != ehc_spatial_not_factored) return false;
  // The first evaluation has nothing to step back to.
  if (st.evaluated.empty() || st.halvings >= max_halvings) return false;
  const std::size_t n = st.start_values.size();
  if (st.evaluated.size() != n || static_cast<std::size_t>(vs.gammas.size()) != n ||
      static_cast<std::size_t>(vs.gcon.size()) != st.start_codes.size())
    return false;
  while (errh.count > st.messages_before) {
    errh.message(errh.count) = Error_message{};
    --errh.count;
  }
  eht_reset_terminate(errh);
  // Halfway from the last evaluated parameters: a positive parameter stays
  // positive and a correlation inside its range stays inside it. The codes
  // are those the step was taken with (the failed evaluation may have held
  // a correlation at a limit it no longer reaches).
  std::size_t i = 0;
  for (double& g : vs.gammas) {
    g = st.evaluated[i] + 0.5 * (st.start_values[i] - st.evaluated[i]);
    ++i;
  }
  i = 0;
  for (std::int64_t& code : vs.gcon) code = st.start_codes[i++];
  ++st.halvings;
  if (!st.noticed) {
    eht_add(errh,
            "the update reached parameters at which a spatial correlation matrix cannot be inverted accurately: the step "
            "was halved",
            etype_notice);
    st.noticed = true;
  }
  return true;
}

}  // namespace tarvex
