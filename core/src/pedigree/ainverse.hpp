// The pedigree-inverse request: a pedigree given as a JSON object ("id",
// "male", "female" and the optional members) is read and checked, every
// individual and parent gets a code in the identity directory (parents that
// are not listed as individuals first), the coded pedigree is sorted so that
// parents precede their progeny, and the A-inverse kernel fills the result
// record: the inverse relationship matrix, the inbreeding and log det A.
//
// Every failure is a terminating error (type 4) on the caller's handler and
// ends the request at once; the record then keeps what was set before it and
// `inverted` stays false. Warnings (type 3) never stop anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "string_array_type.hpp"

namespace tarvex {

// The result of one request. Codes run 1..n_ids; ids(i) is the name of code i.
struct Tainverse {
  std::int64_t n_ids = 0;
  bool selfing_levels_given = false;  // "fgen" was given
  bool gender_given = false;          // "sex" was given
  bool inverted = false;              // a_inverse, inbreeding and logdet are set
  String_array ids;
  Array2<std::int64_t> coded_pedigree;     // (n_ids, 3): the code, its male parent, its female parent; 0 unknown
  Array1<double> selfing_levels_or_gender;  // 1..n_ids, only with "fgen" or "sex"
  Sparse_mtx_llist a_inverse;              // lower triangle, rows in code order
  Array1<double> inbreeding;               // 0..n_ids; element 0 (unknown parent) and groups hold -1
  double logdet = 0.0;                     // log det A
};

// Counts and flags to 0, every array released, the matrix emptied; logdet kept.
void tainv_reset(Tainverse& record);

// Frame "CALL_AINVERSE_WITH_JPTR". Empties the record, reads the members of
// `root`, computes, and with `convert` turns the A-inverse into row/column
// pairs (kind 4).
void call_ainverse_with_jptr(Error_handler& errh, Json_context& json, const Json_value* root, Tainverse& record,
                             std::optional<bool> convert = std::nullopt);
// The same, taking the tree over: each pedigree column is released as soon
// as it is read, and the tree before the computation, so that the tree and
// the result are never held at once.
void call_ainverse_with_jptr(Error_handler& errh, Json_context& json, Json_tree root, Tainverse& record,
                             std::optional<bool> convert = std::nullopt);
// The same, with the name columns ("id", "male", "female") that the parse
// took out of the tree as strings (json_parse with pedigree_name_columns()).
void call_ainverse_with_jptr(Error_handler& errh, Json_context& json, Json_tree root, Json_string_columns& columns,
                             Tainverse& record, std::optional<bool> convert = std::nullopt);
// The columns of names that a parse of a pedigree text takes out of the tree.
Json_string_columns pedigree_name_columns();
// Frame "CALL_AINVERSE_WITH_JSON". The same from a JSON text.
void call_ainverse_with_json(Error_handler& errh, std::string_view text, Tainverse& record,
                             std::optional<bool> convert = std::nullopt);

// The request's values after reading (member names in comments). The name
// columns hold row r at [r - 1] and are emptied by calc_ainverse once the
// identity directory is built (the names move into it).
struct Calc_ainverse_args {
  // in
  std::vector<std::string> ids;                  // "id"
  std::vector<std::string> males;                // "male"
  std::vector<std::string> females;              // "female"
  std::int64_t n = 0;                            // the number of rows
  std::optional<Array1<double>> fgen;            // "fgen"
  double fgen2 = static_cast<double>(0.01f);     // "fgen2": level of the unlisted parents
  std::optional<Array1<std::int64_t>> sex;       // "sex"
  double selfing = 0.0;                          // "selfing"
  double inbreed = 0.0;                          // "inbreed"
  std::int64_t groups = 0;                       // "groups"
  double group_offset = 0.0;                     // "groupoffset"
  std::int64_t mgs = 0;                          // "mgs"
  std::optional<String_array> missing;           // "mv"
  bool psort = false;                            // "psort"
};

// Frames "CALC_AINVERSE" and, around the checks and the coding, "CHKPED".
void calc_ainverse(Error_handler& errh, Calc_ainverse_args& args, Tainverse& record);

// Frame "SORTPED". Reorders the identities so that every parent precedes its
// progeny: names, pedigree rows (n, 3) and, when given, the per-identity
// values. Parents that had to be moved are named in a warning (a bounded
// listing); a loop of parents is an error naming the identities on it.
void sortped(Error_handler& errh, String_array& ids, Array2<std::int64_t>& pedigree, Array1<double>* values = nullptr);

// Rearranges the directory: identity k goes to position newpos[k] (a
// permutation of 1..n, newpos[0] unused) with its name, its value and its
// row, whose own code and parent codes are recoded.
void reorder_by_new_positions(String_array& ids, Array2<std::int64_t>& pedigree, Array1<double>* values,
                              const std::vector<std::int64_t>& newpos);

// Frame "GET_UNIQUE_VALS". The distinct values of texts(1..n) that are not
// missing, in ascending text order, into `unique` (its count in `n_unique`).
void get_unique_sorted_vals(Error_handler& errh, std::int64_t n, const String_array& texts, std::int64_t& n_unique,
                            String_array& unique, const String_array* missing = nullptr);

// A failure of the request: an error (type 4) that terminates it.
void ainverse_fail(Error_handler& errh, std::string_view message);

// Blank, "0", "nan", "NA" (trailing blanks ignored, case counts) or one of
// the missing codes.
bool ismissing(std::string_view text, const String_array* missing = nullptr);

}  // namespace tarvex
