// Paths, opening, line and field counts, delimited matrix readers and the
// result-file openers (see file_io_utilities.hpp).
//
// A "." counts as the start of an extension only after the last "/", so a
// folder such as "runs.v2/" or "../" never loses part of its name.
#include "file_io_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "string_utilities.hpp"

namespace tarvex {

namespace {

// This is how many characters get_file_line_length asks for at a time, and what it adds to the
// length for each full piece.
constexpr std::size_t line_piece = 100;

// Equal when the shorter is padded with blanks.

std::string upper(std::string_view s) {
  std::string out(s);
  to_upper_case(out);
  return out;
}

// The position (from 1) of the "." that starts an extension, 0 when none.
std::size_t extension_dot(std::string_view path) {
  // The result counts from 1 so that 0 can mean no extension. Used as an index from 0, it is the
  // first character after the dot: in "a/b.txt" the dot is at index 3, the result is 4 and
  // substr(4) is "txt".
  const auto d = path.rfind('.');
  if (d == std::string_view::npos) return 0;
  const auto s = path.rfind('/');
  // The last dot belongs to a folder here: in "runs.v2/data" the dot is at 4 and the slash at 7.
  if (s != std::string_view::npos && s > d) return 0;
  return d + 1;
}

// The next line cut to max_line_len characters; false when it cannot be read.
bool read_line_buffer(std::int32_t unit, std::string& line) {
  // Any status but fu_ok gives false, so callers cannot tell the end of the file from a failed
  // read.
  if (fu_read_line(unit, line) != fu_ok) return false;
  if (line.size() > static_cast<std::size_t>(max_line_len)) line.resize(static_cast<std::size_t>(max_line_len));
  return true;
}

// Only the first character of a separator counts, and an empty one acts like an absent one and
// gives a blank.
char separator_char(std::optional<std::string_view> separator) {
  return separator && !separator->empty() ? separator->front() : ' ';
}

// The fields of one line: white space compressed, split at the separator.
String_array split_line(std::string line, char separator, bool keep_quoted) {
  compress_white_space(line);
  Parse_string_args args{.separators = std::string(1, separator)};
  // The matrix reader asks for the quote as an opening character; count_columns_in_file does not.
  if (keep_quoted) args.open = "\"";
  return parse_string(line, args);
}

double field_value(const String_array& fields, std::int64_t j) {
  // The start value is what remains when the conversion stores nothing, so it must be NaN and not
  // 0, which would look like data.
  double v = std::numeric_limits<double>::quiet_NaN();
  to_value_real_wp(fields.at(j), v);
  return v;
}

// The reader shared by the two unit readers; labels are stored when given.
void read_matrix_lines(Error_handler& errh, Array2<double>& matrix, std::int32_t unit,
                       Array1<String_array>* row_labels, const Read_real_array_args& args) {
  const bool columns = args.lines_as_columns.value_or(true);
  const char separator = separator_char(args.separator);
  const std::int64_t lines = columns ? matrix.columns() : matrix.rows();
  const std::int64_t per_line = columns ? matrix.rows() : matrix.columns();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto at = [&](std::int64_t k, std::int64_t j) -> double& {
    return columns ? matrix(matrix.lbound1() + j - 1, matrix.lbound2() + k - 1)
                   : matrix(matrix.lbound1() + k - 1, matrix.lbound2() + j - 1);
  };
  std::string line;
  // The header is consumed before the loop, so k counts data lines only, also in the message
  // below.
  if (args.header.value_or(true)) read_line_buffer(unit, line);
  // -1 means that no data line has been split yet. The first one sets the field count that every
  // later line must match.
  std::int64_t expected = -1;
  for (std::int64_t k = 1; k <= lines; ++k) {
    // Running out of lines adds no message; the matrix places of this line and the later ones keep
    // what they held before.
    if (!read_line_buffer(unit, line)) return;
    const String_array fields = split_line(line, separator, true);
    const std::int64_t n = sat_size(fields);
    if (expected < 0) {
      expected = n;
    } else if (n != expected) {
      eht_add(errh, "number of words read in changed from " + std::to_string(expected) + " to " + std::to_string(n) +
                        " at line " + std::to_string(k),
              etype_internal);
      return;
    }
    std::int64_t labels = 0;
    if (row_labels) {
      // Labels are whatever exceeds the values a line must supply: 5 fields with per_line 3 give 2
      // labels, and the values are fields 3 to 5. A line with too few fields has no labels.
      labels = std::max<std::int64_t>(n - per_line, 0);
      // Labels of lines beyond the array the caller gave are not kept.
      if (k <= row_labels->size()) {
        String_array& element = (*row_labels)(row_labels->lbound() + k - 1);
        sat_empty(element);
        // The element gets at least one entry, so a line without labels still holds one empty
        // text.
        sat_resize(element, errh, std::max<std::int64_t>(labels, 1));
        if (errh.terminate) return;
        if (labels == 0) {
          sat_set(element, errh, "", nullptr, 1);
        } else {
          for (std::int64_t j = 1; j <= labels; ++j) sat_set(element, errh, without_trailing_blanks(fields.at(j)), nullptr, j);
        }
        if (errh.terminate) return;
      }
    }
    // Without row_labels, labels stays 0 and surplus fields at the end of the line are ignored: 5
    // fields with per_line 3 store the first 3. With 2 fields, 2 are stored and the next loop sets
    // the third to NaN.
    const std::int64_t stored = std::min(n - labels, per_line);
    for (std::int64_t j = 1; j <= stored; ++j) at(k, j) = field_value(fields, labels + j);
    for (std::int64_t j = std::max<std::int64_t>(stored, 0) + 1; j <= per_line; ++j) at(k, j) = nan;
  }
}

// Opens a matrix file for reading, counts its lines and fields and sizes the
// matrix; false (with a message) when anything fails. The unit stays open
// only on success.
bool open_and_size(Error_handler& errh, Array2<double>& matrix, std::string_view file_name,
                   const Read_real_array_file_args& args, std::int64_t label_fields, std::string_view routine,
                   std::int32_t& unit, std::string& separator) {
  const bool header = args.header.value_or(true);
  // The separator is settled once and handed back, so that the caller reads with the same one used
  // here for counting.
  separator = default_sep_char(file_name, args.separator);
  if (fu_open_new_unit(unit, {.file = file_name, .status = "old", .action = "read"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open data file: " + std::string(without_trailing_blanks(file_name)),
                   .etype = etype_error,
                   .terminate = true});
    return false;
  }
  // Closes the unit on the failing return below. release() on success hands the open unit to the
  // caller, which must put it under a guard of its own.
  Unit_guard guard(unit);
  // Both counts start at the first line and rewind afterwards, so the caller's read also begins at
  // the top, header included.
  const std::int64_t lines = count_lines_in_file(unit);
  const std::int64_t fields = count_columns_in_file(unit, args.lines_to_inspect, separator);
  // A file of 10 lines with a header gives 9 rows. The lower bound of 0 keeps an empty file from
  // giving -1.
  const std::int64_t rows = std::max<std::int64_t>(lines - (header ? 1 : 0), 0);
  const std::int64_t columns = std::max<std::int64_t>(fields - label_fields, 0);
  // The matrix must arrive unallocated: one that already has storage is reported with the same
  // code as a failed allocation, and its contents are not touched.
  if (matrix.allocated() || !matrix.try_allocate(1, rows, 1, columns)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = rows * columns, .routine = std::string(routine)});
    return false;
  }
  guard.release();
  return true;
}

}  // namespace

