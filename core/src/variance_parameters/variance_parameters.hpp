// Constraints and restart files of the variance parameters: the public
// headers of this folder. Other folders include this face or the header they
// need among those it names; any other header here is private to the folder.
//
//   handle_vcc_constraints.hpp  "vcc_constraint" lines: parameters tied as
//                               fixed multiples of the set's first
//   handle_vcm.hpp              variance-component models sigma_m = M sigma_n
//   restart_files.hpp           the restart file .rsv, the equation order .veo
//                               and the editable parameter files
//   restart_state_type.hpp      what the restart and parameter files keep in
//                               the fit state
#pragma once

#include "variance_parameters/handle_vcc_constraints.hpp"
#include "variance_parameters/handle_vcm.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_parameters/restart_state_type.hpp"
