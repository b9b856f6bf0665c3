// The user read format of a fixed-column text data file: aidfmt compiles a
// format text such as "(2A6,F8.2,/,T10,I4)" into one column per data field of
// FMT (2 x number of fields): row 1 = blank mode + 10 x line advance, row 2 =
// decimals + 100 x width + 10000 x column offset. Widths are below 100.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t aidfmt_max_fields = 500;
inline constexpr std::int64_t aidfmt_max_column = 2048;
inline constexpr std::int64_t aidfmt_max_width = 99;
inline constexpr std::int64_t aidfmt_max_number = 1000000;  // larger counts and columns are refused (error 5)

// Message identifiers of the compilation errors (all code 6, terminating).
inline constexpr std::int32_t aidfmt_err_no_format = 1;       // no "(" or more than 500 fields
inline constexpr std::int32_t aidfmt_err_no_descriptor = 2;   // a blank or the end where a descriptor was expected
inline constexpr std::int32_t aidfmt_err_decimals = 3;        // F with more decimals than its width
inline constexpr std::int32_t aidfmt_err_nested_group = 4;    // a counted group inside a counted group
inline constexpr std::int32_t aidfmt_err_bad_character = 5;   // no descriptor (or a negative number after T, A, I, F)
inline constexpr std::int32_t aidfmt_err_beyond_column = 6;   // a field ends beyond column 2048
inline constexpr std::int32_t aidfmt_err_width = 7;           // a width of 100 or more

// The format text is upper-cased while it is scanned and its scanned part
// blanked on success. After an error FMT holds the fields described so far.
void aidfmt(Error_handler& errh, std::string& format, Array2<std::int64_t>& fmt, std::int64_t number_of_fields,
            std::int64_t text_length);

}  // namespace tarvex
