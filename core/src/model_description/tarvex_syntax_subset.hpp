// Names and texts spelled in the flavour of the host that asked: option
// names in messages ("!DENSE 1200" or "the dense option"), model terms with
// the flavour's interaction symbol and trait name, level labels and
// interaction names, the rule for valid variable names, and the tests of
// relationship-file extensions.
//
// Everything here is pure except check_variable_name_validity, which adds a
// message when it is given a handler. Texts come back trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/communication_type.hpp"
#include "error_handler_type.hpp"

namespace tarvex {

inline constexpr std::int64_t max_variable_name_length = 31;

// Directive flavour: "!" in front (unless there) and a non-blank value after
// a blank. Host flavour: "the <name> option", lower case, without "!";
// "aising" is written "aisingularities". Names of one character or none
// come back unchanged.
std::string alt_directive_text(const Communication& comm, std::string_view name,
                               std::optional<std::string_view> value = std::nullopt);

// Host flavour: every "." becomes the interaction symbol and every "Trait"
// the trait name. Directive flavour: the trimmed text.
std::string alt_model_term_text(const Communication& comm, std::string_view text);

// The label of one level of a term: the term name alone in the directive
// flavour or for fewer than two levels; else term, level separator, label.
std::string combine_term_and_level_labels(const Communication& comm, std::string_view term,
                                          std::string_view level_label,
                                          std::optional<std::int64_t> number_of_levels = std::nullopt);

// first and second joined directly when first ends with the variable
// separator symbol, else with the interaction symbol between them.
std::string combine_interaction_term_names(const Communication& comm, std::string_view first,
                                           std::string_view second);

// True when the name is valid: not empty, at most 31 characters (the length
// as passed), a letter first, none of the flavour's invalid symbols and, with
// check_reserved (default true), not a reserved name. With a handler, an
// invalid name is reported (code 6, terminating) from the routine
// "CHECK_VARIABLE_NAME_VALIDITY".
bool check_variable_name_validity(const Communication& comm, std::string_view name, Error_handler* errh = nullptr,
                                  std::optional<bool> check_reserved = std::nullopt);

// Relationship-file extensions, compared upper-cased with trailing blanks ignored.
bool is_marker_extension(std::string_view extension);  // MAT, MKR
bool is_giv_extension(std::string_view extension);     // BGIV, DGIV, GIV, SGIV
bool is_grm_extension(std::string_view extension);     // BGRM, DGRM, GRM, RGRM, SGRM
bool is_grr_extension(std::string_view extension);     // GRR

}  // namespace tarvex
