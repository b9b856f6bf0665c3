// The factor and term tables of one fit job: parallel per-factor arrays
// (name, size, column count, the four-integer definition row, constant,
// constraint code) and the per-term arrays in equation order.
//
// Factors are numbered from 1 in creation order: the data variables first,
// then the derived factors of the model. The arrays grow together by the
// library's growth rule (exact for a new array, else at least doubling) and
// never shrink; a reset clears every entry past NFACT. Growth failures are
// reported by the growth routines (code -999 with the size); callers test
// the terminate flag and stop adding factors.
//
// Also here: the names of the definition rows, the catalogue of function
// codes (the code row of a derived factor), resetlevel (a derived factor's level back to the level value it
// stands for), get_trbase_nv and groupfac.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_utils.hpp"
#include "model_description/factor_names_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// The fit job's factor-name width.
inline constexpr std::int64_t factor_name_width = 48;
// What a new name entry holds, cut or blank-padded to the table's width.
inline constexpr std::string_view factor_name_fill = "NA NA NA NA NA NA NA NA NA NA NA NA NA NA NA NA ";

struct Factor_tables {
  std::int64_t nfact = 0;
  Factor_names facnam{.a = {}, .width = factor_name_width};  // FACNAM (FACTOR), indexed by name
  Array1<std::int64_t> flevel;  // number of levels (equations)
  Array1<std::int64_t> nlev;    // number of data columns
  Array2<std::int64_t> inter;   // definition rows (inter_rows per factor; see inter_code ...)
  Array1<double> faconst;       // the function's numeric constant
  Array1<std::int64_t> facflg;  // constraint code (FACGMC)
  // The terms at(f) laid out over f's declared levels because no level list
  // was given: each term's name and the number of levels the layout took.
  // The data may hold more levels than were declared; those records would
  // have no such term, so the data summary checks the count again.
  struct Level_layout {
    std::string term;
    std::int64_t levels = 0;
  };
  std::vector<Level_layout> level_layouts;
};

struct Term_table {
  std::int64_t nfactp = 0;       // number of model terms
  Array1<std::int64_t> neword;   // factor of each term, in model order
  Array1<std::int64_t> noeff;    // linked group of each term, 0 for none
  Array1<double> gammas;         // initial variance ratio of each term
  Array1<std::int64_t> submds;   // submodel of each term
};

// Which optional arrays take part in a growth (FACONST and FACFLG may be
// left out by callers that do not hold them).
struct Factor_table_parts {
  bool faconst = true;
  bool facflg = true;
};

// Makes every array long enough for n factors, keeping the entries. Arrays
// that drifted apart are brought back to one length (the longest), except
// FACFLG, which is grown to n itself. New entries: 0, 0.0, or the name fill.
void reallocate_factor_information(Error_handler& errh, std::int64_t n, Factor_tables& t,
                                   const Factor_table_parts& parts = {});

// Grows the arrays to NFACT, then clears every entry after NFACT (integers
// and definition rows to 0, names to blanks, FACONST to 0); entries 1..NFACT stay.
void reset_factor_information(Error_handler& errh, Factor_tables& t);

// With `increment` (default true): NFACT + 1, the arrays grown to it and
// FACFLG(NFACT) = 1; the new entry's other fields keep what the arrays held.
void l_increment_nfact(Error_handler& errh, Factor_tables& t, std::optional<bool> increment = std::nullopt);

// ---- the definition rows ----
//
// Each factor's column of `inter` holds four integers whose meaning depends
// on the factor's kind. Every read and write names the row it means; the row
// numbers appear only here. Several names alias one row where the kinds put
// different things in it, so a reader sees which of them is read.
//
//   kind                 code row        link row          column row         argument row
//   data field           level count     -1 on a pedigree  column offset      1: one-column pedigree
//   interaction a:b      left factor a   right factor b    levels of a        levels of b
//   derived function     code (<= 0)     base / position   column offset      count / value
//   variance model -40   -40             structure code    wrapped factor     integer argument
//
// An interaction is a factor without data columns (NLEV 0) whose code row
// is a factor number (>= 1); a negative column row there marks a condition
// on the left factor's level. con() and hel() keep their column count (the
// base's levels - 1) in the code row and their contrast code in the
// argument row.
inline constexpr std::int64_t inter_rows = 4;

// Row 1: the factor's kind. A derived factor's function code (<= 0, see the
// catalogue below), a data field's declared level count, an interaction's
// left factor.
inline constexpr std::int64_t inter_code = 1;
inline constexpr std::int64_t inter_left = 1;

