// The classify set of one predict statement: the factors (and covariates)
// whose combinations form the prediction table, each with the values at
// which it is predicted. Values given in the statement are taken as they
// are (with warnings for values outside the levels or the data); a factor
// without values gets its defaults: level codes, the prediction points of a
// covariate, a covariate's mean, or the values the same base factor has in
// an earlier statement.
#include <algorithm>
#include <cmath>
#include <string>

#include "json/report_json_error_ib.hpp"
#include "model_description/jptr_predicates.hpp"
#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using predict_detail::append_pvals;
using predict_detail::column;
using predict_detail::factor_name;
using predict_detail::is_factor;

// Values of inter_code that change how a factor is resolved or which default values it gets. For
// code_reference the inter_column entry is itself the factor number, while for code_subset and
// code_contrast it is one less than that number.
constexpr std::int64_t code_reference = -40;
constexpr std::int64_t code_relationship = -8;
constexpr std::int64_t code_subset = -27;
constexpr std::int64_t code_contrast = -25;
constexpr std::int64_t code_distinct = -5;  // the distinct values of a variable as the levels of a factor
// Range checks against the data are made for the first statements only.
constexpr std::int64_t range_checked_statements = 11;

bool is_basis_code(std::int64_t c) {
  // Factors with these codes take their default values from a stored matrix found through the
  // basis register, instead of from the column summary.
  return c == -34 || c == -24 || c == -13 || c == -10 || c == -7 || c == -3;
}

// Row `row` of the summary column of data field `field`; 0 outside the table.
double summary(const Prediction_model& model, std::int64_t row, std::int64_t field) {
  const Array2<double>* s = model.column_summary;
  // The row is checked only against the upper bound, so callers must pass a row of at least 1. The
  // 0 returned for a missing entry can't be told from a real 0; has_summary makes that distinction
  // where it matters.
  if (s == nullptr || !s->allocated() || field < 1 || field > s->ubound2() || row > s->ubound1()) return 0.0;
  return (*s)(row, field);
}
bool has_summary(const Prediction_model& model, std::int64_t field) {
  const Array2<double>* s = model.column_summary;
  // Six rows are required because the largest value is read from row 6. Without this test a
  // missing summary would give a data range of [0, 0] in range_checks.
  return s != nullptr && s->allocated() && field >= 1 && field <= s->ubound2() && s->ubound1() >= 6;
}
constexpr std::int64_t summary_mean = 2;
constexpr std::int64_t summary_smallest = 5;
constexpr std::int64_t summary_largest = 6;

// The values of the known matrix at store position `slot`, the first n; false
// when the slot holds fewer.
bool known_values(const Prediction_model& model, std::int64_t slot, std::int64_t n, Array1<double>& out) {
  if (model.known == nullptr || n < 0) return false;
  // The slot is first converted to a position in the store, and that position is checked against
  // both the number in use and the array bound.
  const std::int64_t p = adjust_ainv_pm_integer_i8b(slot);
  const Ainv_mtxs& k = *model.known;
  if (p < 1 || p > k.mused || p > k.m.ubound()) return false;
  const Array1<double>& a = k.m(p).ainv;
  if (!a.allocated() || a.size() < n) return false;
  out.allocate(1, n);
  // The source need not start at index 1, so its lower bound is added; the result is numbered from
  // 1.
  for (std::int64_t i = 1; i <= n; ++i) out(i) = a(a.lbound() + i - 1);
  return true;
}

// The n distinct values of one variable that are the levels of factor f
// (the last n of its stored basis); false when they are not stored.
bool distinct_values(const Prediction_model& model, std::int64_t f, Array1<double>& out) {
  const Factor_tables& t = model.factors;
  const std::int64_t n = t.flevel(f), link = t.inter(inter_link, f);
  const Array2<std::int64_t>* reg = model.basis_register;
  const Ainv_mtxs* store = model.known;
  if (reg == nullptr || store == nullptr || !reg->allocated() || link < 1 || link > reg->ubound2() || n < 1)
    return false;
  // Row 1 of the register gives the store position and row 2 the index of the last basis value.
  // With 4 levels and an end of 10, the levels are elements 7 to 10; the checks below make sure
  // that this whole stretch lies inside the array.
  const std::int64_t p = (*reg)(1, link), end = (*reg)(2, link);
  if (p < 1 || p > store->mused || p > store->m.ubound()) return false;
  const Array1<double>& a = store->m(p).ainv;
  if (!a.allocated() || end < n || a.lbound() > end - n + 1 || end > a.ubound()) return false;
  out.allocate(1, n);
  for (std::int64_t i = 1; i <= n; ++i) out(i) = a(end - n + i);
  return true;
}

