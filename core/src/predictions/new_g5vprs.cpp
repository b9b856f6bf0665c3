// The reader of the job's "predict" array. Each object is one predict
// statement; its options, classify set and qualifiers are read into the
// request tables in a fixed order (options, classify, then the qualifiers
// in the order the statement gives them). Each finished statement gets its
// factor order completed and its table size worked out; statements that
// ask for too much are skipped with a warning. A terminating error in any
// reader ends the reading of every statement.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "json/report_json_error_ib.hpp"
#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

using predict_detail::factor_name;

// Table sizes: above the first a statement is called large, above the second
// it is skipped; the third bounds the sum over the statements read so far.
constexpr std::int64_t large_table = 5000;
constexpr std::int64_t largest_table = 100000;
constexpr std::int64_t most_predictions = 50000;

bool is_selection(std::string_view n) { return n == "use" || n == "ignore" || n == "except" || n == "onlyuse"; }

// Moves the classify factor at place `from` (its base factor has no key) to
// the last classify place.
void keyless_last(Prediction_requests& r, const Predict_statement& s) {
  if (s.keyless == 0 || s.keyless >= s.n_classify) return;
  const std::int64_t moved = r.pftab(pft_order, s.ipoff + s.keyless);
  for (std::int64_t k = s.keyless; k < s.n_classify; ++k)
    r.pftab(pft_order, s.ipoff + k) = r.pftab(pft_order, s.ipoff + k + 1);
  r.pftab(pft_order, s.ipoff + s.n_classify) = moved;
}

// Row 8 of the statement's block completed to a permutation of 1..NBASEF.
void complete_order(Prediction_requests& r, const Predict_statement& s) {
  const std::int64_t nb = r.nbasef;
  std::vector<bool> held(static_cast<std::size_t>(nb + 1), false);
  for (std::int64_t k = 1; k <= nb; ++k) {
    const std::int64_t e = r.pftab(pft_order, s.ipoff + k);
    if (e >= 1 && e <= nb) held[static_cast<std::size_t>(e)] = true;
  }
  std::int64_t next = 1;
  for (std::int64_t k = 1; k <= nb; ++k) {
    std::int64_t& e = r.pftab(pft_order, s.ipoff + k);
    if (e != 0) continue;
    if (!held[static_cast<std::size_t>(k)]) {
      e = k;
    } else {
      while (next <= nb && held[static_cast<std::size_t>(next)]) ++next;
      if (next > nb) break;
      e = next;
    }
    held[static_cast<std::size_t>(e)] = true;
  }
}

// The number of predicted values of the statement, saturating at a value
// above every limit rather than wrapping.
std::int64_t table_size(Error_handler& errh, const Prediction_model& model, const Prediction_requests& r,
                        const Predict_statement& s) {
  const Factor_tables& t = model.factors;
  constexpr std::int64_t saturated = std::int64_t{1} << 62;
  std::int64_t size = 1;
  std::int64_t parallel_length = -1;
  for (std::int64_t k = 1; k <= r.nbasef; ++k) {
    const std::int64_t col = s.ipoff + k;
    const std::int64_t f = r.pftab(pft_factor, col);
    if (f == 0 || r.pftab(pft_count, col) <= 0) continue;
    std::int64_t c = r.pftab(pft_count, col);
    const std::int64_t standing = r.pftab(pft_factor, k);
    if (r.pftab(pft_key, k) > 0 && predict_detail::is_factor(t, standing) && t.nlev(standing) > 0)
      c /= t.nlev(standing);
    const bool parallel = r.pftab(pft_parallel, col) != 0;
    if (parallel && parallel_length >= 0) {
      if (c != parallel_length)
        eht_add(errh, {.message = "predict levels for " + factor_name(t, f) + " with " + std::to_string(c) +
                                  " values differs in length from other terms in parallel statements (" +
                                  std::to_string(parallel_length) + ")",
                       .etype = etype_notice, .ecode = ehc_invalid_syntax});
      continue;
    }
    if (parallel) parallel_length = c;
    if (__builtin_mul_overflow(size, c, &size) || size > saturated) size = saturated;
  }
  return size;
}

