// The marker-based covariate (MBF) stage of the fit job: the "mbf" member
// names an mbf() term, its covariate file and how to read it. The sparse
// text form (!SPARSE) is read here: each line a key followed by pairs
// (column, value), keys strictly increasing; the table goes into the
// known-matrix store (kind -4) and the term becomes an mdz() term (kind
// -34) linked to it through a new row of the covariate-basis register.
// The dense forms (text lines or binary records) keep the term's mbf()
// kind (-24) and are stored by column. Records are matched to the table's
// keys by mbf_sbf_zed at the term set-up. The factor-mapping form (!FAC)
// is a dense table of one column of level numbers; written sparse, it is a
// sparse table of one column. A sparse row goes on over further lines
// after a closing comma, or after FORCE until it holds all its columns.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "data/design_rows_type.hpp"
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "genomic/genomic.hpp"
#include "genomic/getmbf_dense.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/text_model.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t code_mbf = -24;
constexpr std::int64_t code_mdz = -34;
constexpr std::int64_t code_mdf = -35;
constexpr std::int64_t max_line = 4096;
constexpr std::int64_t max_order_errors = 10;
constexpr std::int64_t max_layout_errors = 12;
constexpr std::int64_t max_size_errors = 10;
constexpr std::int64_t max_columns = std::int64_t{1} << 31;

struct Sparse_row {
  double key = 0.0;
  std::vector<std::pair<std::int64_t, double>> cells;  // (column, value)
};

// The file name: the first text at or after column 12 of what is left of
// the declaration, up to the first run of three blanks, or between quotes.
std::string file_name_of(const std::string& text) {
  const std::size_t from = std::min<std::size_t>(11, text.size());
  const std::size_t to = std::min<std::size_t>(199, text.size());
  const std::size_t s = text.find_first_not_of(' ', from);
  if (s == std::string::npos || s >= to) return {};
  if (text[s] == '"' || text[s] == '\'') {
    const std::size_t e = text.find(text[s], s + 1);
    return e == std::string::npos ? std::string() : text.substr(s + 1, e - s - 1);
  }
  std::size_t e = text.find("   ", s);
  if (e == std::string::npos) e = text.size();
  return std::string(without_trailing_blanks(text.substr(s, e - s)));
}

