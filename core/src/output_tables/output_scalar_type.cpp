// Output scalars and the value-type names (see output_scalar_type.hpp).
#include "output_scalar_type.hpp"
#include "string_utilities.hpp"

#include "debug_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_array_type.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

std::string ot_col_type_int_2_string(std::int64_t code, std::optional<bool> with_code,
                                     std::optional<bool> short_name) {
  const bool want_short = short_name.value_or(false);
  // The code is shown by default with the long name and hidden with the short one. Code 2 gives
  // "ot_col_type_real (2)" with no options, "ot_col_type_real" with with_code false, and "real"
  // with short_name true.
  const bool want_code = with_code.value_or(!want_short);
  std::string text;
  switch (code) {
    case ot_col_type_unknown: text = want_short ? "unknown" : "ot_col_type_unknown"; break;
    case ot_col_type_integer: text = want_short ? "integer" : "ot_col_type_integer"; break;
    case ot_col_type_real: text = want_short ? "real" : "ot_col_type_real"; break;
    case ot_col_type_string: text = want_short ? "string" : "ot_col_type_string"; break;
    case ot_col_type_logical: text = want_short ? "logical" : "ot_col_type_logical"; break;
    case ot_col_type_json: text = want_short ? "JSON" : "ot_col_type_json"; break;
    // An unlisted code is still printable. Code 9 gives "<UNKNOWN> (9)", so the number stays
    // visible in messages that use the default form.
    default: text = "<UNKNOWN>"; break;
  }
  if (want_code) text += " (" + to_string_integer_i8b(code) + ")";
  return text;
}

std::int64_t ot_col_type_string_2_int(std::string_view text) {
  // Trailing blanks are ignored, but otherwise the match is exact. Short names such as "real" and
  // names with an appended code such as "ot_col_type_real (2)" both give 0, so text meant to be
  // read back has to be made with with_code false.
  const std::string_view t = without_trailing_blanks(text);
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
  // Only the field of the chosen type is written. A scalar that is set again with another type
  // keeps its old number or text in the other fields, so readers must look at type first.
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
  // The override changes the type code and not the field that was filled. otst_save_json uses it
  // to store a text in sval and mark it as JSON, so the code passed has to fit the value given.
  if (type) scalar.type = *type;
}

namespace {

void add_type_and_value(const Output_scalar& scalar, Json_context& ctx, Json_value* object, bool with_value) {
  // The name goes out without its code, which is the form that ot_col_type_string_2_int accepts.
  json_add_string(ctx, object, "type", ot_col_type_int_2_string(scalar.type, false));
  if (!with_value) return;
  // Unknown and logical types have no "value" member and raise no error here, unlike in
  // ost_add_value_to_jptr. The object then holds just "type".
  switch (scalar.type) {
    case ot_col_type_real: json_add_real(ctx, object, "value", scalar.rval); break;
    case ot_col_type_integer: json_add_integer(ctx, object, "value", scalar.ival); break;
    case ot_col_type_string:
    // JSON text is added as a string value, not as a subtree, so a consumer has to parse it a
    // second time. An unset text goes out as an empty string.
    case ot_col_type_json: json_add_string(ctx, object, "value", scalar.sval.value_or(std::string())); break;
    default: break;
  }
}

}  // namespace

void ost_dump(const Output_scalar& scalar, std::optional<std::int64_t> indent,
              std::optional<std::string_view> label) {
  const std::int64_t level = indent.value_or(0);
  // The label frames the dump with an opening and a closing title. Without one, as in otst_dump,
  // just the name, type and value lines appear.
  if (label) dump_title(*label, {.framed = true, .level = level});
  pp_dump_character_scalar("NAME", String_array_element{scalar.name}, level);
  pp_dump_character_scalar_noalloc("TYPE", ot_col_type_int_2_string(scalar.type), level);
  // Only the field that matches the type is shown, which keeps leftovers of an earlier value out
  // of the dump.
  switch (scalar.type) {
    case ot_col_type_integer: pp_dump_integer_i8b_scalar("IVAL", scalar.ival, level); break;
    case ot_col_type_real: pp_dump_real_scalar("RVAL", scalar.rval, level); break;
    case ot_col_type_string:
    case ot_col_type_json: pp_dump_character_scalar("SVAL", String_array_element{scalar.sval}, level); break;
    default: break;
  }
  if (label) dump_title(*label, {.framed = true, .closing = true, .level = level});
}

