// Dense covariate tables: text lines (fields separated by blanks, commas
// or tabs) or unformatted binary records of 8-byte reals. The first row
// settles the number of covariate columns when the term did not declare
// it; a binary row's length comes from its record, so records of any
// length are read whole. Rows are completed (key, recoded values), sorted
// by key, and a key that was read before drops its later row.
#include "genomic/getmbf_dense.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "file_units.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Tests for this code use exact equality, so the literal text -1e-37 in a file parses to the same
// double and counts as missing too.
constexpr double missing_value = -1e-37;
constexpr std::size_t max_line = 4096;
// Taken off max_line for the length test in next_line: a line of 4072 characters is still read,
// one of 4073 ends the reading.
constexpr std::size_t long_line_margin = 24;
// Values a table may hold: rows x (columns + 1). Far above any real
// covariate table, and well inside what the store's sizes can count.
constexpr std::int64_t max_table_values = std::int64_t{1} << 34;

// A run of separators counts as one, so "1,,2" gives two fields and an empty place between commas
// holds no column. The carriage return is in the set so that lines ending in CR LF leave nothing
// on their last field.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  const auto separator = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && separator(line[i])) ++i;
    if (i >= line.size()) break;
    const std::size_t s = i;
    while (i < line.size() && !separator(line[i])) ++i;
    fields.push_back(line.substr(s, i - s));
  }
  return fields;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t,\r") == std::string::npos; }

// Pairs work in turn on the whole line, key field included, so a later pair sees what an earlier
// one wrote. The search goes on behind the inserted text: with A=AA the line "A" becomes "AA" and
// is not matched again.
void apply_text_recode(const Mbf_dense_spec& spec, std::string& line) {
  for (const auto& [old_text, new_text] : spec.text_recode) {
    // An empty text is found at every position, so without this skip the loop below would not end.
    if (old_text.empty()) continue;
    for (std::size_t at = line.find(old_text); at != std::string::npos; at = line.find(old_text, at + new_text.size()))
      line.replace(at, old_text.size(), new_text);
  }
}

// Reads the rows and keeps the reading state in one place.
class Reader {
 public:
  Reader(Error_handler& errh, const std::string& file, const Mbf_dense_spec& spec, Mbf_dense_table& table)
      : errh_(errh), file_(file), spec_(spec), t_(table) {}

  bool run() {
    const std::int64_t st = fu_open_new_unit(unit_, {.file = file_, .status = "old",
                                                     .form = spec_.binary ? "unformatted" : "formatted",
                                                     .action = "read"});
    if (st != fu_ok) return false;
    // The result is held so that the unit is closed before either way out. A reading cut short by
    // a bad later row still returns true here, and its rows go on to be sorted.
    const bool ok = read_all();
    fu_close(unit_);
    if (!ok || errh_.terminate) return false;
    order();
    return t_.columns >= 1;
  }

 private:
  Error_handler& errh_;
  const std::string& file_;
  const Mbf_dense_spec& spec_;
  Mbf_dense_table& t_;
  std::int32_t unit_ = -1;
  bool stop_ = false;

  bool read_all() {
    t_ = Mbf_dense_table{};
    t_.columns = spec_.columns;
    // A binary table holds at most its file's bytes in reals: room for all
    // of them up front spares the copies of a growing table.
    Fu_inquiry found;
    // Only a hint for the size. With key_field 0 each stored row has a key that the file does not
    // hold, and the vector then grows beyond the reservation.
    if (spec_.binary && fu_inquire_file(file_, found) == fu_ok && found.size > 0 &&
        found.size / 8 < max_table_values)
      t_.work.reserve(static_cast<std::size_t>(found.size / 8));
    if (!spec_.binary) {
      std::string line;
      // A file with fewer lines than the skip count leaves a table without rows, which run()
      // accepts only when the term declared its columns.
      for (std::int64_t i = 0; i < spec_.skip; ++i)
        if (fu_read_line(unit_, line) != fu_ok) return true;
    }
    std::vector<double> fields;
    std::string line;
    bool first = true;
    while (!stop_) {
      if (spec_.binary) {
        if (!next_record(fields)) break;
      } else {
        // An invalid first line is fatal only when the column count must come from it. With
        // declared columns it ends the reading like a bad line further down.
        const int got = next_line(line, fields, first && spec_.columns == 0);
        if (got == 0) break;
        if (got < 0) return false;
      }
      if (first && t_.columns == 0) {
        // Fields are numbered from 1: a row of 5 fields with first_field 2 gives 4 columns, and a
        // row with the key alone gives 0 and fails the table.
        const std::int64_t n = static_cast<std::int64_t>(fields.size()) - spec_.first_field + 1;
        if (n < 1) return false;
        t_.columns = n;
      }
      first = false;
      // The last field a row must have: first_field 2 and 4 columns need 5 fields. The key may
      // stand behind the covariates, hence the larger of the two in the test. Fields beyond that
      // are ignored.
      const std::int64_t need = spec_.first_field + t_.columns - 1;
      if (static_cast<std::int64_t>(fields.size()) < std::max(need, spec_.key_field)) {
        eht_add(errh_, {.message = "Failed to read MBF file line " + line.substr(0, 20),
                        .etype = etype_error,
                        .routine = "GETMBF"});
        break;
      }
      if (!complete_row(fields, line)) return false;
    }
    return true;
  }

