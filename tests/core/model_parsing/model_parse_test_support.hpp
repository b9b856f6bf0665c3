// Small doubles for the model-parse tests: the data variables of a job set
// up by hand in the factor tables (name, levels, columns, field offset) as
// the variable definitions would leave them, a row of the factor table to
// compare against hand-worked rows, and the message texts of a handler.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "model_description/factor_tables.hpp"
#include "string_utilities.hpp"

namespace tarvex::test {

struct Data_variable {
  std::string name;
  std::int64_t levels = 0;   // 0 for a variate, -1 for a pedigree factor
  std::int64_t columns = 1;  // "group"
};

// NFACT, FACNAM, FLEVEL, NLEV, definition rows (column row = field offset) of the variables.
Factor_tables data_variables(const std::vector<Data_variable>& vars);

// One row of the factor table, as the tests write it by hand.
struct Factor_row {
  std::string name;
  std::int64_t flevel;
  std::int64_t nlev;
  Inter_row inter;
};

Factor_row row_of(const Factor_tables& t, std::int64_t f);

void expect_rows(const Factor_tables& t, std::int64_t first, const std::vector<Factor_row>& rows);

std::vector<std::string> texts(const Error_handler& errh);

Communication host_flavour();

Communication standalone_flavour();

}  // namespace tarvex::test