Json_value* ost_add_to_jptr(const Output_scalar& scalar, Error_handler& errh, Json_context& ctx, Json_value* node,
                            std::optional<bool> with_value) {
  Frame frame(errh, "OST_ADD_TO_JPTR");
  // An unset name becomes an empty member name, so the scalar is still added and its type can be
  // seen.
  Json_value* object = json_add_object(ctx, node, scalar.name.value_or(std::string()));
  if (object) add_type_and_value(scalar, ctx, object, with_value.value_or(false));
  parse_any_json_errors(errh, ctx);
  return object;
}

Json_tree ost_to_jptr(const Output_scalar& scalar, Error_handler& errh, Json_context& ctx,
                      std::optional<bool> with_value) {
  // The frame has the same name as the one in ost_add_to_jptr, so the two forms can't be told
  // apart by their frame.
  Frame frame(errh, "OST_ADD_TO_JPTR");
  Json_tree root = json_new_object(scalar.name.value_or(std::string()));
  add_type_and_value(scalar, ctx, root.get(), with_value.value_or(false));
  parse_any_json_errors(errh, ctx);
  return root;
}

void ost_add_value_to_jptr(const Output_scalar& scalar, Error_handler& errh, Json_context& ctx, Json_value* node,
                           std::optional<std::string_view> key) {
  Frame frame(errh, "OST_ADD_VALUE_TO_JPTR");
  // An explicit key replaces the scalar's name, even when the key is an empty text.
  const std::string name = key ? std::string(*key) : scalar.name.value_or(std::string());
  switch (scalar.type) {
    case ot_col_type_real: json_add_real(ctx, node, name, scalar.rval); break;
    case ot_col_type_integer: json_add_integer(ctx, node, name, scalar.ival); break;
    case ot_col_type_string:
    case ot_col_type_json: json_add_string(ctx, node, name, scalar.sval.value_or(std::string())); break;
    default:
      // Nothing is added to the node in this case. ost_value_to_jstr then prints an object without
      // members, and the reason is found only in the error handler.
      eht_add(errh, {.message = "unexpected scalar type: " + ot_col_type_int_2_string(scalar.type),
                     .etype = etype_internal});
      break;
  }
  parse_any_json_errors(errh, ctx);
}

std::string ost_to_jstr(const Output_scalar& scalar, Error_handler& errh, std::optional<bool> with_value) {
  Frame frame(errh, "OST_TO_JSTR");
  // The context lives just for this call. ost_to_jptr passes its errors on to the handler before
  // the text is printed.
  Json_context ctx;
  const Json_tree root = ost_to_jptr(scalar, errh, ctx, with_value);
  // The printer already writes one line. The text is not passed through the
  // line-break standardisation: that also deletes escaped line ends ("\n")
  // inside string values, which would change a string or JSON scalar's value.
  return json_print(root.get());
}

std::string ost_value_to_jstr(const Output_scalar& scalar, Error_handler& errh) {
  Frame frame(errh, "OST_VALUE_TO_JSTR");
  Json_context ctx;
  // The root is a plain container for the one member, because ost_add_value_to_jptr needs an
  // object to add to.
  const Json_tree root = json_new_object("TOP_LEVEL");
  ost_add_value_to_jptr(scalar, errh, ctx, root.get());
  return json_print(root.get());
}

}  // namespace tarvex
