// What the restart and parameter files keep in the fit state: the restart
// file this object used last (so that a new, empty restart file of a later fit
// inherits it) and the relationship flag, which the fit job sets to 1 before
// the continuation step and a parameter file's relationships may set. The
// remembered name lives as long as the object; the flag is set at every fit.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

struct Restart_state {
  std::string last_rsv_name;            // "" until a restart file was opened
  std::int64_t relationship_flag = 0;   // q
};

}  // namespace tarvex
