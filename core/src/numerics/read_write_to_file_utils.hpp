// Record groups on an open file unit: a text, an integer or real vector, or a
// two-dimensional integer table, each as a flag record, a bounds (or lengths)
// record and a data record, in binary (unformatted sequential records framed
// by 4-byte lengths; 8-byte little-endian integers and reals, 4-byte flags)
// or text form (one line per record, items in free form). Known matrices are
// stored as six such groups (amtx_write_to_file / amtx_read_from_file).
//
// Every operation does nothing when `status` is non-zero on entry and leaves
// in it the outcome of the last record: 0, a file-layer error (positive) or
// end of file/record (negative). Writers add no message. Readers check every
// size read from the file against the bytes the file still holds before they
// allocate: a size that cannot be right is a corrupt file (status
// rw_status_corrupt and an I/O error on the handler), never an allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Status values of the readers beside those of the file layer.
inline constexpr std::int64_t rw_status_wrong_size = 1;          // bounds differ from those expected
inline constexpr std::int64_t rw_status_already_allocated = 5014;
inline constexpr std::int64_t rw_status_alloc_failed = 5020;
inline constexpr std::int64_t rw_status_corrupt = 5007;          // the file layer's "corrupt" code
// Blanks a stored text may be padded with beyond its stored characters.
inline constexpr std::int64_t rw_max_text_padding = 65536;

// Exactly one of the two texts is given: a fixed-width text (its width is its
// size; it always exists) or a variable-length text (absent: not allocated).
struct Rw_text {
  const std::string* fixed = nullptr;
  const std::optional<std::string>* variable = nullptr;
};
struct Rw_text_target {
  std::string* fixed = nullptr;
  std::optional<std::string>* variable = nullptr;
};

void write_character_scalar(std::int64_t& status, std::int32_t unit, bool unformatted, Rw_text text,
                            std::optional<bool> trim = std::nullopt);
void read_character_scalar(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                           Rw_text_target target);

void write_integer_vector(std::int64_t& status, std::int32_t unit, bool unformatted, const Array1<std::int64_t>& array,
                          std::optional<std::int64_t> count = std::nullopt, std::optional<bool> trim = std::nullopt);
void write_real_wp_vector(std::int64_t& status, std::int32_t unit, bool unformatted, const Array1<double>& array,
                          std::optional<std::int64_t> count = std::nullopt, std::optional<bool> trim = std::nullopt);
// The target must not be allocated. `last` receives the last index stored.
void read_integer_vector(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                         Array1<std::int64_t>& array, std::int64_t* last = nullptr,
                         std::optional<std::int64_t> expected_size = std::nullopt);
void read_real_wp_vector(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                         Array1<double>& array, std::int64_t* last = nullptr,
                         std::optional<std::int64_t> expected_size = std::nullopt);

void write_integer_2d_array(std::int64_t& status, std::int32_t unit, bool unformatted,
                            const Array2<std::int64_t>& table, std::optional<std::int64_t> rows = std::nullopt,
                            std::optional<std::int64_t> columns = std::nullopt, std::optional<bool> trim = std::nullopt);
void read_integer_2d_array(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                           Array2<std::int64_t>& table, std::int64_t* last1 = nullptr, std::int64_t* last2 = nullptr,
                           std::optional<std::int64_t> expected_rows = std::nullopt,
                           std::optional<std::int64_t> expected_columns = std::nullopt);

// The base with its extension replaced (cut at its first ".", or its last
// with `back`) or, with `append`, the extension appended.
std::string get_filename(std::string_view base, std::string_view extension, std::optional<bool> append = std::nullopt,
                         std::optional<bool> back = std::nullopt);

}  // namespace tarvex
