// Spanning labels (see spanning_label_type.hpp).
#include "spanning_label_type.hpp"

#include "debug_utilities.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_array_type.hpp"

namespace tarvex {

// Converts one spanning label to and from a JSON object and dumps its fields for debugging. Writer
// and reader must use the same four member keys, or a label no longer survives the round trip. A
// label without text gives no object, and column numbers pass through as stored, with no range
// check here.
Json_value* slt_add_to_jptr(const Spanning_label& label, Error_handler& errh, Json_context& ctx, Json_value* node,
                            std::optional<std::string_view> key) {
  Frame frame(errh, "SLT_ADD_TO_JPTR");
  if (!label.text) return nullptr;
  Json_value* o = json_add_object(ctx, node, key.value_or("TEMP"));
  if (o) {
    json_add_string(ctx, o, "text", *label.text);
    json_add_integer(ctx, o, "from_col", label.from_col);
    json_add_integer(ctx, o, "to_col", label.to_col);
    json_add_logical(ctx, o, "main_label", label.main_label);
  }
  // Also reached when o is null, so errors from a failed add are still looked for.
  parse_any_json_errors(errh, ctx);
  return o;
}

void slt_set_from_jptr(Spanning_label& label, Error_handler& errh, Json_context& ctx, const Json_value* node) {
  Frame frame(errh, "SLT_SET_FROM_JPTR");
  std::string text;
  bool found = false;
  get_value_from_jptr_string_by_key(errh, ctx, node, "text", text, {.found = &found});
  // Without a "text" member the label keeps its former text; assigning anyway would turn an unset
  // text into an empty one, which slt_add_to_jptr would write out.
  if (found) label.text = text;
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "from_col", label.from_col);
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "to_col", label.to_col);
  get_value_from_jptr_logical_by_key(errh, ctx, node, "main_label", label.main_label);
  parse_any_json_errors(errh, ctx);
}

void slt_dump(const Spanning_label& label, std::optional<std::int64_t> indent) {
  const std::int64_t level = indent.value_or(0);
  pp_dump_character_scalar("LABEL", String_array_element{label.text}, level);
  pp_dump_integer_i8b_scalar("FROM_COL", label.from_col, level);
  pp_dump_integer_i8b_scalar("TO_COL", label.to_col, level);
  pp_dump_logical_scalar("MAIN_LABEL", label.main_label, level);
}

}  // namespace tarvex
