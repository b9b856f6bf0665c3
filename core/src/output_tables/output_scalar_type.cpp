// Output scalars and the value-type names (see output_scalar_type.hpp).
#include "output_scalar_type.hpp"

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string_view trim_right(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace

std::string ot_col_type_int_2_string(std::int64_t code, std::optional<bool> with_code,
                                     std::optional<bool> short_name) {
  const bool want_short = short_name.value_or(false);
  const bool want_code = with_code.value_or(!want_short);
  std::string text;
  switch (code) {
    case ot_col_type_unknown: text = want_short ? "unknown" : "ot_col_type_unknown"; break;
    case ot_col_type_integer: text = want_short ? "integer" : "ot_col_type_integer"; break;
    case ot_col_type_real: text = want_short ? "real" : "ot_col_type_real"; break;
    case ot_col_type_string: text = want_short ? "string" : "ot_col_type_string"; break;
    case ot_col_type_logical: text = want_short ? "logical" : "ot_col_type_logical"; break;
    case ot_col_type_json: text = want_short ? "JSON" : "ot_col_type_json"; break;
    default: text = "<UNKNOWN>"; break;
  }
  if (want_code) text += " (" + to_string_integer_i8b(code) + ")";
  return text;
}

std::int64_t ot_col_type_string_2_int(std::string_view text) {
  const std::string_view t = trim_right(text);
  if (t == "ot_col_type_integer") return ot_col_type_integer;
  if (t == "ot_col_type_real") return ot_col_type_real;
  if (t == "ot_col_type_string") return ot_col_type_string;
  if (t == "ot_col_type_logical") return ot_col_type_logical;
  if (t == "ot_col_type_json") return ot_col_type_json;
  return ot_col_type_unknown;
}

void ost_set_value(Output_scalar& scalar, std::string_view name, std::optional<double> rval,
                   std::optional<std::int64_t> ival, std::optional<std::string_view> sval,
                   std::optional<std::int64_t> type) {
  scalar.name = std::string(name);
  if (rval) {
    scalar.rval = *rval;
    scalar.type = ot_col_type_real;
  } else if (ival) {
    scalar.ival = *ival;
    scalar.type = ot_col_type_integer;
  } else if (sval) {
    scalar.sval = std::string(*sval);
    scalar.type = ot_col_type_string;
  } else {
    scalar.type = ot_col_type_unknown;
  }
  if (type) scalar.type = *type;
}

}  // namespace tarvex