void not_available(Error_handler& errh, const Factor_tables& t, std::int64_t f) {
  eht_add(errh, {.message = "default levels for predict " + factor_name(t, f) + " not available",
                 .ecode = ehc_invalid_syntax});
}

// Fills out with the level codes 1 to n, so n = 3 gives 1, 2, 3. The limit is checked before
// anything is allocated, and a negative n gives an empty list.
bool codes(Error_handler& errh, std::int64_t n, Array1<double>& out) {
  if (n > max_request_pool) {
    eht_add(errh, {.message = "a classify factor asks for " + std::to_string(n) +
                              " prediction levels, more than the limit of " + std::to_string(max_request_pool),
                   .ecode = ehc_invalid_syntax});
    return false;
  }
  out.allocate(1, std::max<std::int64_t>(n, 0));
  for (std::int64_t i = 1; i <= n; ++i) out(i) = static_cast<double>(i);
  return true;
}

// Takes the means of n data fields that follow one another, one value per field. A field outside
// the summary contributes 0.
void means(const Prediction_model& model, std::int64_t first_field, std::int64_t n, Array1<double>& out) {
  out.allocate(1, std::max<std::int64_t>(n, 0));
  for (std::int64_t i = 1; i <= n; ++i) out(i) = summary(model, summary_mean, first_field + i - 1);
}

std::string real_text(double v) { return to_string_real_wp(v, std::nullopt, true); }

// Warnings for values of a factor outside its levels or the data.
void range_checks(Error_handler& errh, const Prediction_model& model, const Prediction_requests& r,
                  const Predict_statement& s, std::int64_t y, std::int64_t f, std::int64_t start, std::int64_t n) {
  // Only warns and changes no value. When the statement named y but the prediction runs on another
  // factor f, the values are held against the level numbers of y; otherwise they are held against
  // the data range of f.
  const Factor_tables& t = model.factors;
  if (n < 1 || t.inter(inter_code, f) == code_relationship) return;
  double lo_v = r.pvals(start), hi_v = r.pvals(start);
  for (std::int64_t i = start; i < start + n; ++i) {
    lo_v = std::min(lo_v, r.pvals(i));
    hi_v = std::max(hi_v, r.pvals(i));
  }
  if (f != y) {
    if (hi_v > static_cast<double>(t.flevel(y)) || lo_v < 1.0)
      eht_add(errh, {.message = "predict levels for " + factor_name(t, y) + " seem out of range",
                     .etype = etype_warning, .ecode = ehc_invalid_syntax});
    return;
  }
  if (s.ip > range_checked_statements) return;
  // Summary columns are numbered from 1, so the field is the inter_column entry plus one.
  const std::int64_t field = t.inter(inter_column, f) + 1;
  if (!has_summary(model, field)) return;
  double lo = summary(model, summary_smallest, field);
  double hi = summary(model, summary_largest, field);
  // For a factor with several levels, the range is widened to include all level numbers. With 5
  // levels and data from 2 to 4 it becomes [1, 5], so level 5 raises no warning although the data
  // lack it.
  if (t.flevel(f) > 1) {
    hi = std::max(static_cast<double>(t.flevel(f)), hi);
    lo = std::min(lo, 1.0);
  }
  std::int64_t outside = 0;
  for (std::int64_t i = start; i < start + n; ++i)
    if (r.pvals(i) > hi || r.pvals(i) < lo) ++outside;
  if (outside == 0) return;
  const std::string range = "outside the range of the data [" + real_text(lo) + ", " + real_text(hi) + "]";
  const std::string name = factor_name(t, f);
  // Up to three outlying values are named one by one; from four on, a single message gives their
  // number.
  if (outside <= 3) {
    for (std::int64_t i = start; i < start + n; ++i) {
      const double v = r.pvals(i);
      if (v > hi || v < lo)
        eht_add(errh, {.message = "predict level value of " + real_text(v) + " for " + name + " is " + range,
                       .etype = etype_warning, .ecode = ehc_invalid_syntax});
    }
  } else {
    eht_add(errh, {.message = std::to_string(outside) + " of the " + std::to_string(n) + " prediction levels for " +
                              name + " are " + range,
                   .etype = etype_warning, .ecode = ehc_invalid_syntax});
  }
}

}  // namespace

