// The prediction request tables of one fit job: what the predict statements
// of the job ask for, in plain integer and real tables that the prediction
// design (before the iterations) and the prediction report (after the fit)
// read. NPTABL has one column of 18 settings per statement; PFTAB has a
// template block of NBASEF columns (one per base factor) followed by one
// block of NBASEF columns per statement; PVALS holds prediction values,
// averaging weights and present weights; IVALS holds term-selection blocks
// and the job's association block. Positions handed out in PVALS and IVALS
// never move; position 0 means "none" in every pointer.
//
// All indices are 1-based; integers are 8 bytes, reals doubles. The record
// is rebuilt by new_g5vprs for every fit job.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Rows of a statement's NPTABL column.
inline constexpr std::int64_t nptabl_rows = 18;
inline constexpr std::int64_t npt_decimals = 1;        // "dec", -1 when not given
inline constexpr std::int64_t npt_print_kind = 2;      // -2 aliased/print, 1 est, -1 nonest
inline constexpr std::int64_t npt_turning_points = 3;
inline constexpr std::int64_t npt_parallel_first = 4;  // base factor of the first parallel factor; -1 empty list
inline constexpr std::int64_t npt_fitmargin = 5;
inline constexpr std::int64_t npt_sed_flags = 6;       // 1 vpv, 2 sed, 4 twostageweights, 8 tdiff, 16 contrasts
inline constexpr std::int64_t npt_contrasts = 7;       // PVALS position of the first contrast coefficient
inline constexpr std::int64_t npt_prwts = 8;           // PVALS position of the first present weight
inline constexpr std::int64_t npt_association = 9;     // column 1 only: IVALS position of the association header
inline constexpr std::int64_t npt_link = 11;
inline constexpr std::int64_t npt_size = 12;           // number of predicted values
inline constexpr std::int64_t npt_random = 13;         // 1 inrandom, -1 exrandom
inline constexpr std::int64_t npt_selection = 14;      // IVALS base of the term-selection block
inline constexpr std::int64_t npt_debug = 15;
inline constexpr std::int64_t npt_status = 16;         // -1 skipped

// Flags of the NPTABL SED row.
inline constexpr std::int64_t sed_flag_vpv = 1;
inline constexpr std::int64_t sed_flag_sed = 2;
inline constexpr std::int64_t sed_flag_twostageweights = 4;
inline constexpr std::int64_t sed_flag_tdiff = 8;
inline constexpr std::int64_t sed_flag_contrast = 16;

inline constexpr std::int64_t statement_skipped = -1;
// The link code of a statement when the response has a power transformation.
inline constexpr std::int64_t link_power_transformation = 11;

// Rows of PFTAB.
inline constexpr std::int64_t pftab_rows = 8;
inline constexpr std::int64_t pft_factor = 1;  // template: factor standing for the base factor; statement: classify factor
inline constexpr std::int64_t pft_key = 2;     // template: 1 + data entry mod 1000; statement: PVALS start of the values
inline constexpr std::int64_t pft_count = 3;   // statement: number of prediction values
inline constexpr std::int64_t pft_average = 4; // statement: > 0 PVALS start of averaging weights; < 0 present code
inline constexpr std::int64_t pft_weights = 5; // statement: number of averaging weights
inline constexpr std::int64_t pft_work = 6;
inline constexpr std::int64_t pft_parallel = 7;
inline constexpr std::int64_t pft_order = 8;

// Present codes: the first list's factors -1, -2, ...; the second's -101, ...
inline constexpr std::int64_t present_second_list = 100;

// The most factors one association list may hold: its header and list use
// the 9 IVALS positions reserved after LIVALS.
inline constexpr std::int64_t max_associated_factors = 8;

struct Prediction_requests {
  std::int64_t npstmt = 0;  // NPSTMT
  std::int64_t nbasef = 0;  // NBASEF
  std::int64_t lpvals = 0;  // next free position in PVALS
  std::int64_t livals = 0;  // last used position in IVALS
  Array2<std::int64_t> nptabl;  // (18, NPSTMT)
  Array2<std::int64_t> pftab;   // (8, NBASEF * (NPSTMT + 1)) at least
  Array1<double> pvals;
  Array1<std::int64_t> ivals;
  // The job-wide size of the first association list once a second (cross)
  // association was added; 0 otherwise.
  std::int64_t cross_association_size = 0;
  // The value a random group of variables hands the prediction design
  // through its classify defaults (the present-table option value).
  double present_table_value = 0.0;
  // Per base factor: the first statement read so far that gave it values
  // (0 when none), so a later statement finds the values it may share
  // without scanning every earlier statement.
  Array1<std::int64_t> first_valued;
};

// Column ip of NPTABL to its reset values: row 1 -1, row 11 the fit's link
// code when it is above 1 (else 0), row 13 1, every other row 0.
void initialise_nptabl(Array2<std::int64_t>& nptabl, std::int64_t ip, std::int64_t link);
// Column ip of NPTABL marked skipped: rows 1 to 15 0, row 16 -1.
void skip_this_predict(Array2<std::int64_t>& nptabl, std::int64_t ip);

// PVALS made to hold position `last` (growing by the library's rule, the
// contents kept, new positions 0). A size beyond the table's limit is a
// terminating error naming it; false when it could not be grown.
bool grow_pvals(Error_handler& errh, Prediction_requests& r, std::int64_t last);
// The same for IVALS.
bool grow_ivals(Error_handler& errh, Prediction_requests& r, std::int64_t last);

// The most positions PVALS or IVALS may reach: sizes come from the job and
// the data, and a request past this is refused, not attempted.
inline constexpr std::int64_t max_request_pool = 50'000'000;

}  // namespace tarvex
