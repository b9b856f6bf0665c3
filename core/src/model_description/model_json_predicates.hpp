// The small questions that readers of the standard expanded model tree ask
// besides the node kinds and name tests of jptr_predicates.hpp: is a node a
// dataset description, does a term text call a given model function, which
// code does a link-function name have, is a family normal with the identity
// link (is_missing_value, the missing-value test, is in constants.hpp).
//
// All of them are pure: they read their arguments, add no message and keep
// no state. A node that does not exist makes every node predicate false.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "constants.hpp"  // is_missing_value
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Distribution codes of a family.
inline constexpr std::int64_t family_gaussian = 1;
inline constexpr std::int64_t family_binomial = 2;
inline constexpr std::int64_t family_poisson = 3;
inline constexpr std::int64_t family_gamma = 4;
inline constexpr std::int64_t family_negative_binomial = 5;
inline constexpr std::int64_t family_multinomial = 9;  // cumulative, multinomial or threshold

// Link-function codes of link_function_name_to_id.
inline constexpr std::int64_t link_identity = 1;
inline constexpr std::int64_t link_logit = 2;
inline constexpr std::int64_t link_probit = 3;
inline constexpr std::int64_t link_cloglog = 4;
inline constexpr std::int64_t link_log = 5;
inline constexpr std::int64_t link_sqrt = 6;
inline constexpr std::int64_t link_inverse = 7;
// Links that only the GLM arithmetic knows: the censored normal, the
// logarithm of odds and the inverse minus one of the negative binomial.
inline constexpr std::int64_t link_censored = 8;
inline constexpr std::int64_t link_log_odds = 15;
inline constexpr std::int64_t link_inverse_minus_one = 17;
inline constexpr std::int64_t link_unknown = -999;

// The distribution code of the normal family (the family set-up assigns the others).
inline constexpr std::int64_t dist_normal = 1;

// ("number_of_variables" or "variables") and "number_of_observations". The
// other node-kind predicates and the name tests live in jptr_predicates.hpp.
bool jptr_is_dataset(const Json_value* node);

// Does the term text call a model function? Without a name: the text holds
// the opening brace (with a suffix: the characters right before the first
// brace are the suffix). With a name (in the host flavour first recoded from
// the older names to the catalogue's): the text, trimmed, begins with the
// name, the suffix when it is not blank, and the brace, and is longer than
// that prefix. A suffix given blank accepts any suffix before the brace.
bool is_model_fun(const Communication& comm, std::string_view text,
                  std::optional<std::string_view> function_name = std::nullopt,
                  std::optional<std::string_view> suffix = std::nullopt);

bool is_identity_link(std::int64_t link, std::optional<std::int64_t> second_link = std::nullopt);
bool is_normal_dist(std::int64_t dist, std::optional<std::int64_t> second_dist = std::nullopt);
bool is_normal_dist_with_identity_link(std::int64_t dist, std::int64_t link,
                                       std::optional<std::int64_t> second_dist = std::nullopt,
                                       std::optional<std::int64_t> second_link = std::nullopt);

// "identity" 1 ... "inverse" 7 (exact, case-sensitive, trailing blanks
// ignored); any other text link_unknown.
std::int64_t link_function_name_to_id(std::string_view name);

}  // namespace tarvex
