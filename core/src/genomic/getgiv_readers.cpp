// Readers of G-inverse and GRM files (layouts in getgiv_readers.hpp). Text
// is read list-directed (numbers separated by blanks or commas, a Fortran
// "d" exponent accepted) through the unit layer, binary files as unformatted
// sequential records or direct-access records of 5000 single-precision
// values. Arrays grow by the shared growth rule; sizes that come from a file
// or the job are checked against what the file can hold before anything of
// that size is allocated.
#include "genomic/getgiv_readers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_utils.hpp"
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 sparse_start = 1000;
constexpr i64 dense_start = 1275;
constexpr i64 diagonal_start = 1000;
constexpr double filler = -987.0;

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r'; }

// The fields of a text, separated by blanks, commas or tabs.
i64 count_fields(std::string_view text) {
  i64 n = 0;
  bool in_field = false;
  for (const char c : text) {
    if (is_separator(c)) {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      ++n;
    }
  }
  return n;
}

// Values of a list-directed read over the lines of a text unit.
class Text_numbers {
 public:
  // `lines_before`: the lines of the file read before this reader's first.
  explicit Text_numbers(std::int32_t unit, i64 lines_before = 0) : unit_(unit), line_number_(lines_before) {}
  // The line in hand becomes the source (its numbers are read next).
  void use_line(std::string line) {
    line_ = std::move(line);
    pos_ = 0;
    have_ = true;
  }
  // A read statement ends: the rest of the current line is dropped.
  void end_read() { have_ = false; }
  // fu_ok, fu_end_of_file, or fu_err_format for a field that is not a number.
  i64 next(double& v) {
    for (;;) {
      if (!have_) {
        const i64 st = fu_read_line(unit_, line_);
        if (st != fu_ok) return st == fu_end_of_file ? fu_end_of_file : st;
        ++line_number_;
        pos_ = 0;
        have_ = true;
      }
      while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == ',' || line_[pos_] == '\t' ||
                                     line_[pos_] == '\r')) {
        ++pos_;
      }
      if (pos_ >= line_.size()) {
        have_ = false;
        continue;
      }
      std::size_t end = pos_;
      while (end < line_.size() && line_[end] != ' ' && line_[end] != ',' && line_[end] != '\t' &&
             line_[end] != '\r') {
        ++end;
      }
      std::string field = line_.substr(pos_, end - pos_);
      pos_ = end;
      for (char& c : field) {
        if (c == 'd' || c == 'D') c = 'e';
      }
      char* stop = nullptr;
      v = std::strtod(field.c_str(), &stop);
      if (stop == field.c_str() || *stop != '\0' || !std::isfinite(v)) {
        bad_field_ = line_.substr(end - field.size(), field.size());
        return fu_err_format;
      }
      return fu_ok;
    }
  }
  // The line of the file that the last field came from, and the last field
  // that was not a finite number.
  i64 line_number() const { return line_number_; }
  const std::string& bad_field() const { return bad_field_; }
  // The fields of the current line after the last one read (0 once the
  // read has ended).
  i64 fields_left() const { return have_ ? count_fields(std::string_view(line_).substr(pos_)) : 0; }

 private:
  std::int32_t unit_;
  std::string line_;
  std::size_t pos_ = 0;
  bool have_ = false;
  i64 line_number_ = 0;
  std::string bad_field_;
};

std::string trimmed(std::string_view s) { return std::string(without_surrounding_blanks(s)); }

// A field that is not a finite number: NaN, Inf or a word where a value belongs.
void not_a_number(Error_handler& errh, std::string_view name, i64 line, std::string_view field) {
  eht_add(errh, {.message = "the value " + std::string(field) + " on line " + std::to_string(line) + " of " +
                            l_prefix_filename(name) + " is not a finite number",
                 .ecode = ehc_invalid_input});
}

void read_error(Error_handler& errh, std::string_view name, i64 at) {
  eht_add(errh, {.message = "unable to read from " + l_prefix_filename(name) + ", attempting to read line " +
                            std::to_string(at),
                 .ecode = ehc_io_error});
}

