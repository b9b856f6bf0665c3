// The compiled data transformations of one fit job: a flat list of
// (target field, op-code, real argument) entries and one real list that holds
// the value lists of the functions taking several numbers (a list is its
// length followed by its values; the entry's argument is the 1-based position
// of the length). Built by the compiler while the variables are read, run
// record by record by aidtrn. tpt_initialise must run before the first entry
// is added; TRNVAL then holds one element 0, so the first list starts at 2.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Op-codes; the names are the four-character texts of trcode_names.
inline constexpr std::int64_t trc_add = 1;
inline constexpr std::int64_t trc_subtract = 2;
inline constexpr std::int64_t trc_multiply = 3;
inline constexpr std::int64_t trc_divide = 4;
inline constexpr std::int64_t trc_power = 5;
inline constexpr std::int64_t trc_assign = 6;
inline constexpr std::int64_t trc_less = 7;
inline constexpr std::int64_t trc_greater_equal = 12;
inline constexpr std::int64_t trc_miss = 13;
inline constexpr std::int64_t trc_mod = 14;
inline constexpr std::int64_t trc_drop = 15;
// A field operand: the constant-operand code plus this.
inline constexpr std::int64_t trc_field_operand = 16;
inline constexpr std::int64_t trc_assign_field = 22;
inline constexpr std::int64_t trc_date_dmy = 33;
inline constexpr std::int64_t trc_date_ymd = 34;
inline constexpr std::int64_t trc_date_yd = 35;
inline constexpr std::int64_t trc_set = 36;
inline constexpr std::int64_t trc_sub = 37;
inline constexpr std::int64_t trc_sin = 39;
inline constexpr std::int64_t trc_cos = 40;
inline constexpr std::int64_t trc_seq = 41;
inline constexpr std::int64_t trc_min = 42;
inline constexpr std::int64_t trc_max = 43;
inline constexpr std::int64_t trc_arc = 44;
inline constexpr std::int64_t trc_arcv = 45;
inline constexpr std::int64_t trc_exp = 50;
inline constexpr std::int64_t trc_na = 51;
inline constexpr std::int64_t trc_norm = 52;
inline constexpr std::int64_t trc_unif = 53;
inline constexpr std::int64_t trc_miss_less = 54;
inline constexpr std::int64_t trc_miss_differ = 55;
inline constexpr std::int64_t trc_miss_greater = 56;
inline constexpr std::int64_t trc_drop_less = 57;
inline constexpr std::int64_t trc_drop_differ = 58;
inline constexpr std::int64_t trc_drop_greater = 59;
inline constexpr std::int64_t trc_replace = 61;
// NA whose argument names a field: a missing target takes that field's value.
inline constexpr std::int64_t trc_na_field = 62;
inline constexpr std::int64_t trc_marker_map = 68;
inline constexpr std::int64_t trc_rescale = 69;
inline constexpr std::int64_t trc_dominance = 70;
inline constexpr std::int64_t trc_highest_code = 71;

// The op-code names, indexed by code from 0, each exactly four characters.
extern const std::array<std::string_view, 72> trcode_names;

// True for the two assignment codes (code with the 16-bit cleared is 6).
inline bool is_assignment_code(std::int64_t code) { return (code & ~std::int64_t{16}) == trc_assign; }

struct Transformation_program {
  std::int64_t ntrn = 0;         // NTRN: entries in use
  Array1<std::int64_t> trnfld;   // TRNFLD: target field of each entry
  Array1<std::int64_t> trncod;   // TRNCOD: op-code of each entry
  Array1<double> trnarg;         // TRNARG: argument of each entry
  Array1<double> trnval;         // TRNVAL: the value lists
  std::int64_t ntrnval = 1;      // NTRNVAL: TRNVAL elements in use
};

// Empties the program: no entries, TRNVAL = (0), NTRNVAL = 1.
void tpt_initialise(Transformation_program& program);

// Appends one entry, growing the arrays (code -999 on failure, nothing stored).
void tpt_add_entry(Error_handler& errh, Transformation_program& program, std::int64_t target,
                   std::int64_t code, double argument);

// Appends one value to TRNVAL and returns its position (0 on a failed growth).
std::int64_t tpt_add_value(Error_handler& errh, Transformation_program& program, double value);

// Trims the entry arrays to NTRN and TRNVAL to NTRNVAL.
void tpt_trim(Transformation_program& program);

// The code's name, a blank and "(code)"; "UNKNOWN (code)" outside 0..71.
std::string trcode_to_string(std::int64_t code);

}  // namespace tarvex
