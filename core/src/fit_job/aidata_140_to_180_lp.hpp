// The record loop: reads the records of one record source (the host's first
// dataset, a binary file of 4- or 8-byte reals, or a text file through the
// line reader and the line parser; see data/record_reader.hpp), adjusts supplied level codes, codes integer levels, runs the
// transformations, filters, applies the missing-response rule, accumulates
// the column statistics, writes each kept row to the data store, echoes it,
// completes a spatial grid when asked, and reports what was read. Pedigree
// identifiers in binary and host records are coded through the finished
// identifier directory (core.identifiers); one it does not hold ends the loop.
//
// Missing values stay missing throughout: no offset or level map is applied
// to them, a missing integer level stays missing, and a record whose filter
// value is missing is dropped unless the filter keeps every record. Host
// columns named by the fields are checked against the dataset before the
// first record is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/binary_record_reader.hpp"
#include "data/record_reader.hpp"
#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

// Select values the text filter leaves in place of the user's value.
inline constexpr double filter_text_passed = -90909.0;

struct Record_loop_args {
  // in
  bool data_from_file = false;     // false: the host's first dataset
  std::int32_t data_unit = -1;
  std::string data_file_name;      // for messages
  std::int64_t binary_kind = 0;    // 0 text, < 0 8-byte reals, > 0 4-byte reals
  std::int64_t record_limit = 0;   // "rrec": > 0 stop after that many records
  std::int64_t recode = 0;         // > 0: code integer levels of binary and host records
  std::int64_t filter_field = 0;
  double select_value = 0.0;
  double exclude_value = 0.0;
  std::int64_t filter_text_length = 0;
  std::string filter_text;
  bool filter_text_excludes = false;
  bool missing_response_prohibited = false;
  std::int64_t save_mode = 0;      // -1/1 as read, -2/3 transformed; -1/-2 8-byte, 1/3 4-byte
  std::int32_t save_unit = -1;
  std::int32_t echo_unit = 0;      // 0: no echo
  std::int64_t echo_first = 1;
  std::int64_t echo_last = 0;
  std::int64_t grid_state = -1;    // -1 off, 0 fill the grid at the end
  std::int64_t row_column = 0;
  std::int64_t column_column = 0;
  std::int64_t section_column = 0;
  // A fit that leaves one fold out: the fold of every record that the fit
  // on all data stored (by its number among them), and the fold left out
  // (0: none). Such a record is dropped as a filter drops it.
  const Array1<std::int64_t>* stored_record_folds = nullptr;
  std::int64_t left_out_fold = 0;
  // Text files: the line reader's settings and the line parser's.
  const Communication* comm = nullptr;
  std::string file_root;
  bool csv = false;
  bool hash_literal = false;
  std::vector<std::int64_t> field_skips;  // per field from 1: tokens passed over before it
  std::int64_t header_lines = 0;          // lines passed over before the reader starts (for messages)
  bool has_format = false;
  Array2<std::int64_t> fmt;               // the user read format
};

struct Record_loop_counts {
  std::int64_t records_kept = 0;
  std::int64_t missing_responses = 0;
  std::int64_t all_traits_missing = 0;
  std::int64_t invalid_operations = 0;
  std::int64_t zero_weights = 0;  // records dropped for a zero weight or binomial total
  std::int64_t negative_weights = 0;  // records whose negative weight was taken as zero
  double weight_value = 1.0;
  std::int64_t grid_state = -1;
};

// Frame "L_140_160_170_180_LP". Sets the fit state's records read and stored,
// column summary and missing/zero counts, and fills core.data_store. The
// records come from the source the args name: the host's first dataset
// unless data_from_file, then a binary file when binary_kind is not 0, else
// a text file.
void aidata_140_to_180_lp(Error_handler& errh, Core_data& core, const Record_loop_args& args,
                          Record_loop_counts& counts);

// The same loop over any record source (the args' source fields unused).
void record_loop(Error_handler& errh, Core_data& core, Record_reader& source, const Record_loop_args& args,
                 Record_loop_counts& counts);

// Frame "AIDRPT". The echo of fields first..last ("*" missing, labels for
// factors), as lines of at most 1000 characters.
std::vector<std::string> aidprt_lines(Error_handler& errh, const Core_data& core, const Array1<double>& row,
                                      std::int64_t first, std::int64_t last);

}  // namespace tarvex