// A qualifier's value: the number after the word that starts with one of
// the two spellings. False when the word is absent or no number follows.
bool qualifier_value(const std::string& line, std::string_view upper, std::string_view lower, double& value,
                     std::size_t* from = nullptr, std::size_t* to = nullptr) {
  std::size_t at = line.find(upper);
  if (at == std::string::npos) at = line.find(lower);
  if (at == std::string::npos) return false;
  std::size_t p = at;
  while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '=') ++p;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '=')) ++p;
  std::size_t e = p;
  while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ',' && line[e] != '!') ++e;
  std::string field = line.substr(p, e - p);
  for (char& c : field) {
    if (c == 'd' || c == 'D') c = 'e';
  }
  char* stop = nullptr;
  const double v = std::strtod(field.c_str(), &stop);
  if (from != nullptr) *from = at;
  if (to != nullptr) *to = e;
  if (field.empty() || stop == field.c_str() || *stop != '\0' || !std::isfinite(v)) {
    if (to != nullptr) *to = p;
    return false;
  }
  value = v;
  return true;
}

bool blank_start(const std::string& line) {
  const std::size_t n = std::min<std::size_t>(line.size(), 30);
  for (std::size_t i = 0; i < n; ++i) {
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
  }
  return true;
}

// A record's reals, widened; `width` 4 or 8.
std::vector<double> record_reals(const std::vector<std::uint8_t>& p, std::size_t width) {
  std::vector<double> out(p.size() / width);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (width == 4) {
      float f = 0.0F;
      std::memcpy(&f, p.data() + k * 4, 4);
      out[k] = static_cast<double>(f);
    } else {
      std::memcpy(&out[k], p.data() + k * 8, 8);
    }
  }
  return out;
}

bool grow(Error_handler& errh, Array1<double>& a, i64 n, i64 start) {
  if (a.allocated() && a.size() >= n) return true;
  reallocate_real_wp_1d(errh, a, {.n = std::max(n, start), .keep = true, .exact = false, .fill = 0.0});
  return !errh.terminate;
}
bool grow(Error_handler& errh, Array1<i64>& a, i64 n, i64 start) {
  if (a.allocated() && a.size() >= n) return true;
  reallocate_integer_i8b_1d(errh, a, {.n = std::max(n, start), .keep = true, .exact = false, .fill = 0});
  return !errh.terminate;
}

// The arrays cut to what was read (shrinking takes no new memory).
void fit_to_size(Giv_read& r, bool sparse) {
  const i64 n = sparse ? r.count : r.diagonal ? r.order : r.order * (r.order + 1) / 2;
  if (r.values.allocated() && r.values.size() > n) r.values.vec().resize(static_cast<std::size_t>(n));
  if (sparse) {
    if (r.rows.allocated() && r.rows.size() > n) r.rows.vec().resize(static_cast<std::size_t>(n));
    if (r.columns.allocated() && r.columns.size() > n) r.columns.vec().resize(static_cast<std::size_t>(n));
  }
}

i64 file_bytes(std::string_view name) {
  Fu_inquiry q;
  if (fu_inquire_file(name, q) != fu_ok || !q.exists) return -1;
  return q.size;
}

struct Giv_unit {
  std::int32_t unit = -1;
  ~Giv_unit() {
    if (unit != -1) fu_close(unit);
  }
};

}  // namespace

std::string l_prefix_filename(std::string_view name) {
  const std::string t = trimmed(name);
  return t.empty() ? std::string("file") : "the file " + t;
}

