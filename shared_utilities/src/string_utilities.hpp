// Small text operations used throughout the library: case, justification,
// classification, searching and words, editing, white space, numbers read
// from text (with error flags, never a failure), ordinals, the C buffers of
// the exported interface and edit-descriptor widths.
//
// Texts are std::string. A "fixed-width" text changed in place keeps its
// length; trailing blanks never count in comparisons, searches or lengths
// unless a routine says otherwise. Positions count from 1; 0 means not found.
// Results are new texts of exactly their content.
//
// White space is the character codes 9 to 13 and the blank (32) only. Codes
// 133 and 160 are deliberately not white space: in UTF-8 text those bytes
// occur inside multi-byte characters, and treating them as blanks would
// corrupt names and labels. Case conversion touches only ASCII letters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Justification codes.
inline constexpr std::int64_t su_justify_unknown = 0;
inline constexpr std::int64_t su_justify_left = 1;
inline constexpr std::int64_t su_justify_right = 2;
inline constexpr std::int64_t su_justify_center = 3;

// ---- blank-padded texts ----
// Texts compare as blank-padded values: trailing blanks never count.

std::string_view without_trailing_blanks(std::string_view text);
std::string_view without_surrounding_blanks(std::string_view text);
bool is_all_blank(std::string_view text);
bool same_padded_text(std::string_view a, std::string_view b);
// The parts one after another in one new text, sized once. Texts are built
// this way (or by appending) rather than by chains of operator+, whose
// inserts at the front draw false overlap warnings from the optimiser.
std::string concat(std::initializer_list<std::string_view> parts);

// ---- case, justification and classification ----

void to_lower_case(std::string& text);
void to_upper_case(std::string& text);
// Left-adjusted and trimmed, then padded to `width` by the code (1 right, 2
// left, 3 both with the odd blank on the right; other codes: no padding).
std::string justify_string(std::string_view text, std::int32_t width,
                           std::optional<std::int64_t> code = std::nullopt);
std::int64_t su_justify_string_2_int(std::string_view text);
std::string su_justify_int_2_string(std::int64_t code, std::optional<bool> show_code = std::nullopt);
bool is_letter(char c, std::optional<std::string_view> extra = std::nullopt);
bool is_number(char c, std::optional<bool> allow_point = std::nullopt);
bool is_whitespace(char c);
bool is_speech_mark(char c);
bool is_bracket(char c, std::optional<bool> opening = std::nullopt);
bool is_quoted(std::string_view text);
bool contains_characters(std::string_view text, std::string_view set);
bool ends_with(std::string_view text, std::string_view suffix);

// ---- searching and words ----

std::int64_t index_from_pos(std::string_view text, std::int64_t start, std::string_view substring);
std::int64_t index_sep(std::string_view text, std::optional<std::string_view> separator = std::nullopt,
                       std::optional<std::string_view> set = std::nullopt,
                       std::optional<char> escape = std::nullopt);
std::int64_t length_next_word(std::string_view text, std::optional<char> separator = std::nullopt);
std::string next_word(std::string_view text, std::optional<char> separator = std::nullopt);
// The separator is the first character of `separator` (a blank when absent or empty).
std::int64_t pos_second_word(std::string_view text,
                             std::optional<std::string_view> separator = std::nullopt,
                             std::optional<std::int64_t> start = std::nullopt,
                             std::optional<bool> skip_leading = std::nullopt);
// back false: the text before the first separator (all of it when none);
// back true: the text after the last separator (empty when none or last).
std::string split_string(std::string_view text, char separator, std::optional<bool> back = std::nullopt);
std::int64_t start_of_fun_args(std::string_view text, std::optional<char> opening = std::nullopt,
                               std::optional<char> closing = std::nullopt);
// First non-blank position at or after start within the first min(limit,
// length) characters. When there is none: start, with *none_found set, or 0
// when none_found is not given.
std::int64_t index_first_non_space(std::string_view text, std::optional<std::int64_t> start = std::nullopt,
                                   std::optional<std::int64_t> limit = std::nullopt,
                                   bool* none_found = nullptr);
std::int64_t number_of_occurences(std::string_view text, char c);

// ---- editing ----

