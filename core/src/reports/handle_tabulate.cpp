// The "tabulate" members of a job: each a tabulation request, all written to
// one tabulation file under the job's file root, headed by the job's title.
// The file is written only with output to files on, and opened when its
// first table is written: requests that give no table leave no file.
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

bool tabulation_file_open(Error_handler& errh, Tabulation_context& c) {
  if (c.opened) return true;
  if (c.file == nullptr || !c.comm.output_to_file) return false;
  Frame frame(errh, "TABULATION_FILE_OPEN");
  std::string delimiter(4, ' ');
  std::int32_t unit = 0;
  opentxtcsv(errh, c.file->root, "tab", c.file->form, delimiter, "asis", std::nullopt, &unit);
  if (errh.terminate) return false;
  c.opened = true;
  c.unit = unit;
  c.delimiter = c.file->form == 0 ? std::string() : delimiter;
  fu_write_formatted(unit, "(1x, a)", {c.file->title});
  return true;
}

void handle_tabulate(Error_handler& errh, Json_context& json, const Json_value* root, const Tabulation_file& file,
                     Tabulation_context& c) {
  Frame frame(errh, "HANDLE_TABULATE");
  c.file = &file;
  c.opened = false;
  for (std::int64_t i = 1; root != nullptr && i <= root->child_count(); ++i) {
    const Json_value* node = root->child(i);
    if (node->name() != "tabulate") continue;
    if (node->kind() != Json_kind::string) {
      report_json_error(errh, {.key = "tabulate", .code = rje_invalid_value, .json = &json, .node = node});
      break;
    }
    std::string line = node->string();
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    tv_aitabl(errh, line, len, c);
    if (errh.terminate) break;
  }
  if (c.opened) fu_close(c.unit);
  c.opened = false;
  c.file = nullptr;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
