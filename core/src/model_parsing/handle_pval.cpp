// The "pval" members of a job: each a "!PVAL" line of prediction points.
#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/prediction_directives.hpp"

namespace tarvex {

// Walks the children of the root in order and hands a padded copy of each pval text to rdpval,
// together with the factor tables and known-matrix store of the directive context. The first
// member that fails ends the walk, and the closing parse of the JSON errors runs on every path.
void handle_pval(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                 Directive_context& d) {
  Frame frame(errh, "HANDLE_PVAL");
  for (std::int64_t i = 1; root != nullptr && i <= root->child_count(); ++i) {
    const Json_value* node = root->child(i);
    if (node->name() != "pval") continue;
    // Starts as failed, so a member that is not a string skips rdpval and still reaches the report
    // below.
    std::int32_t failed = 1;
    if (node->kind() == Json_kind::string) {
      std::string line = node->string();
      auto len = static_cast<std::int64_t>(line.size());
      temporarily_pad_this_line(line, len);
      rdpval(errh, comm, line, len, d.t, d.known, failed, d.ntrait);
      if (errh.terminate) break;
    }
    if (failed != 0) {
      report_json_error(errh, {.message = "issue processing the pval information", .key = "pval", .json = &json,
                               .node = node});
      break;
    }
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