void l_open_grm_file(Error_handler& errh, const Open_grm_args& a) {
  Frame frame(errh, "L_OPEN_GRM_FILE");
  a.unit = -1;
  if (a.direct != nullptr) *a.direct = false;
  if (a.alternative != nullptr) *a.alternative = false;
  std::string folder, base, ext;
  split_file_path(a.name, &folder, &base, &ext);
  if (ext.size() < 3) {
    eht_add(errh, "was not expecting to get here with a file extension of: \"" + ext + "\", taken from filename: " +
                      std::string(a.name),
            etype_internal);
    return;
  }
  to_lower_case(ext);
  const std::string two = ext.substr(0, 2);
  // Opens `file` as its extension says; false when it could not be opened.
  bool direct = false;
  auto try_open = [&](const std::string& file, const std::string& e) {
    const std::string t = e.substr(0, 2);
    bool unformatted = false;
    if (t == "bg" || t == "sg") {
      a.kind = giv_kind_single;
      unformatted = true;
    } else if (t == "dg") {
      a.kind = giv_kind_double;
      unformatted = true;
    } else if (t == "rg") {
      a.kind = giv_kind_single;
      direct = true;
      return file_bytes(file) >= 0;
    } else {
      unformatted = giv_kind_is_binary(a.kind);
    }
    std::int32_t u = -1;
    if (fu_open_new_unit(u, {.file = file, .status = "old", .form = unformatted ? "unformatted" : "formatted",
                             .action = "read"}) != fu_ok) {
      return false;
    }
    a.unit = u;
    if (a.opened != nullptr) *a.opened = file;
    return true;
  };
  const std::string whole(a.name);
  bool ok = try_open(whole, ext);
  if (!ok && !direct && (ext == "giv" || (ext.size() == 4 && ext.substr(1) == "giv"))) {
    if (a.save_mode != nullptr) *a.save_mode = std::max<i64>(a.kind, 2) + (ext == "bgiv" ? 1 : 0);
    a.kind = giv_kind_auto;
    static constexpr std::array<const char*, 4> tried{"grm", "sgrm", "bgrm", "dgrm"};
    bool found = false;
    for (const char* e : tried) {
      const std::string alt = concatenate_file_path(folder, base, e);
      if (file_bytes(alt) < 0) continue;
      found = true;
      if (a.alternative != nullptr) *a.alternative = true;
      ok = try_open(alt, e);
      if (!ok) eht_add(errh, "unable to open file " + alt, etype_error);
      break;
    }
    if (!found) {
      eht_add(errh, "unable to open file " + whole, etype_error);
      eht_add(errh, "or find a matching grm/sgrm/bgrm/dgrm file", etype_continuation);
    }
  } else if (!ok && !direct) {
    eht_add(errh, "unable to open file " + whole, etype_error);
  } else if (!ok && direct) {
    eht_add(errh, "unable to open file " + whole, etype_error);
    direct = false;
  }
  if (direct) {
    if (a.direct == nullptr) {
      eht_add(errh, {.message = "was not expecting a .rgrm extension on " + whole, .etype = etype_error,
                     .terminate = true});
      return;
    }
    *a.direct = true;
    if (a.opened != nullptr) *a.opened = whole;
    return;
  }
  if (a.unit == -1) {
    eht_add(errh, {.message = "error processing " + whole, .etype = etype_error, .terminate = true});
  }
}

