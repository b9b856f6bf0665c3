// rdpval: the points at which a covariate is predicted, from a "!PVAL" line.
// In-line form: "!PVAL x 10 20 30" (any value list). File form: "!PVAL file
// x skip z": the file's columns, named in order ("skip" reads a column and
// drops it), each named covariate taking its column as its points. A file
// named in the job is opened as given.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "model_description/term_names.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "model_parsing/prediction_directives.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t points_slot_kind = storage_pval;

std::string excerpt(const std::string& line, std::int64_t len, std::int64_t to) {
  std::string out;
  for (std::int64_t i = 1; i <= std::min(to, len); ++i) out += text_char_at(line, len, i);
  return std::string(without_trailing_blanks(out));
}

void blank(std::string& line, std::int64_t len, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = std::max<std::int64_t>(from, 1); i <= std::min<std::int64_t>(to, len); ++i)
    if (i <= static_cast<std::int64_t>(line.size())) line[static_cast<std::size_t>(i - 1)] = ' ';
}

// "FAILED to parse/process: "<line up to 20 past pos>" at character <pos>".
void failed_at(Error_handler& errh, const std::string& line, std::int64_t len, std::int64_t pos) {
  eht_add(errh, {.message = "FAILED to parse/process: \"" + excerpt(line, len, pos + 20) + "\" at character " +
                            std::to_string(pos),
                 .etype = etype_error,
                 .terminate = true});
}

// One record of a points file as k reals (blanks and commas separate values,
// as in list-directed input; a Fortran "d" exponent reads as "e"). Whatever
// follows the k-th value is passed over.
bool read_record(std::string record, std::size_t k, std::vector<double>& values) {
  std::replace(record.begin(), record.end(), ',', ' ');
  std::replace(record.begin(), record.end(), '\t', ' ');
  std::istringstream words(record);
  std::string w;
  values.clear();
  while (values.size() < k && words >> w) {
    std::replace(w.begin(), w.end(), 'd', 'e');
    std::replace(w.begin(), w.end(), 'D', 'e');
    const char* first = w.data() + (w[0] == '+' ? 1 : 0);
    double v = 0.0;
    const auto r = std::from_chars(first, w.data() + w.size(), v);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size() || !std::isfinite(v)) return false;
    values.push_back(v);
  }
  return values.size() == k;
}

// Reserves a free slot for n points and copies them in; its position, or 0
// after a failure (reported).
std::int64_t store_points(Error_handler& errh, Ainv_mtxs& known, const double* points, std::int64_t n,
                          const std::string& name) {
  const std::int64_t slot = amtxs_get_free_pos(errh, known);
  if (errh.terminate) return 0;
  Ainv_mtx& m = known.m(slot);
  m.nrow = n;
  amtx_reserve(errh, m, {.kind = points_slot_kind, .exact = true, .keep = false});
  if (errh.terminate) return 0;
  for (std::int64_t i = 1; i <= n; ++i) m.ainv(i) = points[i - 1];
  m.name = name;
  return slot;
}

bool is_covariate_without_points(const Factor_tables& t, std::int64_t f) {
  return f >= 1 && f <= t.nfact && t.nlev(f) == 1 && t.flevel(f) == 1 && t.inter(inter_known_position, f) == 0 &&
         t.inter(inter_argument, f) == 0;
}