  // The next record's reals; false at the end of the file or a record
  // that cannot be read.
  bool next_record(std::vector<double>& fields) {
    std::vector<std::uint8_t> rec;
    if (fu_read_record(unit_, rec) != fu_ok) return false;
    // Whole reals only: a record of 20 bytes gives 2 values and its last 4 bytes are left out. The
    // bytes are copied as they are, in the machine's own byte order.
    fields.assign(rec.size() / 8, 0.0);
    if (!fields.empty()) std::memcpy(fields.data(), rec.data(), fields.size() * 8);
    return true;
  }

  // 1: a row's fields; 0: the end of the reading; -1: the table fails.
  int next_line(std::string& line, std::vector<double>& values, bool first) {
    while (true) {
      const std::int64_t st = fu_read_line(unit_, line);
      if (st == fu_end_of_file) return 0;
      if (st != fu_ok) {
        eht_add(errh_, {.message = "bad data values found when reading MBF file line: " + line, .etype = etype_error});
        return 0;
      }
      if (!blank(line)) break;
    }
    // Measured on the raw line, before recoding can change its length. It is only a warning, and
    // the rows read so far stay.
    if (line.size() > max_line - long_line_margin) {
      eht_add(errh_, {.message = "Failed to read MBF input file; line \"" + line.substr(0, 20) +
                                 "...] is too long, convert file to binary",
                      .etype = etype_warning});
      values.clear();
      return 0;
    }
    apply_text_recode(spec_, line);
    const std::vector<std::string> fields = split_fields(line);
    values.assign(fields.size(), 0.0);
    std::int64_t invalid = 0, missing = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool is_missing = false;
      if (!mbf_field_value(fields[i], values[i], is_missing)) {
        ++invalid;
        values[i] = missing_value;
      } else if (is_missing) {
        ++missing;
      }
    }
    if (invalid == 0) return 1;
    if (first) {
      eht_add(errh_, {.message = "failed to properly read first data line in MBF file, there were " +
                                 std::to_string(missing) + " missing values and " + std::to_string(invalid) +
                                 " characters which are INVALID in:",
                      .etype = etype_error,
                      .terminate = true});
      eht_add(errh_, {.message = line.substr(0, 100), .etype = etype_continuation});
      return -1;
    }
    eht_add(errh_, {.message = "bad data values found when reading MBF file line: " + line, .etype = etype_error});
    return 0;
  }

  bool complete_row(const std::vector<double>& fields, const std::string& line) {
    const std::int64_t n = t_.columns;
    // Dividing the limit keeps the test itself from overflowing. With 3 columns a row takes 4
    // values, so 2^32 rows are the most that fit.
    if ((t_.rows + 1) > max_table_values / (n + 1)) {
      eht_add(errh_, {.message = "MBF file " + file_ + " holds more values than a table can", .etype = etype_error,
                      .terminate = true});
      return false;
    }
    const std::size_t at = t_.work.size();
    t_.work.resize(at + static_cast<std::size_t>(n + 1));
    // Taken after the resize, which may move the storage, and good only until the next row is
    // added.
    double* row = t_.work.data() + at;
    // The key is stored without the numeric recoding, though text recoding has already acted on
    // it. A row number counts stored rows, so skipped and blank text lines do not use up numbers.
    row[0] = spec_.key_field > 0 ? fields[static_cast<std::size_t>(spec_.key_field - 1)]
                                 : static_cast<double>(t_.rows + 1);
    for (std::int64_t j = 1; j <= n; ++j) {
      double v = fields[static_cast<std::size_t>(spec_.first_field + j - 2)];
      // Pairs apply in turn, so a later pair recodes an earlier one's result.
      for (const auto& [old_value, new_value] : spec_.numeric_recode)
        if (v == old_value) v = new_value;
      row[j] = v;
      // Judged after recoding: a missing value recoded to a number is not counted, and a number
      // recoded to missing is. The code is kept out of the maximum because it is greater than
      // nearly every negative value.
      if (v == missing_value) {
        ++t_.missing;
      } else if (v > t_.largest) {
        t_.largest = v;
      }
    }
    ++t_.rows;
    if (row[0] == missing_value) {
      eht_add(errh_, {.message = "missing value not permitted in KEY field, record " + std::to_string(t_.rows + 1) +
                                 ": " + line,
                      .etype = etype_error});
      stop_ = true;
    }
    return true;
  }

  // Rows by key, ascending; a key read before drops the later row.
  void order() {
    const std::int64_t n = t_.columns;
    const auto width = static_cast<std::size_t>(n + 1);
    std::vector<std::size_t> index(static_cast<std::size_t>(t_.rows));
    std::iota(index.begin(), index.end(), std::size_t{0});
    const auto key = [&](std::size_t r) { return t_.work[r * width]; };
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<double> sorted;
    sorted.reserve(t_.work.size());
    std::int64_t kept = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
      // The key of the last kept row stands one row width before the end of the sorted values.
      if (kept > 0 && key(index[i]) == sorted[sorted.size() - width]) {
        eht_add(errh_, {.message = "duplicated data in MBF file dropped, KEY: " + to_string_real_wp(key(index[i])),
                        .etype = etype_error});
        // Takes back what complete_row counted for this row; it starts at 1 because the key was
        // never counted.
        for (std::size_t j = 1; j < width; ++j)
          if (t_.work[index[i] * width + j] == missing_value) --t_.missing;
        continue;
      }
      sorted.insert(sorted.end(), t_.work.begin() + static_cast<std::ptrdiff_t>(index[i] * width),
                    t_.work.begin() + static_cast<std::ptrdiff_t>((index[i] + 1) * width));
      ++kept;
    }
    t_.work = std::move(sorted);
    t_.rows = kept;
  }
};

}  // namespace