// ---- paths ----

std::string concatenate_file_path(std::optional<std::string_view> folder, std::optional<std::string_view> name,
                                  std::optional<std::string_view> extension) {
  // Folder "out", name "run" and extension "csv" give "out/run.csv". An absent or blank folder
  // adds no "/", so the path stays relative.
  std::string path;
  if (folder) {
    path = without_trailing_blanks(*folder);
    if (!path.empty() && path.back() != '/') path += '/';
  }
  if (name) path += *name;
  if (extension && !is_all_blank(*extension)) {
    if (extension->front() != '.') path += '.';
    path += *extension;
  }
  return path;
}

// For "a/b.txt", d is 4, s is 2 (the first character after the slash) and base_end is 3, which
// gives folder "a", base "b" and extension "txt".
void split_file_path(std::string_view path, std::string* folder, std::string* base, std::string* extension) {
  const std::size_t d = extension_dot(path);
  const auto slash = path.rfind('/');
  const std::size_t s = slash == std::string_view::npos ? 0 : slash + 1;
  // Without an extension the base ends at the last character that is not blank; with one it ends
  // just before the dot.
  const std::size_t base_end = d > 0 ? d - 1 : without_trailing_blanks(path).size();
  if (extension) {
    *extension = (d > 0 && d < path.size()) ? std::string(path.substr(d)) : std::string();
  }
  if (folder) *folder = s > 0 ? std::string(path.substr(0, s - 1)) : std::string();
  // In "a/.txt" base_end and s are both 2, so nothing lies between the slash and the dot and the
  // base is empty.
  if (base) *base = base_end >= s + 1 ? std::string(path.substr(s, base_end - s)) : std::string();
}