// Reads the sparse form: rows of (key, pairs). False when the table
// cannot be used.
bool l_spsmbf(Error_handler& errh, std::ifstream& in, const std::string& folder, std::int64_t skip, std::int64_t n,
             std::vector<Sparse_row>& rows) {
  Frame frame(errh, "GETMBF:L_SPSMBF");
  std::string line;
  for (std::int64_t i = 0; i < skip && std::getline(in, line); ++i) {
  }
  std::int64_t order_errors = 0;
  std::int64_t layout_errors = 0;
  std::int64_t size_errors = 0;
  // The next non-blank line, cut to the line length, tabs as blanks, padded
  // as the list parser expects; false at the end of the file.
  const auto read_line = [&in](std::string& text) {
    while (std::getline(in, text)) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (static_cast<std::int64_t>(text.size()) > max_line) text.resize(static_cast<std::size_t>(max_line));
      std::replace(text.begin(), text.end(), '\t', ' ');
      if (text.find_first_not_of(" ,") == std::string::npos) continue;
      text += std::string(20, ' ');
      return true;
    }
    return false;
  };
  bool at_end = false;
  while (!at_end && read_line(line)) {
    Value_list list;
    list.kind = value_list_reals;
    // A quoted file named inside the table is read only from the table's folder.
    list.confine = true;
    list.secondary_root = folder.empty() ? std::string(".") : folder;
    // A row continues on further lines after a closing comma, or, when its
    // first line ends in FORCE, until it holds the key and n pairs.
    list.next_line = read_line;
    list.values = Array1<double>::sized(2 * n + 1);
    std::int64_t cursor = 0;
    std::string text = line;
    const std::int64_t messages_before = errh.count;
    tv_g5vpvclit(errh, text, cursor, list, static_cast<std::int64_t>(text.size()));
    if (errh.terminate) return false;
    // A line whose list drew an error (a secondary file outside the table's
    // folder, say) is not taken as the shorter row that is left.
    for (std::int64_t i = messages_before + 1; i <= errh.count; ++i)
      if (errh.message(i).etype == etype_error) return false;
    // The file ended while the row asked for a further line: the row holds
    // what was read and the table ends with it.
    if (list.ended) {
      at_end = true;
      list.failed = 0;
    }
    if (list.failed != 0 || list.count < 1 || list.count % 2 != 1) {
      eht_add(errh, {.message = "issue parsing !MBF !SPARSE input, line: " +
                                std::string(without_trailing_blanks(line.substr(0, 100))),
                     .etype = etype_error,
                     .terminate = true});
      return false;
    }
    Sparse_row row;
    row.key = list.values(1);
    const std::string key_text = to_string_real_wp(row.key, "F10.2");
    if (!rows.empty() && !(row.key > rows.back().key)) {
      ++order_errors;
      eht_add(errh, {.message = "issue parsing !MBF !SPARSE input, key Values and cell values must be order",
                     .etype = etype_error});
      if (order_errors > max_order_errors) return false;
    }
    std::int64_t previous = 0;
    for (std::int64_t i = 2; i + 1 <= list.count; i += 2) {
      const double cv = list.values(i);
      const std::int64_t column = std::abs(cv) < 9.2e18 ? static_cast<std::int64_t>(cv) : 0;
      if (column <= previous || static_cast<double>(column) != cv) {
        ++layout_errors;
        eht_add(errh, {.message = "issue parsing !MBF !SPARSE input, key Values and cell values must be order",
                       .etype = etype_error});
        if (layout_errors > max_layout_errors) return false;
        continue;
      }
      if (column > n) {
        ++size_errors;
        eht_add(errh, {.message = "issue parsing !MBF !SPARSE input, column number " + std::to_string(column) +
                                  " exceeds declared size (" + std::to_string(n) + ") in row " +
                                  std::to_string(rows.size() + 1) + " (Key value " + key_text,
                       .etype = etype_error});
        if (size_errors > max_size_errors) return false;
        continue;
      }
      previous = column;
      row.cells.emplace_back(column, list.values(i + 1));
    }
    rows.push_back(std::move(row));
  }
  return order_errors == 0 && layout_errors == 0 && size_errors == 0;
}

// The sparse table in the store's layout: the R keys, P = 2R + 2Z + 2, then
// the Z values row by row; the index vector free up to P, then the row
// pointers and the columns of the values.
bool lay_out_sparse(Error_handler& errh, const std::vector<Sparse_row>& rows, Ainv_mtx& entry) {
  const auto r = static_cast<std::int64_t>(rows.size());
  std::int64_t z = 0;
  for (const Sparse_row& row : rows) z += static_cast<std::int64_t>(row.cells.size());
  const std::int64_t p = 2 * r + 2 * z + 2;
  if (!entry.ainv.try_allocate(1, r + 1 + z, 0.0) || !entry.lainv.try_allocate(1, p + r + 1 + z, 0)) {
    eht_add(errh, {.ecode = -999, .iv = p + r + 1 + z});
    return false;
  }
  std::int64_t at = r + 1;  // the ainv position before the next value
  for (std::int64_t i = 1; i <= r; ++i) {
    const Sparse_row& row = rows[static_cast<std::size_t>(i - 1)];
    entry.ainv(i) = row.key;
    entry.lainv(p + i) = at;
    for (const auto& [column, value] : row.cells) {
      ++at;
      entry.ainv(at) = value;
      entry.lainv(p + at) = column;
    }
  }
  entry.ainv(r + 1) = static_cast<double>(p);
  entry.lainv(p + r + 1) = at;
  return true;
}

void issue(Error_handler& errh, Json_context& json, const Json_value* node) {
  report_json_error(errh, {.message = "issue processing the mbf information", .key = "mbf", .json = &json,
                           .node = node});
}