std::string replace_string(std::string_view text, std::string_view old_text, std::string_view new_text);
void replace_char(std::string& text, std::string_view set, char new_char);
void unquote_string(std::string& text);
std::string concatenate_words(std::string_view first, std::string_view second, std::string_view separator);
void compress_white_space(std::string& text, std::optional<bool> to_blank = std::nullopt);
std::int64_t len_trim_whitespace(std::string_view text);
void blank_out_comments(std::string& text, std::optional<std::string_view> comment_set = std::nullopt,
                        std::optional<char> escape = std::nullopt);
std::string standardise_jstr(std::string_view text);
// Each of the first `count` elements (trimmed, or at full length) followed by
// the separator (default one NUL character). Frame "SQUASH_CHARACTER_ARRAY".
std::string squash_character_array(Error_handler& errh, const Array1<std::string>& array,
                                   std::optional<std::int64_t> count = std::nullopt,
                                   std::optional<bool> trim = std::nullopt,
                                   std::optional<std::string_view> separator = std::nullopt);
// All remaining lines of an open text unit, each taken as its first 200
// characters with white space compressed, left-adjusted and trimmed, joined
// with nothing between them.
std::string read_file_to_string(std::int32_t unit);

// ---- numbers from text ----
// A text longer than its input field once leading and trailing blanks are
// removed (16 characters for integers, 32 for reals) does not read: it is
// reported as not numeric rather than cut to the field.

void to_value_integer_i8b(std::string_view text, std::int64_t& value,
                          std::optional<bool> allow_real = std::nullopt, bool* error = nullptr);
void to_value_integer_i4b(std::string_view text, std::int32_t& value,
                          std::optional<bool> allow_real = std::nullopt, bool* error = nullptr);
// Without an error flag a text that does not read gives NaN.
void to_value_real_wp(std::string_view text, double& value, bool* error = nullptr);
void slice_off_value_integer_i8b(std::string_view text, std::int64_t& value, std::int64_t& used,
                                 bool* error = nullptr);
void slice_off_value_integer_i4b(std::string_view text, std::int32_t& value, std::int64_t& used,
                                 bool* error = nullptr);
bool is_numeric(std::string_view text);
bool is_integer(std::string_view text);

// Kinds found by convert_to_simplest.
inline constexpr std::int64_t su_simplest_integer = 1;
inline constexpr std::int64_t su_simplest_real = 2;
inline constexpr std::int64_t su_simplest_text = 3;
// Kind 1 with the integer, else kind 2 with the real, else kind 3 with the
// text left-adjusted and trimmed; only the output of the kind found is set.
void convert_to_simplest(std::string_view text, std::int64_t& integer_value, double& real_value,
                         std::string& text_value, std::int64_t& kind,
                         std::optional<bool> allow_real = std::nullopt);
std::string to_ordinal_integer_i8b(std::int64_t value);
std::string to_ordinal_integer_i4b(std::int32_t value);
std::string to_ordinal_string(std::string_view text);

// ---- C buffers ----

// The host's buffer of n characters as a text: up to its first NUL (or the
// NUL included when drop_nul is false), or the whole buffer.
std::string convert_cstring_to_fstring(Error_handler& errh, const char* buffer, std::int32_t n,
                                       std::optional<bool> drop_nul = std::nullopt,
                                       std::optional<bool> whole_buffer = std::nullopt);
// The trimmed text as characters, followed by a NUL when terminate (default true).
void convert_fstring_to_cstring(std::vector<char>& c_text, Error_handler& errh, std::string_view text,
                                std::optional<bool> terminate = std::nullopt);
void copy_fstring_to_cstring(std::string_view text, char* buffer, std::int32_t size,
                             std::optional<bool> terminate = std::nullopt);
// Every character of the text (trailing blanks included) and a NUL. Frame "NULL_TERMINATE".
std::vector<char> null_terminate(Error_handler& errh, std::string_view text);

// ---- edit descriptors ----

void get_format_width_pos(std::string_view text, std::int32_t& first, std::int32_t& last);
std::int32_t get_format_width(std::string_view text);
// Widens the descriptor's first number to `width`, or raises `width` to it.
void adjust_format_width(std::string& descriptor, std::int32_t& width);

}  // namespace tarvex
