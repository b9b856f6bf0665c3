// Flavour-dependent spellings and the variable-name rule (see
// tarvex_syntax_subset.hpp).
#include "tarvex_syntax_subset.hpp"

#include <array>

#include "model_description/jptr_predicates.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Spells names and terms for the flavour chosen by comm.sa_like, checks variable names, and sorts
// relationship-file extensions into kinds. The text functions trim their input, return early where
// the flavour needs no change, and otherwise edit a copy. The extension tests share one lookup
// that upper-cases only the text passed in, so the list entries themselves must be upper case. No
// state is kept between calls.
template <std::size_t N>
bool extension_in(std::string_view extension, const std::array<std::string_view, N>& list) {
  std::string e(without_trailing_blanks(extension));
  to_upper_case(e);
  for (const auto& x : list)
    if (e == x) return true;
  return false;
}

}  // namespace

std::string alt_directive_text(const Communication& comm, std::string_view name, std::optional<std::string_view> value) {
  std::string n(without_surrounding_blanks(name));
  // This also guarantees that front() below has a character to read, and that a lone "!" is not
  // stripped to nothing.
  if (n.size() <= 1) return n;
  if (comm.sa_like) {
    if (n.front() != '!') n.insert(n.begin(), '!');
    if (value && !without_surrounding_blanks(*value).empty()) {
      n += ' ';
      n += without_surrounding_blanks(*value);
    }
    return n;
  }
  // The "!" goes and the case is lowered before the "aising" test, so "!AISING" matches it too. A
  // value is ignored in this flavour.
  if (n.front() == '!') n.erase(n.begin());
  to_lower_case(n);
  if (n == "aising") n = "aisingularities";
  return "the " + n + " option";
}

std::string alt_model_term_text(const Communication& comm, std::string_view text) {
  std::string t(without_surrounding_blanks(text));
  if (comm.sa_like) return t;
  // Points are replaced before the trait name goes in, so a point within that name would survive.
  t = replace_string(t, ".", without_trailing_blanks(comm.interaction_symbol));
  return replace_string(t, "Trait", without_trailing_blanks(comm.variable_name_trait));
}

std::string combine_term_and_level_labels(const Communication& comm, std::string_view term, std::string_view level_label,
                                          std::optional<std::int64_t> number_of_levels) {
  std::string t(without_surrounding_blanks(term));
  // An omitted level count is treated as several levels, so the label is added.
  if (comm.sa_like || (number_of_levels && *number_of_levels < 2)) return t;
  t += comm.level_sep_symbol;
  t += without_surrounding_blanks(level_label);
  return t;
}

std::string combine_interaction_term_names(const Communication& comm, std::string_view first,
                                           std::string_view second) {
  const std::string_view f = without_trailing_blanks(first);
  const std::string_view sep = without_trailing_blanks(comm.var_sep_symbol);
  std::string out(f);
  // Every string ends with the empty string, so without the empty() test a blank separator would
  // suppress the interaction symbol for all pairs.
  if (sep.empty() || !f.ends_with(sep)) out += comm.interaction_symbol;
  out += without_trailing_blanks(second);
  return out;
}

bool check_variable_name_validity(const Communication& comm, std::string_view name, Error_handler* errh,
                                  std::optional<bool> check_reserved) {
  std::string reason;
  // The rules run in order and the first one broken gives the reason. This one must lead, because
  // front() below needs a non-empty name.
  if (without_trailing_blanks(name).empty()) {
    reason = "null string is not a valid name";
  } else if (static_cast<std::int64_t>(name.size()) > max_variable_name_length) {
    reason = "must be <= 31 characters long";
  } else if (!is_letter(name.front())) {
    // A leading blank fails here, as the name is not trimmed on the left.
    reason = "must begin with a character";
  } else if (without_trailing_blanks(name).find_first_of(comm.variable_name_invalid_symbols) != std::string_view::npos) {
    reason = "must not contain any of the following symbols: " + comm.variable_name_invalid_symbols;
  } else if (check_reserved.value_or(true) && is_reserved_name(comm, name)) {
    reason = "may not be one of the following reserved words: " + std::string(without_trailing_blanks(comm.variable_name_trait)) +
             ", " + std::string(without_trailing_blanks(comm.variable_name_mu)) + ", " +
             std::string(without_trailing_blanks(comm.variable_name_mv)) + " or " +
             std::string(without_trailing_blanks(comm.variable_name_units));
  }
  // An empty reason is the sign of success, so a new rule has to set a non-empty text.
  if (reason.empty()) return true;
  if (errh != nullptr) {
    eht_add(*errh, {.message = std::string(without_trailing_blanks(name)) + " is invalid, variable names " + reason,
                    .ecode = ehc_invalid_syntax,
                    .routine = "CHECK_VARIABLE_NAME_VALIDITY"});
  }
  return false;
}

bool is_marker_extension(std::string_view extension) {
  // The extension is expected without its point: "mkr" matches, ".mkr" does not. The array size
  // must equal the number of entries; a larger one would add empty entries that a blank extension
  // matches.
  return extension_in(extension, std::array<std::string_view, 2>{"MAT", "MKR"});
}
bool is_giv_extension(std::string_view extension) {
  return extension_in(extension, std::array<std::string_view, 4>{"BGIV", "DGIV", "GIV", "SGIV"});
}
bool is_grm_extension(std::string_view extension) {
  // The four lists have no entry in common, so an extension passes at most one of these tests.
  return extension_in(extension, std::array<std::string_view, 5>{"BGRM", "DGRM", "GRM", "RGRM", "SGRM"});
}
bool is_grr_extension(std::string_view extension) {
  return extension_in(extension, std::array<std::string_view, 1>{"GRR"});
}

}  // namespace tarvex