// Returns a new array in which each interaction is replaced by its parts, so A and an interaction
// of B and C become A, B, C. The elements are clones, so the statement itself is left unchanged.
// Its order matters: process_predict_classify reads the values of term l from child l of this
// array.
Json_tree flatten_interaction(Error_handler& errh, Json_context& json, const Json_value* classify) {
  Frame frame(errh, "FLATTEN_INTERACTION");
  Json_tree flat = json_new_array("classify");
  auto add_element = [&](const Json_value* child) -> bool {
    if (!jptr_is_interaction(child)) {
      json_add(json, flat.get(), json_clone(child));
      return true;
    }
    const Json_value* parts = json_find_child(child, "interaction");
    if (parts == nullptr) {
      report_json_error(errh, {.key = "interaction", .code = rje_missing_key, .terminate = true});
      return false;
    }
    if (parts->kind() != Json_kind::array) {
      json_add(json, flat.get(), json_clone(parts));
      return true;
    }
    for (std::int64_t k = 1; k <= parts->child_count(); ++k) json_add(json, flat.get(), json_clone(parts->child(k)));
    return true;
  };
  // A classify member that is not an array is treated as a single element, and a null one gives an
  // empty array. After a failed element the array is incomplete, so the caller must check
  // errh.terminate before using it.
  if (classify != nullptr && classify->kind() == Json_kind::array) {
    for (std::int64_t i = 1; i <= classify->child_count(); ++i)
      if (!add_element(classify->child(i))) break;
  } else if (classify != nullptr) {
    add_element(classify);
  }
  return flat;
}

