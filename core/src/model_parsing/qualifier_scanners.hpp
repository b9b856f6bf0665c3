// Qualifiers in text ("!SKIP 2", "!FAM fam(x) file"): finding one in a line,
// reading its argument (an integer, a word, a quoted string, a real, a factor
// name or a level list) and blanking both out, so that callers can take a line
// qualifier by qualifier and keep what remains. Also the small routines that
// prepare such lines: padding, upper-casing and upper-casing qualifier names.
//
// The qualifier literal holds two forms of length n back to back ("!SKI!ski");
// the first is sought first. Positions past the declared length read as blanks
// and are never written. Messages go to the caller's handler; none stops the
// job by itself except what the name picker or the level-list reader raise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"

namespace tarvex {

// Optional outputs of tv_option; absent (null) = not wanted.
struct Tv_option_args {
  std::int64_t default_value = 0;            // in: returned when the qualifier has no number
  Array1<std::int64_t>* level_list = nullptr;  // out: not available in tv_option (internal error)
  std::string* string = nullptr;              // out: a word or quoted argument
  std::int64_t* string_length = nullptr;      // out: its length
};

// Frame "TV_OPTION". 0 when the qualifier is absent (the line untouched).
std::int64_t tv_option(Error_handler& errh, std::string& line, std::string_view literal, std::int64_t n,
                       const Tv_option_args& args, std::int64_t len);

// The term picker in its pick mode 4 with a random-part flag of 0: resolves the
// factor name (or term) that starts at `cursor`, leaves the cursor on its last
// character and returns its factor number (0 when not known); `failed` is raised
// when the text is no factor or term. It may append derived factors.
using Qualifier_name_picker =
    std::function<std::int64_t(Error_handler& errh, std::string& line, std::int64_t& cursor, Factor_tables& tables,
                               bool& failed)>;
// The level-list reader: reads the list that starts at the quote at `cursor`,
// moves the cursor past it and returns its value.
using Qualifier_level_reader =
    std::function<std::int64_t(Error_handler& errh, std::string& line, std::int64_t& cursor)>;

struct Tv_option_full_args {
  // in
  std::int64_t default_value = 0;
  std::int64_t name_length = factor_name_width;  // width of a new interaction's name (<= 0: unpadded)
  // The name picker and level-list reader of the factor-name and level-list
  // argument forms; when absent those forms add an internal-error message.
  Qualifier_name_picker pick;
  Qualifier_level_reader levels;
  // out (optional)
  std::string* string = nullptr;
  std::int64_t* string_length = nullptr;
  std::int32_t* picked = nullptr;  // 1 when a factor name was read
};

// Frame "TV_OPTION_FULL". As tv_option; a word argument is resolved as a factor
// name (A.B.C builds interactions, one new factor per "."), and a quoted
// argument is read as a level list when a level reader is given.
std::int64_t tv_option_full(Error_handler& errh, Factor_tables& tables, std::string& line,
                            std::string_view literal, std::int64_t n, const Tv_option_full_args& args,
                            std::int64_t len);

// Frame "TV_DPOPTN". 0.0 when the qualifier is absent; the default when its
// value is 0.0 or missing.
double tv_dpoptn(Error_handler& errh, std::string& line, std::string_view literal, std::int64_t n,
                 double default_value, std::int64_t len);

// The text followed by 20 blanks; length grows by 20.
void temporarily_pad_this_line(std::string& line, std::int64_t& length);
// Lower-case letters and the bytes 0x7B..0x7F up to the last non-blank lose
// 0x20 (first word only by default; a text starting with a blank is then left
// alone). Bytes of 0x80 and above are left alone: they belong to UTF-8 characters.
void toupcase(std::string& text, bool first_word_only = true);
// Upper-cases the letters that directly follow each "!" within the first n characters.
void upcase_all_directives(std::string& text, std::int64_t n);

}  // namespace tarvex
