// The debug channel and the dumps written to it.
//
// The channel is unit 6 (standard output). Dump lines are a level's
// indentation (three blanks per level), a label in 15 columns followed by
// " :", one blank and the values; vectors flow over lines of a fixed count
// with continuation lines indented under the first value, matrices are
// numbered or labelled rows with widths taken from the data. Layouts are
// edit-descriptor formats written through the shared formatter.
//
// Nothing here decides whether to dump: callers test the job's debug level
// first. The dumps print unconditionally and report nothing; vector_format
// alone takes an error handler, for a format that does not fit its text.
//
// Arrays are addressed by position from 1 whatever their lower bounds. The
// three forms of a vector or matrix dump: plain (suffix _noalloc, the values
// the caller has), owned (an array that may be not allocated: "Not
// allocated") and reference (a pointer that may be null: "Not associated").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "alloc_utils.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "string_array_type.hpp"

namespace tarvex {

// ---- the channel ----

std::int32_t debug_channel();
void flush_debug_channel(std::optional<std::int32_t> channel = std::nullopt);
// 3 * level blanks; empty for an absent or non-positive level.
std::string nwk_dump_indent(std::optional<std::int64_t> level = std::nullopt);

struct Nwk_dump_label_args {
  std::optional<std::int64_t> level;
  std::int64_t* width = nullptr;  // out: columns the label took (17, or name length + 2)
  std::optional<bool> own_line;
  std::optional<std::string_view> separator;  // default " :"
  std::optional<std::int32_t> channel;
};
// The left part of a label-and-value line; the line continues. A blank name writes nothing.
void nwk_dump_label(std::string_view name, const Nwk_dump_label_args& args = {});

struct Dump_title_args {
  std::optional<bool> framed;
  std::optional<bool> closing;
  std::optional<std::int64_t> level;
  std::optional<std::int32_t> channel;
};
// Opens ("title ...") or closes ("... title", then a flush) a section.
void dump_title(std::optional<std::string_view> title, const Dump_title_args& args = {});
void nwk_dump_truncated_message(std::optional<std::int64_t> level = std::nullopt);

// ---- scalars ----

void pp_dump_logical_scalar(std::string_view name, bool value, std::optional<std::int64_t> level = std::nullopt,
                            std::optional<bool> second = std::nullopt);
void pp_dump_real_scalar(std::string_view name, double value, std::optional<std::int64_t> level = std::nullopt,
                         std::optional<double> second = std::nullopt);
void pp_dump_integer_i8b_scalar(std::string_view name, std::int64_t value,
                                std::optional<std::int64_t> level = std::nullopt,
                                std::optional<std::int64_t> second = std::nullopt);
void pp_dump_integer_i4b_scalar(std::string_view name, std::int32_t value,
                                std::optional<std::int64_t> level = std::nullopt,
                                std::optional<std::int32_t> second = std::nullopt);
void pp_dump_character_scalar_noalloc(std::string_view name, std::string_view text,
                                      std::optional<std::int64_t> level = std::nullopt,
                                      std::optional<std::string_view> second = std::nullopt);
// A text that may be unset ("Not allocated").
void pp_dump_character_scalar(std::string_view name, const String_array_element& text,
                              std::optional<std::int64_t> level = std::nullopt,
                              const String_array_element* second = nullptr);

// ---- vectors ----

template <class T>
struct Pp_vector_args {
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  std::optional<std::int64_t> width;  // continuation indent when the name is blank (default 10)
  std::optional<std::span<const T>> second;
  std::optional<std::int64_t> per_line;
  // Texts only: the declared widths reported by the size line (default: the
  // longest element's length).
  std::optional<std::int64_t> text_width;
  std::optional<std::int64_t> second_text_width;
};

// Owned form: `second` null when not given; given but not allocated counts as unset.
template <class T>
struct Pp_owned_vector_args {
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  const Array1<T>* second = nullptr;
};

// Reference form: `second` absent when not given, null when not associated.
template <class T>
struct Pp_pointer_vector_args {
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  std::optional<const Array1<T>*> second;
};

void pp_dump_real_vector_noalloc(std::string_view name, std::span<const double> vector,
                                 const Pp_vector_args<double>& args = {});
void pp_dump_integer_i8b_vector_noalloc(std::string_view name, std::span<const std::int64_t> vector,
                                        const Pp_vector_args<std::int64_t>& args = {});
void pp_dump_integer_i4b_vector_noalloc(std::string_view name, std::span<const std::int32_t> vector,
                                        const Pp_vector_args<std::int32_t>& args = {});
// Logicals are bytes, non-zero meaning true.
void pp_dump_logical_vector_noalloc(std::string_view name, std::span<const std::uint8_t> vector,
                                    const Pp_vector_args<std::uint8_t>& args = {});
// Fixed-width texts, written without their trailing blanks.
void pp_dump_char_vector_noalloc(std::string_view name, std::span<const std::string> vector,
                                 const Pp_vector_args<std::string>& args = {});

void pp_dump_real_vector(std::string_view name, const Array1<double>& vector,
                         const Pp_owned_vector_args<double>& args = {});
void pp_dump_integer_i8b_vector(std::string_view name, const Array1<std::int64_t>& vector,
                                const Pp_owned_vector_args<std::int64_t>& args = {});
void pp_dump_integer_i4b_vector(std::string_view name, const Array1<std::int32_t>& vector,
                                const Pp_owned_vector_args<std::int32_t>& args = {});
void pp_dump_logical_vector(std::string_view name, const Array1<std::uint8_t>& vector,
                            const Pp_owned_vector_args<std::uint8_t>& args = {});

void pp_dump_real_vector_pointer(std::string_view name, const Array1<double>* vector,
                                 const Pp_pointer_vector_args<double>& args = {});
void pp_dump_integer_i8b_vector_pointer(std::string_view name, const Array1<std::int64_t>* vector,
                                        const Pp_pointer_vector_args<std::int64_t>& args = {});
void pp_dump_integer_i4b_vector_pointer(std::string_view name, const Array1<std::int32_t>* vector,
                                        const Pp_pointer_vector_args<std::int32_t>& args = {});

struct Pp_char_vector_args {
  const Fixed_text_array* owned = nullptr;            // given when not null
  std::optional<const Fixed_text_array*> referenced;  // given when set; null: not associated
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  const Fixed_text_array* second_owned = nullptr;
  std::optional<const Fixed_text_array*> second_referenced;
};
void pp_dump_char_vector(std::string_view name, const Pp_char_vector_args& args);

struct Pp_string_vector_args {
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  std::optional<std::int64_t> width;
  const String_array* second = nullptr;
};
void pp_dump_string_vector(std::string_view name, const String_array& vector,
                           const Pp_string_vector_args& args = {});

// ---- matrices ----

struct Pp_matrix_args {
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  std::optional<bool> transposed;
  std::optional<std::span<const std::string>> row_labels;
};

// The two pieces a matrix line starts with: the first line's start and the
// continuation lines' skip, as format items.
struct Row_label_layout {
  std::string start;
  std::string skip;
  std::int64_t label_width = 0;  // 0 without row labels
};
Row_label_layout get_row_label(std::optional<std::span<const std::string>> row_labels);

void pp_dump_integer_i8b_matrix_noalloc(std::string_view name, const Array2<std::int64_t>& matrix,
                                        const Pp_matrix_args& args = {});
void pp_dump_integer_i4b_matrix_noalloc(std::string_view name, const Array2<std::int32_t>& matrix,
                                        const Pp_matrix_args& args = {});
void pp_dump_real_matrix_noalloc(std::string_view name, const Array2<double>& matrix,
                                 const Pp_matrix_args& args = {});
void pp_dump_integer_i8b_matrix(std::string_view name, const Array2<std::int64_t>& matrix,
                                const Pp_matrix_args& args = {});
void pp_dump_integer_i4b_matrix(std::string_view name, const Array2<std::int32_t>& matrix,
                                const Pp_matrix_args& args = {});
void pp_dump_real_matrix(std::string_view name, const Array2<double>& matrix, const Pp_matrix_args& args = {});
void pp_dump_integer_i8b_matrix_pointer(std::string_view name, const Array2<std::int64_t>* matrix,
                                        const Pp_matrix_args& args = {});
void pp_dump_integer_i4b_matrix_pointer(std::string_view name, const Array2<std::int32_t>* matrix,
                                        const Pp_matrix_args& args = {});
void pp_dump_real_matrix_pointer(std::string_view name, const Array2<double>* matrix,
                                 const Pp_matrix_args& args = {});

struct Pp_string_matrix_args {
  std::optional<std::int64_t> level;
  std::optional<bool> size_only;
  std::optional<bool> transposed;
};
// A text matrix given as its columns.
void pp_dump_string_matrix_noalloc(std::string_view name, std::span<const String_array> columns,
                                   const Pp_string_matrix_args& args = {});
void pp_dump_string_matrix(std::string_view name, const Array1<String_array>& columns,
                           const Pp_string_matrix_args& args = {});

// ---- reading dumps back ----
// Free-form reads from a unit. Labelled (default true): the label and the
// colon of a dump line are read first and dropped. Each returns the file
// layer's outcome code; values that do not read are left unchanged.

std::int64_t pp_read_logical_scalar(std::int32_t channel, bool& value, std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_real_scalar(std::int32_t channel, double& value, std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_integer_i8b_scalar(std::int32_t channel, std::int64_t& value,
                                        std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_integer_i4b_scalar(std::int32_t channel, std::int32_t& value,
                                        std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_character_scalar(std::int32_t channel, std::string& value,
                                      std::optional<bool> labelled = std::nullopt);
// The first n elements (at most the vector's size).
std::int64_t pp_read_real_vector(std::int32_t channel, std::int64_t n, std::span<double> vector,
                                 std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_integer_i8b_vector(std::int32_t channel, std::int64_t n, std::span<std::int64_t> vector,
                                        std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_integer_i4b_vector(std::int32_t channel, std::int64_t n, std::span<std::int32_t> vector,
                                        std::optional<bool> labelled = std::nullopt);
std::int64_t pp_read_logical_vector(std::int32_t channel, std::int64_t n, std::span<std::uint8_t> vector,
                                    std::optional<bool> labelled = std::nullopt);

struct Pp_read_matrix_args {
  std::optional<bool> header;      // default true: one line skipped first
  std::optional<bool> transposed;  // default false: one line per column
  std::optional<bool> row_labels;  // default false: the first 100 characters of a line dropped
};
// Rows 1..nrow and columns 1..ncol by position (at most the matrix's extents).
std::int64_t pp_read_real_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol,
                                 Array2<double>& matrix, const Pp_read_matrix_args& args = {});
std::int64_t pp_read_integer_i8b_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol,
                                        Array2<std::int64_t>& matrix, const Pp_read_matrix_args& args = {});
std::int64_t pp_read_integer_i4b_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol,
                                        Array2<std::int32_t>& matrix, const Pp_read_matrix_args& args = {});

// ---- compressed sparse rows and vector formats ----

struct Dump_ccs_matrix_args {
  std::optional<std::string_view> title;
  std::optional<std::string_view> real_format;
  std::optional<std::string_view> integer_format;
  std::optional<std::int64_t> per_line;  // dense rows only; default 10
  std::optional<bool> listing;           // true: the stored entries; otherwise dense rows
};
// nrow rows whose entries start after position keyd(i) of the entry arrays
// (positions from 1); lyxz entries are stored.
void dump_ccs_matrix(std::int64_t nrow, std::int64_t lyxz, std::span<const double> values,
                     std::span<const std::int64_t> columns, std::span<const std::int64_t> keyd,
                     const Dump_ccs_matrix_args& args = {});

// 20-character element formats: the real one given or "F12.3"; the integer
// one given, else "I" and the digits of n, else "I5".
void get_ccs_matrix_fmts(std::string* real_format_out, std::string* integer_format_out,
                         std::optional<std::string_view> real_format = std::nullopt,
                         std::optional<std::string_view> integer_format = std::nullopt,
                         std::optional<std::int64_t> n = std::nullopt);

// A line format writing the prefix and then per_line elements to a line, with
// continuation lines indented under the first element. format_out keeps its
// length (the caller's width) and is padded with blanks; a format that does
// not fit is reported as an internal error and format_out is left unchanged.
void vector_format(Error_handler& errh, std::string& format_out, std::int64_t per_line,
                   std::string_view element_format, std::string_view prefix);

// ---- the model-term table ----

struct Dump_term_info_args {
  std::int64_t n_terms = 0;
  std::span<const std::string> names;    // FACTOR
  std::span<const std::int64_t> flevel;  // FLEVEL
  std::span<const std::int64_t> nlev;    // NLEV
  const Array2<std::int64_t>* inter = nullptr;  // INTER: 4 rows, one column per term
  const Array1<double>* faconst = nullptr;      // FACONST: not given, or not allocated, when unset
  std::optional<std::int64_t> nfactp;
  const Array1<std::int64_t>* neword = nullptr;
  const Array1<std::int64_t>* submds = nullptr;
  std::optional<std::string_view> title;
  std::optional<bool> framed;
};
void dump_term_info(const Dump_term_info_args& args);

}  // namespace tarvex