struct Reader {
  Error_handler& errh;
  const Communication& comm;
  Json_context& json;
  const Prediction_model& model;
  Prediction_requests& r;
  bool total_warned = false;
  std::int64_t total_before = 0;  // NPTABL row 12 summed over the statements before

  // Steps for one statement; false when the reading must end.
  bool statement(const Json_value* node, std::int64_t ip) {
    Predict_statement s{.ip = ip, .ipoff = ip * r.nbasef};
    initialise_nptabl(r.nptabl, ip, model.link);
    for (std::int64_t k = 1; k <= r.nbasef; ++k)
      for (std::int64_t row = 1; row < pft_order; ++row) r.pftab(row, s.ipoff + k) = 0;
    process_predict_options(errh, json, node, r, s);
    if (errh.terminate) return false;
    process_predict_classify(errh, comm, json, node, model, r, s);
    if (errh.terminate) return false;
    for (std::int64_t i = 1; node->kind() == Json_kind::object && i <= node->child_count(); ++i) {
      const Json_value* m = node->child(i);
      const std::string& name = m->name();
      if (name == "associate") {
        process_predict_associate(errh, comm, json, m, model, r, s);
      } else if (name == "average") {
        process_predict_average(errh, comm, json, m, model, r, s);
      } else if (is_selection(name)) {
        bool skip = false;
        process_predict_iueo(errh, comm, json, node, m, model, r, s, skip);
        if (!errh.terminate && skip) {
          skip_this_predict(r.nptabl, ip);
          return true;
        }
      } else if (name == "parallel") {
        process_predict_parallel(errh, comm, json, m, model, r, s);
      } else if (name == "present") {
        process_predict_present(errh, comm, json, m, model, r, s);
      } else if (name == "prwts") {
        process_predict_prwts(errh, json, m, r, s);
      } else if (name == "contrasts") {
        process_predict_contrasts(errh, json, m, r, s);
      }
      if (errh.terminate) return false;
    }
    if (associate_outer_is_present(s)) {
      skip_this_predict(r.nptabl, ip);
      return true;
    }
    keyless_last(r, s);
    std::int64_t size = 1;
    if (r.nbasef >= 1) {
      complete_order(r, s);
      size = table_size(errh, model, r, s);
    }
    r.nptabl(npt_size, ip) = size;
    if (s.present == 0 && r.nptabl(npt_association, 1) == 0 && size_limits(ip, size)) {
      skip_this_predict(r.nptabl, ip);
      return true;
    }
    if (model.power != -1e-37) r.nptabl(npt_link, ip) = link_power_transformation;
    return true;
  }

  // The association's outer factor (its last listed, with the most levels)
  // may not also be a present factor of the statement.
  bool associate_outer_is_present(const Predict_statement& s) {
    const std::int64_t h = r.nptabl(npt_association, 1);
    if (h == 0 || !r.ivals.allocated() || h > r.ivals.ubound()) return false;
    const std::int64_t size = r.ivals(h) % 10;
    const std::int64_t last = h + size;
    if (size < 1 || last > r.ivals.ubound()) return false;
    const std::int64_t k = r.ivals(last);
    if (k < 1 || k > r.nbasef || r.pftab(pft_average, s.ipoff + k) >= 0) return false;
    eht_add(errh, {.message = "the associate qualifier outer factor " + factor_name(model.factors, r.pftab(pft_factor, k)) +
                              " may not also be specified in present",
                   .etype = etype_warning, .ecode = ehc_invalid_syntax});
    return true;
  }