// Picks the default values by the first case that fits, so the order of the tests matters, and
// returns how many there are. Most cases collect them in v, which is appended to PVALS at the end.
// Two cases return early because they set the column's key themselves: the weight block, and
// values shared with an earlier statement. On failure it returns 0.
std::int64_t classify_use_default_values(Error_handler& errh, std::int64_t m, std::int64_t f,
                                         const Prediction_model& model, Prediction_requests& r,
                                         Predict_statement& s, bool& shares) {
  Frame frame(errh, "CLASSIFY_USE_DEFAULT_VALUES");
  shares = false;
  const Factor_tables& t = model.factors;
  const std::int64_t fl = t.flevel(f);
  Array1<double> v;
  // The template's work entry may name another factor, tf, which then decides the values instead
  // of f.
  const std::int64_t spline_like = r.pftab(pft_work, m);
  if (spline_like >= 1 && is_factor(t, spline_like)) {
    const std::int64_t tf = spline_like;
    if (is_basis_code(t.inter(inter_code, tf))) {
      const std::int64_t entry = t.inter(inter_link, tf);
      const Array2<std::int64_t>* reg = model.basis_register;
      const std::int64_t slot = reg != nullptr && reg->allocated() && entry >= 1 && entry <= reg->ubound2()
                                    ? (*reg)(1, entry)
                                    : 0;
      // The inter_argument entry of tf says how many values to take from the start of the stored
      // matrix. A slot of 0 means the register has no usable entry.
      if (slot == 0 || !known_values(model, slot, t.inter(inter_argument, tf), v)) {
        not_available(errh, t, f);
        return 0;
      }
    } else {
      v.allocate(1, 3);
      // The three values are rows 1 to 3 of the field's summary, the second being its mean.
      for (std::int64_t i = 1; i <= 3; ++i) v(i) = summary(model, i, t.inter(inter_column, tf) + 1);
    }
  } else if (t.inter(inter_code, f) == code_relationship) {
    if (!codes(errh, fl, v)) return 0;
  } else if (t.inter(inter_code, f) == code_distinct && t.nlev(f) == 0 && t.inter(inter_column, f) >= 0 &&
             t.inter(inter_column, f) < 1000) {
    // A factor of a variable's distinct values classified by its own name:
    // one cell at each of them. Its cells are read as values of the
    // variable (the nearest level), so level codes would miss the levels.
    if (!distinct_values(model, f, v)) {
      not_available(errh, t, f);
      return 0;
    }
  } else if (fl == 1) {
    const std::int64_t p = t.inter(inter_argument, f);
    if (p > 0) {
      // The prediction points of the covariate, stored with its "!PVAL" line.
      if (!known_values(model, t.inter(inter_known_position, f), p, v)) {
        not_available(errh, t, f);
        return 0;
      }
    } else {
      means(model, t.inter(inter_column, f) + 1, 1, v);
    }
  } else if (t.inter(inter_argument, f) == -1) {
    // An argument of -1 asks for one code more than there are levels: with 4 levels the values are
    // 1 to 5.
    if (!codes(errh, fl + 1, v)) return 0;
  } else if (r.pftab(pft_weights, m) < 0) {
    const std::int64_t k = t.inter(inter_link, f);
    if (k < 1) {
      means(model, t.inter(inter_column, f) + 1, fl, v);
    } else {
      // The weight block of a random group of variables: FL zeros, FL row
      // sums, then the FL x FL weights exp(-2|a_i - a_j|) row by row.
      const Array1<double>* a = model.factor_reals;
      std::int64_t block = 0;
      // The loops read elements k + 1 to k + fl, which must lie within the array. The block size
      // is fl * (fl + 2), so 3 levels need 15 positions: 3 zeros, 3 divisors and 9 weights. An
      // overflowing product is refused together with one above the limit.
      if (a == nullptr || !a->allocated() || fl < 1 || k < a->lbound() || k + fl > a->ubound() ||
          __builtin_mul_overflow(fl, fl + 2, &block) || block > max_request_pool) {
        not_available(errh, t, f);
        return 0;
      }
      const std::int64_t start = r.lpvals;
      if (!grow_pvals(errh, r, start + block - 1)) return 0;
      for (std::int64_t i = 1; i <= fl; ++i) {
        double sum = 0.0;
        for (std::int64_t j = 1; j <= fl; ++j) sum += std::exp(-2.0 * std::abs((*a)(k + i) - (*a)(k + j)));
        // With scalemmap each row is divided by its sum, so its weights add up to 1. Without it
        // the divisor is 1 and the second part of the block holds ones.
        const double div = s.scalemmap ? sum : 1.0;
        r.pvals(start + i - 1) = 0.0;
        r.pvals(start + fl + i - 1) = div;
        for (std::int64_t j = 1; j <= fl; ++j)
          r.pvals(start + 2 * fl + (i - 1) * fl + j - 1) = std::exp(-2.0 * std::abs((*a)(k + i) - (*a)(k + j))) / div;
      }
      // lpvals is moved in two steps so that the key can be set to the first weight, past the
      // zeros and divisors. As the key then differs from the position the caller noted, the caller
      // leaves out the range checks, which would be meaningless for weights.
      r.lpvals = start + 2 * fl;
      r.pftab(pft_key, column(s, m)) = r.lpvals;
      r.lpvals += fl * fl;
      r.nptabl(npt_link, s.ip) = -(k + 1);
      r.present_table_value = (*a)(k + 1);
      return fl * fl;
    }
  } else if (t.nlev(f) == fl) {
    means(model, t.inter(inter_column, f) + 1, fl, v);
  } else {
    // A later statement reuses the values its first predecessor with this
    // base factor gave, when they are as many as the factor's levels.
    const std::int64_t c = predict_detail::earlier_values_column(r, s, m);
    const std::int64_t own = column(s, m);
    // The statement's own column must still be without a count, and the earlier values must be as
    // many as the levels. The key is then copied, so both statements read the same stretch of
    // PVALS.
    if (c != 0 && r.pftab(pft_count, c) == fl && r.pftab(pft_count, own) <= 0) {
      r.pftab(pft_key, own) = r.pftab(pft_key, c);
      r.pftab(pft_count, own) = fl;
      // The caller skips the rest of its loop when shares is true, so the counter, the order entry
      // and keyless are updated here. These lines must stay in step with the end of that loop.
      ++s.n_classify;
      r.pftab(pft_order, s.ipoff + s.n_classify) = m;
      if (r.pftab(pft_key, m) == 0) s.keyless = s.n_classify;
      shares = true;
      return fl;
    }
    if (!codes(errh, fl, v)) return 0;
  }
  if (errh.terminate) return 0;
  // A result of 0 is a failure only if there was something to append.
  if (append_pvals(errh, r, v) == 0 && v.size() > 0) return 0;
  return v.size();
}