void l_getgiv_process_file_header(Error_handler& errh, std::int32_t unit, std::int64_t skip, std::int64_t& kind,
                                  double& ldet, Header_result& h, std::string_view label, std::string_view name) {
  Frame frame(errh, "L_GETGIV_PROCESS_FILE_HEADER");
  h = Header_result{};
  const bool giv = label == ".GIV";
  if (kind <= 0) {
    eht_add(errh, "reading " + trimmed(name) + " skipping " + std::to_string(skip) + " header lines",
            etype_continuation);
    std::string line;
    for (i64 k = 1; k <= skip; ++k) {
      if (fu_read_line(unit, line) != fu_ok) break;
      ++h.lines;
      double v = 0.0;
      if (line.find("!GROUP") != std::string::npos && qualifier_value(line, "!GRO", "!gro", v)) {
        h.groups = static_cast<i64>(v);
      }
      if (line.find("!LDET") != std::string::npos && qualifier_value(line, "!LDE", "!lde", v)) ldet = v;
    }
    auto unreadable = [&] {
      eht_add(errh, {.message = "unable to read from " + l_prefix_filename(name), .ecode = ehc_io_error});
    };
    if (fu_read_line(unit, line) != fu_ok) {
      unreadable();
      return;
    }
    ++h.lines;
    if (line.find('!') != std::string::npos) {
      double v = 0.0;
      std::size_t from = 0, to = 0;
      const bool has_ldet = qualifier_value(line, "!LDE", "!lde", v, &from, &to);
      if (from != to || has_ldet) line.replace(from, to - from, std::string(to - from, ' '));
      ldet = has_ldet && v != 0.0 ? v : giv_ldet_missing;
      if (line.find("!GROUP") != std::string::npos) {
        double g = 0.0;
        const bool has_groups = qualifier_value(line, "!GRO", "!gro", g, &from, &to);
        if (has_groups) h.groups = static_cast<i64>(g);
        line.replace(from, to - from, std::string(to - from, ' '));
      }
    }
    while (blank_start(line)) {
      if (fu_read_line(unit, line) != fu_ok) {
        unreadable();
        return;
      }
      ++h.lines;
    }
    std::string probe = line.substr(0, std::min<std::size_t>(line.size(), 100)) + " -987. -987. -987. -987.";
    std::array<double, 4> v{};
    {
      std::size_t p = 0;
      for (double& x : v) {
        while (p < probe.size() && (probe[p] == ' ' || probe[p] == ',' || probe[p] == '\t' || probe[p] == '\r')) ++p;
        std::size_t e = p;
        while (e < probe.size() && probe[e] != ' ' && probe[e] != ',' && probe[e] != '\t' && probe[e] != '\r') ++e;
        std::string field = probe.substr(p, e - p);
        for (char& c : field) {
          if (c == 'd' || c == 'D') c = 'e';
        }
        char* stop = nullptr;
        x = std::strtod(field.c_str(), &stop);
        if (field.empty() || *stop != '\0' || !std::isfinite(x)) {
          not_a_number(errh, name, h.lines, probe.substr(p, e - p));
          return;
        }
        p = e;
      }
    }
    auto is_filler = [](double x) { return std::fabs(x - filler) < 1.1102230246251568e-16; };
    h.first_line_values = count_fields(line);
    // Which layout the first line chose is said for every text file: a file
    // of row, column, value lines whose first line is not 1 1 v is read as
    // another layout, and the note is the user's clue to it.
    if (kind == giv_kind_auto) {
      h.fields = is_filler(v[1]) ? 1 : is_filler(v[2]) ? 2 : is_filler(v[3]) ? 3 : 4;
      if (h.fields == 3 && v[0] == 1.0 && v[1] == 1.0) {
        h.first = v[2];
        h.has_first = true;
        eht_add(errh, "reading SPARSE format " + std::string(label) + " file beginning: " + trimmed(line),
                etype_continuation);
        return;
      }
      kind = giv_kind_dense_rows;
    }
    // A GRM whose first line holds one value is read as its diagonal.
    const bool diagonal = !giv && h.fields == 1;
    eht_add(errh, std::string("reading ") + (diagonal ? "DIAGONAL" : "DENSE") + " format " + std::string(label) +
                      " file beginning " + trimmed(line),
            etype_continuation);
    h.first = v[0];
    h.has_first = true;
    kind = giv_kind_dense_rows;
    return;
  }
  if (!giv_kind_is_binary(kind)) return;
  eht_add(errh, "reading " + trimmed(name) + " as " + (kind == giv_kind_single ? "Single" : "Double") +
                    " precision binary file",
          etype_continuation);
  const std::size_t w = kind == giv_kind_single ? 4 : 8;
  std::vector<std::uint8_t> rec;
  if (fu_read_record(unit, rec) != fu_ok) {
    fu_rewind(unit);
    return;
  }
  const std::vector<double> r = record_reals(rec, w);
  if (rec.size() >= 2 * w + 8) {
    std::int64_t g = 0;
    std::memcpy(&g, rec.data() + 2 * w, 8);
    if (g >= 0 && g <= giv_max_header_groups) {
      h.first = r[0];
      ldet = r[1];
      h.groups = g;
      h.has_first = true;
      return;
    }
  }
  if (rec.size() >= 2 * w) {
    h.first = r[0];
    ldet = r[1];
    h.has_first = true;
    return;
  }
  fu_rewind(unit);
}

