// The printable label of one level of a factor, for reports, solutions and
// predictions.
//
// The label comes from the factor's definition row and the level tables of
// the data fields: a derived factor's level is first mapped back to the
// level it stands for (resetlevel); then, by the field selector, the level
// number itself, a constant "1", an identifier text, or the field's stored
// label ("Extra_<k>" past the labels, "Level_<m>" for a stored "NA") or
// stored level value. The tables are the data reader's; this routine only
// reads them, and every position it computes is checked against them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "model_description/factor_tables.hpp"

namespace tarvex {

// The marker of an undefined stored level value.
inline constexpr std::int64_t undefined_level_value = -29283745;

// The level table of one data field.
struct Level_field {
  bool labelled = false;
  std::int64_t count = 0;        // n: labels (labelled) or stored level values
  std::int64_t first_label = 0;  // f: position of the field's first label in the label store
  std::int64_t map_offset = -1;  // g: offset into the level-to-label map; negative: no map
  Array1<std::int64_t> stored_levels;  // the field's stored level values (unlabelled fields)
};

struct Level_label_view {
  const Array1<Level_field>* fields = nullptr;          // by field number p
  const Array1<std::int64_t>* level_map = nullptr;      // M
  const Array1<std::string>* labels = nullptr;          // the label store, one common width
  const Array2<std::int64_t>* level_codes = nullptr;    // identifier table; column 1 for mode 1
  // The identifier text of a code (negative selectors, mode not 1).
  std::function<std::string(std::int64_t code)> identifier_text;
};

struct Get_level_name_args {
  std::int64_t field = 0;         // p, the field selector
  std::string_view fallback;      // the label of a factor of code -25
  std::int64_t offset = 0;        // r
  std::int64_t level = 0;         // the level number
  Inter_row inter{};              // the factor's definition rows
  std::int64_t mode = 0;
  std::int64_t width = 24;        // the label's width
};

// Frame "GET_LEVEL_NAME". Writes the label, blank-padded and cut to the width.
void get_level_name(Error_handler& errh, std::string& label, const Ainv_mtxs& known,
                    const Level_label_view& tables, const Get_level_name_args& args);

}  // namespace tarvex