// The !RECODE qualifier: its word and list are taken out of the
// declaration. False when the list is missing or cannot be read; pairs of
// text of unequal lengths are a terminating error.
bool take_recode(Error_handler& errh, std::string& line, Mbf_dense_spec& spec) {
  const std::size_t q = line.find("!REC");
  if (q == std::string::npos) return true;
  std::size_t i = q;
  while (i < line.size() && line[i] != ' ') line[i++] = ' ';
  const std::size_t word_end = i;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || i - word_end > 10) return false;
  const std::size_t s = i;
  while (i < line.size() && line[i] != ' ') ++i;
  const std::string list = line.substr(s, i - s);
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(s), line.begin() + static_cast<std::ptrdiff_t>(i), ' ');
  if (static_cast<unsigned char>(list[0]) < 'A') return mbf_numeric_recode_list(list, spec.numeric_recode);
  if (list.size() > 200 || !mbf_text_recode_list(list, spec.text_recode)) return false;
  const std::size_t width = spec.text_recode.front().first.size();
  for (const auto& [old_text, new_text] : spec.text_recode) {
    if (old_text.size() != width || new_text.size() != width) {
      eht_add(errh, {.message = "issue in alpha !MBF !RECODE string: OLD=NEW, NEW string must be same length as "
                                "OLD string",
                     .etype = etype_error,
                     .terminate = true});
      spec.text_recode.clear();
      return false;
    }
  }
  return true;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A dense table (text, or binary records of 8-byte reals): read, sorted and
