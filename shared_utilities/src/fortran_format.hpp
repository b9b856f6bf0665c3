// Formatted output and input by classic edit descriptors ("(1X,E11.4)",
// "(A,I0)", "E22.15", "(I16)", "(E32.25)"), as the library's report layouts
// and number conversions are written. The output matches what a Fortran
// runtime prints for the same format and values, so layouts can be
// transcribed as format texts rather than hand-translated.
//
// A format text may be given with or without its outer parentheses. A bad
// format never stops the program: the result says what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex {

// One output item. The kind matters: a 4-byte integer or real is written by
// list-directed output with the width of its own kind.
using Fortran_value = std::variant<std::int32_t, std::int64_t, float, double, std::string, bool>;

struct Format_result {
  std::vector<std::string> records;  // one text per output record ("/" starts a new one)
  bool ok = true;
  std::string error;  // why the format or an item was refused, when !ok
  // The column (from 0) where the last record would continue. Position
  // editing at the end (a trailing nX) can leave it beyond the record's
  // length: a write that does not end its line continues from there.
  std::size_t final_position = 0;
};

// Writes the items by the format. Format reversion, repeat counts, groups,
// "/", ":" and the position descriptors (nX, Tn, TLn, TRn) apply as in
// Fortran; a field too narrow for its value is filled with asterisks.
Format_result fortran_write(std::string_view format, const std::vector<Fortran_value>& items);

// The records of fortran_write joined by '\n' (what the file layer writes
// as separate lines). A refused format gives what was produced before the
// fault.
std::string fformat(std::string_view format, const std::vector<Fortran_value>& items);

// List-directed (free-format) output of one record: a leading blank, then
// the items as a Fortran runtime writes them with `write(*,*)`.
std::string list_directed(const std::vector<Fortran_value>& items);

struct Read_result {
  std::vector<Fortran_value> values;  // one per data descriptor: I -> int64, F/E/D/G -> double, A -> string, L -> bool
  bool ok = true;
  std::string error;
};

// Reads one record by the format (standard formatted-input rules: blanks
// ignored in numeric fields, implied decimals for reals without a point,
// E or D exponents, a short record padded with blanks).
Read_result fortran_read(std::string_view format, std::string_view record);

// Single integer or real field: the convenient forms of fortran_read for
// "(I16)" and "(E32.25)"-style descriptors. Return false when the text does
// not read; the value is then 0.
bool fortran_read_integer(std::string_view text, std::string_view format, std::int64_t& value);
bool fortran_read_real(std::string_view text, std::string_view format, double& value);

}  // namespace tarvex