void read_sparse_matrix_from_unitno(Error_handler& errh, std::int32_t unit, Giv_read& r, const Header_result& h,
                                    std::string_view name) {
  Frame frame(errh, "READ_SPARSE_MATRIX_FROM_UNITNO");
  r.count = 0;
  r.order = 0;
  if (!grow(errh, r.values, sparse_start, sparse_start) || !grow(errh, r.rows, sparse_start, sparse_start) ||
      !grow(errh, r.columns, sparse_start, sparse_start)) {
    return;
  }
  auto store = [&](i64 i, i64 j, double x) {
    const i64 k = r.count + 1;
    if (!grow(errh, r.values, k, sparse_start) || !grow(errh, r.rows, k, sparse_start) ||
        !grow(errh, r.columns, k, sparse_start)) {
      return false;
    }
    r.rows(k) = i;
    r.columns(k) = j;
    r.values(k) = x;
    r.count = k;
    r.order = std::max(r.order, i);
    return true;
  };
  if (h.has_first && !store(1, 1, h.first)) return;
  Text_numbers in(unit, h.lines);
  for (;;) {
    std::array<double, 3> t{};
    i64 st = fu_ok;
    for (double& x : t) {
      st = in.next(x);
      if (st != fu_ok) break;
    }
    in.end_read();
    if (st == fu_end_of_file) return;
    if (st == fu_err_format) {
      not_a_number(errh, name, in.line_number(), in.bad_field());
      return;
    }
    // Indices must be whole numbers a 64-bit count can hold; anything else is
    // a read error, as a Fortran integer read would be.
    const bool indices = st == fu_ok && t[0] >= 1.0 && t[0] < 9.0e15 && t[1] >= -9.0e15 && t[1] < 9.0e15 &&
                         t[0] == std::trunc(t[0]) && t[1] == std::trunc(t[1]);
    if (!indices) {
      read_error(errh, name, r.count);
      return;
    }
    const i64 i = static_cast<i64>(t[0]);
    const i64 j = static_cast<i64>(t[1]);
    if (t[2] == 0.0 && i != j) continue;
    if (!store(i, j, t[2])) return;
  }
}

namespace {

// Where row r of a dense text read ended: its last line, whether the row
// took one line, and the fields of that line passed over after it.
struct Dense_row_end {
  i64 line = 0;
  bool one_line = true;
  i64 passed_over = 0;
};

constexpr std::string_view dense_layouts =
    ": a dense file holds the lower triangle row by row or the whole matrix one row a line, and a file of row, "
    "column, value lines starts with the line 1 1 value";

// Whether the line lengths of a dense text read fit a dense layout: the
// lower triangle row by row (a row may go on over lines; numbers after the
// first value of the first line are passed over when rows follow), or the
// whole matrix, one row a line (the values above the diagonal are passed
// over). Anything else means values were passed over that the file meant
// as data, most often a file of (row, column, value) lines that does not
// start with 1 1: refused with the row and line.
bool dense_layout_fits(Error_handler& errh, const std::vector<Dense_row_end>& ends, std::string_view name) {
  const i64 n = static_cast<i64>(ends.size());
  bool whole = n >= 1;
  for (i64 k = 0; k < n && whole; ++k) whole = ends[k].one_line && k + 1 + ends[k].passed_over == n;
  if (whole) return true;
  for (i64 k = 0; k < n; ++k) {
    const bool first_row_of_several = k == 0 && n >= 2;
    if (ends[k].passed_over == 0 || first_row_of_several) continue;
    eht_add(errh, {.message = l_prefix_filename(name) + " is read as a dense matrix of order " + std::to_string(n) +
                              " (its first line is not 1 1 and a value), but row " + std::to_string(k + 1) +
                              " ends on line " + std::to_string(ends[k].line) + " before " +
                              std::to_string(ends[k].passed_over) + " more value(s) of that line" +
                              std::string(dense_layouts),
                   .ecode = ehc_invalid_input});
    return false;
  }
  return true;
}

}  // namespace

