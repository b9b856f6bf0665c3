// The dense forms of a marker-based covariate (MBF) table: one row per text
// line or per binary record, a key field and a run of covariate fields.
// Used by the MBF stage only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"

namespace tarvex {

struct Mbf_dense_spec {
  std::int64_t key_field = 1;    // 0: the key is the row number
  std::int64_t first_field = 2;  // the first covariate field
  std::int64_t columns = 0;      // n; 0 = the first row decides
  std::int64_t skip = 0;         // text lines skipped at the top
  bool binary = false;           // one record of 8-byte reals per row
  std::vector<std::pair<double, double>> numeric_recode;             // applied in order to the values
  std::vector<std::pair<std::string, std::string>> text_recode;      // applied to each line's text
};

struct Mbf_dense_table {
  std::int64_t columns = 0;           // n
  std::int64_t rows = 0;              // R
  std::vector<double> work;           // R rows of (key, n values), keys ascending and unique
  std::int64_t missing = 0;           // missing covariate values stored
  double largest = -1e10;             // the largest stored covariate value
};

// Reads the open file's rows into `table`, sorted by key with later
// duplicates dropped. False when the table cannot be used (no covariate
// column, an invalid first line, a terminating error). Reading problems on
// later rows end the reading with a message; the rows read so far stay.
bool mbf_read_dense(Error_handler& errh, const std::string& file, const Mbf_dense_spec& spec, Mbf_dense_table& table);

// A recoding list of pairs OLD=NEW separated by semicolons: numeric pairs,
// or same-length text pairs. False (with `problem` set) when it is not one.
bool mbf_numeric_recode_list(const std::string& list, std::vector<std::pair<double, double>>& pairs);
bool mbf_text_recode_list(const std::string& list, std::vector<std::pair<std::string, std::string>>& pairs);

// The value of one field: a real, or the missing-value code for "*" and a
// field starting with "NA". False for a field that is neither.
bool mbf_field_value(const std::string& field, double& value, bool& missing);

}  // namespace tarvex