// On false the caller's value is left as it was, which is why next_line fills in the missing code
// itself.
bool mbf_field_value(const std::string& field, double& value, bool& missing) {
  missing = false;
  if (field == "*" || field.rfind("NA", 0) == 0) {
    missing = true;
    value = missing_value;
    return true;
  }
  std::string text = field;
  // An exponent written with D, as Fortran programs write doubles.
  for (char& c : text)
    if (c == 'd' || c == 'D') c = 'e';
  // strtod alone would also take leading blanks and words such as "inf" or "nan". Signed forms
  // like "-inf" pass this test and are refused below as not finite.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-' ||
                        text[0] == '.'))
    return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole field must be used up, so "12abc" is refused, and so is a number too large for a
  // double, such as 1e999.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// Both sides go through mbf_field_value, so "*=0" turns missing values into zeros. Since the pairs
// apply in turn, "1=2;2=3" takes a 1 to 3. Empty pieces, as after a closing semicolon, are passed
// over, but a list without pairs is refused.
bool mbf_numeric_recode_list(const std::string& list, std::vector<std::pair<double, double>>& pairs) {
  pairs.clear();
  std::size_t s = 0;
  while (s < list.size()) {
    std::size_t e = list.find(';', s);
    if (e == std::string::npos) e = list.size();
    const std::string pair = list.substr(s, e - s);
    s = e + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) return false;
    double a = 0.0, b = 0.0;
    bool ma = false, mb = false;
    if (!mbf_field_value(pair.substr(0, eq), a, ma) || !mbf_field_value(pair.substr(eq + 1), b, mb)) return false;
    pairs.emplace_back(a, b);
  }
  return !pairs.empty();
}

bool mbf_text_recode_list(const std::string& list, std::vector<std::pair<std::string, std::string>>& pairs) {
  pairs.clear();
  std::size_t s = 0;
  while (s < list.size()) {
    std::size_t e = list.find(';', s);
    if (e == std::string::npos) e = list.size();
    const std::string pair = list.substr(s, e - s);
    s = e + 1;
    if (pair.empty()) continue;
    // The first equals sign divides the pair, so the new text may contain others, while the old
    // text may be neither empty nor contain one.
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return !pairs.empty();
}

bool mbf_read_dense(Error_handler& errh, const std::string& file, const Mbf_dense_spec& spec, Mbf_dense_table& table) {
  // The reader keeps references to these arguments and lives only for this call.
  Reader reader(errh, file, spec, table);
  return reader.run();
}

}  // namespace tarvex