void read_dense_matrix_from_unitno(Error_handler& errh, std::int32_t unit, std::int64_t kind, Giv_read& r,
                                   const Header_result& h, std::string_view name) {
  Frame frame(errh, "READ_DENSE_MATRIX_FROM_UNITNO");
  r.order = 0;
  if (!grow(errh, r.values, dense_start, dense_start)) return;
  i64 row = 1;
  if (h.has_first) {
    r.values(1) = h.first;
    r.order = 1;
    row = 2;
  }
  if (kind == giv_kind_dense_rows) {
    std::vector<Dense_row_end> ends;
    if (h.has_first) ends.push_back({.line = h.lines, .one_line = true, .passed_over = h.first_line_values - 1});
    Text_numbers in(unit, h.lines);
    for (;; ++row) {
      const i64 first = row * (row - 1) / 2 + 1;
      if (!grow(errh, r.values, first + row - 1, dense_start)) return;
      i64 first_line = 0;
      for (i64 j = 0; j < row; ++j) {
        double x = 0.0;
        const i64 st = in.next(x);
        if (st == fu_end_of_file) {
          // Rows that passed over values say more than the row cut short
          // that follows them.
          if (dense_layout_fits(errh, ends, name) && j > 0) {
            eht_add(errh, {.message = l_prefix_filename(name) + " is read as a dense matrix but ends inside row " +
                                      std::to_string(row) + ", after " + std::to_string(j) + " of its " +
                                      std::to_string(row) + " values" + std::string(dense_layouts),
                           .ecode = ehc_invalid_input});
          }
          return;
        }
        if (st == fu_err_format) {
          not_a_number(errh, name, in.line_number(), in.bad_field());
          return;
        }
        if (st != fu_ok) {
          read_error(errh, name, row);
          return;
        }
        if (j == 0) first_line = in.line_number();
        r.values(first + j) = x;
      }
      ends.push_back({.line = in.line_number(), .one_line = in.line_number() == first_line,
                      .passed_over = in.fields_left()});
      in.end_read();
      r.order = row;
    }
  }
  if (giv_kind_is_text_order(kind)) {
    const i64 n = kind;
    const i64 total = n > 3000000000LL ? -1 : n * (n + 1) / 2;
    // The order comes from the job: a file too small to have held that many
    // values is refused before their room is taken.
    Fu_inquiry q;
    std::int64_t left = 0;
    fu_remaining_bytes(unit, left);
    if (total < 0 || total > left + 1) {
      eht_add(errh, {.message = l_prefix_filename(name) + " cannot hold the " +
                                (total < 0 ? std::string("many") : std::to_string(total)) +
                                " values of a matrix of order " + std::to_string(n) + " (\"dense\" " +
                                std::to_string(n) + ")",
                     .ecode = ehc_invalid_input});
      return;
    }
    (void)q;
    if (!grow(errh, r.values, total, dense_start)) return;
    Text_numbers in(unit, h.lines);
    r.order = n;
    for (i64 k = 1; k <= total; ++k) {
      double x = 0.0;
      const i64 st = in.next(x);
      if (st == fu_end_of_file) return;
      if (st == fu_err_format) {
        not_a_number(errh, name, in.line_number(), in.bad_field());
        return;
      }
      if (st != fu_ok) {
        i64 at = 1;
        while (at * (at + 1) / 2 < k) ++at;
        read_error(errh, name, at);
        return;
      }
      r.values(k) = x;
    }
    return;
  }
  if (!giv_kind_is_binary(kind)) return;
  const std::size_t w = kind == giv_kind_single ? 4 : 8;
  std::vector<std::uint8_t> rec;
  for (;; ++row) {
    const i64 st = fu_read_record(unit, rec);
    if (st == fu_end_of_file) return;
    if (st != fu_ok || rec.size() < static_cast<std::size_t>(row) * w) {
      read_error(errh, name, row);
      return;
    }
    const i64 first = row * (row - 1) / 2 + 1;
    if (!grow(errh, r.values, first + row - 1, dense_start)) return;
    if (w == 8) {
      std::memcpy(r.values.data() + (first - 1), rec.data(), static_cast<std::size_t>(row) * 8);
    } else {
      for (i64 j = 0; j < row; ++j) {
        float f = 0.0F;
        std::memcpy(&f, rec.data() + j * 4, 4);
        r.values(first + j) = static_cast<double>(f);
      }
    }
    r.order = row;
  }
}