  // The base factors statement ip gave values, for the statements after it;
  // and the sizes of the statements read so far.
  void note_values(std::int64_t ip) {
    for (std::int64_t k = 1; k <= r.nbasef; ++k)
      if (r.first_valued(k) == 0 && r.pftab(pft_count, ip * r.nbasef + k) > 0) r.first_valued(k) = ip;
    if (__builtin_add_overflow(total_before, std::max<std::int64_t>(r.nptabl(npt_size, ip), 0), &total_before))
      total_before = std::numeric_limits<std::int64_t>::max();
  }

  // The size limits; true when the statement is to be skipped.
  bool size_limits(std::int64_t, std::int64_t size) {
    if (size >= 1 && size <= large_table) {
      if (total_before <= most_predictions - size) return false;
      if (!total_warned)
        eht_add(errh, {.message = "Number of predictions is > " + std::to_string(most_predictions) +
                                  " so skipping one or more prediction statements",
                       .etype = etype_warning});
      total_warned = true;
      return true;
    }
    if (size > large_table) {
      eht_add(errh, {.message = "The predict table is of size " + std::to_string(size) +
                                " which appears excessively large.",
                     .etype = etype_warning});
      eht_add(errh, "If correct, it may take a long time, you could try to predict sections of the table in separate runs",
              etype_continuation);
      if (size > largest_table) {
        eht_add(errh, "This predict is being ignored since it requests more than " + std::to_string(largest_table) +
                          " values",
                etype_continuation);
        return true;
      }
    }
    return false;
  }
};

void ensure_tables(Error_handler& errh, Prediction_requests& r) {
  if (!r.nptabl.allocated()) r.nptabl.allocate(1, nptabl_rows, 1, 0);
  if (!r.pftab.allocated()) r.pftab.allocate(1, pftab_rows, 1, 0);
  if (!r.pvals.allocated()) {
    if (r.lpvals > 1)
      eht_add(errh, "expected LPVALS to be zero as PVALS is not allocated, LPVALS = " + std::to_string(r.lpvals),
              etype_internal);
    r.pvals.allocate(1, 0);
    r.lpvals = 0;
  }
  if (!r.ivals.allocated()) {
    if (r.livals > 1)
      eht_add(errh, "expected LIVALS to be zero as IVALS is not allocated, LIVALS = " + std::to_string(r.livals),
              etype_internal);
    r.ivals.allocate(1, 0);
    r.livals = 0;
  }
}

}  // namespace

void new_g5vprs(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                const Prediction_model& model, Prediction_requests& r) {
  Frame frame(errh, "NEW_G5VPRS");
  r = Prediction_requests{};
  const Json_value* predict = json_find_child(root, "predict");
  if (predict != nullptr && predict->kind() != Json_kind::array) {
    report_json_error(errh, {.message = "expected predict node to be an array of objects", .key = "predict",
                             .code = rje_general, .terminate = true});
  } else if (predict != nullptr && predict->child_count() > 0) {
    r.npstmt = predict->child_count();
    if (!r.nptabl.try_allocate(1, nptabl_rows, 1, r.npstmt, 0)) {
      eht_add_alloc_fail(errh, r.npstmt);
    } else {
      find_base_factors(errh, model, r);
      if (!errh.terminate && grow_ivals(errh, r, std::max<std::int64_t>(1, model.terms.nfactp))) {
        r.livals = 1;
        r.lpvals = 1;
        Reader reader{.errh = errh, .comm = comm, .json = json, .model = model, .r = r};
        if (r.first_valued.try_allocate(1, r.nbasef, 0)) {
          for (std::int64_t ip = 1; ip <= r.npstmt; ++ip) {
            const bool go_on = reader.statement(predict->child(ip), ip);
            reader.note_values(ip);
            if (!go_on) break;
          }
        } else {
          eht_add_alloc_fail(errh, r.nbasef);
        }
      }
    }
  }
  parse_any_json_errors(errh, json);
  ensure_tables(errh, r);
}

}  // namespace tarvex