// Row 2: what the definition points at. Generic name inter_link; by kind:
// the factor a function is made from (and(), qtl(), ...), an interaction's
// right factor, a variance model's structure code (the scode_ values of
// variance_model_keywords.hpp, read by the structure set-up), the position
// of the known matrix or stored values a function reads (subset, group,
// splines and bases), or a data field's pedigree flag.
inline constexpr std::int64_t inter_link = 2;
inline constexpr std::int64_t inter_base = 2;
inline constexpr std::int64_t inter_right = 2;
inline constexpr std::int64_t inter_structure_code = 2;
inline constexpr std::int64_t inter_known_position = 2;

// Row 3: the data column offset (the first data field read is the offset
// + 1) of a data field or a function of one; an interaction's left level
// count; the factor a variance model wraps; the digits of an and() term's
// weight.
inline constexpr std::int64_t inter_column = 3;
inline constexpr std::int64_t inter_left_levels = 3;
inline constexpr std::int64_t inter_wrapped = 3;
inline constexpr std::int64_t inter_weight_digits = 3;

// Row 4: the function's integer argument (number of points, knots, factor
// rows or groups, a contrast code, a power in thousandths, a condition
// level, a second variable); an interaction's right level count; a variance
// model's integer argument (the k of a keyword such as xfa2); the power of
// ten that divides an and() term's weight digits.
inline constexpr std::int64_t inter_argument = 4;
inline constexpr std::int64_t inter_right_levels = 4;
inline constexpr std::int64_t inter_weight_exponent = 4;

// One factor's definition rows held apart from the tables.
using Inter_row = std::array<std::int64_t, inter_rows>;
// Entry `row` (one of the names above) of a held row.
constexpr std::int64_t& inter_at(Inter_row& r, std::int64_t row) { return r[static_cast<std::size_t>(row - 1)]; }
constexpr std::int64_t inter_at(const Inter_row& r, std::int64_t row) { return r[static_cast<std::size_t>(row - 1)]; }

// ---- function codes ----

// The model-function prefixes; a prefix's code is minus its position counted
// from 0. "sat" stands twice (-15 and -37); a lookup finds -15.
inline constexpr std::array<std::string_view, 41> factor_function_prefixes = {
    "lin", "con", "ide", "spl", "smz", "fac", "ma1", "pol", "giv", "uni", "dev", "xfa", "and", "leg",
    "lnk", "sat", "sin", "cos", "sqr", "exp", "inv", "log", "agt", "alt", "mbf", "zzz", "qtl", "grm",
    "out", "hel", "pow", "bis", "vec", "fam", "mdz", "mdf", "abs", "sat", "grr", "snp", "ref"};

// Codes with a fixed role.
inline constexpr std::int64_t fcode_interaction = 0;
// A data factor whose levels are the identities of the job's pedigree.
inline constexpr std::int64_t fcode_pedigree = -1;
inline constexpr std::int64_t fcode_known_matrix = -2;
inline constexpr std::int64_t fcode_spline = -3;
inline constexpr std::int64_t fcode_missing_value_term = -4;
inline constexpr std::int64_t fcode_trait = -8;
inline constexpr std::int64_t fcode_and = -12;
inline constexpr std::int64_t fcode_at = -15;
inline constexpr std::int64_t fcode_contrast_fixed = -25;
inline constexpr std::int64_t fcode_subset = -27;
inline constexpr std::int64_t fcode_fam = -33;
inline constexpr std::int64_t fcode_group = -37;
inline constexpr std::int64_t fcode_variance_model = -40;

// Minus the position of the first prefix equal to the text (trailing blanks
// ignored); nullopt when it is no prefix.
std::optional<std::int64_t> factor_function_code(std::string_view prefix);

// ---- level and group maps ----

// The level value that level `level` of a derived factor stands for, from
// the factor's definition rows: code -27, the nearest integer to element
// `level` of the values of the known matrix at inter_known_position; code
// -37, the position j in 1..inter_argument whose value rounds to `level`, or -1; code -33,
// `fallback` (default 1); any other code, `level`. A level outside the
// matrix's values gives -1 (no level).
std::int64_t resetlevel(std::int64_t level, const Inter_row& inter, const Ainv_mtxs& known,
                        std::optional<std::int64_t> fallback = std::nullopt);
// The definition rows of factor f held apart, and written back.
Inter_row inter_row(const Factor_tables& t, std::int64_t f);
inline void set_inter_row(Factor_tables& t, std::int64_t f, const Inter_row& r) {
  for (std::int64_t row = 1; row <= inter_rows; ++row) t.inter(row, f) = inter_at(r, row);
}

// |codes(i)| mod 1000, or 0 when i is past the end of the vector.
std::int64_t get_trbase_nv(const Array1<std::int16_t>& codes, std::int64_t i);

// The group of real level value x: i = trunc(x); 0 when i < 1 or i > n,
// else groups(i) rounded (halves away from zero).
std::int64_t groupfac(double x, const Array1<double>& groups, std::int64_t n);

}  // namespace tarvex