std::string strip_extension(std::string_view text) {
  // d counts the dot itself, so d - 1 characters come before it. "runs.v2/out" comes back
  // unchanged, as its dot is in the folder.
  const std::size_t d = extension_dot(text);
  return d > 0 ? std::string(text.substr(0, d - 1)) : std::string(text);
}

std::string strip_path(std::string_view text) {
  // What remains is the folder and not the file name: "a/b/c.txt" gives "a/b".
  const auto s = text.rfind('/');
  return s != std::string_view::npos ? std::string(text.substr(0, s)) : std::string(text);
}

std::string default_sep_char(std::string_view file_name, std::optional<std::string_view> separator) {
  // A separator that is given wins over the extension even when it is empty; separator_char later
  // turns an empty one into a blank.
  if (separator) return std::string(*separator);
  std::string extension;
  // Trailing blanks are dropped first, as they would otherwise become part of the extension of a
  // padded file name.
  split_file_path(without_trailing_blanks(file_name), nullptr, nullptr, &extension);
  return upper(without_trailing_blanks(extension)) == "CSV" ? "," : " ";
}

// ---- opening ----

void open_and_check_file(Error_handler& errh, const Open_and_check_file_args& a) {
  Frame frame(errh, "OPEN_AND_CHECK_FILE");
  const std::string access = upper(a.access.value_or("sequential"));
  // The default form follows the access: sequential files are text, any other access means
  // unformatted records. Access was put in upper case above so that this comparison ignores case.
  const std::string form(a.form.value_or(without_trailing_blanks(access) == "SEQUENTIAL" ? "formatted" : "unformatted"));
  const std::string path = concatenate_file_path(a.folder, a.name, a.extension);
  const Fu_open_spec spec{.file = path,
                          .status = a.status.value_or("unknown"),
                          .access = access,
                          .form = form,
                          .position = a.position.value_or("asis"),
                          .action = a.action.value_or("readwrite"),
                          .recl = a.record_length};
  std::int64_t status = fu_ok;
  // A given unit takes precedence when new_unit is set as well; new_unit is then not written.
  if (a.unit) {
    status = fu_open(*a.unit, spec);
  } else if (a.new_unit) {
    status = fu_open_new_unit(*a.new_unit, spec);
  } else {
    Fu_inquiry inquiry;
    // The details of the inquiry are dropped; only its status counts, and it goes through the same
    // test as the two opens.
    status = fu_inquire_file(path, inquiry);
  }
  if (status != fu_ok) {
    // A caller for whom a missing file is acceptable can pass a milder message_type and terminate
    // = false, and then carries on after the message.
    eht_add(errh, {.message = "unable to open file " + path,
                   .etype = a.message_type.value_or(etype_error),
                   .terminate = a.terminate.value_or(true)});
  }
}

// ---- measuring and counting ----

