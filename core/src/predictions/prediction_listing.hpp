// The ".pvs" listing of a fit's predictions, written beside the job's other
// result files when output to files is on: a header, a few lines on how the
// predictions are formed, then per predict statement a block with its
// title, notes, factor sets and tables as the table printer shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// A unit that is not open.
inline constexpr std::int32_t pvs_no_unit = -2147483647 - 1;

// Opens "<folder>/<base>.pvs" (replacing an earlier one) and writes its
// header: the heading, the end of the file root, and the Ecode legend.
// Returns the unit, pvs_no_unit when the file could not be opened (the
// handler then holds a notice, and the fit goes on).
std::int32_t open_pvslu(Error_handler& errh, std::string_view folder, std::string_view base,
                        std::string_view heading);

// The fixed lines before the first statement.
void write_pvs_preamble(std::int32_t unit, bool association);

// One statement's block.
struct Pvs_statement {
  std::int64_t ip = 0;
  std::string heading;  // printed in the separator when not blank
  std::string title;
  std::vector<std::string> notes;
  std::vector<std::string> associated, simple, present, ignored;  // factor names of the four sets
};

// The lines of one factor set: the heading and ":", then the names, each
// after a blank, a new line started when the names of a line would pass 40
// characters. No line for an empty set.
std::vector<std::string> l_dump_factors(std::string_view heading, const std::vector<std::string>& names);

// `values` written " " + the value in `fmt`, `per_line` to a line, appended
// to `notes`.
void l_set_notes_to_vector(std::vector<std::string>& notes, const std::vector<double>& values, std::int64_t per_line,
                           std::string_view fmt);

// Frame "L_DUMP_PREDICT_TABLES": the block of statement s, its tables
// looked up in the store by their names.
void l_dump_predict_tables(Error_handler& errh, std::int32_t unit, const Pvs_statement& s,
                           const Output_table_store& store);

}  // namespace tarvex
