// What the restart and parameter files keep in the fit state: the restart
// file this object used last (so that a new, empty restart file of a later fit
// inherits it), the relationship flag, which the fit job sets to 1 before
// the continuation step and a parameter file's relationships may set, and the
// equation order restored from the .veo file of an earlier run. The
// remembered name lives as long as the object; the flag is set at every fit;
// the restored order is emptied at every continuation step and kept from
// there to the end of the fit, whose iterations use it in place of ordering.
// What the reading settles of the options (the stage of the factor-analytic
// schedule a conversion chose) lives as long as the options do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lbound_array.hpp"

namespace tarvex {

// The restart-file name of a restart asked for without one.
inline constexpr std::string_view default_continue_file = "*DEFAULT*";

struct Restart_state {
  std::string last_rsv_name;            // "" until a restart file was opened
  std::int64_t relationship_flag = 0;   // q
  // (1, e) the term of equation e, (2, p) the equation at elimination
  // position p; empty unless this fit's order came from a .veo file.
  Array2<std::int64_t> stored_eqorder;
  // The iteration from which all XFA loadings are updated together, as a
  // conversion of saved values into an XFA structure chose it where the job
  // gave none ("ailoadings" 0); unset, the option's value is in force.
  std::optional<std::int64_t> xfa_schedule;
};

// The stage of the factor-analytic schedule in force: a restart's choice,
// else the option.
inline std::int64_t xfa_schedule_in_force(const Restart_state& restart, std::int64_t option) {
  return restart.xfa_schedule.value_or(option);
}

}  // namespace tarvex
