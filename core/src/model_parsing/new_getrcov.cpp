// The residual model: the "residual" part into the residual-section list,
// the order of its sections, the Sigma parameterisation and the refusal of
// structures that mix one-way and two-way forms.
#include <string>
#include <utility>

#include "model_parsing/model_parse.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

inline constexpr std::int64_t fcode_units = -9;

// Cells of an interaction row can hold zero or a negative number, so this test comes before such a
// cell is used as an index into the tables.
bool is_factor(const Factor_tables& t, std::int64_t f) { return f >= 1 && f <= t.nfact; }

bool is_at_factor(const Factor_tables& t, std::int64_t f) {
  return is_factor(t, f) && t.inter(inter_code, f) == fcode_at;
}

std::string name_of(const Factor_tables& t, std::int64_t f) {
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

// Refuses a term whose two sides do not suit the kind settled from the first term. After an at()
// factor, kind 1 needs units or a variance model on the right, and kind 2 needs a right side with
// nlev 0. Without at() on the left, kind 2 alone is accepted, and a negative left side is refused
// for both kinds.
void mixing_test(Error_handler& errh, const Factor_tables& t, std::int64_t term, std::int64_t kind) {
  const std::int64_t a = t.inter(inter_left, term);
  const std::int64_t b = t.inter(inter_right, term);
  const bool at = is_at_factor(t, a);
  const std::int64_t b_code = is_factor(t, b) ? t.inter(inter_code, b) : 0;
  const std::int64_t b_nlev = is_factor(t, b) ? t.nlev(b) : 0;
  const bool mixed = a < 0 || (at && kind == 1 && b_code != fcode_units && b_code != fcode_variance_model) ||
                     (at && kind == 2 && b_nlev != 0) || (at && kind != 1 && kind != 2) || (!at && kind != 2);
  if (mixed) {
    eht_add(errh, {.message = "you may not mix 1-way and 2-way R structures: " + name_of(t, term) +
                              " is not permitted",
                   .etype = etype_error,
                   .terminate = true});
  }
}

// Sections in the order of their at() levels; a section whose at() factor is
// on another variable than the one before it ends the sorting.
void sort_sections(Error_handler& errh, const Factor_tables& t, Term_list& l) {
  // Exchanges the first neighbouring pair found out of order and starts again from the front.
  // Levels 3, 1, 2 become 1, 3, 2 and then 1, 2, 3. The comparison is strict, so equal levels are
  // not exchanged and the loop ends. Groups move with their factors, because the group later
  // decides the sign in the list. Exchanges made before a failed verification are kept.
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::int64_t i = 2; i <= l.count; ++i) {
      const std::int64_t prev = t.inter(inter_code, l.factors(i - 1));
      const std::int64_t cur = t.inter(inter_code, l.factors(i));
      const bool verified = t.nlev(l.factors(i)) == 0 && is_at_factor(t, cur) && is_at_factor(t, prev) &&
                            t.inter(inter_column, cur) == t.inter(inter_column, prev);
      if (!verified) {
        eht_add(errh, "failed to verify order of sections", etype_notice);
        return;
      }
      if (t.inter(inter_argument, cur) < t.inter(inter_argument, prev)) {
        std::swap(l.factors(i), l.factors(i - 1));
        std::swap(l.groups(i), l.groups(i - 1));
        changed = true;
        break;
      }
    }
  }
}

}  // namespace