void get_file_line_length(std::int32_t unit, std::int64_t& length, std::int64_t& status) {
  length = 0;
  status = 0;
  std::string buffer;
  for (;;) {
    // The buffer is blanked before every read, so characters left from the previous piece cannot
    // be counted in a shorter last one.
    buffer.assign(line_piece, ' ');
    std::size_t count = 0;
    const std::int64_t rc = fu_read_chars(unit, line_piece, buffer, count);
    if (rc == fu_ok) {
      // A full piece means the line may go on. A line of 250 characters without blanks adds 100
      // and 100 here and the last 50 below.
      length += static_cast<std::int64_t>(line_piece);
      continue;
    }
    length += static_cast<std::int64_t>(without_trailing_blanks(buffer).size());
    // The end of the line is the normal way out and becomes 0. Other codes are passed on, together
    // with the length gathered so far.
    status = rc == fu_end_of_record ? 0 : rc;
    return;
  }
}

std::int64_t count_lines_in_file(std::int32_t unit) {
  std::int64_t n = 0;
  std::string line;
  while (read_line_buffer(unit, line)) ++n;
  // The rewind goes to the start of the file, not to the position where the counting began.
  fu_rewind(unit);
  return n;
}

std::int64_t count_columns_in_file(std::int32_t unit, std::optional<std::int64_t> lines,
                                   std::optional<std::string_view> separator) {
  // An absent limit becomes -1, which the loop treats like 0 or any negative number: it reads
  // until no line is left.
  const std::int64_t limit = lines.value_or(-1);
  const char sep = separator_char(separator);
  std::int64_t most = 0;
  std::string line;
  for (std::int64_t k = 1; limit <= 0 || k <= limit; ++k) {
    if (!read_line_buffer(unit, line)) break;
    // The widest line decides: lines of 3, 5 and 4 fields give 5. A header line is counted like
    // any other.
    most = std::max(most, sat_size(split_line(line, sep, false)));
  }
  fu_rewind(unit);
  return most;
}

// ---- matrices ----

void read_real_array_from_unitno(Error_handler& errh, Array2<double>& matrix, std::int32_t unit,
                                 const Read_real_array_args& args) {
  Frame frame(errh, "READ_REAL_ARRAY_FROM_UNITNO");
  read_matrix_lines(errh, matrix, unit, nullptr, args);
}

void read_real_array_with_row_labels_from_unitno(Error_handler& errh, Array2<double>& matrix, std::int32_t unit,
                                                 Array1<String_array>& row_labels,
                                                 const Read_real_array_args& args) {
  Frame frame(errh, "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_UNITNO");
  const std::int64_t lines = args.lines_as_columns.value_or(true) ? matrix.columns() : matrix.rows();
  // Labels the caller has already allocated are kept at their size, and the reader then skips the
  // labels of lines past their end.
  if (!row_labels.allocated() && !row_labels.try_allocate(1, lines)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = lines, .routine = "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_UNITNO"});
    return;
  }
  read_matrix_lines(errh, matrix, unit, &row_labels, args);
}

void read_real_array_from_file(Error_handler& errh, Array2<double>& matrix, std::string_view file_name,
                               const Read_real_array_file_args& args) {
  Frame frame(errh, "READ_REAL_ARRAY_FROM_FILE");
  std::int32_t unit = 0;
  std::string separator;
  if (!open_and_size(errh, matrix, file_name, args, 0, "READ_REAL_ARRAY_FROM_FILE", unit, separator)) return;
  // open_and_size has released its own guard, so from here this one closes the unit.
  Unit_guard guard(unit);
  read_real_array_from_unitno(errh, matrix, unit,
                              {.header = args.header.value_or(true),
                               .lines_as_columns = args.lines_as_columns,
                               .separator = separator});
}

