// k-fold cross validation of the effects of one factor (the KCV factor)
// over the folds that a second factor of the data assigns: crossvala maps
// every KCV level to the fold of its records, crossvalb keeps the solutions
// of the levels of the fold left out in a cycle (and the all-data solutions
// of a cycle beyond the folds), crossvalc turns them into "TABLE_KCV" and
// the correlation of the cross-validated with the all-data effects. The
// arrays live in Kcv_state across the cycles of one job. Messages go to the
// handler; only an internal fault stops the job.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {

// Mapping errors after which cross validation is switched off.
inline constexpr std::int64_t kcv_error_limit = 10;
// Complete pairs needed for the correlation notice (more than this many).
inline constexpr std::int64_t kcv_correlation_pairs = 10;

struct Kcv_state {
  std::int64_t kcv_factor = 0;   // 0: no cross validation (or abandoned)
  std::int64_t fold_factor = 0;
  std::string kcv_name, fold_name;
  std::int64_t levels = 0;       // n, the KCV factor's levels
  std::int64_t folds = 0;        // F, the fold factor's levels
  Array1<std::int64_t> fold_map;  // per level: its fold (1 until a record sets it)
  Array2<double> kcv_table;       // (level, 1) cross-validated, (level, 2) all-data effect; -1e-37 missing
};

struct Crossvala_args {
  std::int64_t cycle = 0;
  std::int64_t cycle_setting = 0;          // the job's cycle setting (0: none)
  const Array1<double>* kcv_values = nullptr;   // per data record: the KCV factor's value
  const Array1<double>* fold_values = nullptr;  // per data record: the fold factor's value
};

// Frame "CROSSVALA". Cycle 0 checks the settings; cycle 1 builds the map.
void crossvala(Error_handler& errh, Kcv_state& s, const Crossvala_args& a);

// Keeps the KCV factor's solutions (level order) of cycle `cycle`.
void crossvalb(Kcv_state& s, const Array1<double>& solutions, std::int64_t cycle);

// Frame "CROSSVALC". Fills `table` (set up here) and ends cross validation.
void crossvalc(Error_handler& errh, Output_table& table, Kcv_state& s);

}  // namespace tarvex
