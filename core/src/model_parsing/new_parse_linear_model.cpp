// The model parse: responses, families, traits, weights, the formula parts
// and the model options, into the fit state; and the reader of one formula
// part that the residual model uses too.
#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "json/report_json_error_ib.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/model_json_predicates.hpp"
#include "model_description/term_names.hpp"
#include "model_parsing/model_parse.hpp"
#include "model_description/new_tv_nextfact.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

inline constexpr std::int64_t ordinal_family = 9;
inline constexpr std::int64_t most_response_columns = 91;
inline constexpr std::int64_t default_quadrature_points = 10;
inline constexpr std::int64_t fcode_inv = -20;
inline constexpr std::int64_t fcode_sqr = -18;
inline constexpr std::int64_t fcode_log = -21;

// Makes room for at least n cells and keeps the old values. Growth at least doubles the array, so
// 4 cells asked to hold 5 become 8. The size can therefore exceed the number of cells in use, and
// nfactp has to be consulted for that number.
template <class T>
void grow_keep(Array1<T>& a, std::int64_t n) {
  if (a.allocated() && a.size() >= n) return;
  Array1<T> grown = Array1<T>::sized(std::max<std::int64_t>(n, a.allocated() ? 2 * a.size() : n));
  if (a.allocated()) {
    for (std::int64_t i = 1; i <= a.size(); ++i) grown(i) = a(i);
  }
  a = std::move(grown);
}

// Trailing blanks are removed so that the result can be compared with option words and factor
// names.
std::string text_of(const Json_value* node) {
  return std::string(without_trailing_blanks(json_value_to_string(node)));
}

// "yht_residuals" and "fitted_values_scale", "offset", "quadgf", "nqp",
// "zcol" and "aod".
void l_handle_various_options(Error_handler& errh, const Communication& comm, Json_context& json,
                              const Json_value* options, const Model_parse_view& core) {
  Model_parse_settings& s = core.model_parse;
  if (options == nullptr) return;
  if (const Json_value* v = json_find_child(options, "yht_residuals"); v != nullptr) {
    const std::string text = text_of(v);
    std::int64_t code = 0;
    if (text == "deviance") code = residuals_deviance;
    if (text == "pearson") code = residuals_pearson;
    if (text == "response") code = residuals_response;
    if (text == "work") code = residuals_working;
    if (code == 0) {
      report_json_error(errh, {.value = text, .key = "yht_residuals", .path = "options", .code = rje_invalid_value});
      eht_add(errh, "valid values are: deviance, pearson, response, work", etype_continuation);
      return;
    }
    // The residual kind also sets the fitted-value scale, and "fitted_values_scale" is read
    // afterwards so that it can override it. "work" alone gives 4 for both, the linear-predictor
    // scale; adding "response" as the scale changes the second to 3.
    s.residual_kind = code;
    s.fitted_value_scale = code;
  }
  if (const Json_value* v = json_find_child(options, "fitted_values_scale"); v != nullptr) {
    const std::string text = text_of(v);
    if (text == "linear_predictor") {
      s.fitted_value_scale = fitted_scale_linear_predictor;
    } else if (text == "response") {
      s.fitted_value_scale = fitted_scale_response;
    } else {
      report_json_error(errh,
                        {.value = text, .key = "fitted_values_scale", .path = "options", .code = rje_invalid_value});
      eht_add(errh, "valid values are: linear_predictor, response", etype_continuation);
      return;
    }
  }
  // A number given in place of a name is a factor number: it must name a factor.
  for (const auto& [key, factor] : {std::pair<const char*, std::int64_t*>{"offset", &s.offset_factor},
                                    std::pair<const char*, std::int64_t*>{"quadgf", &s.quadrature_factor}}) {
    if (json_find_child(options, key) == nullptr) continue;
    get_factor_id_from_jptr(errh, comm, json, options, core.factors.nfact, core.factors.facnam, *factor,
                            {.key = key});
    if (errh.terminate) return;
    if (*factor < 0 || *factor > core.factors.nfact) {
      report_json_error(errh, {.message = "unable to find a factor called " + std::to_string(*factor),
                               .key = key, .path = "options", .code = rje_invalid_value_2, .terminate = true});
      *factor = 0;
      return;
    }
  }
  // The point options are read only when there is a grouping factor. A zcol of 0 counts as not
  // given and becomes 1.
  if (s.quadrature_factor > 0) {
    s.nqp = default_quadrature_points;
    s.zcol = 0;
    get_value_from_jptr_integer_i8b_by_key(errh, json, options, "nqp", s.nqp,
                                           {.default_value = default_quadrature_points});
    if (errh.terminate) return;
    get_value_from_jptr_integer_i8b_by_key(errh, json, options, "zcol", s.zcol, {.default_value = 0});
    if (errh.terminate) return;
    if (s.zcol == 0) s.zcol = 1;
    if (s.zcol != 1 && s.zcol != 2) {
      eht_add_code(errh, ehc_invalid_syntax,
                   std::to_string(s.zcol) + " is an invalid value for zcol, zcol should be either 1 or 2");
      return;
    }
    if (s.nqp < 1 || s.nqp > 1000) {
      report_json_error(errh, {.value = std::to_string(s.nqp), .key = "nqp", .path = "options",
                               .code = rje_invalid_value});
      return;
    }
    // The points form a grid over the dimensions: 10 per dimension give 10 points for one
    // dimension and 100 for two. The limit of 1000 on nqp keeps the square at one million or less.
    s.quadrature_points = s.zcol == 1 ? s.nqp : s.nqp * s.nqp;
  } else {
    s.zcol = 0;
    s.quadrature_points = 0;
  }
  bool aod = false;
  get_value_from_jptr_logical_by_key(errh, json, options, "aod", aod, {.default_value = false});
  if (errh.terminate) return;
  s.overdispersion_code = aod ? 2 : 0;
}

