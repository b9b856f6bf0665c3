// Node-kind predicates, model-function tests on term texts, name tests and
// family codes.
#include "model_json_predicates.hpp"
#include "string_utilities.hpp"

#include <array>
#include <string>

#include "get_model_function_info.hpp"

namespace tarvex {

namespace {

// Answers questions about the model tree by comparison alone: nodes by the members they carry,
// term texts by what stands before the opening brace, families and links by their codes. Where a
// second code may be given, leaving it out counts as agreement.
bool has_member(const Json_value* node, std::string_view name) { return json_find_child(node, name) != nullptr; }

}  // namespace

bool jptr_is_dataset(const Json_value* node) {
  return (has_member(node, "number_of_variables") || has_member(node, "variables")) &&
         has_member(node, "number_of_observations");
}

bool is_model_fun(const Communication& comm, std::string_view text, std::optional<std::string_view> function_name,
                  std::optional<std::string_view> suffix) {
  const std::string_view t = without_surrounding_blanks(text);
  const std::string_view brace = comm.fun_open_brace;
  const std::optional<std::string_view> sfx = suffix ? std::optional(without_surrounding_blanks(*suffix)) : std::nullopt;

  if (!function_name) {
    const auto at = t.find(brace);
    if (at == std::string_view::npos) return false;
    if (!sfx) return true;
    // The suffix has to fit between the start of the text and the brace; without this test the
    // substr below could start before the text.
    if (sfx->size() >= t.size() || at < sfx->size()) return false;
    return t.substr(at - sfx->size(), sfx->size()) == *sfx;
  }

  std::string name(without_surrounding_blanks(*function_name));
  if (!comm.sa_like) name = get_recoded_model_fun_name(name, true);

  std::string prefix = name;
  // For the name "ar" and the brace "(", no suffix asks for "ar(", the suffix "v" asks for "arv(",
  // and a blank suffix asks for "ar" with a brace anywhere, so "ar1v(site)" matches too.
  if (!sfx) {
    prefix += brace;
  } else if (!sfx->empty()) {
    prefix += *sfx;
    prefix += brace;
  } else if (t.find(brace) == std::string_view::npos) {
    return false;
  }
  return prefix.size() < t.size() && t.substr(0, prefix.size()) == prefix;
}

bool is_identity_link(std::int64_t link, std::optional<std::int64_t> second_link) {
  return link == link_identity && (!second_link || *second_link == link_identity);
}

bool is_normal_dist(std::int64_t dist, std::optional<std::int64_t> second_dist) {
  return dist == dist_normal && (!second_dist || *second_dist == dist_normal);
}

bool is_normal_dist_with_identity_link(std::int64_t dist, std::int64_t link, std::optional<std::int64_t> second_dist,
                                       std::optional<std::int64_t> second_link) {
  return is_normal_dist(dist, second_dist) && is_identity_link(link, second_link);
}

std::int64_t link_function_name_to_id(std::string_view name) {
  static constexpr std::array<std::string_view, 7> names = {"identity", "logit", "probit", "cloglog",
                                                            "log",      "sqrt",  "inverse"};
  const std::string_view n = without_trailing_blanks(name);
  // The code is the position plus one, so the order of the names must follow the link constants of
  // the header: "log" at index 4 gives 5.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (n == names[i]) return static_cast<std::int64_t>(i) + 1;
  }
  return link_unknown;
}

}  // namespace tarvex
