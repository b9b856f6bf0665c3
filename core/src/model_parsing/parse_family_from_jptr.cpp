// One family object of the model: distribution, link, scale, binomial
// totals, categories of an ordinal family and the dispersion.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "json/report_json_error_ib.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/model_json_predicates.hpp"
#include "model_description/term_names.hpp"
#include "model_parsing/model_parse.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// The parser below stores the numbers of a row but not its name. The three names with code 9
// therefore differ afterwards only in the category count that applies when k is not given: 2 for
// multinomial, 1 for cumulative and threshold.
struct Family_name {
  std::string_view name;
  std::int64_t code;
  std::int64_t default_link;
  std::int64_t default_k;
};
// The first row doubles as the default for a family object without a name, so gaussian has to stay
// at the head.
inline constexpr std::array<Family_name, 8> family_names = {{
    {"gaussian", 1, 1, 1},
    {"binomial", 2, 2, 1},
    {"poisson", 3, 5, 1},
    {"gamma", 4, 7, 1},
    {"negative_binomial", 5, 5, 1},
    {"cumulative", 9, 2, 1},
    {"multinomial", 9, 2, 2},
    {"threshold", 9, 2, 1},
}};
// Only a distribution with this code has its k read.
inline constexpr std::int64_t ordinal_family = 9;
// The members of a standardised family node: its name and its arguments.
inline constexpr std::array<std::string_view, 6> family_members = {"name", "link", "phi", "total", "dispersion",
                                                                    "k"};
// A phi below this bound is replaced by 1.0 with a warning; the bound itself is accepted.
inline constexpr double smallest_phi = 1e-4;
inline constexpr std::int64_t most_categories = 1000;

// The copy into a string is made before the temporary that the trimmed view points into is gone.
// Leading blanks stay, so they count in the comparison with the family names.
std::string text_of(const Json_value* node) { return std::string(without_trailing_blanks(json_value_to_string(node))); }

}  // namespace

bool families_gaussian_identity(std::int64_t dist1, std::int64_t link1, std::int64_t dist2, std::int64_t link2) {
  return is_normal_dist_with_identity_link(dist1, link1, dist2, link2);
}

// Reads the name first, because the defaults for link and k come from the row it selects, and then
// lets explicit members replace them. Problems go to the handler and there is no return value:
// after an early return `out` holds only what was read up to that point.
void parse_family_from_jptr(Error_handler& errh, const Communication& /*comm*/, Json_context& json,
                            const Factor_tables& t, const Json_value* family, Family_reading& out,
                            bool read_dispersion) {
  Frame frame(errh, "PARSE_FAMILY_FROM_JPTR");
  // Clearing first means nothing from an earlier family survives, and a null family simply leaves
  // the defaults.
  out = Family_reading{};
  if (family == nullptr) return;

  // The family's arguments are its members: one that nothing below reads
  // (a misspelt "link") would leave the family at its defaults unseen.
  for (const Json_value* m = family->first_child(); m != nullptr; m = m->next_sibling()) {
    const std::string_view key = without_trailing_blanks(m->name());
    // The test covers the name of a member only. "k" passes here for every distribution and
    // "dispersion" passes whatever read_dispersion says; whether they are read is decided further
    // down.
    if (std::find(family_members.begin(), family_members.end(), key) != family_members.end()) continue;
    report_json_error(errh, {.key = std::string(key), .path = "family", .code = rje_unknown_key});
    eht_add(errh, "the arguments allowed in a family are: dispersion, k, link, phi, total", etype_continuation);
    return;
  }

  const Family_name* chosen = &family_names[0];
  if (const Json_value* name = json_find_child(family, "name"); name != nullptr) {
    const std::string text = text_of(name);
    chosen = nullptr;
    for (const Family_name& f : family_names) {
      // The match is exact and case-sensitive. The names in the table are distinct, so running on
      // after a match cannot change the choice.
      if (f.name == text) chosen = &f;
    }
    if (chosen == nullptr) {
      eht_add_code(errh, ehc_invalid_syntax, text + " is not a recogised family name");
      eht_add(errh, "valid values are: gaussian, poisson, gamma, negative_binomial", etype_continuation);
      eht_add(errh, "                  binomial, multinomial, threshold and cumulative", etype_continuation);
      return;
    }
  }
  // For example, "multinomial" gives distribution 9 and link 2 at this point, and the link stands
  // unless a link member follows.
  out.distribution = chosen->code;
  out.link = chosen->default_link;

  if (const Json_value* link = json_find_child(family, "link"); link != nullptr) {
    const std::string text = text_of(link);
    const std::int64_t code = link_function_name_to_id(text);
    if (code == link_unknown) {
      report_json_error(errh, {.value = text, .key = "link", .path = "family", .code = rje_invalid_value});
      eht_add(errh, "valid values are: identity, logit, probit, cloglog, log, sqrt, inverse", etype_continuation);
      return;
    }
    out.link = code;
  }

  if (const Json_value* phi = json_find_child(family, "phi"); phi != nullptr) {
    get_value_from_jptr_real_wp(errh, json, phi, out.phi);
    if (errh.terminate) return;
    // The test also catches zero and negative values: a phi of 0.00005 gives the warning and
    // becomes 1.0.
    if (out.phi < smallest_phi) {
      eht_add(errh, "the supplied value of phi (" + to_string_real_wp(out.phi) +
                        ") is too small, the default value of " + to_string_real_wp(1.0) +
                        " will be used instead",
              etype_warning);
      out.phi = 1.0;
    }
  }

  if (const Json_value* total = json_find_child(family, "total"); total != nullptr) {
    const std::string text = text_of(total);
    out.total = get_factor_id(t.nfact, t.facnam, text);
    // An unknown name leaves the total at 0 and does not return, so k and dispersion are still
    // looked at.
    if (out.total == 0) eht_add(errh, "the total variable, " + text + ", is unknown", etype_error);
  }

  if (out.distribution == ordinal_family) {
    // Set before the member is looked up, so that a family without k keeps the count of its row.
    out.k = chosen->default_k;
    if (const Json_value* k = json_find_child(family, "k"); k != nullptr) {
      get_value_from_jptr_integer_i8b(errh, json, k, out.k);
      if (errh.terminate) return;
      // k sets the levels of the response and the number of traits.
      if (out.k < 1 || out.k > most_categories) {
        // Both ends of 1..1000 are accepted. The rejected number is still in out.k on return, so
        // callers have to go by the handler.
        report_json_error(errh, {.value = std::to_string(out.k), .key = "k", .path = "family",
                                 .code = rje_invalid_value});
        return;
      }
    }
  }

  if (read_dispersion) {
    if (const Json_value* d = json_find_child(family, "dispersion"); d != nullptr) {
      get_value_from_jptr_real_wp(errh, json, d, out.dispersion);
      if (errh.terminate) return;
      // The flag is cleared only once a value has been read without a terminating error; otherwise
      // it keeps its initial setting.
      out.dispersion_flag = 0;
    }
  }
}

}  // namespace tarvex