// The steps depend on their order: the trait count needs the responses and families, and the
// formula parts need the trait count. The output pointer is set in the last step, so an early
// return leaves it null, which tells the caller that the parse did not finish.
void parse_body(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model,
                const Model_parse_view& core, const Model_parse_inputs& in, const Json_value*& described) {
  Factor_tables& t = core.factors;
  Term_table& terms = core.terms;
  const Model_parse_job& job = core.fit_job;
  Model_parse_settings& s = core.model_parse;

  // 1. Empty term table; only the data variables remain.
  terms = Term_table{};
  terms.neword = Array1<std::int64_t>::sized(0);
  terms.noeff = Array1<std::int64_t>::sized(0);
  terms.gammas = Array1<double>::sized(0);
  // The GLM flag is an input as well as a result: the caller's value is carried over the reset
  // because the reading of the second family depends on it.
  const std::int64_t glm_on_entry = s.glm_flag;
  msr_reset(s);
  s.glm_flag = glm_on_entry;
  s.parse_setting_50 = 50;
  reset_factor_information(errh, t);
  if (errh.terminate) return;
  for (std::int64_t f = 1; f <= t.nfact; ++f) t.facflg(f) = 1;
  job.nyfac = 0;
  job.family_codes = {family_gaussian, family_gaussian};
  job.link_codes = {link_identity, link_identity};
  job.threshold_count = 1;

  // 2. The response and the members of the model.
  const Json_value* response = model != nullptr ? json_find_child(model, "response") : nullptr;
  if (response == nullptr) {
    report_json_error(errh, {.key = "response", .path = "model", .code = rje_missing_key});
    return;
  }
  const std::int64_t n_resp = response->kind() == Json_kind::array ? response->child_count() : 1;
  if (n_resp == 0) {
    report_json_error(errh, {.key = "response", .path = "model", .code = rje_value_not_specified});
    return;
  }
  const Json_value* family = nullptr;
  const Json_value* options = nullptr;
  std::vector<const Json_value*> parts;
  // Formula parts are gathered in the order they stand in, which becomes the order of the terms.
  // If "family" or "options" occurs more than once, the last one is used.
  for (std::int64_t i = 1; i <= model->child_count(); ++i) {
    const Json_value* m = model->child(i);
    if (m->name() == "family") family = m;
    if (m->name() == "fixed" || m->name() == "random" || m->name() == "sparse") parts.push_back(m);
    if (m->name() == "options") options = m;
  }
  if (parts.empty()) {
    report_json_error(errh, {.message = "at least one fixed, random or sparse is required", .path = "model"});
    return;
  }

  // 3. The responses.
  job.nresp = n_resp;
  // The list has at least two cells, even for a single response.
  job.response_list = Array1<std::int64_t>::sized(std::max<std::int64_t>(n_resp, 2));
  for (std::int64_t j = 1; j <= n_resp; ++j) {
    const Json_value* r = response->kind() == Json_kind::array ? response->child(j) : response;
    std::string name;
    get_facname_from_jptr(errh, comm, json, r, name);
    if (errh.terminate) return;
    name = std::string(without_trailing_blanks(name));
    std::int64_t f = 0;
    // A response written as a function becomes a factor of its own through the term walk; a plain
    // name has to be in the table already. Step 6 has not run yet, so the walk gets the trait
    // count held from before. Either way, a factor number of 0 means the response was not found.
    if (jptr_is_function(r)) {
      Term_walk w{.t = t, .ntrt = job.ntrait, .known = in.known};
      std::int64_t counter = 1;
      add_function_from_jptr(errh, comm, "response", json, r, f, w, &counter);
      if (errh.terminate) return;
    } else {
      f = get_factor_id(t.nfact, t.facnam, name);
    }
    if (f == 0) {
      eht_add_code(errh, ehc_invalid_syntax, "the response variable, " + name + ", is unknown");
      return;
    }
    // Accepted responses have an nlev from 1 to 91; an interaction without levels of its own is
    // refused here.
    if (t.nlev(f) < 1) {
      eht_add(errh, "error setting the dependent variable", etype_error);
      return;
    }
    if (t.nlev(f) > most_response_columns) {
      eht_add_code(errh, ehc_invalid_syntax,
                   "the response variable is typically a variate. " + name + " has too many levels.");
      return;
    }
    job.response_list(j) = f;
    if (job.nyfac == 0) job.nyfac = f;
    // The first response alone decides the recorded transformation. For log() the power becomes 0
    // and the constant is taken from faconst; an untransformed response gets the missing marker.
    if (j == 1) {
      const std::int64_t c = t.inter(inter_code, f);
      if (c == fcode_inv || c == fcode_sqr || c == fcode_log) {
        s.response_power = c == fcode_inv ? -1.0 : (c == fcode_sqr ? 0.5 : 0.0);
        s.response_constant = t.faconst(f);
      } else {
        s.response_power = response_power_missing;
      }
      s.dispersion_flag = 1;
      s.dispersion = -1.0;
    }
  }

  // 4. The first family.
  const bool family_array = family != nullptr && family->kind() == Json_kind::array;
  // Without a family the count is set equal to the number of responses, so the comparison in step
  // 5 does not report a mismatch. A family that is not an array counts as one.
  const std::int64_t n_fam = family == nullptr ? n_resp : (family_array ? family->child_count() : 1);
  const Json_value* first = family_array ? family->child(1) : family;
  Family_reading f1;
  parse_family_from_jptr(errh, comm, json, t, first, f1, true);
  if (errh.terminate) return;
  s.dispersion = f1.dispersion;
  s.dispersion_flag = f1.dispersion_flag;
  // A dispersion that came with the family (flag 0) fixes the Sigma parameterisation at 1. Whether
  // it was positive is recorded now, because step 8 replaces values of zero or less by 1.0 and the
  // difference would be lost.
  if (s.dispersion_flag == 0) s.sigma_setting = 1;
  s.dispersion_given = s.dispersion_flag == 0 && s.dispersion > 0.0;

  // 5. The second family.
  Family_reading f2;
  if (n_resp >= 2) {
    const Json_value* second_element = family_array ? family->child(2) : nullptr;
    const Json_value* second = nullptr;
    bool mismatch = false;
    const bool ordinal = f1.distribution == ordinal_family;
    // With equal counts the second response takes the second family element. With unequal counts
    // only an ordinal first family is accepted, and a single family is then shared by both. So two
    // responses with one family parse when it is ordinal and are refused otherwise. When the GLM
    // flag is 0 on entry and the first family is not ordinal, the Sigma parameterisation is also
    // set to 1.
    if (s.glm_flag != 0) {
      if (n_resp == n_fam) {
        second = second_element;
      } else if (ordinal) {
        second = (!family_array || n_fam == 1) ? first : second_element;
      } else {
        mismatch = true;
      }
    } else if (ordinal) {
      if (n_resp == n_fam) {
        second = second_element;
      } else {
        second = (!family_array || n_fam == 1) ? first : second_element;
      }
    } else {
      s.sigma_setting = 1;
      if (n_resp != n_fam) {
        mismatch = true;
      } else {
        second = second_element;
      }
    }
    if (mismatch) {
      report_json_error(errh, {.message = std::to_string(n_resp) + " response variables were supplied, but " +
                                          std::to_string(n_fam) + " distributions",
                               .path = "model"});
      return;
    }
    parse_family_from_jptr(errh, comm, json, t, second, f2);
    if (errh.terminate) return;
  }
  // With a single response f2 was not parsed, so the second cells take the starting values of a
  // Family_reading.
  job.family_codes = {f1.distribution, f2.distribution};
  job.link_codes = {f1.link, f2.link};
  s.phi = {f1.phi, f2.phi};
  s.total_factor = {f1.total, f2.total};
  job.threshold_count = f1.k;

  // 6. Traits.
  const bool ordinal = f1.distribution == ordinal_family;
  // k thresholds separate k + 1 categories. An ordinal response in one column with k = 3 therefore
  // gets 4 levels while the model has 3 traits. The level count must be set before the sum below,
  // which then gives 4 response columns.
  if (ordinal && n_resp == 1 && t.nlev(job.nyfac) == 1) t.flevel(job.nyfac) = f1.k + 1;
  s.response_columns = 0;
  for (std::int64_t j = 1; j <= n_resp; ++j) s.response_columns += t.flevel(job.response_list(j));
  job.ntrait = ordinal ? f1.k : s.response_columns;
  // The trait factor is needed once there are two traits or more than one threshold. The search
  // runs backwards and reuses the highest-numbered trait factor, changing only its level count; a
  // new factor is appended when there is none.
  if (job.ntrait >= 2 || f1.k > 1) {
    std::int64_t trait = 0;
    for (std::int64_t f = t.nfact; f >= 1 && trait == 0; --f) {
      if (t.inter(inter_code, f) == fcode_trait) trait = f;
    }
    if (trait != 0) {
      t.flevel(trait) = job.ntrait;
    } else {
      l_increment_nfact(errh, t);
      if (errh.terminate) return;
      trait = t.nfact;
      set_factor_name(errh, t, trait, comm.variable_name_trait);
      if (errh.terminate) return;
      t.flevel(trait) = job.ntrait;
      t.nlev(trait) = 0;
      t.inter(inter_code, trait) = fcode_trait;
      t.inter(inter_link, trait) = 0;
      t.inter(inter_column, trait) = -1;
      t.inter(inter_argument, trait) = 0;
    }
  }

  // 7. "varscale".
  if (in.options != nullptr) {
    // Read after the families, so a given "varscale" replaces the setting they made, and before
    // step 8, which tests it. The cast drops the fraction: 1.7 becomes 1 and 0.9 becomes 0.
    if (const Json_value* v = json_find_child(in.options, "varscale"); v != nullptr) {
      double value = 0.0;
      get_value_from_jptr_real_wp(errh, json, v, value);
      if (errh.terminate) return;
      s.sigma_setting = static_cast<std::int64_t>(value);
    }
  }

  // 8. The dispersion.
  const bool gaussian_identity = families_gaussian_identity(f1.distribution, f1.link, f2.distribution, f2.link);
  // A positive dispersion from the family is left untouched. Otherwise it becomes 1.0, and its
  // flag stays 1 (estimated) only for gaussian-identity models without a positive Sigma setting. A
  // gaussian model with varscale 1 thus ends with dispersion 1.0 and flag 0.
  if (s.dispersion <= 0.0) {
    s.dispersion = 1.0;
    s.dispersion_flag = gaussian_identity ? 1 : 0;
    if (s.sigma_setting > 0) s.dispersion_flag = 0;
    if (job.ntrait > 1 && !families_gaussian_identity(f2.distribution, f2.link, family_gaussian, link_identity)) {
      s.dispersion_flag = 0;
    }
  }

  // 9. The GLM flag.
  if (!gaussian_identity && !ordinal) s.glm_flag = 1;
  if (job.ntrait > 1 && s.glm_flag == 0 && f1.distribution == family_gaussian &&
      f2.distribution == family_gaussian && (f1.link != link_identity || f2.link != link_identity)) {
    eht_add(errh, "Ensure residual variance is fitted for normal traits in GLM models.", etype_notice);
  }

  // 10. Weights and totals.
  job.ncol = 0;
  if (s.glm_flag != 0 || !gaussian_identity) {
    if (f1.total != 0) job.ncol = t.inter(inter_column, f1.total) + 1;
    if (f2.total != 0) s.second_total_column = t.inter(inter_column, f2.total) + 1;
    // The second family's total has precedence as the weights factor, while ncol above comes from
    // the first family's total; the second total's column is kept in a field of its own.
    s.weights_factor = f2.total != 0 ? f2.total : f1.total;
    // A generalised model takes its prior weights from the family's binomial
    // total only; a weights variable would otherwise be dropped unseen.
    if (const Json_value* wn = json_find_child(model, "weights"); wn != nullptr)
      eht_add(errh, "the weights variable, " + text_of(wn) +
                        ", is not used by a generalised linear model: give binomial totals in the family",
              etype_warning);
  } else {
    s.weights_factor = f2.total != 0 ? f2.total : f1.total;
    // A total from the family wins over the "weights" member, which is looked up only when neither
    // family has a total. A name that is not in the factor table ends the parse.
    if (s.weights_factor == 0) {
      if (const Json_value* wn = json_find_child(model, "weights"); wn != nullptr) {
        const std::string name = text_of(wn);
        s.weights_factor = get_factor_id(t.nfact, t.facnam, name);
        if (s.weights_factor == 0) {
          eht_add_code(errh, ehc_invalid_syntax, "the weight variable, " + name + ", is unknown");
          return;
        }
      }
    }
    if (s.weights_factor != 0) job.ncol = t.inter(inter_column, s.weights_factor) + 1;
  }

  // 11. The formula parts, in document order.
  Term_walk w{.t = t, .ntrt = job.ntrait, .known = in.known, .initial_values = in.initial_values,
              .datasets = in.datasets};
  for (const Json_value* part : parts) {
    parse_model_formula_from_jptr(errh, comm, json, part, w, terms);
    if (errh.terminate) return;
  }

  // 12. Model options; 13. quadrature fits binomial and Poisson responses.
  // A model without a family takes binomial-logit; a family that quadrature
  // cannot fit is refused here, before any set-up, rather than fitted as
  // binomial data.
  l_handle_various_options(errh, comm, json, options, core);
  if (errh.terminate) return;
  if (s.quadrature_factor > 0 && job.family_codes[0] != family_binomial && job.family_codes[0] != family_poisson) {
    if (family == nullptr) {
      job.family_codes[0] = family_binomial;
      job.link_codes[0] = link_logit;
    } else {
      const std::int64_t code = job.family_codes[0];
      const std::string message =
          code == family_gamma               ? "Gamma Quadrature not enabled"
          : code == family_negative_binomial ? "Negative Quadrature not enabled"
          : code == ordinal_family           ? "Threshold Quadrature not enabled"
                                             : "the gaussian family cannot be fitted by quadrature: the quadrature "
                                               "grouping factor (quadgf) takes binomial and poisson families only";
      eht_add(errh, {.message = message, .etype = etype_error, .terminate = true});
      return;
    }
  }

  // 14. The model description for the host.
  described = model;
}

}  // namespace

