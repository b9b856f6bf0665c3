// Spanning labels (see spanning_label_type.hpp).
#include "spanning_label_type.hpp"

#include "report_json_error_ib.hpp"

namespace tarvex {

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
  parse_any_json_errors(errh, ctx);
  return o;
}

}  // namespace tarvex