void read_diagonal_matrix_from_unitno(Error_handler& errh, std::int32_t unit, Giv_read& r, const Header_result& h,
                                      std::string_view name) {
  Frame frame(errh, "READ_DIAGONAL_MATRIX_FROM_UNITNO");
  r.order = 0;
  if (!grow(errh, r.values, diagonal_start, diagonal_start)) return;
  if (h.has_first) {
    r.values(1) = h.first;
    r.order = 1;
  }
  Text_numbers in(unit, h.lines);
  for (;;) {
    double x = 0.0;
    const i64 st = in.next(x);
    in.end_read();
    if (st == fu_end_of_file) return;
    if (st == fu_err_format) {
      not_a_number(errh, name, in.line_number(), in.bad_field());
      return;
    }
    if (st != fu_ok) {
      read_error(errh, name, r.order + 1);
      return;
    }
    if (!grow(errh, r.values, r.order + 1, diagonal_start)) return;
    r.values(++r.order) = x;
  }
}

void read_matrix_from_rgrm_unitno(Error_handler& errh, std::string_view name, Giv_read& r) {
  Frame frame(errh, "READ_MATRIX_FROM_RGRM_UNITNO");
  const std::string file(name);
  const i64 bytes = file_bytes(file);
  if (bytes < 0) {
    eht_add(errh, "unable to open file " + file, etype_internal);
    return;
  }
  const i64 n = static_cast<i64>(std::sqrt(static_cast<float>(bytes) * 0.5F - 1.5F));
  const i64 stream = bytes / 4;
  const i64 total = n * (n + 1) / 2;
  const i64 d = stream - total;
  // The first record's values (or fewer in a short file) decide the header.
  const i64 recl = rgrm_record_values * 4;
  // Whole records are read through one connection; the values of a last,
  // shorter record (read last, as the stream is taken in order) through a
  // second one of one value per record, opened once the first is closed.
  Giv_unit whole, tail;
  if (fu_open_new_unit(whole.unit, {.file = file, .status = "old", .access = "direct", .form = "unformatted",
                                    .action = "read", .recl = recl}) != fu_ok) {
    eht_add(errh, {.message = "unable to read from file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  const i64 full_records = bytes / recl;
  std::vector<std::uint8_t> rec;
  i64 loaded = 0;  // record number held in `rec`
  // Value k (from 1) of the stream.
  auto value = [&](i64 k, float& out) {
    const i64 record = (k - 1) / rgrm_record_values + 1;
    if (record <= full_records) {
      if (record != loaded) {
        if (fu_read_direct(whole.unit, record, rec) != fu_ok) return false;
        loaded = record;
      }
      std::memcpy(&out, rec.data() + ((k - 1) % rgrm_record_values) * 4, 4);
      return true;
    }
    if (tail.unit == -1) {
      fu_close(whole.unit);
      whole.unit = -1;
      loaded = 0;
      if (fu_open_new_unit(tail.unit, {.file = file, .status = "old", .access = "direct", .form = "unformatted",
                                       .action = "read", .recl = 4}) != fu_ok) {
        tail.unit = -1;
        return false;
      }
    }
    std::vector<std::uint8_t> one;
    if (fu_read_direct(tail.unit, k, one) != fu_ok) return false;
    std::memcpy(&out, one.data(), 4);
    return true;
  };
  float first = 0.0F;
  if (stream >= 1 && !value(1, first)) {
    eht_add(errh, {.message = "unable to read from file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  if (n < 1 || d < 0 || d > 3 || (d >= 1 && std::llround(first) != n)) {
    eht_add(errh, {.message = "unexpected format in file " + file + ", expected " + std::to_string(n) +
                              " records, file claims to contain " + std::to_string(std::llround(first)),
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  r.groups = 0;
  r.ldet = 0.0;
  if (d >= 2) {
    float g = 0.0F;
    if (!value(2, g)) {
      eht_add(errh, {.message = "unable to read from file " + file, .etype = etype_error, .terminate = true});
      return;
    }
    r.groups = static_cast<i64>(g);
  }
  if (d == 3) {
    float l = 0.0F;
    if (!value(3, l)) {
      eht_add(errh, {.message = "unable to read from file " + file, .etype = etype_error, .terminate = true});
      return;
    }
    r.ldet = static_cast<double>(l);
  }
  if (!r.values.try_allocate(1, total, 0.0)) {
    eht_add_alloc_fail(errh, total);
    return;
  }
  for (i64 k = 1; k <= total; ++k) {
    float x = 0.0F;
    if (!value(d + k, x)) {
      eht_add(errh, {.message = "unable to read from file " + file, .etype = etype_error, .terminate = true});
      return;
    }
    r.values(k) = static_cast<double>(x);
  }
  r.order = n;
}

void l_getgiv_read_sparse_giv(Error_handler& errh, double ldet_given, std::int64_t skip, std::string_view name,
                              Giv_read& r) {
  Frame frame(errh, "L_GETGIV_READ_SPARSE_GIV");
  r.ldet = ldet_given;
  r.kind = giv_kind_auto;
  Giv_unit u;
  l_open_grm_file(errh, {.unit = u.unit, .name = name, .kind = r.kind, .alternative = &r.alternative,
                         .save_mode = &r.save_mode, .opened = &r.opened});
  if (errh.terminate || r.alternative || r.kind != giv_kind_auto) return;
  Header_result h;
  l_getgiv_process_file_header(errh, u.unit, skip, r.kind, r.ldet, h, ".GIV", name);
  r.groups = h.groups;
  if (errh.terminate || r.kind != giv_kind_auto) return;
  read_sparse_matrix_from_unitno(errh, u.unit, r, h, name);
  fit_to_size(r, true);
}

void l_getgiv_read_dense_giv(Error_handler& errh, double ldet_given, std::int64_t skip, std::string_view name,
                             Giv_read& r) {
  Frame frame(errh, "L_GETGIV_READ_DENSE_GIV");
  r.ldet = ldet_given;
  Giv_unit u;
  l_open_grm_file(errh, {.unit = u.unit, .name = name, .kind = r.kind, .alternative = &r.alternative,
                         .save_mode = &r.save_mode, .opened = &r.opened});
  if (errh.terminate || r.alternative || r.kind == giv_kind_auto) return;
  Header_result h;
  l_getgiv_process_file_header(errh, u.unit, skip, r.kind, r.ldet, h, ".GIV", name);
  r.groups = h.groups;
  if (errh.terminate) return;
  read_dense_matrix_from_unitno(errh, u.unit, r.kind, r, h, name);
  fit_to_size(r, false);
}

void l_getgiv_read_grm(Error_handler& errh, double ldet_given, std::int64_t skip, std::string_view name,
                       Giv_read& r) {
  Frame frame(errh, "L_GETGIV_READ_GRM");
  r.diagonal = false;
  r.order = 0;
  r.count = 0;
  Giv_unit u;
  bool direct = false;
  l_open_grm_file(errh, {.unit = u.unit, .name = name, .kind = r.kind, .alternative = &r.alternative,
                         .save_mode = &r.save_mode, .direct = &direct, .opened = &r.opened});
  if (errh.terminate) return;
  if (direct) {
    read_matrix_from_rgrm_unitno(errh, r.opened, r);
    return;
  }
  r.ldet = ldet_given;
  Header_result h;
  l_getgiv_process_file_header(errh, u.unit, skip, r.kind, r.ldet, h, "GRM", r.opened);
  r.groups = h.groups;
  if (errh.terminate) return;
  if (r.kind == giv_kind_auto) {
    read_sparse_matrix_from_unitno(errh, u.unit, r, h, r.opened);
  } else if (h.fields == 1 && r.kind == giv_kind_dense_rows) {
    r.diagonal = true;
    read_diagonal_matrix_from_unitno(errh, u.unit, r, h, r.opened);
  } else {
    read_dense_matrix_from_unitno(errh, u.unit, r.kind, r, h, r.opened);
  }
  fit_to_size(r, r.kind == giv_kind_auto);
}

}  // namespace tarvex
