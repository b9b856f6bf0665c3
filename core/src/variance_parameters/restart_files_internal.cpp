// Shared helpers of the restart and parameter files.
#include "variance_parameters/restart_files_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"
#include "variance_parameters/restart_files.hpp"

namespace tarvex {

// Forms output paths, looks up names, letters and scale values with a neutral result for positions
// outside the tables, and turns file text into values. On the reading path read_line checks and
// cleans a line, list_items splits it into optional texts, and to_integer or to_real accepts a
// text only as a whole. No routine here adds a message; failure shows in the return value, and
// reporting it is left to the caller.
std::string restart_output_base(const Restart_view& core) {
  const Restart_job& job = core.fit_job;
  const std::string base(without_trailing_blanks(job.base_name));
  if (job.output_folder.empty()) return base;
  return concatenate_file_path(job.output_folder, base);
}

namespace restart_detail {

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

std::string factor_name(const Restart_view& core, i64 k) {
  const Factor_names& names = core.factors.facnam;
  const std::size_t width = static_cast<std::size_t>(std::max<i64>(names.width, 1));
  if (k < 1 || !names.a.allocated() || k > names.a.ubound()) return std::string(width, ' ');
  return padded(names.a(k), width);
}

std::string response_name(const Restart_view& core) { return factor_name(core, core.fit_job.nyfac); }

double gmcon_at(const Variance_structure_tables& vs, i64 k) {
  // The .tsv writer also looks past the parameters, at ngamma + 1 and beyond; the 0 from a short
  // vector makes it write a negatively linked parameter as unlinked.
  if (!vs.gmcon.allocated() || k < 1 || k > vs.gmcon.ubound()) return 0.0;
  return vs.gmcon(k);
}

bool gmcon_reserve(Array1<double>& gmcon, i64 n) {
  if (gmcon.allocated() && gmcon.ubound() >= n) return true;
  Array1<double> grown;
  // The larger vector is built apart, so a failed allocation leaves gmcon as it was.
  if (!grown.try_allocate(1, std::max<i64>(n, 1), 0.0)) return false;
  if (gmcon.allocated())
    for (i64 i = 1; i <= gmcon.ubound(); ++i) grown(i) = gmcon(i);
  gmcon = std::move(grown);
  return true;
}

std::vector<std::vector<i64>> veo_identification(const Restart_view& core, i64 neq, i64 order_count) {
  const Variance_structure_tables& vs = core.vstructs;
  const Factor_tables& f = core.factors;
  const Term_table& t = core.terms;
  std::vector<std::vector<i64>> records;
  records.push_back({neq, vs.ngamma, order_count, f.nfact, t.nfactp, vs.nstruc, veo_layout_version});
  // This reference holds only until the next emplace_back on records, so each record is filled
  // before another is started.
  std::vector<i64>& levels = records.emplace_back();
  // A position the table does not reach is recorded as 0, which keeps the record's length equal to
  // NFACT.
  for (i64 k = 1; k <= f.nfact; ++k) levels.push_back(f.flevel.allocated() && k <= f.flevel.ubound() ? f.flevel(k) : 0);
  std::vector<i64>& order = records.emplace_back();
  for (i64 l = 1; l <= t.nfactp; ++l) order.push_back(t.neword.allocated() && l <= t.neword.ubound() ? t.neword(l) : 0);
  const bool struc_ok = vs.struc.allocated() && vs.struc.rows() >= 4;
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    std::vector<i64>& s = records.emplace_back();
    for (i64 r = 1; r <= 4; ++r) s.push_back(struc_ok && j <= vs.struc.ubound2() ? vs.struc(r, j) : 0);
  }
  return records;
}

char type_letter(i64 code) {
  const std::string_view letters = gtype_letters;
  if (code < 1 || code > static_cast<i64>(letters.size())) return 'V';
  return letters[static_cast<std::size_t>(code - 1)];
}

Line_read read_line(std::int32_t unit, std::string& line, bool strip_comments, bool skip_blank) {
  for (;;) {
    std::string piece;
    std::size_t count = 0;
    // One character beyond the limit is requested, so a line of exactly 4096 characters can still
    // finish with end-of-record, the one status that lets it through.
    const std::int64_t st = fu_read_chars(unit, max_file_line + 1, piece, count);
    if (st == fu_end_of_file) return Line_read::end;
    if (st == fu_ok) return Line_read::bad;  // the line goes on past the limit
    if (st != fu_end_of_record) return Line_read::bad;
    piece.resize(count);
    for (char ch : piece) {
      // Where char is signed, bytes from 128 up would compare as negative and be refused as
      // control bytes; the cast lets them pass.
      const auto u = static_cast<unsigned char>(ch);
      if ((u < 32 && ch != '\t' && ch != '\r') || u == 127) return Line_read::bad;
    }
    if (strip_comments) {
      // The quote state starts afresh on each line; an unclosed quote shields every later "#" on
      // that line.
      char quote = 0;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        const char ch = piece[i];
        if (quote != 0) {
          if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
          quote = ch;
        } else if (ch == '#') {
          piece.resize(i);
          break;
        }
      }
    }
    for (char& ch : piece)
      if (ch == '\t' || ch == '\r') ch = ' ';
    // Trimming follows the tab and carriage return replacement, so a CR LF ending leaves nothing
    // behind and a line of tabs counts as blank. On end or bad, line keeps its earlier content.
    line = std::string(without_trailing_blanks(piece));
    if (skip_blank && line.empty()) continue;
    return Line_read::ok;
  }
}

std::vector<std::optional<std::string>> list_items(std::string_view s) {
  std::vector<std::optional<std::string>> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  const auto skip_blanks = [&] {
    while (i < n && s[i] == ' ') ++i;
  };
  for (;;) {
    skip_blanks();
    if (i >= n || s[i] == '/') break;
    if (s[i] == ',') {
      // Reached only where no value precedes the comma, since a value takes its own following
      // comma below: "a,,b" gives a, null, b, while "a," gives just a.
      out.emplace_back(std::nullopt);
      ++i;
      continue;
    }
    std::string value;
    if (s[i] == '"' || s[i] == '\'') {
      const char quote = s[i++];
      while (i < n) {
        if (s[i] == quote) {
          if (i + 1 < n && s[i + 1] == quote) {  // a doubled quote stands for itself
            value += quote;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += s[i++];
      }
    } else {
      while (i < n && s[i] != ' ' && s[i] != ',' && s[i] != '/') value += s[i++];
    }
    out.emplace_back(std::move(value));
    skip_blanks();
    if (i < n && s[i] == ',') ++i;
  }
  return out;
}

bool to_integer(const std::optional<std::string>& text, i64& value) {
  // Twenty characters are enough for the longest 64-bit value, the minimum with its sign.
  if (!text || text->empty() || text->size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  // Overflow shows in errno, which strtoll never clears itself, hence the reset above; leftover
  // text such as the "x" of "12x" shows at end. The caller's value is untouched on failure.
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  value = static_cast<i64>(v);
  return true;
}

bool to_real(const std::optional<std::string>& text, double& value) {
  if (!text || text->empty() || text->size() > 64) return false;
  std::string t = *text;
  // strtod knows no D exponent, so "1.5D-3" becomes "1.5E-3" and reads as 0.0015.
  for (char& ch : t)
    if (ch == 'd' || ch == 'D') ch = 'E';
  // Only the characters of a decimal number: no hexadecimal, no inf or nan.
  for (char ch : t)
    if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == '+' || ch == '-' || ch == 'E' || ch == 'e')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (errno == ERANGE || end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace restart_detail
}  // namespace tarvex
