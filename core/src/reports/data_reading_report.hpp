// What the record loop says about the data it read. The error reporter
// explains a record or field that could not be read and answers the loop
// (140 skip the record, 180 end the data, 0 go on); the information report
// gives the counts, the filter, missing responses and values made missing by
// transformations, and stops the job when fewer than two records were kept.
// Error locators carry the field and the character position of the failure;
// the position field is wide enough for the longest data line.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "data/level_label_tables_type.hpp"
#include "model_description/factor_tables.hpp"

namespace tarvex {

inline constexpr std::int64_t answer_continue = 0;
inline constexpr std::int64_t answer_skip_record = 140;
inline constexpr std::int64_t answer_end_of_data = 180;
inline constexpr std::int64_t max_data_line_length = 4096;
// Locator = -(locator_field_unit * field + position); positions run to the line length.
inline constexpr std::int64_t locator_field_unit = 8192;

inline std::int64_t error_locator(std::int64_t field, std::int64_t position) {
  return -(locator_field_unit * field + position);
}

struct Reading_error_args {
  // in
  std::int64_t locator = 0;
  std::string line;                   // the record's text (empty for binary and host data)
  std::int64_t records_read = 0;
  std::int64_t line_number_now = 0;
  std::int64_t line_number_start = 0;
  std::int64_t lbin = 0;
  const Array1<double>* row = nullptr;
  const Array1<std::int16_t>* fldfac = nullptr;
  std::int64_t record_limit = 0;
  bool text_file = false;             // a text data file (the level report reads ahead)
  std::int32_t data_unit = -1;
  // The file the record's last line came from (an included file too) and that
  // line's number in it; messages name them when the file is known.
  std::string file_name;
  std::int64_t file_line = 0;
  // in/out
  std::int64_t* unknown_identifier_errors = nullptr;
};

// Frame "REPORT_DATA_READING_ERRORS_AND_WARNINGS". Returns the answer.
std::int64_t report_data_reading_errors_and_warnings(Error_handler& errh, const Factor_tables& factors,
                                                     const Level_label_tables& labels, const Reading_error_args& args);

struct Data_information_args {
  std::int64_t records_stored = 0;
  std::int64_t records_read = 0;
  std::int64_t line_number_now = 0;
  std::int64_t line_number_start = 0;
  std::int64_t multi_line_count = 0;
  std::int64_t padded_records = 0;
  std::int64_t surplus_records = 0;  // records whose line held more fields than were read
  std::int64_t binary_kind = 0;
  std::int64_t ntrn = 0;
  std::int64_t missing_responses = 0;
  std::int64_t all_traits_missing = 0;
  std::int64_t mvterm = 0;
  std::int64_t filter_field = 0;
  std::int64_t filter_text_length = 0;
  std::string filter_text;
  bool filter_text_excludes = false;
  double exclude_value = 0.0;
  double select_value = 0.0;
  std::int64_t invalid_operations = 0;
  bool csv = false;
  bool missing_response_prohibited = false;
  std::int64_t records_kept = 0;
  const Array1<std::int16_t>* fldfac = nullptr;
  std::int64_t zero_totals = 0;  // binomial records dropped for a total of zero
};

// Frame "L_REPORT_DATA_INFORMATION".
void l_report_data_information(Error_handler& errh, const Factor_tables& factors, const Level_label_tables& labels,
                               const Data_information_args& args);

}  // namespace tarvex
