// File names and plain text files: building and splitting paths, opening a
// file with defaults for every setting and a test of the outcome, measuring
// and counting the lines and fields of an open text file, reading a matrix
// of reals (optionally with leading row labels) from a delimited text file,
// and opening the job's text and binary result files by root and name. The
// text buffer of this module is declared in text_buffer.hpp.
//
// Routines that take an Error_handler report through it and return
// normally; the caller tests the terminate flag. Files a routine opens for
// itself are closed on every way out. Counting and reading take at most the
// first max_line_len characters of a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "file_units.hpp"
#include "lbound_array.hpp"
#include "string_array_type.hpp"

namespace tarvex {

inline constexpr std::int32_t max_line_len = 400;

// ---- paths ----

// The folder (trailing blanks dropped, then "/" unless empty or already
// there), the name at its full width, and the extension ("." added unless it
// starts with one; nothing when blank).
std::string concatenate_file_path(std::optional<std::string_view> folder = std::nullopt,
                                  std::optional<std::string_view> name = std::nullopt,
                                  std::optional<std::string_view> extension = std::nullopt);
// Folder (before the last "/"), base name and extension (after the last "."
// that follows the last "/"); the outputs given are filled.
void split_file_path(std::string_view path, std::string* folder = nullptr, std::string* base = nullptr,
                     std::string* extension = nullptr);
// The text before the last "." of its last path component; the whole text when there is none.
std::string strip_extension(std::string_view text);
// The text before its last "/"; the whole text when there is none.
std::string strip_path(std::string_view text);
// The separator given, or "," for a ".csv" file (any case) and a blank otherwise.
std::string default_sep_char(std::string_view file_name, std::optional<std::string_view> separator = std::nullopt);

// ---- opening ----

struct Open_and_check_file_args {
  std::optional<std::int32_t> unit;
  std::int32_t* new_unit = nullptr;  // a new unit is opened and written here when no unit is given
  std::optional<std::string_view> folder;
  std::optional<std::string_view> name;
  std::optional<std::string_view> extension;
  std::optional<std::string_view> position;  // default "asis"
  std::optional<std::string_view> form;      // default by access
  std::optional<std::string_view> status;    // default "unknown"
  std::optional<std::int64_t> record_length;
  std::optional<std::string_view> access;   // default "sequential"
  std::optional<std::string_view> action;   // default "readwrite"
  std::optional<std::int64_t> message_type;  // default 4
  std::optional<bool> terminate;             // default true
};
// Frame "OPEN_AND_CHECK_FILE". With neither a unit nor a new unit only an
// inquiry by the path is made. A failure adds "unable to open file <path>".
void open_and_check_file(Error_handler& errh, const Open_and_check_file_args& args = {});

// ---- measuring and counting ----

// The current line's length without trailing blanks (read in pieces of 100
// characters); status 0 at the end of the line, else the file layer's code
// (fu_end_of_file at the end of the file). The unit moves to the next line.
void get_file_line_length(std::int32_t unit, std::int64_t& length, std::int64_t& status);
// Lines readable from the current position; the unit is then rewound.
std::int64_t count_lines_in_file(std::int32_t unit);
// The largest number of fields on one of the first `lines` lines (all when
// not positive); the unit is then rewound.
std::int64_t count_columns_in_file(std::int32_t unit, std::optional<std::int64_t> lines = std::nullopt,
                                   std::optional<std::string_view> separator = std::nullopt);

// ---- matrices from delimited text ----

struct Read_real_array_args {
  std::optional<bool> header;            // default true: the first line is skipped
  std::optional<bool> lines_as_columns;  // default true: each line fills one column
  std::optional<std::string_view> separator;
};
// Frame "READ_REAL_ARRAY_FROM_UNITNO". Fills the matrix (sized by the caller)
// from the lines that follow; fields that are no number and places a line
// does not fill hold NaN.
void read_real_array_from_unitno(Error_handler& errh, Array2<double>& matrix, std::int32_t unit,
                                 const Read_real_array_args& args = {});
// Frame "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_UNITNO". The fields before a
// line's values are its labels, stored in the line's element of row_labels.
void read_real_array_with_row_labels_from_unitno(Error_handler& errh, Array2<double>& matrix, std::int32_t unit,
                                                 Array1<String_array>& row_labels,
                                                 const Read_real_array_args& args = {});

struct Read_real_array_file_args {
  std::optional<bool> header;
  std::optional<bool> lines_as_columns;
  std::optional<std::int64_t> lines_to_inspect;  // for the field count; default all
  std::optional<std::int64_t> label_fields;      // row-label readers only; default 1
  std::optional<std::string_view> separator;     // default by default_sep_char
};
// Frame "READ_REAL_ARRAY_FROM_FILE". Opens the file, sizes the matrix (data
// lines x fields), reads it and closes the file.
void read_real_array_from_file(Error_handler& errh, Array2<double>& matrix, std::string_view file_name,
                               const Read_real_array_file_args& args = {});
// Frame "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_FILE".
void read_real_array_with_row_labels_from_file(Error_handler& errh, Array2<double>& matrix,
                                               std::string_view file_name, Array1<String_array>& row_labels,
                                               const Read_real_array_file_args& args = {});

// ---- the job's result files ----

// Frame "OPENTXTCSV". Opens root.name (kind 0), or root_name with ".txt"
// (kind 1, tab-delimited), ".csv" (kind 2 and any larger kind) or ".tex"
// (kind 3); a root already ending in "." and the name loses that ending.
// Exactly one of unit and new_unit must be given. The delimiter of the kind
// is written into `delimiter` at its own width.
void opentxtcsv(Error_handler& errh, std::string_view root, std::string_view name, std::int64_t kind,
                std::string& delimiter, std::string_view position, std::optional<std::int32_t> unit = std::nullopt,
                std::int32_t* new_unit = nullptr);
// Opens root_name.bin for unformatted records.
void openbin(Error_handler& errh, std::string_view name, std::string_view root,
             std::optional<std::int32_t> unit = std::nullopt, std::int32_t* new_unit = nullptr);

}  // namespace tarvex

#include "text_buffer.hpp"