// Works in two ways. Without a list, the part's terms are gathered locally and appended to the
// term table; with a list, they are left there for the caller and the term table is not extended,
// as the residual model needs.
void parse_model_formula_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                   const Json_value* part, Term_walk& w, Term_table& terms, Term_list* list) {
  Frame frame(errh, "PARSE_MODEL_FORMULA_FROM_JPTR");
  if (part == nullptr) return;
  const std::string& name = part->name();
  const Json_value* part_terms = json_find_child(part, "terms");
  if (part_terms == nullptr) {
    report_json_error(errh, {.key = "terms", .path = name, .code = rje_missing_key});
    return;
  }
  if (part_terms->kind() != Json_kind::array) {
    report_json_error(errh, {.key = "terms", .path = name, .code = rje_value_not_specified});
    return;
  }
  Term_list local{.with_values = true};
  Term_list& l = list != nullptr ? *list : local;
  // A part's own "submodel" marks the terms that carry none.
  l.current_submodel = submodel_mark_from_jptr(errh, part, 0, name);
  if (errh.terminate) return;
  std::int64_t group_counter = 0;
  std::int64_t current_group = 0;
  loop_over_terms_from_jptr(errh, comm, json, part_terms, name, group_counter, current_group, w, l);
  // Nothing has been appended at this point, so a part that fails midway adds none of its terms to
  // the table.
  if (errh.terminate || list != nullptr) return;
  // The four arrays run in parallel and are filled behind the nfactp terms in use, not behind
  // their allocated size. With 3 terms present, a part of 2 writes positions 4 and 5; nfactp moves
  // to 5 after the loop because the loop still needs the old value as its offset.
  const std::int64_t n = terms.nfactp + l.count;
  grow_keep(terms.neword, n);
  grow_keep(terms.noeff, n);
  grow_keep(terms.gammas, n);
  grow_keep(terms.submds, n);
  for (std::int64_t i = 1; i <= l.count; ++i) {
    terms.neword(terms.nfactp + i) = l.factors(i);
    terms.noeff(terms.nfactp + i) = l.groups(i);
    // The missing-value term holds one equation per missing response, whose
    // placeholder value it absorbs: with a variance those records would
    // enter the likelihood. Written among the random terms it is fitted as
    // in the sparse part, unpenalised, so the fit is that of the records
    // observed.
    const std::int64_t f = l.factors(i);
    // The range test stands first so that a factor number outside the inter table is not used as
    // an index.
    const bool missing_value_term =
        f >= 1 && f <= w.t.inter.ubound2() && w.t.inter(inter_code, f) == fcode_missing_value_term;
    terms.gammas(terms.nfactp + i) = missing_value_term ? 0.0 : l.values(i);
    terms.submds(terms.nfactp + i) = l.submodels(i);
  }
  terms.nfactp = n;
}

// The parse itself has many early returns, so it is kept in parse_body, and the collected JSON
// errors are handled here on each of those paths. On success the result points to the caller's own
// model node, not to a copy; it is null when the parse stopped early.
const Json_value* new_parse_linear_model(Error_handler& errh, Communication& comm, Json_context& json,
                                         Json_value* model, const Model_parse_view& core,
                                         const Model_parse_inputs& in) {
  Frame frame(errh, "NEW_PARSE_LINEAR_MODEL");
  const Json_value* described = nullptr;
  parse_body(errh, comm, json, model, core, in, described);
  parse_any_json_errors(errh, json);
  return described;
}

}  // namespace tarvex