// Resolves each term to a base factor, stores its values and records the base factor's place in
// the table order. For each statement, the column of a base factor holds the factor, the position
// of its values and their number, while pft_order lists the base factors in the order given.
void process_predict_classify(Error_handler& errh, const Communication& comm, Json_context& json,
                              const Json_value* statement, const Prediction_model& model, Prediction_requests& r,
                              Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_CLASSIFY");
  s.n_classify = 0;
  s.keyless = 0;
  const Factor_tables& t = model.factors;
  const Json_value* classify = json_find_child(statement, "classify");
  if (classify == nullptr) {
    report_json_error(errh, {.key = "classify", .code = rje_missing_key, .terminate = true});
    return;
  }
  Json_tree flat = flatten_interaction(errh, json, classify);
  if (errh.terminate) return;
  Array1<std::int64_t> ids;
  predict_detail::qualifier_terms(errh, comm, json, flat.get(), t, ids, "in predict classify statement");
  if (errh.terminate) return;
  for (std::int64_t l = 1; l <= ids.size(); ++l) {
    // y stays the term as written and f becomes the factor predicted. The difference is used again
    // in range_checks, which tests the values against the levels of y when the two differ.
    const std::int64_t y = ids(l);
    std::int64_t f = y;
    if (t.inter(inter_code, y) == code_reference)
      f = t.inter(inter_column, y);
    else if (t.inter(inter_code, y) == code_subset || t.inter(inter_code, y) == code_contrast)
      f = t.inter(inter_column, y) + 1;
    const std::int64_t m = is_factor(t, f) ? predict_detail::base_factor_by_key(r, t, f) : 0;
    if (m == 0) {
      eht_add(errh, {.message = factor_name(t, is_factor(t, f) ? f : y) + " does not appear in the model",
                     .ecode = ehc_invalid_syntax});
      return;
    }
    const std::int64_t c = column(s, m);
    // A count above zero shows that an earlier term of this statement filled the column. Two
    // different terms can lead to the same base factor, so this also catches repeats that are not
    // written alike.
    const bool repeated = r.pftab(pft_count, c) > 0;
    if (!repeated) {
      r.pftab(pft_factor, c) = f;
      // The key is set before the values are stored because classify_use_default_values may
      // replace it with another position.
      r.pftab(pft_key, c) = r.lpvals;
    }
    Array1<double> given;
    predict_detail::member_values(errh, json, flat->child(l), given);
    if (errh.terminate) return;
    std::int64_t n = given.size();
    const std::int64_t start = r.lpvals;
    if (repeated) {
      n = 0;
    } else if (n > 0) {
      if (append_pvals(errh, r, given) == 0) return;
    } else {
      bool shares = false;
      n = classify_use_default_values(errh, m, f, model, r, s, shares);
      if (errh.terminate) return;
      if (shares) continue;
    }
    // The key still equals start only if the values were stored from there on, which is what
    // range_checks reads.
    if (!repeated && r.pftab(pft_key, c) == start) range_checks(errh, model, r, s, y, f, start, n);
    ++s.n_classify;
    if (repeated) {
      eht_add(errh, {.message = factor_name(t, f) + " is repeated in the predict classify statement",
                     .ecode = ehc_invalid_syntax});
      return;
    }
    // Written only after the values are in place, since a positive count is what marks the factor
    // as used.
    r.pftab(pft_count, c) = n;
    r.pftab(pft_order, s.ipoff + s.n_classify) = m;
    // Remembers the place in the classify order of the base factor whose template key is 0; if
    // there are several, the last one stays.
    if (r.pftab(pft_key, m) == 0) s.keyless = s.n_classify;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
