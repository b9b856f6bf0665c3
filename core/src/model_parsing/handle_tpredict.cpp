// The "tpredict" members of a job: the prediction that the selection-index
// report uses, in the vector a gindex member would otherwise fill.
#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/prediction_directives.hpp"

namespace tarvex {

// Passes a padded copy of each tpredict text to g5vpri, which works on the caller's
// selection-index vector. The walk stops at the first member that cannot be handled, and the
// vector is allocated on return whatever path was taken.
void handle_tpredict(Error_handler& errh, Json_context& json, const Json_value* root, const Factor_tables& t,
                     Array1<double>& selection_index) {
  Frame frame(errh, "HANDLE_TPREDICT");
  for (std::int64_t i = 1; root != nullptr && i <= root->child_count(); ++i) {
    const Json_value* node = root->child(i);
    if (node->name() != "tpredict") continue;
    if (node->kind() != Json_kind::string) {
      report_json_error(errh, {.key = "tpredict", .code = rje_invalid_value, .json = &json, .node = node});
      break;
    }
    std::string line = node->string();
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    // A vector that already holds elements is not overwritten: the job stops with an internal
    // error. An allocated vector of size 0, as handle_gindex leaves it without a gindex member,
    // passes this test.
    if (selection_index.allocated() && selection_index.size() >= 1) {
      eht_add(errh, {.message = "there looks to be something wrong with the way that selindex is implemented",
                     .etype = etype_internal,
                     .terminate = true});
      break;
    }
    g5vpri(errh, line, len, selection_index, t);
    if (errh.terminate) break;
  }
  // Bounds 1 to 0 give an allocated vector without elements; the breaks above also arrive here.
  if (!selection_index.allocated()) selection_index = Array1<double>(1, 0);
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