void points_file(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t len,
                 Factor_tables& t, Ainv_mtxs& known, std::int64_t ntrait, const std::string& file,
                 std::int64_t arg_pos, std::int64_t after_name) {
  std::ifstream in(file);
  if (!in) {
    failed_at(errh, line, len, arg_pos);
    return;
  }
  // The column names: factors, 0 for a "skip" column.
  std::vector<std::int64_t> columns;
  std::int64_t p = after_name;
  while (true) {
    while (p <= len && text_char_at(line, len, p) == ' ') ++p;
    if (p > len || text_char_at(line, len, p) == '!') break;
    std::int64_t e = p;
    while (e + 1 <= len && text_char_at(line, len, e + 1) != ' ') ++e;
    if (text_char_at(line, len, e) == ',') {
      blank(line, len, e, e);
      --e;
    }
    std::string word;
    for (std::int64_t i = p; i <= e; ++i) word += text_char_at(line, len, i);
    if (word == "skip") {
      columns.push_back(0);
      p = e + 1;
      continue;
    }
    if (word.empty()) {
      p = e + 2;
      continue;
    }
    std::int64_t cursor = p;
    Tv_pickds_args pa{.mode = pick_existing, .known = &known, .ntrait = ntrait};
    const std::int64_t f = tv_pickds(errh, comm, line, cursor, t, pa, len);
    // The picker may have said why the name does not resolve; the position follows.
    if (pa.failed != 0 || f < 1 || f > t.nfact) {
      failed_at(errh, line, len, p);
      return;
    }
    if (errh.terminate) return;
    if (t.nlev(f) < 1) {
      eht_add(errh, {.message = std::string(without_trailing_blanks(t.facnam.a(f))) + " is not a variable in the data",
                     .etype = etype_error});
      failed_at(errh, line, len, p);
      return;
    }
    columns.push_back(f);
    p = std::max(cursor, e) + 1;
  }
  if (columns.empty()) {
    failed_at(errh, line, len, after_name);
    return;
  }
  std::vector<std::vector<double>> points(columns.size());
  std::vector<double> values;
  std::string record;
  bool any = false;
  while (std::getline(in, record)) {
    if (!record.empty() && record.back() == '\r') record.pop_back();
    if (record.find_first_not_of(" \t,") == std::string::npos) continue;
    if (!read_record(record, columns.size(), values)) {
      if (!any) continue;  // a heading
      eht_add(errh, {.message = "!PVAL Couldn't parse line \"" + record.substr(0, 60) + "\" of " + file,
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    any = true;
    for (std::size_t c = 0; c < columns.size(); ++c) points[c].push_back(values[c]);
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::int64_t f = columns[c];
    if (f == 0) continue;
    const auto n = static_cast<std::int64_t>(points[c].size());
    const std::int64_t slot = store_points(errh, known, points[c].data(), n,
                                           std::string(without_trailing_blanks(t.facnam.a(f))));
    if (errh.terminate) return;
    t.inter(inter_known_position, f) = slot;
    t.inter(inter_argument, f) = n;
  }
  blank(line, len, 1, 80);
}

}  // namespace

void rdpval(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t len, Factor_tables& t,
            Ainv_mtxs& known, std::int32_t& failed, std::int64_t ntrait) {
  Frame frame(errh, "RDPVAL");
  failed = 0;
  const std::string_view view(line.data(), std::min<std::size_t>(line.size(), static_cast<std::size_t>(len)));
  std::size_t q = view.find("!PVA");
  if (q == std::string_view::npos) q = view.find("!pva");
  if (q == std::string_view::npos) {
    failed = 1;
    return;
  }
  // The qualifier word ends at the next blank; the argument starts after it.
  auto a = static_cast<std::int64_t>(q) + 1;
  while (a <= len && text_char_at(line, len, a) != ' ') ++a;
  while (a <= len && text_char_at(line, len, a) == ' ') ++a;
  if (a > len) {
    failed = 1;
    return;
  }
  std::int64_t e = a;
  while (e + 1 <= len && text_char_at(line, len, e + 1) != ' ') ++e;
  std::string word;
  for (std::int64_t i = a; i <= e; ++i) word += text_char_at(line, len, i);

  std::error_code ec;
  if (word.front() != '!' && std::filesystem::exists(word, ec)) {
    points_file(errh, comm, line, len, t, known, ntrait, word, a, e + 1);
    return;
  }

  const std::int64_t x =
      tv_option_full(errh, t, line, "!PVA!pva", 4, {.pick = text_name_picker(comm, &known, ntrait)}, len);
  if (errh.terminate) return;
  bool usable = is_covariate_without_points(t, x);
  Value_list list;
  if (usable) {
    list.kind = value_list_reals;
    list.values = Array1<double>::sized(pval_max_points);
    std::int64_t cursor = 0;
    tv_g5vpvclit(errh, line, cursor, list, len);
    if (errh.terminate) return;
    usable = list.failed == 0 && list.count >= 1;
  }
  if (!usable) {
    failed = 1;
    eht_add(errh, "\"!PVAL X k-points\" is intended to specify k (max 1000) valuesat which the covariate X is to be "
                  "predicted",
            etype_warning);
    return;
  }
  const std::int64_t slot = store_points(errh, known, &list.values(1), list.count,
                                         std::string(without_trailing_blanks(t.facnam.a(x))));
  if (errh.terminate) return;
  t.inter(inter_known_position, x) = slot;
  t.inter(inter_argument, x) = list.count;
  blank(line, len, 1, len);
}

}  // namespace tarvex
