// Column descriptions (see individual_column_info_type.hpp).
#include "individual_column_info_type.hpp"

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string_view trim_right(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace

void icit_reset(Individual_column_info& column) {
  column.tag.reset();
  column.name.reset();
  column.fmt.reset();
  column.cutoff_label.reset();
  column.type = 0;
  column.pos = 0;
  column.cutoff_type = cft_cut_none;
  column.cutoff_val = 0.0;
  column.display_missing = true;
}

void icit_copy(Individual_column_info& destination, const Individual_column_info& source) {
  destination = source;
}

bool is_cutoff(const Individual_column_info& column, double value) {
  switch (column.cutoff_type) {
    case cft_cut_greater_than: return value > column.cutoff_val;
    case cft_cut_less_than: return value < column.cutoff_val;
    case cft_cut_less_than_or_equal_to: return value <= column.cutoff_val;
    case cft_cut_greater_than_or_equal_to: return value >= column.cutoff_val;
    default: return false;
  }
}

std::int64_t cft_cut_string_2_int(std::string_view text) {
  const std::string_view t = trim_right(text);
  if (t == "cft_cut_none") return cft_cut_none;
  if (t == "cft_cut_greater_than") return cft_cut_greater_than;
  if (t == "cft_cut_less_than") return cft_cut_less_than;
  if (t == "cft_cut_less_than_or_equal_to") return cft_cut_less_than_or_equal_to;
  if (t == "cft_cut_greater_than_or_equal_to") return cft_cut_greater_than_or_equal_to;
  return cft_cut_unknown_name;
}

std::string cft_cut_int_2_string(std::int64_t code, std::optional<bool> with_code) {
  std::string text;
  switch (code) {
    case cft_cut_none: text = "cft_cut_none"; break;
    case cft_cut_greater_than: text = "cft_cut_greater_than"; break;
    case cft_cut_less_than: text = "cft_cut_less_than"; break;
    case cft_cut_less_than_or_equal_to: text = "cft_cut_less_than_or_equal_to"; break;
    case cft_cut_greater_than_or_equal_to: text = "cft_cut_greater_than_or_equal_to"; break;
    default: text = "<UNKNOWN>"; break;
  }
  if (with_code.value_or(true)) text += " (" + to_string_integer_i8b(code) + ")";
  return text;
}

}  // namespace tarvex