// stored by column (the R keys, then each covariate column for all rows);
// the term keeps its mbf() kind and is linked to the table.
// Under factor mapping (!FAC) the table has one column of level numbers:
// the term becomes a mapped factor (kind -35) of as many levels as the
// largest level in the table.
void read_dense(Error_handler& errh, Json_context& json, const Json_value* node, const Genomic_view& core,
                std::int64_t u, const std::string& name, Mbf_dense_spec spec, bool factor_map) {
  Factor_tables& t = core.factors;
  const std::string term_name(without_trailing_blanks(t.facnam.a(u)));
  spec.binary = ends_with(name, ".bin") || ends_with(name, ".dbl");
  if (ends_with(name, ".bin")) eht_add(errh, {.message = name + " assumed SP binary", .etype = etype_note});
  if (ends_with(name, ".dbl")) eht_add(errh, {.message = name + " assumed DP binary", .etype = etype_note});
  const std::int64_t declared = factor_map ? 1 : (t.inter(inter_link, u) > 0 ? t.inter(inter_link, u) : 0);
  if (declared > max_columns) {
    issue(errh, json, node);
    eht_add(errh, {.message = "the number of columns of " + term_name + " is too large: " + std::to_string(declared),
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  spec.columns = declared;
  Fu_inquiry found;
  if (fu_inquire_file(name, found) != fu_ok || !found.exists) {
    issue(errh, json, node);
    eht_add(errh, {.message = "failed to open MBF file " + name, .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  Mbf_dense_table table;
  const bool ok = mbf_read_dense(errh, name, spec, table);
  if (errh.terminate || !ok || table.rows < 1) {
    const bool ended = errh.terminate;
    issue(errh, json, node);
    if (!ended)
      eht_add(errh, {.message = "the MBF file " + name + " could not be used", .etype = etype_error,
                     .terminate = true});
    return;
  }
  const std::int64_t r = table.rows;
  const std::int64_t n = table.columns;
  Ainv_mtxs& store = core.fit_job.known_matrices;
  const std::int64_t p = amtxs_get_free_pos(errh, store);
  if (errh.terminate) return;
  Ainv_mtx& entry = store.m(p);
  entry.ainv.deallocate();
  entry.lainv.deallocate();
  if (!entry.ainv.try_allocate(1, r * (n + 1), 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = r * (n + 1)});
    return;
  }
  for (std::int64_t i = 1; i <= r; ++i)
    for (std::int64_t j = 0; j <= n; ++j)
      entry.ainv(i + j * r) = table.work[static_cast<std::size_t>((i - 1) * (n + 1) + j)];
  if (core.brief == 0)
    eht_add(errh, {.message = "MBF factor " + term_name + ", " + std::to_string(r) + " of " + std::to_string(n) +
                              " fields",
                   .etype = etype_note});
  if (table.missing > 0)
    eht_add(errh, {.message = "the " + std::to_string(table.missing) + " missing values in " + term_name +
                              " which will be treated as ZEROs",
                   .etype = etype_notice});
  entry.storage_type = storage_mbf;
  entry.nrow = r;
  entry.nnz = n;
  entry.name = name;
  std::int64_t levels = 0;
  if (factor_map) {
    if (!(table.largest >= 1.0 && table.largest < 2147483647.0)) {
      issue(errh, json, node);
      eht_add(errh, {.message = "the MBF factor mapping " + name + " holds no level number from 1 to 2147483646",
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    levels = static_cast<std::int64_t>(table.largest);
    entry.nnz = levels;
  }
  const std::int64_t row = aidsum_register_basis(errh, core.design_rows, p, r, r);
  if (errh.terminate) return;
  t.inter(inter_link, u) = row;
  if (factor_map) {
    t.inter(inter_code, u) = code_mdf;
    t.flevel(u) = levels;
  } else {
    t.inter(inter_argument, u) = n;
    t.flevel(u) = code_mbf;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace

void handle_mbf(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                const Genomic_view& core) {
  Frame frame(errh, "HANDLE_MBF");
  // The register and the QTL table are the fit's own: nothing of an earlier
  // process call stays in them.
  core.design_rows.basis_register.deallocate();
  core.design_rows.n_bases = 0;
  core.design_rows.qtl_intervals.deallocate();
  const Json_value* node = root != nullptr ? json_find_child(root, "mbf") : nullptr;
  if (node == nullptr || node->kind() == Json_kind::null) return;
  if (node->kind() != Json_kind::string) {
    issue(errh, json, node);
    eht_add(errh, {.message = "the mbf member is not a text", .etype = etype_error, .terminate = true});
    return;
  }
  Factor_tables& t = core.factors;
  Ainv_mtxs& store = core.fit_job.known_matrices;
  std::string line = node->string();
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  const std::int64_t ntrait = std::max<std::int64_t>(core.fit_job.ntrait, 1);
  const std::int64_t u = tv_option_full(errh, t, line, "!MBF!mbf", 4,
                                        {.default_value = 0, .pick = text_name_picker(comm, &store, ntrait)}, len);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  const std::int64_t m = t.nfact;
  if (u >= 1 && u < m && t.inter(inter_code, m) == code_mbf) {
    eht_add(errh, {.message = "ignoring redefinition of " + std::string(without_trailing_blanks(t.facnam.a(u))),
                   .etype = etype_notice});
  } else if (!(u == m && u >= 1 && t.inter(inter_code, u) == code_mbf)) {
    issue(errh, json, node);
    eht_add(errh, {.message = "the mbf member must name an mbf() term", .etype = etype_error, .terminate = true});
    return;
  }

  // getmbf: the qualifiers, the file and the table.
  Frame read_frame(errh, "GETMBF");
  const std::int64_t skip = tv_option(errh, line, "!SK!sk", 3, {.default_value = 1}, len);
  const std::int64_t key_given = tv_option(errh, line, "!KEY!key", 4, {.default_value = 1}, len);
  const std::int64_t no_key = tv_option(errh, line, "!NOK!nok", 4, {.default_value = 1}, len);
  const std::int64_t factor_map = tv_option(errh, line, "!FAC!fac", 4, {.default_value = 1}, len);
  const std::int64_t first_given = tv_option(errh, line, "!F!f", 2, {.default_value = 2}, len);
  const std::int64_t relative = tv_option(errh, line, "!RF!rf", 3, {.default_value = 2}, len);
  const std::int64_t sparse = tv_option(errh, line, "!SP!sp", 3, {.default_value = 1}, len);
  if (errh.terminate) return;
  const std::string_view term_name = without_trailing_blanks(t.facnam.a(u));
  // Field numbers come from the job's text: a line has at most a few
  // thousand fields, a binary record at most a few hundred million.
  constexpr std::int64_t max_field = 1'000'000'000;
  for (const auto& [value, qualifier] : {std::pair{skip, "!SKIP"}, std::pair{key_given, "!KEY"},
                                         std::pair{first_given, "!F"}, std::pair{relative, "!RF"}}) {
    if (value < 0 || value > max_field) {
      issue(errh, json, node);
      eht_add(errh, {.message = std::string("the ") + qualifier + " value " + std::to_string(value) + " of " +
                                std::string(without_trailing_blanks(t.facnam.a(u))) + " is out of range",
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
  }
  Mbf_dense_spec spec;
  spec.key_field = key_given > 0 ? key_given : (no_key != 0 ? 0 : 1);
  spec.first_field = relative >= 1 ? spec.key_field + relative
                                   : std::max(first_given, spec.key_field + 1);
  spec.skip = std::max<std::int64_t>(skip, 0);
  if (!take_recode(errh, line, spec)) {
    if (!errh.terminate) {
      issue(errh, json, node);
      eht_add(errh, {.message = "the !RECODE list of " + std::string(term_name) + " cannot be read",
                     .etype = etype_error,
                     .terminate = true});
    }
    return;
  }
  const std::string name = file_name_of(line);
  // A qualifier word's tail ("!SPARSE" read as "!SP") is left as text: the
  // name is the first word that is not such a tail.
  if (name.empty()) {
    issue(errh, json, node);
    eht_add(errh, {.message = "no MBF file named for " + std::string(term_name), .etype = etype_error,
                   .terminate = true});
    return;
  }
  if (sparse == 0) {
    read_dense(errh, json, node, core, u, name, spec, factor_map != 0);
    return;
  }
  if (!spec.numeric_recode.empty() || !spec.text_recode.empty()) {
    issue(errh, json, node);
    eht_add(errh, {.message = "!RECODE applies to the dense forms of an MBF file, not to !SPARSE " + name,
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  // The declared number of covariate columns: the term's third argument.
  // A factor-mapping table in the sparse form is a sparse table of one
  // column (its values are not turned into levels).
  std::int64_t n =
      factor_map != 0 ? 1 : (t.inter(inter_link, u) > 0 ? t.inter(inter_link, u) : t.inter(inter_argument, u));
  if (n < 1 || n > max_columns) {
    issue(errh, json, node);
    eht_add(errh, {.message = "the number of columns of " + std::string(term_name) +
                              " must be declared for a !SPARSE MBF file",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  std::ifstream in(name);
  if (!in) {
    issue(errh, json, node);
    eht_add(errh, {.message = "failed to open MBF file " + name, .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  const std::int64_t p = amtxs_get_free_pos(errh, store);
  if (errh.terminate) return;
  Ainv_mtx& entry = store.m(p);
  entry.ainv.deallocate();
  entry.lainv.deallocate();
  std::vector<Sparse_row> rows;
  std::string folder;
  split_file_path(name, &folder);
  const bool ok = l_spsmbf(errh, in, folder, skip, n, rows);
  if (errh.terminate) return;
  if (!ok || rows.empty()) {
    issue(errh, json, node);
    eht_add(errh, {.message = "the MBF file " + name + " could not be used", .etype = etype_error, .terminate = true});
    return;
  }
  if (!lay_out_sparse(errh, rows, entry)) return;
  const auto r = static_cast<std::int64_t>(rows.size());
  if (core.brief == 0)
    eht_add(errh, {.message = "MBF factor " + std::string(term_name) + ", " + std::to_string(r) + " of " +
                              std::to_string(n) + " fields",
                   .etype = etype_note});
  entry.storage_type = storage_mbf;
  entry.nrow = r;
  entry.nnz = n;
  entry.name = name;
  const std::int64_t row = aidsum_register_basis(errh, core.design_rows, p, r, r);
  if (errh.terminate) return;
  t.inter(inter_code, u) = code_mdz;
  t.inter(inter_link, u) = row;
  t.inter(inter_argument, u) = n;
  t.flevel(u) = code_mdz;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
