// The "fam" member of a job: "!FAM fam(x) file [!SKIP n]". The fam() term
// becomes its factor through the qualifier scanner; the FAM file is read for
// k values per record (k = the term's second argument, at least 1), whose
// last is the family number; the factor takes the largest one as its size,
// and a store slot and a fam-list entry record the file. The file name comes
// from the job itself and is opened as given.
#include <algorithm>
#include <charconv>
#include <vector>
#include <cmath>
#include <fstream>
#include <sstream>

#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "string_utilities.hpp"

namespace tarvex {

bool getfam(Error_handler& errh, std::string text, std::int64_t k, std::int64_t& records, std::int64_t& largest,
            std::vector<std::int64_t>* families) {
  Frame frame(errh, "GETFAM");
  records = 0;
  largest = 0;
  auto len = static_cast<std::int64_t>(text.size());
  const std::int64_t skip = tv_option(errh, text, "!SKI!ski", 4, {.default_value = 0}, len);
  if (errh.terminate) return false;
  // The name: from the first character left after the qualifiers to the
  // first run of three blanks.
  const std::size_t s = text.find_first_not_of(' ');
  if (s == std::string::npos) return false;
  std::size_t e = text.find("   ", s);
  if (e == std::string::npos) return false;
  const std::string name = text.substr(s, e - s);
  std::ifstream in(name);
  if (!in) return false;
  std::string line;
  for (std::int64_t i = 0; i < skip && std::getline(in, line); ++i) {
  }
  const std::int64_t per_record = std::max<std::int64_t>(k, 1);
  std::vector<double> record;
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::replace(line.begin(), line.end(), '\t', ' ');
    std::istringstream words(line);
    std::string w;
    while (static_cast<std::int64_t>(record.size()) < per_record && words >> w) {
      std::replace(w.begin(), w.end(), 'd', 'e');
      std::replace(w.begin(), w.end(), 'D', 'e');
      double v = 0.0;
      const char* first = w.data() + (w[0] == '+' ? 1 : 0);
      const auto r = std::from_chars(first, w.data() + w.size(), v);
      if (r.ec != std::errc() || r.ptr != w.data() + w.size() || !std::isfinite(v)) return true;  // a read error ends the file
      record.push_back(v);
    }
    if (static_cast<std::int64_t>(record.size()) < per_record) continue;  // the record runs on
    const double last = record.back();
    record.clear();
    const std::int64_t value = std::abs(last) < 9.2e18 ? static_cast<std::int64_t>(last) : 0;
    ++records;
    largest = records == 1 ? value : std::max(largest, value);
    if (families != nullptr) families->push_back(value);
  }
  return true;
}

void handle_fam(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                Directive_context& d, Fam_list& fams) {
  Frame frame(errh, "HANDLE_FAM");
  const Json_value* node = root != nullptr ? json_find_child(root, "fam") : nullptr;
  auto issue = [&] {
    report_json_error(errh, {.message = "issue processing the fam information", .key = "fam", .json = &json,
                             .node = node});
    parse_any_json_errors(errh, json);
  };
  if (node == nullptr) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (node->kind() != Json_kind::string) {
    issue();
    return;
  }
  std::string line = node->string();
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  Factor_tables& t = d.t;
  const std::int64_t f = tv_option_full(errh, t, line, "!FAM!fam", 4,
                                        {.default_value = 10, .pick = text_name_picker(comm, &d.known, d.ntrait)}, len);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (f != t.nfact || f < 1 || t.inter(inter_code, f) != fcode_fam) {
    issue();
    return;
  }
  const std::int64_t slot = amtxs_get_free_pos(errh, d.known);
  if (errh.terminate) return;
  std::int64_t records = 0, largest = 0;
  std::vector<std::int64_t> families;
  if (!getfam(errh, line.substr(0, 100), t.inter(inter_argument, f), records, largest, &families) || errh.terminate) {
    if (!errh.terminate) issue();
    return;
  }
  Ainv_mtx& m = d.known.m(slot);
  m.storage_type = storage_fam;
  m.nrow = records;
  m.nnz = largest;
  m.name = "fam";
  // The family of every FAM record, which the fam() term codes by the
  // record's level.
  if (!m.lainv.try_allocate(1, std::max<std::int64_t>(records, 1), 0)) {
    eht_add(errh, {.ecode = -999, .iv = records});
    return;
  }
  for (std::int64_t i = 1; i <= records; ++i) m.lainv(i) = families[static_cast<std::size_t>(i - 1)];
  const std::int64_t n = fams.count + 1;
  Array2<std::int64_t> grown = Array2<std::int64_t>::sized(3, n);
  for (std::int64_t j = 1; j < n; ++j)
    for (std::int64_t r = 1; r <= 3; ++r) grown(r, j) = fams.entries(r, j);
  grown(1, n) = slot;
  grown(2, n) = records;
  grown(3, n) = records;
  fams.entries = std::move(grown);
  fams.count = n;
  t.inter(inter_link, f) = n;
  t.inter(inter_argument, f) = largest;
  t.flevel(f) = largest;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
