// The level-label tables of one fit job. FLLKEY has one column of five
// integers per label-keyed variable (1: offset of its label block in FCTRLL,
// or -9999 for integer levels; 2: levels known; 3: sort request, 0 to sort,
// -1 not, later the offset in the sorted-label table; 4: first field; 5:
// kind, 1 labels, 2 integer level values) and a closing column whose kind 0
// ends every walk. FCTRLL holds the labels as E-character texts; "NA" marks
// a free slot and "NA1NA1XX" closes each block. Integer level values live in
// one ragged column per FLLKEY column.
//
// initfll builds FCTRLL from the variables' "factor_labels"; newalpha
// appends a label met in the data, growing a full block in place and
// shifting the blocks behind it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "ragged_column_type.hpp"

namespace tarvex {

inline constexpr std::int64_t label_element_length = 24;  // E of the fit job
inline constexpr std::int64_t fllkey_integer_levels = -9999;
inline constexpr std::int64_t label_kind_text = 1;
inline constexpr std::int64_t label_kind_integer = 2;
inline constexpr std::string_view label_free_slot = "NA";
inline constexpr std::string_view label_block_end = "NA1NA1XX";
// The label table never holds more places than this (declared counts are checked).
inline constexpr std::int64_t max_label_places = std::int64_t{1} << 27;
// Label columns are found from field codes modulo 1000.
inline constexpr std::int64_t max_keyed_variables = 999;

struct Level_label_tables {
  Array2<std::int64_t> fllkey;       // FLLKEY(1:5, 1:L+1)
  std::int64_t l = 0;                // L: columns in use
  Array1<std::string> fctrll;        // FCTRLL: elements of e characters
  std::int64_t fctrll_size = 0;      // running size while variables are read; used size afterwards
  std::int64_t e = label_element_length;
  // -1, 1 when a variable asks for sorted labels; after reordd the columns filled.
  std::int64_t sort_requested = -1;
  std::int64_t label_length_max = 0;  // largest "label_length" of the string factors
  Array1<Ragged_column> level_values;  // per FLLKEY column: integer level values (kind 2)
};

// The label column of data field i: |fldfac(i)| mod 1000, 0 past the end.
inline std::int64_t label_column_of_field(const Array1<std::int16_t>& fldfac, std::int64_t i) {
  if (!fldfac.allocated() || i < fldfac.lbound() || i > fldfac.ubound()) return 0;
  return std::abs(static_cast<std::int64_t>(fldfac(i))) % (max_keyed_variables + 1);
}

// The characters of a label that tell it apart from the others: the
// longest "label_length" of the string factors, else the element length.
inline std::int64_t label_match_length(const Level_label_tables& t) {
  return t.label_length_max > 0 ? std::min(t.label_length_max, t.e) : t.e;
}

// A text cut or blank-padded to e characters (the first e of "NA" when e < 2).
std::string label_element(std::string_view text, std::int64_t e);

// Frame "INITFLL". `variables` is the job's "variables" array; `first_fields`
// maps a variable to its first field (so FLLKEY row 4 finds its variable even
// after a group). Builds FCTRLL and sets FLLKEY(1, L+1), FLLKEY(5, L+1).
void initfll(Error_handler& errh, Json_context& json, const Json_value* dataset, Level_label_tables& tables,
             const Array1<std::int64_t>& first_fields);

// Frame "NEWALPHA". Appends `text` as the next level of the variable of field
// `field` (its FLLKEY column from FLDFAC); the new code is FLLKEY(2, c).
void newalpha(Error_handler& errh, std::string_view text, std::int64_t field, const Array1<std::int16_t>& fldfac,
              Level_label_tables& tables);

}  // namespace tarvex