// Fills the residual list in two stages: a provisional copy of the terms first, then, once the
// checks have passed, the group signs, the used length and the term count. A refusal in between
// leaves term_count at 0.
void new_getrcov(Error_handler& errh, Communication& comm, Json_context& json, const Json_value* model,
                 const Model_parse_view& core, const New_getrcov_inputs& in) {
  Frame frame(errh, "NEW_GETRCOV");
  Factor_tables& t = core.factors;
  Residual_sections& r = core.residual;
  Model_parse_settings& s = core.model_parse;
  const std::int64_t ntrait = core.fit_job.ntrait;
  r.term_count = 0;
  r.residual_given = 0;
  r.kind = 0;

  const Json_value* residual = model != nullptr ? json_find_child(model, "residual") : nullptr;
  if (residual == nullptr) {
    if (!r.rcov.allocated()) r.rcov = Array1<std::int64_t>::sized(0);
    return;
  }
  r.residual_given = 1;

  Term_list l;
  Term_walk w{.t = t, .ntrt = core.fit_job.ntrait, .known = in.known, .initial_values = in.initial_values,
              .datasets = in.datasets};
  // Handing over the list makes the formula reader return the terms here instead of appending them
  // to the model's term table.
  parse_model_formula_from_jptr(errh, comm, json, residual, w, core.terms, &l);
  if (errh.terminate) return;
  const std::int64_t n = l.count;
  // The block needs n + 2 cells: the used length, the count and n factors. A list that is already
  // large enough is reused.
  if (!r.rcov.allocated() || r.rcov.size() < n + 2) {
    Array1<std::int64_t> grown = Array1<std::int64_t>::sized(n + 2);
    if (r.rcov.allocated()) {
      for (std::int64_t i = 1; i <= r.rcov.size(); ++i) grown(i) = r.rcov(i);
    }
    r.rcov = std::move(grown);
  }
  // The value 1 says that no block is in use yet; the true length is written at the end. Terms 7
  // and 9, with 9 in a linked group, finally give the cells 4, 2, 7, -9.
  r.rcov(1) = 1;
  r.rcov(2) = n;
  for (std::int64_t i = 1; i <= n; ++i) r.rcov(i + 2) = l.factors(i);
  if (n == 0) return;

  // Sigma parameterisation, from the first term's name.
  const std::string first = name_of(t, l.factors(1));
  const bool has_v = first.find("v(") != std::string::npos;
  const bool has_other = first.find("h(") != std::string::npos || first.find("us(") != std::string::npos ||
                         first.find("diag(") != std::string::npos;
  // With one term, a setting of -1 is raised to 1 for h(), us() or diag(), whereas v() leaves the
  // setting alone and gives a notice when it is not positive. With several terms, any of these
  // forms in the first name sets it to 1.
  if (n == 1) {
    if (!has_v) {
      if (has_other && s.sigma_setting == -1) {
        eht_add(errh, "gamma scale cannot be used when there are multiple error variances", etype_notice);
        s.sigma_setting = 1;
      }
    } else if (s.sigma_setting <= 0) {
      std::string text = "specify Sigma parameterization via the options";
      if (!comm.sa_like) text += ", by setting varscale to 1.0";
      eht_add(errh, text, etype_notice);
    }
  } else if (has_v || has_other) {
    s.sigma_setting = 1;
  }

  // The structure kind, from the first term.
  std::int64_t kind = 2;
  const std::int64_t q = l.factors(1);
  // Kind 1 needs at most one trait when the first term has levels of its own or a negative code. A
  // first term led by at() is judged by the code of its right side instead, whatever the number of
  // traits.
  if (t.nlev(q) < 1) {
    if (t.inter(inter_code, q) < 0) {
      if (ntrait <= 1) kind = 1;
    } else if (t.nlev(q) == 0 && t.inter(inter_left, q) > 0 && t.inter(inter_right, q) > 0 &&
               is_at_factor(t, t.inter(inter_left, q))) {
      // Sorting can change which term is first, so the list is copied again and the right side is
      // read only afterwards.
      sort_sections(errh, t, l);
      for (std::int64_t i = 1; i <= n; ++i) r.rcov(i + 2) = l.factors(i);
      const std::int64_t b = t.inter(inter_right, l.factors(1));
      if (is_factor(t, b) && t.inter(inter_code, b) < 0) kind = 1;
    }
  } else if (ntrait <= 1) {
    kind = 1;
  }
  r.kind = kind;

  const std::int64_t records = in.record_count.value_or(core.fit_job.records_stored);
  bool failed = false;
  // The loop goes on after a refusal so that further unsuitable terms are reported in the same
  // run. With more than one trait these checks are skipped. A term with its own levels must have
  // as many as there are records.
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::int64_t term = l.factors(i);
    const std::int64_t code = t.inter(inter_code, term);
    if (kind == 1 && (code == fcode_variance_model || code == fcode_units)) continue;
    if (ntrait > 1) continue;
    if (t.nlev(term) >= 1) {
      if (t.flevel(term) == records) continue;
      eht_add(errh, {.message = "unacceptable residual term: " + name_of(t, term), .etype = etype_error,
                     .terminate = true});
    }
    mixing_test(errh, t, term, kind);
    failed = failed || errh.terminate;
  }
  if (failed) return;

  // The sign is put on last and in rcov alone; the factors in l stay positive, as the checks above
  // use them as indexes.
  for (std::int64_t i = 1; i <= n; ++i) {
    if (l.groups(i) > 0) r.rcov(i + 2) = -l.factors(i);
  }
  r.rcov(1) = n + 2;
  r.term_count = n;
  // Only a zero mvterm is replaced; a value set earlier is kept.
  if (core.fit_job.mvterm == 0) core.fit_job.mvterm = -1;
}

}  // namespace tarvex
