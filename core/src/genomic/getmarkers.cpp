// getmarkers: the one marker (regressor) file of a fit job into the fit's
// Marker_data. Reads the file's description keys, the optional label line
// and one record per genotype (records in file order are genotypes 1, 2, …),
// packs the values into codes, then works out the marker means and puts
// each missing code back as its marker's mean code, so that every genotype
// value the design rows take is defined. The relationship matrix from the
// markers and the marker-weighting method are not formed here.
#include "genomic/getmarkers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "genomic/gblupeffects.hpp"
#include "model_description/term_names.hpp"
#include "output_tables/prhist.hpp"
#include "string_utilities.hpp"
#include "text_output.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

constexpr double missing_value = -1e-37;
constexpr std::int64_t default_markers_without_labels = 1000;
constexpr std::int64_t label_width = 19;
constexpr std::int64_t max_listed_missing = 9;
constexpr std::int64_t max_extra_notes = 10;
constexpr std::int64_t max_ids = std::int64_t{1} << 31;
constexpr std::int64_t max_slots = std::int64_t{1} << 31;

struct Keys {
  std::string name;
  std::int64_t markers = 0;
  std::int64_t header = 1;
  bool nokey = false;
  bool singular_allowed = false;  // "psd" or "nsd"
  std::int64_t cskip = 0;
  std::string gidname = "GIDname";
  bool gidname_given = false;
  std::int64_t ids = 1000;
  double lo = 0.0;
  double hi = 2.0;
  double gscale = 0.0;
  std::int64_t smode = 8;
  std::int64_t centre = 100;
  std::int64_t skip = 0;
  std::string snpname = "Marker_name";
  std::int64_t pev = 1;
  std::int64_t save = 0;
  std::int64_t method = 0;
  std::int64_t fbb = 0;
  std::int64_t fbboffset = 0;
  std::int64_t rtmethod = 0;
  std::int64_t mdfoffset = 2;
  bool mdfoffset_given = false;
};

// An integer key: an integer, a number rounded to the nearest integer, or
// the text "NoValueSupplied" (the key given without a value). False when
// the value is of another kind or out of range.
bool integer_key(const Json_value* node, std::string_view key, std::int64_t given_without_value, std::int64_t& out) {
  const Json_value* v = json_find_child(node, key);
  if (v == nullptr) return true;
  if (v->kind() == Json_kind::array && v->child_count() == 1) v = v->child(1);
  switch (v->kind()) {
    case Json_kind::integer: out = v->integer(); return true;
    case Json_kind::real:
      if (!(std::abs(v->real()) < 9.0e15)) return false;
      out = std::llround(v->real());
      return true;
    case Json_kind::string:
      if (v->string() != "NoValueSupplied") return false;
      out = given_without_value;
      return true;
    default: return false;
  }
}

bool real_key(const Json_value* node, std::string_view key, double& out) {
  const Json_value* v = json_find_child(node, key);
  if (v == nullptr) return true;
  if (v->kind() == Json_kind::array && v->child_count() == 1) v = v->child(1);
  if (v->kind() == Json_kind::real) out = v->real();
  else if (v->kind() == Json_kind::integer) out = static_cast<double>(v->integer());
  else return false;
  return std::isfinite(out);
}

bool logical_key(const Json_value* node, std::string_view key, bool& out) {
  const Json_value* v = json_find_child(node, key);
  if (v == nullptr) return true;
  if (v->kind() == Json_kind::logical) out = v->logical();
  else if (v->kind() == Json_kind::integer) out = v->integer() != 0;
  else if (v->kind() == Json_kind::string && v->string() == "NoValueSupplied") out = true;
  else return false;
  return true;
}

void bad_key(Error_handler& errh, std::string_view key) {
  eht_add(errh, {.message = "invalid value for \"" + std::string(key) + "\" in the marker_file description",
                 .etype = etype_error,
                 .ecode = ehc_invalid_input,
                 .terminate = true});
}

bool read_keys(Error_handler& errh, const Json_value* node, Keys& k) {
  const Json_value* name = json_find_child(node, "name");
  if (name == nullptr || name->kind() != Json_kind::string || name->string().empty()) {
    bad_key(errh, "name");
    return false;
  }
  k.name = name->string();
  struct Integer_key {
    std::string_view key;
    std::int64_t without_value;
    std::int64_t* out;
    std::int64_t lo, hi;
  };
  const Integer_key keys[] = {{"markers", 0, &k.markers, 0, max_slots},
                              {"header", 1, &k.header, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()},
                              {"cskip", 1, &k.cskip, 0, 100000},
                              {"ids", 1000, &k.ids, 0, max_ids},
                              {"smode", 8, &k.smode, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()},
                              {"centre", 100, &k.centre, -100000, 100000},
                              {"skip", 1, &k.skip, 0, 100000000},
                              {"pev", 1, &k.pev, -1000, 1000},
                              {"save", 1, &k.save, 0, 1000},
                              {"method", 4, &k.method, 0, 100000},
                              {"fbb", 50, &k.fbb, 0, 100000},
                              {"fbboffset", 1, &k.fbboffset, 0, 100000000},
                              {"rtmethod", 2, &k.rtmethod, 0, 1000},
                              {"mdfoffset", 2, &k.mdfoffset, -1000, 1000}};
  for (const Integer_key& ik : keys) {
    if (!integer_key(node, ik.key, ik.without_value, *ik.out) || *ik.out < ik.lo || *ik.out > ik.hi) {
      bad_key(errh, ik.key);
      return false;
    }
  }
  if (!logical_key(node, "nokey", k.nokey)) {
    bad_key(errh, "nokey");
    return false;
  }
  for (const std::string_view key : {"psd", "nsd"}) {
    bool on = false;
    if (!logical_key(node, key, on)) {
      bad_key(errh, key);
      return false;
    }
    k.singular_allowed = k.singular_allowed || on;
  }
  if (!real_key(node, "gscale", k.gscale)) {
    bad_key(errh, "gscale");
    return false;
  }
  if (const Json_value* g = json_find_child(node, "gidname"); g != nullptr) {
    if (g->kind() != Json_kind::string || without_surrounding_blanks(g->string()).empty()) {
      bad_key(errh, "gidname");
      return false;
    }
    k.gidname = std::string(without_surrounding_blanks(g->string()));
    k.gidname_given = true;
  }
  if (const Json_value* g = json_find_child(node, "snpname"); g != nullptr && g->kind() == Json_kind::string)
    k.snpname = g->string();
  k.mdfoffset_given = json_find_child(node, "mdfoffset") != nullptr;
  if (const Json_value* r = json_find_child(node, "range"); r != nullptr) {
    if (r->kind() != Json_kind::array || r->child_count() != 2) {
      bad_key(errh, "range");
      return false;
    }
    double v[2] = {0.0, 0.0};
    for (std::int64_t i = 1; i <= 2; ++i) {
      const Json_value* c = r->child(i);
      if (c->kind() == Json_kind::real) v[i - 1] = c->real();
      else if (c->kind() == Json_kind::integer) v[i - 1] = static_cast<double>(c->integer());
      else {
        bad_key(errh, "range");
        return false;
      }
    }
    if (!(v[1] > v[0]) || !std::isfinite(v[0]) || !std::isfinite(v[1])) {
      bad_key(errh, "range");
      return false;
    }
    k.lo = v[0];
    k.hi = v[1];
  }
  return true;
}

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// The fields of a line: separated by blanks, commas or tabs.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_separator(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t e = i;
    while (e < line.size() && !is_separator(line[e])) ++e;
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