void read_real_array_with_row_labels_from_file(Error_handler& errh, Array2<double>& matrix,
                                               std::string_view file_name, Array1<String_array>& row_labels,
                                               const Read_real_array_file_args& args) {
  Frame frame(errh, "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_FILE");
  std::int32_t unit = 0;
  std::string separator;
  // These fields are taken off the column count: 6 fields with 1 label give a matrix of 5 columns.
  const std::int64_t label_fields = args.label_fields.value_or(1);
  if (!open_and_size(errh, matrix, file_name, args, label_fields, "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_FILE", unit,
                     separator))
    return;
  Unit_guard guard(unit);
  // Old labels go, so that the unit reader allocates them afresh for this matrix. This comes after
  // the open, so a file that cannot be opened leaves the caller's labels as they were.
  row_labels.deallocate();
  read_real_array_with_row_labels_from_unitno(errh, matrix, unit, row_labels,
                                              {.header = args.header.value_or(true),
                                               .lines_as_columns = args.lines_as_columns,
                                               .separator = separator});
}

// ---- the job's result files ----

void opentxtcsv(Error_handler& errh, std::string_view root, std::string_view name, std::int64_t kind,
                std::string& delimiter, std::string_view position, std::optional<std::int32_t> unit,
                std::int32_t* new_unit) {
  Frame frame(errh, "OPENTXTCSV");
  // The two sides are equal when both units are given or neither is, and both cases are refused
  // before any name is built.
  if (unit.has_value() == (new_unit != nullptr)) {
    eht_add(errh, "expected exactly one of unitno and newunitno", etype_internal);
    return;
  }
  // The ending tested below is four characters wide. Root "run.out" with name "out" has n = 7, the
  // ending ".out" matches and n becomes 3, so kind 0 opens "run.out" and kind 1 "run_out.txt". A
  // root of four characters or fewer is never shortened.
  std::size_t n = without_trailing_blanks(root).size();
  // A root that already ends in "." and the name loses that ending.
  if (n > 4 && same_padded_text(root.substr(n - 4, 4), concat({".", name}))) n -= 4;
  const std::string stem(root.substr(0, n));
  std::string file;
  std::string delimiter_text;
  // Kind 3 must be tested before kind > 0, which takes 2 and everything from 4 up. Kind 0 leaves
  // the delimiter text empty, so the caller's delimiter is filled with blanks.
  if (kind == 0) {
    file = stem + "." + std::string(name);
  } else if (kind == 1) {
    file = stem + "_" + std::string(name) + ".txt";
    delimiter_text = "\t";
  } else if (kind == 3) {
    file = stem + "_" + std::string(name) + ".tex";
    delimiter_text = "& \\\\";
  } else if (kind > 0) {
    file = stem + "_" + std::string(name) + ".csv";
    delimiter_text = ", ";
  }
  // A negative kind names no file: the open below refuses the empty name.
  if (!delimiter.empty()) {
    // The caller's string sets the width: for kind 2, width 1 gives "," and width 4 gives ", "
    // padded with two more blanks. An empty string stays empty. This happens before the open, so
    // the delimiter is set even when the open fails.
    const std::size_t width = delimiter.size();
    delimiter = delimiter_text.substr(0, std::min(width, delimiter_text.size()));
    delimiter.resize(width, ' ');
  }
  const Fu_open_spec spec{.file = file, .position = position};
  // The check at the top leaves exactly one of the two set, so new_unit is not null when unit is
  // absent.
  const std::int64_t status = unit ? fu_open(*unit, spec) : fu_open_new_unit(*new_unit, spec);
  if (status != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
  }
}

void openbin(Error_handler& errh, std::string_view name, std::string_view root, std::optional<std::int32_t> unit,
             std::int32_t* new_unit) {
  // Root "run" and name "grid" give "run_grid.bin"; the root comes first in the file name although
  // it is the later argument.
  const std::string file = std::string(without_trailing_blanks(root)) + "_" + std::string(without_trailing_blanks(name)) + ".bin";
  const Fu_open_spec spec{.file = file, .form = "Unformatted"};
  // Starting from a failure code makes a call with neither unit end in the error below. When both
  // are given, unit wins, whereas opentxtcsv refuses that.
  std::int64_t status = fu_err_not_connected;
  if (unit) {
    status = fu_open(*unit, spec);
  } else if (new_unit) {
    status = fu_open_new_unit(*new_unit, spec);
  }
  if (status != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
  }
}

}  // namespace tarvex
