// The inverse coefficient matrix of the mixed-model equations after a fit:
// a block of it as two result tables (and a text file), and the leverage of
// every data record. Both only read the selected inverse as the last
// iteration left it (Cinv_view: the inverted dense block packed, the sparse
// rows of the other equations, a row's columns falling from its diagonal);
// elements outside the stored pattern are not needed by either. Equations
// are numbered from 2 in term order (1 is the response). Failures set the
// handler's flag; nothing is thrown.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// The chosen term of aircinv that asks for every equation after the dense ones.
inline constexpr std::int64_t cinv_all_random_terms = -1;
// A record with a missing response.
inline constexpr double leverage_missing = -1e-37;

struct Aircinv_args {
  // in
  bool write_file = false;                       // write the .cii file
  const Cinv_view* inverse = nullptr;            // NEQ is the last equation, NEQD the dense part
  std::int64_t nfact = 0;                        // number of terms
  const Array1<std::int64_t>* term_sizes = nullptr;  // equations per term, 1..nfact
  std::int64_t term = 0;                         // the chosen term, or cinv_all_random_terms
  double scale = 1.0;                            // multiplies every exported element
  std::string file_root;                         // the .cii file is the root up to its first blank + ".cii"
  const Array1<std::string>* term_names = nullptr;   // 1..nfact
  const Array1<std::int64_t>* excluded = nullptr;    // per term, non-zero leaves it out (may be null)
  bool renumber = false;                         // number the kept equations without gaps
};

// Frame "AIRCINV". Registers "TABLE_CINV_INFO" and "TABLE_CINV" in `store`
// (nothing when the chosen term lies in the dense part or is not a term)
// and, with write_file, prints "TABLE_CINV" to the .cii file.
void aircinv(Error_handler& errh, Output_table_store& store, const Aircinv_args& a);

// Halving steps of the leverages' searches in the inverse's sparse rows
// worth a member of a team (about 10 ms of one thread: see work_team); a
// team is woken only for three of them, below which its wait outlasts the
// work.
inline constexpr std::int64_t airhat_team_steps = std::int64_t{1} << 20;

struct Airhat_args {
  // in
  std::int64_t n_records = 0;
  const Array1<double>* values = nullptr;            // design rows: coefficients (the response first)
  const Array1<std::int64_t>* columns = nullptr;     // equation of each coefficient (< 2 ends a row)
  const Array1<std::int64_t>* row_start = nullptr;   // record r's row begins after row_start(r)
  const Array1<std::int64_t>* pivot = nullptr;       // per equation: 0 for a singular equation
  const Cinv_view* inverse = nullptr;
  double scale = 1.0;
  std::int64_t threads = 1;                          // the fit's thread count (aiopt_threads)
  std::int64_t team_steps = airhat_team_steps;       // search steps worth a member of a team
  bool form = true;                                  // false: the rows are checked and the missing
                                                     // marked, the leverages formed elsewhere
  // out
  Array1<double>* leverage = nullptr;                // per record (allocated here)
  Array1<double>* missing = nullptr;                 // per record: leverage_missing or 0 (allocated here)
};

// Frame "AIRHAT". leverage(r) = scale * x_r' C^-1 x_r over the record's
// design row (0 without `form`), leverage_missing for a record with a
// missing response.
void airhat(Error_handler& errh, const Airhat_args& a);

}  // namespace tarvex