// The text after the first `n` fields of a line.
std::string text_after_fields(const std::string& line, std::int64_t n) {
  std::size_t i = 0;
  for (std::int64_t f = 0; f < n; ++f) {
    while (i < line.size() && is_separator(line[i])) ++i;
    while (i < line.size() && !is_separator(line[i])) ++i;
  }
  while (i < line.size() && is_separator(line[i])) ++i;
  return line.substr(i);
}

bool parse_real(std::string_view w, double& v) {
  if (w.empty()) return false;
  if (w.front() == '+') w.remove_prefix(1);
  const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
  return r.ec == std::errc() && r.ptr == w.data() + w.size() && std::isfinite(v);
}

bool getline_clean(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// A value this far from a step of the storage's grid (in steps) is no code.
constexpr double off_grid = 0.01;

struct Reader {
  Error_handler& errh;
  Marker_data& md;
  const Keys& k;
  double lo = 0.0, hi = 2.0;
  std::int64_t missing = 0;
  std::int64_t reported_missing = 0;
  double first_reported = 0.0;
  std::int64_t smallest_code = std::numeric_limits<std::int64_t>::max();
  std::int64_t largest_code = std::numeric_limits<std::int64_t>::min();
  double smallest_value = std::numeric_limits<double>::max();
  double largest_value = std::numeric_limits<double>::lowest();

  // A code the coding cannot hold: a value between its codes, or one beyond
  // them that is no whole number a missing code could be.
  bool refuse_code(std::int64_t r, std::int64_t j, double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    char low[32], high[32];
    std::snprintf(low, sizeof low, "%.10g", lo);
    std::snprintf(high, sizeof high, "%.10g", hi);
    char grid[32];
    std::snprintf(grid, sizeof grid, "%.10g", (hi - lo) / 2.0 * static_cast<double>(static_cast<float>(md.scale)));
    if (md.smode == 8) std::snprintf(grid, sizeof grid, "%.10g", (hi - lo) / 200.0);
    eht_add(errh, {.message = "the marker value " + std::string(text) + " of marker " + std::to_string(j) +
                              " in genotype record " + std::to_string(r) + " of " + k.name +
                              " is not a code of the coding " + low + " to " + high + " in steps of " + grid +
                              " (whole codes outside it are read as missing; use !RANGE min max to change it)",
                   .etype = etype_error,
                   .ecode = ehc_invalid_input,
                   .terminate = true});
    return false;
  }

  bool store(std::int64_t r, std::int64_t j, double v) {
    if (md.smode == 32) {
      if (v == missing_value) {
        ++missing;
      } else {
        smallest_value = std::min(smallest_value, v);
        largest_value = std::max(largest_value, v);
      }
      mdt_set_value32(md, r, j, static_cast<float>(v));
      return true;
    }
    std::int64_t c = md.missing_code;
    if (v != missing_value && v >= lo && v <= hi) {
      const double step = (v - lo) / (hi - lo) * 2.0 / static_cast<double>(md.scale);
      c = std::llround(step);
      // The stored codes are steps of the storage's grid (whole codes, or
      // hundredths of them); the finest storage holds near-real values.
      if (md.smode != 16 && std::fabs(step - static_cast<double>(c)) > off_grid) return refuse_code(r, j, v);
      smallest_code = std::min(smallest_code, c);
      largest_code = std::max(largest_code, c);
    } else {
      if (v != missing_value && !(std::fabs(v) < 9.2e18 && v == std::trunc(v))) return refuse_code(r, j, v);
      if (reported_missing < max_listed_missing && !(reported_missing > 0 && v == first_reported)) {
        if (reported_missing == 0) first_reported = v;
        eht_add(errh, {.message = "markers coded " + std::to_string(std::abs(v) < 9.2e18 ? static_cast<std::int64_t>(v) : 0) +
                                  " treated as missing, use !RANGE min max  if this value is to be included",
                       .etype = etype_notice});
      }
      ++reported_missing;
      ++missing;
    }
    mdt_set_code(md, r, j, c);
    return true;
  }
};

constexpr std::int64_t first_columns = 1024;

// The genotype table with `columns` columns, the first ones kept.
bool resize_columns(Array2<std::int64_t>& a, std::int64_t words, std::int64_t columns) {
  Array2<std::int64_t> grown;
  if (!grown.try_allocate(1, words, 1, columns, 0)) return false;
  const std::int64_t kept = std::min(columns, a.ubound2());
  for (std::int64_t i = 1; i <= kept; ++i)
    for (std::int64_t w = 1; w <= words; ++w) grown(w, i) = a(w, i);
  a = std::move(grown);
  return true;
}

bool allocation_failed(Error_handler& errh, std::int64_t size) {
  eht_add(errh, {.ecode = -999, .iv = size});
  return false;
}

// The genotype factor named by "gidname" whose class names the records'
// keys give (0s when there is none).
struct Genotype_factor {
  std::int64_t factor = 0;
  std::int64_t field = 0;   // its data field
  std::int64_t column = 0;  // its label column
  std::string name;
};

// The label column of factor f when it is a string factor of the data (its
// class names are texts the keys can name), else 0.
std::int64_t text_label_column(const Genotype_factor_tables& gid, std::int64_t f, std::int64_t& field) {
  const Data_fields& df = gid.data_fields;
  const Level_label_tables& ll = gid.level_labels;
  field = f <= df.first_field.ubound() ? df.first_field(f) : 0;
  const std::int64_t c = label_column_of_field(df.fldfac, field);
  const bool alphanumeric = c >= 1 && c <= ll.l && df.fldfac(field) != fldfac_pedigree &&
                            ll.fllkey(5, c) == label_kind_text;
  return alphanumeric ? c : 0;
}

// A "gidname" given for a file without keys: nothing can name the records,
// so record r is genotype r. For a string factor, whose levels come in the
// order of the data, that would pair records with other genotypes' markers
// unseen: the job stops. Any other factor keeps record r as level r, as it
// would with keys, and the user is told that the name is not used.
bool keyless_genotype_factor(Error_handler& errh, const Keys& k, const Genotype_factor_tables& gid) {
  if (!k.gidname_given) return true;
  const std::int64_t f = get_factor_id(gid.factors.nfact, gid.factors.facnam, k.gidname);
  std::int64_t field = 0;
  if (f != 0 && text_label_column(gid, f, field) != 0) {
    eht_add(errh, {.message = "the marker file " + k.name + " has no keys (\"nokey\"), so its records cannot be "
                              "matched by name to the genotypes of factor \"" + k.gidname +
                              "\" named by \"gidname\"; give each record its genotype's key",
                   .etype = etype_error,
                   .ecode = ehc_invalid_input,
                   .terminate = true});
    return false;
  }
  eht_add(errh, {.message = "\"gidname\" \"" + k.gidname + "\" is not used: the marker file " + k.name +
                            " has no keys (\"nokey\"), so record r of the file is genotype r",
                 .etype = etype_notice});
  return true;
}

// Set-up step 5: the genotype factor is looked up among the data variables.
// A string factor takes the keys as class names and raises the "ids" cap to
// its declared size; any other factor only gets the note that it could.
bool find_genotype_factor(Error_handler& errh, const Keys& k, const Genotype_factor_tables* gid, std::int64_t& ids,
                          Genotype_factor& g) {
  if (gid == nullptr) return true;
  if (k.nokey) return keyless_genotype_factor(errh, k, *gid);
  const Factor_tables& ft = gid->factors;
  const std::int64_t f = get_factor_id(ft.nfact, ft.facnam, k.gidname);
  if (f == 0) {
    // A name the user gave that is no variable would leave record r as
    // level r of whatever factor the model uses: a silent mismatch.
    if (!k.gidname_given) return true;
    eht_add(errh, {.message = "the genotype factor \"" + k.gidname + "\" named by \"gidname\" of the marker file " +
                              k.name + " is not a variable of the data",
                   .etype = etype_error,
                   .ecode = ehc_invalid_input,
                   .terminate = true});
    return false;
  }
  const Level_label_tables& ll = gid->level_labels;
  std::int64_t field = 0;
  const std::int64_t c = text_label_column(*gid, f, field);
  const std::string name(without_trailing_blanks(ft.facnam.a(f)));
  if (c == 0) {
    eht_add(errh, {.message = "declare factor \"" + name +
                              "\" !A with an appropriate size and Tarvex will impute class names from the .grr file",
                   .etype = etype_note});
    return true;
  }
  eht_add(errh, {.message = "class names for factor \"" + name + "\" are initialized from the .grr file",
                 .etype = etype_note});
  if (ll.fllkey(3, c) >= 0) {
    // Sorted labels renumber the levels after the data are read, and level k
    // would no longer be the genotype of column k.
    eht_add(errh, {.message = "factor \"" + name + "\" takes its class names in the order of the marker file " +
                              k.name + " and cannot be sorted; leave out \"sort\" for it",
                   .etype = etype_error,
                   .ecode = ehc_invalid_input,
                   .terminate = true});
    return false;
  }
  ids = std::max(ids, ft.flevel(f));
  g = {.factor = f, .field = field, .column = c, .name = name};
  return true;
}

// A genotype of the factor's levels that the file lacks: a level without a
// row of the relationship matrix, which no fit may take for another's.
void genotype_not_in_file(Error_handler& errh, const std::string& label, const std::string& factor,
                          const std::string& file, std::int64_t count) {
  eht_add(errh, {.message = "genotype \"" + label + "\" of factor \"" + factor + "\" is not in the marker file " +
                            file +
                            (count > 1 ? " (nor are " + std::to_string(count - 1) + " more genotypes of the data)"
                                       : std::string()) +
                            "; every genotype of the data needs a record of markers",
                 .etype = etype_error,
                 .ecode = ehc_invalid_input,
                 .terminate = true});
}

// The keys as class names of the genotype factor: a key its labels hold
// keeps that level, any other key becomes the next class name. Genotype
// column r then moves to its key's level, so that column k is level k.
bool name_genotypes(Error_handler& errh, Marker_data& md, Genotype_factor_tables& gid, const Genotype_factor& g,
                    const std::vector<std::string>& keys, const std::string& file) {
  Level_label_tables& ll = gid.level_labels;
  const std::int64_t c = g.column;
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(label_match_length(ll), 1));
  const std::int64_t known = ll.fllkey(2, c);
  std::unordered_map<std::string, std::int64_t> level_of;
  for (std::int64_t k = 1; k <= known; ++k) {
    const std::int64_t at = ll.fllkey(1, c) + k;
    if (at < ll.fctrll.lbound() || at > ll.fctrll.ubound()) break;
    level_of.emplace(std::string(without_trailing_blanks(ll.fctrll(at))).substr(0, length), k);
  }
  const std::int64_t ids = md.ids;
  std::vector<std::int64_t> record_of(static_cast<std::size_t>(known + ids + 1), 0);
  std::vector<std::int64_t> level(static_cast<std::size_t>(ids + 1), 0);
  for (std::int64_t r = 1; r <= ids; ++r) {
    const std::string key = keys[static_cast<std::size_t>(r - 1)].substr(0, length);
    std::int64_t lv = 0;
    if (const auto it = level_of.find(key); it != level_of.end()) {
      lv = it->second;
    } else {
      newalpha(errh, key, g.field, gid.data_fields.fldfac, ll);
      if (errh.terminate) return false;
      lv = ll.fllkey(2, c);
      level_of.emplace(key, lv);
    }
    std::int64_t& owner = record_of[static_cast<std::size_t>(lv)];
    if (owner != 0) {
      eht_add(errh, {.message = "genotype \"" + key + "\" has two records in the marker file " + file +
                                " (records " + std::to_string(owner) + " and " + std::to_string(r) +
                                "); each genotype needs one record",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      return false;
    }
    owner = r;
    level[static_cast<std::size_t>(r)] = lv;
  }
  const std::int64_t levels = ll.fllkey(2, c);
  if (levels > ids) {
    for (std::int64_t k = 1; k <= levels; ++k) {
      if (record_of[static_cast<std::size_t>(k)] != 0) continue;
      genotype_not_in_file(errh, std::string(without_trailing_blanks(ll.fctrll(ll.fllkey(1, c) + k))), g.name, file,
                           levels - ids);
      return false;
    }
  }
  const std::int64_t words = md.rdata.ubound1();
  Array2<std::int64_t> ordered;
  if (!ordered.try_allocate(1, words, 1, ids, 0)) return allocation_failed(errh, words * ids);
  for (std::int64_t r = 1; r <= ids; ++r)
    for (std::int64_t w = 1; w <= words; ++w) ordered(w, level[static_cast<std::size_t>(r)]) = md.rdata(w, r);
  md.rdata = std::move(ordered);
  // The genotypes of the file are the factor's levels: declared so, the
  // later level counts see none beyond the declaration.
  gid.factors.flevel(g.factor) = std::max(gid.factors.flevel(g.factor), ids);
  md.gid_factor = g.factor;
  md.gid_label_column = c;
  md.file_name = file;
  return true;
}

// The codes as read, for inspection: for each of the first 20 genotypes the
// record number, the first and last marker shown and the values of the
// first 20 markers as digits (code times scale rounded; 9 for missing).
void echo_codes(const Marker_data& md) {
  const std::int64_t shown = std::min<std::int64_t>(md.markers, 20);
  for (std::int64_t i = 1; i <= std::min<std::int64_t>(md.ids, 20); ++i) {
    std::vector<Fortran_value> items{std::string(" Codes of genotype"), i, std::int64_t{1}, shown};
    for (std::int64_t j = 1; j <= shown; ++j) {
      double v = 0.0;
      bool missing = false;
      if (md.smode == 32) {
        v = get_rdata_element(md, j, i);
        missing = v == static_cast<double>(static_cast<float>(missing_value));
      } else {
        const std::int64_t c = mdt_code(md, i, j);
        missing = c >= md.missing_code;
        v = static_cast<double>(static_cast<float>(c) * md.scale);
      }
      items.emplace_back(missing ? std::int64_t{9} : std::clamp<std::int64_t>(std::llround(v), 0, 9));
    }
    fu_write_formatted(unit_res, "(a, i5, 1x, 2i2, 20i1)", items);
  }
}

// The marker means: each missing code becomes its marker's mean code (the
// mean value in the 32-bit layout); the scaling sums and 2p(1-p).
bool marker_means(Error_handler& errh, Marker_data& md, const Reader& rd, bool output) {
  if (!md.two_pq.try_allocate(1, std::max<std::int64_t>(md.markers, 1), 0.0) ||
      !md.centres.try_allocate(1, std::max<std::int64_t>(md.markers, 1), 0.0))
    return allocation_failed(errh, md.markers);
  // S = sum over markers of 2p(1 - p), from nothing else.
  md.sum_2pq = 0.0;
  md.sum_2pq_sq = 0.0;
  double lowest_mean = std::numeric_limits<double>::max();
  double highest_mean = std::numeric_limits<double>::lowest();
  // The histogram of the marker means: bins of 0.01 over 0 .. 2 for codes,
  // 200 bins over the range of the values in the 32-bit layout.
  std::vector<std::int64_t> bins(md.smode == 32 ? 200 : 201, 0);
  const double value_span = rd.largest_value - rd.smallest_value;
  for (std::int64_t j = 1; j <= md.markers; ++j) {
    double sum = 0.0;
    std::int64_t n = 0;
    for (std::int64_t i = 1; i <= md.ids; ++i) {
      if (md.smode == 32) {
        const double v = get_rdata_element(md, j, i);
        if (v != static_cast<double>(static_cast<float>(missing_value))) {
          sum += v;
          ++n;
        }
      } else {
        const std::int64_t c = mdt_code(md, i, j);
        if (c < md.missing_code) {
          sum += static_cast<double>(c);
          ++n;
        }
      }
    }
    if (md.smode == 32) {
      const double fill = n >= 2 ? sum / static_cast<double>(n) : sum;
      md.two_pq(j) = 1.0;
      if (n >= 1) {
        lowest_mean = std::min(lowest_mean, fill);
        highest_mean = std::max(highest_mean, fill);
      }
      if (n >= 2 && value_span > 0.0) {
        const auto bin = static_cast<std::int64_t>(
            std::floor(static_cast<double>(199.99f) * (fill - rd.smallest_value) / value_span));
        ++bins[static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, 199))];
      }
      for (std::int64_t i = 1; i <= md.ids; ++i)
        if (get_rdata_element(md, j, i) == static_cast<double>(static_cast<float>(missing_value)))
          mdt_set_value32(md, i, j, static_cast<float>(fill));
      continue;
    }
    const double b = n >= 1 ? sum / static_cast<double>(n) * static_cast<double>(md.scale) : 1.0;
    md.two_pq(j) = b * (2.0 - b) / 2.0;
    md.sum_2pq += b * (2.0 - b);
    md.sum_2pq_sq += (b * (2.0 - b)) * (b * (2.0 - b));
    lowest_mean = std::min(lowest_mean, b);
    highest_mean = std::max(highest_mean, b);
    ++bins[static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(100.0 * b)), 0, 200))];
    const std::int64_t fill = std::llround(b / static_cast<double>(md.scale));
    for (std::int64_t i = 1; i <= md.ids; ++i)
      if (mdt_code(md, i, j) >= md.missing_code) mdt_set_code(md, i, j, fill);
  }
  if (output) {
    if (md.smode == 32) {
      prhist("Marker Means", bins, unit_res, rd.smallest_value, rd.largest_value);
    } else {
      prhist("Marker Means", bins, unit_res, 0.0, 2.0);
    }
  }
  md.sum_2pq *= 0.5;
  md.sum_2pq_sq *= 0.25;
  if (md.smode == 32) md.sum_2pq = 1.0;
  if (md.centre == 0) md.centre = static_cast<std::int64_t>(std::floor(50.0 * (rd.k.lo + rd.k.hi)));
  for (std::int64_t j = 1; j <= md.markers; ++j)
    md.centres(j) = static_cast<double>(0.01f * static_cast<float>(md.centre));
  const std::string f52 = "F5.2";
  const double a = md.smode == 32 ? rd.smallest_value : static_cast<double>(rd.smallest_code) * md.scale;
  const double b = md.smode == 32 ? rd.largest_value : static_cast<double>(rd.largest_code) * md.scale;
  if (md.markers >= 1 && md.ids >= 1)
    eht_add(errh, {.message = "regressor values ranged " + to_string_real_wp(a, f52) + " to " +
                              to_string_real_wp(b, f52) + ", regressor Means ranged " +
                              to_string_real_wp(lowest_mean, f52) + " to " + to_string_real_wp(highest_mean, f52),
                   .etype = etype_note});
  bool bad = false;
  if (md.smode != 32 && rd.largest_code >= rd.smallest_code) {
    // The code-to-value products are single precision, as the scale is: in
    // the 16-bit layout the code of the value 2 is 65000, and 65000 times
    // the scale is exactly 2 in single precision but 2.00000006 in double.
    const float s = md.scale;
    bad = s * static_cast<float>(rd.largest_code - rd.smallest_code) > 2.0f || rd.smallest_code < 0 ||
          s * static_cast<float>(rd.largest_code) > 2.0f;
  } else if (md.smode == 32) {
    bad = !(lowest_mean < highest_mean);
  }
  if (bad) {
    eht_add(errh, {.message = "error processing " + rd.k.name, .etype = etype_error, .terminate = true});
    return false;
  }
  return true;
}

