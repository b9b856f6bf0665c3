// The "tabulate" members of a job: each a tabulation request, all written to
// one tabulation file under the job's file root, headed by the job's title.
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

void handle_tabulate(Error_handler& errh, Json_context& json, const Json_value* root, const Tabulation_file& file,
                     Tabulation_context& c) {
  Frame frame(errh, "HANDLE_TABULATE");
  std::int32_t unit = 0;
  bool opened = false;
  for (std::int64_t i = 1; root != nullptr && i <= root->child_count(); ++i) {
    const Json_value* node = root->child(i);
    if (node->name() != "tabulate") continue;
    if (node->kind() != Json_kind::string) {
      report_json_error(errh, {.key = "tabulate", .code = rje_invalid_value, .json = &json, .node = node});
      break;
    }
    if (!opened) {
      std::string delimiter(4, ' ');
      opentxtcsv(errh, file.root, "tab", file.form, delimiter, "asis", std::nullopt, &unit);
      if (errh.terminate) break;
      opened = true;
      c.has_file = true;
      fu_write_formatted(unit, "(1x, a)", {file.title});
      c.unit = unit;
      c.delimiter = file.form == 0 ? std::string() : delimiter;
    }
    std::string line = node->string();
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    tv_aitabl(errh, line, len, c);
    if (errh.terminate) break;
  }
  if (opened) fu_close(unit);
  c.has_file = false;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
