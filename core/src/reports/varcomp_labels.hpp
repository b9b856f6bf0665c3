// The label grammar of variance parameters. A label is the text of the
// "LABEL" column of "TABLE_VARCOMP", of the .vvp lines and the key against
// which initial values given by label are matched, so its form is part of
// the interface. varcomp_table_guts decides, per parameter, the prefix, the
// term text, the secondary text, the level indices and the parameter code;
// the routines here turn those into the text. Nothing here keeps state: the
// list of labels made so far belongs to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/communication_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Second level index: no suffix, or the first index alone.
inline constexpr std::int64_t label_no_index = -1;
inline constexpr std::int64_t label_first_index_only = -2;

// Width of a standalone label and of the front a name-map name replaces.
inline constexpr std::int64_t standalone_label_width = 36;
inline constexpr std::int64_t label_front_width = 22;

struct Makelab_args {
  bool standalone = false;       // flavour flag: the fixed-field layout
  std::string_view prefix;
  std::string_view term;
  std::string_view secondary;
  std::string_view code;
  bool replace = false;          // the secondary text stands alone
  std::int64_t ilev = 0;
  std::int64_t jlev = label_no_index;  // > 0: both indices
};

// One label. In the host flavour the label joins prefix, term/secondary text,
// level suffix and code with the variable separator; a label equal to j
// labels already in `made` gets "@" and j + 1 appended (the list keeps the
// form without it). The standalone flavour is a 36-character field with the
// code and the indices at fixed columns; it is returned without trailing
// blanks and is not entered in `made`.
std::string l_makelab(const Communication& comm, const Makelab_args& a, std::vector<std::string>& made);

// The term name without variance-model wrappers: at(Site,1):Variety gives
// Site_1:Variety, Site:ar1(Row) gives Site:Row; functions that name levels
// or data (fac, spl, xfa, ...) stay.
std::string l_stripfun(const Communication& comm, std::string_view text);

// Level indices of parameter ii (from 1) of structure s (column of `struc`).
// Classes 9, 11 and 12 walk the lower triangle; indices that the class does
// not set keep their values.
void l_get_ilev_jlev(const Array2<std::int64_t>& struc, std::int64_t ii, std::int64_t s, std::int64_t& ilev,
                     std::int64_t& jlev);

// With the flag set, the first 22 characters of the label become the text,
// cut or blank-padded to 22.
void l_replace_makelab_front(bool flag, std::string& label, std::string_view text);

// The parameter code of a structure parameter: the class text with "_" and
// the letter of the parameter kind ("US" and kind 1 give "US_V"). The class
// text is the stored class name, or for a spatial structure (class 6) with
// sub-kind 1..9 its three-letter model code.
std::string structure_parameter_code(const Array1<std::string>& class_names, std::int64_t class_code,
                                     std::int64_t spatial_kind, std::int64_t kind);

}  // namespace tarvex
