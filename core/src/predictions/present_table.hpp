// Present tables: which combinations of levels of the "present" factors of
// the predict statements occur together in the data. One table serves every
// statement of a fit: a record per present factor (its levels, the equations
// of its model term) and the combinations the data records hold, each with
// its number of records. A statement that averages over present factors
// takes only the combinations that occur; each combination of its present
// factors is one cell, weighted so that every prediction is the equal mean
// of the combinations present at its level of the classified present
// factors.
//
// Combinations are kept in a sorted array whose size follows the data (at
// most one entry per data record), so no count of combinations can run
// past its storage; the combination keys are formed by checked arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/design_mtx_type.hpp"
#include "predictions/prediction_requests_type.hpp"

namespace tarvex {

// One present factor of the table.
struct Present_factor {
  std::int64_t base = 0;    // base factor (template column of PFTAB)
  std::int64_t levels = 0;  // its number of levels
  std::int64_t offset = 0;  // the equations before those of its model term
  std::int64_t stride = 1;  // the product of the levels of the factors after it
};

struct Present_table {
  std::vector<Present_factor> factors;  // the first varies slowest
  std::int64_t cells = 0;               // the product of the levels
  // (combination key, records) in ascending key order; a key numbers a
  // combination from 1 in mixed radix, the last factor fastest.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
};

// The most present factors one table holds.
inline constexpr std::int64_t max_present_factors = 20;

// Sets up the table's factors from the request tables: every base factor
// that some kept statement lists as present, found among the model terms.
// Returns the number of cells, 0 when no statement has a present factor,
// -1 when the set-up failed (the message is given).
std::int64_t present_table_setup(Error_handler& errh, const Factor_tables& factors, const Term_table& terms,
                                 const Array1<std::int64_t>& term_sizes, const Prediction_requests& r,
                                 Present_table& table);

// Counts the combinations the design rows hold. A row whose response is
// missing is passed over, as is a row without a level for some present
// factor. False when the scan had to stop (the message is given).
bool present_table_scan(Error_handler& errh, const Design_mtx& rows, std::int64_t n_rows, Present_table& table);

// One weighted cell of a statement with present factors: the levels its
// present factors take, the position of its column among the statement's
// present columns, and its weight.
struct Present_cell {
  std::vector<std::pair<std::int64_t, double>> levels;  // (base factor, level)
  std::int64_t index = 0;                               // 0-based
  double weight = 0.0;
};

struct Present_statement {
  std::vector<Present_cell> cells;
  // The classified present factors in the order they number the columns
  // (the first slowest), and the number of present columns.
  std::vector<std::int64_t> classified;
  std::int64_t columns = 1;
};

// A present factor of a statement, in table order: its list (1 or 2), its
// place marker (-1, -2, ... in the first list, -101, ... in the second),
// whether the statement classifies it, its levels, its stride among its
// list's combinations (the last member fastest) and the statement's values
// of it (empty: all levels).
struct Present_member {
  std::size_t record = 0;  // in Present_table::factors
  std::int64_t marker = 0;
  int list = 1;
  bool classified = false;
  std::int64_t levels = 1;
  std::vector<std::int64_t> values;
  std::int64_t stride = 1;
};

// How statement ip's present factors are laid out in its two lists.
struct Present_layout {
  std::vector<Present_member> members;
  // The classified columns of each list: the product of the numbers of
  // values of its classified members.
  std::int64_t size[2] = {1, 1};
  std::vector<std::int64_t> classified;  // their base factors, the first list's first
  std::int64_t columns = 1;              // size[0] * size[1]
};

// Frame "SETPRES6". Lays out statement ip's present lists: the members, their
// strides, the sizes of the lists and the classified factors that number the
// columns. A present factor that is also in the statement's parallel list is
// reported and kept. False, with the reason in `refused`, when the
// statement asks for what this does not form.
bool setpres6(Error_handler& errh, const Prediction_requests& r, std::int64_t ip, const Present_table& table,
              Present_layout& out, std::string& refused);

// Steps list `list` (1 or 2) to its next present combination (setdvecp):
// keys are the list's combinations that occur, ascending, and `position`
// (from 0) the number already stepped. Gives the levels of the list's
// members (in table order) and the combination's classified column within
// the list; false once every combination has been stepped.
bool setdvecp(const Present_layout& layout, int list, const std::vector<std::int64_t>& keys, std::int64_t& position,
              std::vector<std::int64_t>& levels, std::int64_t& index);

// The cells of statement ip from the table. The statement's present factors
// form two lists whose combinations are crossed; within a list only the
// combinations that occur (restricted to the levels the statement lists)
// take part. Each cell's weight is 1 / (the number of present
// combinations of its first list at the same levels of that list's
// classified factors × the same for the second list), or the user's weight
// of its first list's combination when the statement gives present
// weights (a cell of weight 0 takes no part). False, with the
// reason in `refused`, when the statement asks for what this does not form.
bool present_statement_cells(Error_handler& errh, const Prediction_requests& r, std::int64_t ip, const Present_table& table,
                             Present_statement& out, std::string& refused);

}  // namespace tarvex
