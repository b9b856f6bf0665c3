// The data line parser: rddata reads one record of a text data file (free
// format, CSV or fixed columns) through the line reader, normalises each line
// (l_process_line), cuts it into fields and turns each field into a value: a
// number, missing (-1e-37), a level code, or a date or time (l_datetime).
// Levels met in the data are found through a hash index per label column that
// the caller keeps across records. A field that cannot be read ends the
// record with the error locator set; reader errors set the terminate flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error_handler_type.hpp"
#include "host_interface/communication_type.hpp"
#include "host_interface/core_data_type.hpp"
#include "lbound_array.hpp"
#include "model_parsing/gtline_mod.hpp"

namespace tarvex {

// Level numbers of the labels and integer values of each FLLKEY column.
struct Level_lookup {
  std::vector<std::unordered_map<std::int64_t, std::int64_t>> integers;
  std::vector<std::unordered_map<std::string, std::int64_t>> labels;
  std::int64_t label_length = label_element_length;  // LL: labels are cut to it
};

// Indexes the levels already in the tables (declared labels and values).
void level_lookup_build(Level_lookup& lookup, const Level_label_tables& tables);

// Counters and outputs kept across the records of one file.
struct Rddata_state {
  // in/out
  std::int64_t fields_read = 0;
  std::int64_t record_number = 0;
  std::int64_t continuation_lines = 0;
  std::int64_t padded_csv_records = 0;
  std::int64_t failed_dates = 0;
  std::int64_t error_locator = 0;
  bool csv = false;
  bool dsv = false;
  double text_filter_match = 0.0;  // -90909 passes the text filter, -90999 fails it
  std::string line;                // the record's last line, normalised (for reports)
  bool structure_checked = false;
};

struct Rddata_args {
  // in
  const Communication* comm = nullptr;
  std::int32_t unit = -1;
  std::string_view file_name;
  std::string_view file_root;
  std::int64_t number_of_fields = 0;
  bool hash_literal = false;
  const std::vector<std::int64_t>* skips = nullptr;  // per field from 1; element 0 unused
  const Array2<std::int64_t>* fmt = nullptr;         // a user read format, or none
  std::int64_t filter_field = 0;
  std::string_view filter_text;
  std::int64_t filter_text_length = 0;
  bool filter_text_excludes = false;
};

inline constexpr double filter_text_match = -90909.0;
inline constexpr double filter_text_no_match = -90999.0;

// One record into row(1..number_of_fields).
void rddata(Error_handler& errh, Gtline_data& reader, Core_data& core, Level_lookup& lookup, Array1<double>& row,
            Rddata_state& state, const Rddata_args& args);

// Normalises one line of a data file in place (see the contract above).
void l_process_line(Error_handler& errh, std::string& line, Rddata_state& state, bool hash_literal,
                    bool line_continues, bool check_structure);

// A date (day number, 1 January 1900 = 1) or a time (seconds); -1e-37 when
// invalid. code -3 reads month/day/year; -2 infers the order.
double l_datetime(Error_handler& errh, std::string_view token, std::int64_t code);

}  // namespace tarvex