// Every marker starts with the weight 1/S (1/gscale when that is given),
// so that the relationship matrix from the markers is Z Z' / S.
bool starting_weights(Error_handler& errh, Marker_data& md) {
  const std::int64_t size = std::max<std::int64_t>(md.markers, 1);
  if (!md.weights.try_allocate(1, size, 0.0) || !md.effects.try_allocate(1, size, 0.0))
    return allocation_failed(errh, md.markers);
  md.chi_df = static_cast<double>(md.method);
  while (md.chi_df > 21.0) md.chi_df /= 10.0;
  float a = 0.25f;
  if (md.method >= 3)
    a = static_cast<float>((md.chi_df - static_cast<double>(md.mdfoffset)) / (md.chi_df + 1.0));
  if (md.rtmethod != 2 && md.rtmethod != 3) {
    const double divisor = md.gscale > static_cast<double>(0.001f) ? md.gscale : md.sum_2pq;
    if (!(divisor > 0.0)) {
      eht_add(errh, {.message = "Sigma (2p(1-p)) is 0: no marker varies over the genotypes",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      return false;
    }
    a = static_cast<float>(static_cast<double>(a) / divisor);
  }
  if (md.method > 0) {
    eht_add(errh, {.message = "Sigma (2p(1-p)) is " + to_string_real_wp(md.sum_2pq, "F12.5") + " !FBA " +
                              std::to_string(md.method) + " ChiDF " + to_string_real_wp(md.chi_df, "F6.2"),
                   .etype = etype_note});
  } else if (md.sum_2pq != 1.0) {
    eht_add(errh, {.message = "Sigma (2p(1-p)) is " + to_string_real_wp(md.sum_2pq, "F12.5"), .etype = etype_note});
  }
  if (md.gscale > static_cast<double>(0.001f))
    eht_add(errh, {.message = "GRM matrix scaling factor is " + to_string_real_wp(md.gscale, "F12.5"),
                   .etype = etype_note});
  md.min_weight = a;
  md.threshold = static_cast<double>(a) + static_cast<double>(a) * 1e-7;
  md.zeroed = 0;
  for (std::int64_t j = 1; j <= md.markers; ++j) md.weights(j) = 4.0 * static_cast<double>(a);
  return true;
}

}  // namespace

namespace {

// The storage of the marker values and the weighting settings, from the
// keys.
void set_storage(Marker_data& md, const Keys& k) {
  if (k.smode == 2) {
    md.smode = 2; md.per_word = 16; md.missing_code = 3; md.scale = 1.0f;
  } else if (k.smode == 4 || k.smode >= 17) {
    md.smode = 32; md.per_word = 1; md.missing_code = 0; md.scale = 1.0f;
  } else if (k.smode >= 9 && k.smode <= 16) {
    md.smode = 16; md.per_word = 2; md.missing_code = 65001; md.scale = 3.076923e-5f;
  } else {
    md.smode = 8; md.per_word = 4; md.missing_code = 201; md.scale = 0.01f;
  }
  md.centre = k.centre;
  md.nsd = k.centre == -999 || k.singular_allowed ? 1 : 0;
  md.gscale = k.gscale;
  md.gidname = k.gidname;
  md.snpname = k.snpname;
  md.pev = k.pev;
  md.save = k.save;
  md.fbboffset = k.fbboffset;
  md.rtmethod = k.rtmethod;
  // The weighting method: zeroing asks for method 4; methods 1 and 2 are 3;
  // a given offset is kept below the method.
  md.method = k.method;
  md.fbb = k.fbb >= 81 ? 50 : k.fbb;
  if (md.fbb >= 1 && md.method == 0) md.method = 4;
  if (md.method == 1 || md.method == 2) md.method = 3;
  md.mdfoffset = k.mdfoffset;
  if (k.mdfoffset_given && md.mdfoffset >= md.method) md.mdfoffset = md.method - 1;
}

// The markers of the file: the labels of its header line, or the count the
// keys give. m is the number to read, header_markers the number the header
// names (0 without one); false when there are none.
bool marker_labels(Error_handler& errh, Marker_data& md, const Keys& k, std::ifstream& in, std::string& line,
                   std::int64_t lead, std::int64_t& m, std::int64_t& header_markers) {
  m = 0;
  if (k.header == 1) {
    if (!getline_clean(in, line)) {
      eht_add(errh, {.message = "unable read from the GRR file " + k.name, .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
      return false;
    }
    if (line.find_first_of(", \t") == std::string::npos) {
      eht_add(errh, {.message = "failed to parse GRR Label Line: " + line.substr(0, 50), .etype = etype_error,
                     .terminate = true});
      return false;
    }
    eht_add(errh, {.message = "GRR Header line begins: " + line.substr(0, 40), .etype = etype_note});
    const std::string rest = text_after_fields(line, lead);
    const std::string probe = rest.substr(0, 100);
    const bool numeric = std::all_of(probe.begin(), probe.end(), [](char c) {
      return c == ' ' || c == ',' || c == '\t' || static_cast<unsigned char>(c) < 32 || (c >= '0' && c <= '9');
    });
    const std::vector<std::string> labels = fields_of(rest);
    if (numeric) {
      std::vector<std::int64_t> values;
      for (const std::string& w : labels) {
        std::int64_t v = 0;
        const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
        if (r.ec != std::errc() || v < 1) break;
        values.push_back(v);
      }
      m = static_cast<std::int64_t>(values.size());
      md.label_kind = 1;
      if (!md.int_labels.try_allocate(1, std::max<std::int64_t>(m, 1), 0)) {
        allocation_failed(errh, m);
        return false;
      }
      for (std::int64_t j = 1; j <= m; ++j) md.int_labels(j) = values[static_cast<std::size_t>(j - 1)];
      if (m >= 1)
        eht_add(errh, {.message = std::to_string(m) + " Marker/Regressor labels found: " +
                                  std::to_string(values.front()) + " ... " + std::to_string(values.back()),
                       .etype = etype_note});
    } else {
      m = static_cast<std::int64_t>(labels.size());
      md.label_kind = 4;
      md.labels = Array1<std::string>::sized(std::max<std::int64_t>(m, 1));
      for (std::int64_t j = 1; j <= m; ++j) md.labels(j) = labels[static_cast<std::size_t>(j - 1)].substr(0, label_width);
    }
  } else {
    if (k.markers < 1) {
      eht_add(errh, {.message = "please indicate the expected number of regressors (markers)", .etype = etype_notice});
      m = default_markers_without_labels;
    } else {
      m = k.markers;
    }
  }
  header_markers = k.header == 1 ? m : 0;
  if (k.markers != m && k.header == 1) {
    eht_add(errh, {.message = "the header line indicates there are " + std::to_string(m) + " regressors in the file",
                   .etype = etype_notice});
    if (k.markers >= m) {
      eht_add(errh, {.message = "using the " + std::to_string(m) + " regressors that appear to be in the file",
                     .etype = etype_notice});
    } else if (k.markers >= 1) {
      eht_add(errh, {.message = "using the first " + std::to_string(k.markers) +
                                " of the regressors that appear to be in the file",
                     .etype = etype_notice});
      m = k.markers;
    }
  }
  if (m < 1) {
    eht_add(errh, {.message = "no marker labels found in the GRR file " + k.name, .etype = etype_error,
                   .terminate = true});
    return false;
  }
  return true;
}

// How reading one genotype record ends.
enum class Record_step { next, last, failed };

// The genotype records of the file, read after its header: record r holds
// genotype r's marker values.
struct Record_reader {
  Error_handler& errh;
  Marker_data& md;
  const Keys& k;
  std::ifstream& in;
  std::string& line;
  const std::int64_t lead;
  const std::int64_t ids;
  std::int64_t& m;
  const bool m_from_first_record;
  const std::int64_t header_markers;
  const Genotype_factor& genotype_factor;
  const bool output;
  Reader& rd;
  std::vector<double> values;
  bool digit_string = false;
  std::int64_t r = 0;
  std::int64_t extra = 0;
  std::int64_t words = 0;
  std::vector<std::string> keys;  // the records' keys, for the genotype factor's class names

  // Reads the records up to the "ids" cap; false when the job ends.
  bool read_records() {
    while (r < ids && getline_clean(in, line)) {
      if (line.find_first_not_of(" \t,") == std::string::npos) continue;
      const std::int64_t record = r + 1;
      const Record_step step = record_values(record);
      if (step == Record_step::failed) return false;
      if (step == Record_step::last) break;
      if (!store_record(record)) return false;
    }
    if (r >= ids) {
      // Genotypes beyond the cap are never dropped silently: the job stops
      // and says which cap to raise.
      while (getline_clean(in, line)) {
        if (line.find_first_not_of(" \t,") == std::string::npos) continue;
        eht_add(errh, {.message = "the marker file " + k.name + " holds more genotype records than the \"ids\" cap of " +
                                  std::to_string(ids) + "; set \"ids\" to the number of genotypes in the file",
                       .etype = etype_error,
                       .ecode = ehc_invalid_input,
                       .terminate = true});
        return false;
      }
    }
    return true;
  }

  // The values of the record, continued on following lines when short; the
  // first record settles the coding and, without a count, the markers.
  Record_step record_values(std::int64_t record) {
    if (genotype_factor.factor != 0) keys.push_back(fields_of(line).front());
    std::string text = text_after_fields(line, lead);
    if (record == 1) {
      eht_add(errh, {.message = "SNP data line begins: " + line.substr(0, 40), .etype = etype_notice});
      if (text.find("-1") != std::string::npos) {
        if (rd.lo == 0.0 && rd.hi == 2.0) {
          rd.lo = -1.0;
          rd.hi = 1.0;
        }
      } else {
        const std::string head = text.substr(0, 10);
        digit_string = head.find_first_of(" ,\t") == std::string::npos;
      }
    }
    values.clear();
    if (!take(text, record)) return Record_step::failed;
    if (record == 1 && m_from_first_record && static_cast<std::int64_t>(values.size()) < m) {
      m = static_cast<std::int64_t>(values.size());
      if (m < 1) return Record_step::last;
    }
    while (static_cast<std::int64_t>(values.size()) < m) {
      if (record <= 10)
        eht_add(errh, {.message = "maybe there are only " + std::to_string(values.size()) + " regressors",
                       .etype = etype_notice});
      if (!getline_clean(in, line)) break;
      if (!take(line, record)) return Record_step::failed;
    }
    return Record_step::next;
  }

  // The values of one line of the record; false when one is not a number.
  bool take(const std::string& t, std::int64_t record) {
    if (digit_string) {
      for (const char c : t) {
        if (c == ' ' || c == ',' || c == '\t') continue;
        if (c < '0' || c > '9') {
          eht_add(errh, {.message = "non-numeric marker value \"" + std::string(1, c) + "\" in genotype record " +
                                    std::to_string(record) + " of " + k.name,
                         .etype = etype_error,
                         .ecode = ehc_invalid_input,
                         .terminate = true});
          return false;
        }
        values.push_back(static_cast<double>(c - '0'));
      }
      return true;
    }
    for (const std::string& w : fields_of(t)) {
      double v = 0.0;
      if (w == "*" || w.rfind("NA", 0) == 0) {
        v = missing_value;
      } else if (!parse_real(w, v)) {
        eht_add(errh, {.message = "non-numeric marker value \"" + w.substr(0, 20) + "\" in genotype record " +
                                  std::to_string(record) + " of " + k.name,
                       .etype = etype_error,
                       .ecode = ehc_invalid_input,
                       .terminate = true});
        return false;
      }
      values.push_back(v);
    }
    return true;
  }

  // Checks the record's length and stores its values, growing the storage
  // as the records come.
  bool store_record(std::int64_t record) {
    if (static_cast<std::int64_t>(values.size()) < m) {
      // A genotype record cut short by the end of the file: its values are
      // unknown, so the file cannot be used.
      eht_add(errh, {.message = std::to_string(values.size()) + " marker values found", .etype = etype_note});
      eht_add(errh, {.message = "genotype record " + std::to_string(record) + " of " + k.name + " has " +
                                std::to_string(values.size()) + " marker values where " + std::to_string(m) +
                                " were expected",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      return false;
    }
    if (header_markers > 0 && static_cast<std::int64_t>(values.size()) != header_markers) {
      // The header names the markers: a record of another length would pair
      // its values with the wrong markers.
      eht_add(errh, {.message = "genotype record " + std::to_string(record) + " of " + k.name + " has " +
                                std::to_string(values.size()) + " marker values where the header line names " +
                                std::to_string(header_markers) + " markers",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      return false;
    }
    if (static_cast<std::int64_t>(values.size()) > m) {
      ++extra;
      if (extra <= max_extra_notes)
        eht_add(errh, {.message = "check " + std::to_string(record) + " " + std::to_string(m) + " " +
                                  std::to_string(line.size()) + ": " + line.substr(0, 20) + " ... " +
                                  line.substr(line.size() > 20 ? line.size() - 20 : 0),
                       .etype = etype_note});
    }
    if (record == 1) {
      words = (m + md.per_word - 1) / md.per_word;
      if (!md.rdata.try_allocate(1, words, 1, std::min<std::int64_t>(ids, first_columns), 0)) {
        allocation_failed(errh, words * std::min<std::int64_t>(ids, first_columns));
        return false;
      }
    } else if (record > md.rdata.ubound2()) {
      // Grown as the records come, so that a large "ids" costs nothing
      // until the file holds that many genotypes.
      const std::int64_t columns = std::min<std::int64_t>(ids, 2 * md.rdata.ubound2());
      if (!resize_columns(md.rdata, words, columns)) {
        allocation_failed(errh, words * columns);
        return false;
      }
    }
    r = record;
    for (std::int64_t j = 1; j <= m; ++j)
      if (!rd.store(r, j, values[static_cast<std::size_t>(j - 1)])) return false;
    if (output && record % 100 == 0) {
      const std::vector<std::string> head = k.nokey ? std::vector<std::string>() : fields_of(line.substr(0, 200));
      const std::string key = head.empty() ? std::string() : head.front();
      fu_write_formatted(unit_res, "(' Record', i8, 1x, a, 1x, a)", {record, key, line.substr(0, 60)});
    }
    return true;
  }
};

// The summary of the records read and the markers' means and starting
// weights.
void finish_markers(Error_handler& errh, Marker_data& md, const Keys& k, Record_reader& rr, Genotype_factor_tables* gid,
                    const std::string& mef_file) {
  const std::int64_t r = rr.r;
  const std::int64_t m = rr.m;
  const std::int64_t words = rr.words;
  const std::int64_t extra = rr.extra;
  Reader& rd = rr.rd;
  const Genotype_factor& genotype_factor = rr.genotype_factor;
  const std::vector<std::string>& keys = rr.keys;
  const bool output = rr.output;
  if (r < 1) {
    eht_add(errh, {.message = "no genotype records found in the GRR file " + k.name, .etype = etype_error,
                   .ecode = ehc_invalid_input, .terminate = true});
    return;
  }
  md.ids = r;
  md.markers = m;
  if (r < md.rdata.ubound2() && !resize_columns(md.rdata, words, r)) {
    allocation_failed(errh, words * r);
    return;
  }
  if (md.label_kind == 0) {
    md.label_kind = 1;
    md.int_labels = Array1<std::int64_t>::sized(m);
    for (std::int64_t j = 1; j <= m; ++j) md.int_labels(j) = j;
  }
  if (md.smode == 32) {
    eht_add(errh, {.message = "data for " + std::to_string(r) + " genotypes and " + std::to_string(m) +
                              " regressors read from " + k.name,
                   .etype = etype_note});
  } else {
    eht_add(errh, {.message = "marker data [0/1/2] for " + std::to_string(r) + " genotypes and " +
                              std::to_string(m) + " markers read from " + k.name,
                   .etype = etype_note});
  }
  if (extra > 0)
    eht_add(errh, {.message = std::to_string(extra) + " records had extra fields", .etype = etype_notice});
  if (rd.missing > 0) {
    const double p = 100.0 * static_cast<double>(rd.missing) / (static_cast<double>(r) * static_cast<double>(m));
    eht_add(errh, {.message = std::to_string(rd.missing) + " missing Regressor values (" +
                              to_string_real_wp(p, "F5.1") + "%) replaced by column average",
                   .etype = etype_note});
  }
  if (genotype_factor.factor != 0 && !name_genotypes(errh, md, *gid, genotype_factor, keys, k.name)) return;
  if (output) echo_codes(md);
  if (!marker_means(errh, md, rd, output)) return;
  if (!starting_weights(errh, md)) return;
  // A weighting job starts from the effects and weights of an earlier run.
  if (md.method >= 4 && !mef_file.empty()) read_marker_effect_file(errh, md, mef_file);
  if (errh.terminate) return;
  md.read = true;
}

}  // namespace

void getmarkers(Error_handler& errh, const Communication& comm, const Json_value* node, Marker_data& md,
                std::int64_t pedigree_size, const std::string& mef_file, Genotype_factor_tables* gid) {
  Frame frame(errh, "GETMARKERS");
  mdt_reset(md);
  Keys k;
  if (!read_keys(errh, node, k)) return;
  set_storage(md, k);
  std::int64_t ids = k.ids;
  Genotype_factor genotype_factor;
  if (!find_genotype_factor(errh, k, gid, ids, genotype_factor)) return;
  if (ids == 0) ids = std::max<std::int64_t>(pedigree_size, 10000);

  std::ifstream in(k.name);
  if (!in) {
    eht_add(errh, {.message = "failed to open GRR file " + k.name, .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  std::string line;
  for (std::int64_t i = 0; i < k.skip; ++i) {
    if (!getline_clean(in, line)) {
      eht_add(errh, {.message = "unable read from the GRR file " + k.name, .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
      return;
    }
  }
  const std::int64_t lead = (k.nokey ? 0 : 1) + k.cskip;  // fields before the first marker value

  std::int64_t m = 0;
  std::int64_t header_markers = 0;
  if (!marker_labels(errh, md, k, in, line, lead, m, header_markers)) return;
  const bool m_from_first_record = k.header != 1 && k.markers < 1;

  // Records: genotype r is the r-th record of the file.
  const bool output = comm.output_to_file && fu_is_open(unit_res);
  if (output) fu_write_text(unit_res, " Start of marker data");
  Reader rd{.errh = errh, .md = md, .k = k, .lo = k.lo, .hi = k.hi};
  Record_reader rr{.errh = errh, .md = md, .k = k, .in = in, .line = line, .lead = lead, .ids = ids, .m = m,
                   .m_from_first_record = m_from_first_record, .header_markers = header_markers,
                   .genotype_factor = genotype_factor, .output = output, .rd = rd};
  if (!rr.read_records()) return;
  in.close();
  finish_markers(errh, md, k, rr, gid, mef_file);
}

void check_genotype_levels(Error_handler& errh, const Marker_data& md, const Level_label_tables& labels) {
  Frame frame(errh, "CHECK_GENOTYPE_LEVELS");
  const std::int64_t c = md.gid_label_column;
  if (c < 1 || c > labels.l) return;
  const std::int64_t levels = labels.fllkey(2, c);
  if (levels <= md.ids) return;
  const std::int64_t at = labels.fllkey(1, c) + md.ids + 1;
  if (at < labels.fctrll.lbound() || at > labels.fctrll.ubound()) return;
  genotype_not_in_file(errh, std::string(without_trailing_blanks(labels.fctrll(at))),
                       std::string(without_trailing_blanks(md.gidname)), md.file_name, levels - md.ids);
}

}  // namespace tarvex
