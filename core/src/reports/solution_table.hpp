// "TABLE_SLN": every fitted effect of the mixed-model equations in equation
// order, one row per effect, labelled by its model term and level, with its
// standard error (and, when more than one solution column is asked for,
// the GiEffect and AOM columns). l_aidrpt_slnform_dump walks the equation
// blocks (model terms); new_aidsln labels the effects of one block and adds
// their rows through new_csvsln. The standard errors come in as the square
// roots of the prediction-error variances and are multiplied by the scale
// that turns them to the variance scale of the report. With result files
// on, the pass also writes the per-term side reports of
// solution_side_reports.hpp, each before the rows of its term.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_type.hpp"
#include "reports/solution_side_reports.hpp"

namespace tarvex {

// Frame "NEW_CSVSLN": one row.
void new_csvsln(Error_handler& errh, const Communication& comm, std::string_view label, std::string_view level,
                double effect, double se, double gi, double column3, bool extra, Output_table& table);

struct New_aidsln_args {
  const Solution_block& block;
  std::int64_t count = 0;               // effects of the group
  std::int64_t level_offset = 0;        // the group's first level is level_offset + 1
  std::int64_t first_equation = 1;      // row of `soln` and element of `se` of the group's first effect
  const Array2<double>& soln;
  const Array1<double>& se;
  double se_scale = 1.0;
  bool extra = false;
};

// Frame "AIDSLN".
void new_aidsln(Error_handler& errh, const Communication& comm, const New_aidsln_args& a, Output_table& table);

struct Slnform_dump_args {
  const std::vector<Solution_block>& blocks;
  const Array2<double>& soln;           // row e: equation e; column 1 the solution
  std::int64_t columns = 1;             // solution columns asked for
  std::int64_t first_equation = 1;      // row of the first block's first effect
  const Array1<double>& se;             // by equation, as soln
  double se_scale = 1.0;
  std::int64_t current_submodel = 0;
  bool all_submodels = true;
  // With result files on: the per-term reports (none when absent).
  const Solution_side_reports* side = nullptr;
};

void l_aidrpt_slnform_dump(Error_handler& errh, const Communication& comm, const Slnform_dump_args& a,
                           Output_table& table);

}  // namespace tarvex
