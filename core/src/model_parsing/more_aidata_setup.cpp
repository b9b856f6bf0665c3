// The layout of the mixed-model equations from the final term order: the
// equation count, the end of the dense block, the first random term, the
// per-term constraint codes and sizes, and the shrink factor of the first
// variance-parameter update. Terms that cannot be fitted are refused.
#include <string>

#include "model_parsing/model_parse.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// A gamma equal to this value stands for a ratio that is not known. It is compared exactly, so it
// has to be stored unaltered; random_term then closes the dense block without counting the term as
// random.
inline constexpr double missing_ratio = -1e-37;

std::string name_of(const Factor_tables& t, std::int64_t f) {
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

}  // namespace

// Walks the term order once, with j as the position in neword and f as its factor. The layout must
// come in freshly reset: per-term arrays that are still allocated end the call with an error. The
// equation count starts at 1, so it stays one above the sum of the sizes laid out so far.
void more_aidata_setup(Error_handler& errh, Communication& /*comm*/, const Model_parse_view& core) {
  Frame frame(errh, "MORE_AIDATA_SETUP");
  Factor_tables& t = core.factors;
  Term_table& terms = core.terms;
  Equation_layout& e = core.layout;
  const std::int64_t dense_limit = core.dense;

  if (e.term_constraint_codes.allocated() || e.term_sizes.allocated()) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = t.nfact});
    return;
  }
  const std::int64_t n = std::max<std::int64_t>(t.nfact, 0);
  e.work = Array1<std::int64_t>::sized(n);
  e.term_constraint_codes = Array1<std::int64_t>::sized(n);
  e.term_sizes = Array1<std::int64_t>::sized(n);

  e.equation_count = 1;
  e.dense_end = 1;
  e.random_term_counter = 1;
  e.first_random_term = 0;
  std::int64_t y = 0;
  std::int64_t last = 0;

  // Takes s equations into the dense block if they still fit. The first term that does not fit
  // sets y to the limit, which makes the test fail for later terms too, so the block stays
  // contiguous. With a limit of 10 and sizes 4, 3, 5, 1, the dense end goes 1, 5, 8; then 5 + 8
  // exceeds 10, and the last term gives 1 + 8 + 10 and stays out although it is small.
  auto fixed_term = [&](std::int64_t s) {
    if (dense_limit < s + e.dense_end + y) {
      y = dense_limit;
    } else {
      e.dense_end += s;
    }
  };
  // A term with a nonzero gamma closes the dense block for the terms after it, even when its ratio
  // is missing.
  auto random_term = [&](std::int64_t j, double gamma) {
    y = dense_limit;
    if (gamma != missing_ratio) {
      if (e.first_random_term == 0) e.first_random_term = j;
      ++e.random_term_counter;
    }
  };
  auto null_term = [&](std::int64_t f, double gamma) {
    eht_add(errh, {.message = name_of(t, f) + " is null model term, with a non zero gamma, gamma = " +
                              to_string_real_wp(gamma),
                   .etype = etype_error,
                   .terminate = true});
  };

  const std::int64_t len = terms.neword.allocated() ? terms.neword.size() : 0;
  for (std::int64_t j = 1; j <= len; ++j) {
    const std::int64_t f = terms.neword(j);
    if (f <= 0) continue;
    last = j;
    // Both bounds are tested before f and j index the factor tables and the per-term arrays, which
    // hold n cells.
    if (f > t.nfact || j > n) {
      eht_add(errh, "term " + std::to_string(j) + " names factor " + std::to_string(f) + " of " +
                        std::to_string(t.nfact),
              etype_internal);
      return;
    }
    const std::int64_t s = t.flevel(f);
    const std::int64_t c = t.inter(inter_code, f);
    const double gamma = terms.gammas(j);
    e.term_constraint_codes(j) = t.facflg(f);
    e.term_sizes(j) = s;
    if (c == fcode_pedigree) {
      // A pedigree term with zero gamma is laid out as fixed and leaves before the null-term test,
      // so it may be empty; with a nonzero gamma it needs at least one level.
      if (gamma == 0.0) {
        e.equation_count += s;
        fixed_term(s);
        continue;
      }
      t.inter(inter_argument, f) = 1;
      if (s < 1) {
        null_term(f, gamma);
        return;
      }
      e.equation_count += s;
      random_term(j, gamma);
      continue;
    }
    if (c == fcode_known_matrix && t.inter(inter_argument, f) >= core.fit_job.relationship_id_count) {
      eht_add(errh, {.message = "no .giv file for " + name_of(t, f), .etype = etype_error, .terminate = true});
      return;
    }
    if (s < 1 && gamma != 0.0) {
      null_term(f, gamma);
      return;
    }
    if (c == fcode_and) {
      // An and() term adds to equations already laid out, so its size may not exceed their number.
      // After terms of sizes 1 and 4 the count is 6: an and() of 5 levels passes and one of 6 is
      // refused. It gets size 0 and gamma 0 and leaves the equation count as it was.
      if (s >= e.equation_count) {
        eht_add(errh, {.message = "invalid model term: " + name_of(t, f) + " [" + std::to_string(e.equation_count) +
                                  ", " + std::to_string(s) + ", " + std::to_string(j) + "]",
                       .etype = etype_error,
                       .terminate = true});
        return;
      }
      e.term_sizes(j) = 0;
      terms.gammas(j) = 0.0;
      fixed_term(0);
      continue;
    }
    e.equation_count += s;
    if (gamma == 0.0) {
      fixed_term(s);
    } else {
      random_term(j, gamma);
    }
  }
  // Without a random term of known ratio, the last used position stands in; it is 0 when the table
  // has no terms.
  if (e.random_term_counter == 1) e.first_random_term = last;
  e.dense_end_before_gdense = e.dense_end;
  if (core.gdense > 0) e.dense_end += core.gdense;
  // Trailing positions without a factor are dropped from the term count, while gaps before the
  // last used one stay counted.
  terms.nfactp = last;

  // The three rules run from weakest to strongest: the default fills only a zero factor, a limit
  // below 3 iterations overrides it, and the family codes override both. The float literals keep
  // the single-precision values, which differ slightly from the double 0.316, 0.3 and 0.01.
  if (e.shrink_factor == 0.0) {
    e.shrink_factor = core.fit_job.ntrait < 2 ? static_cast<double>(0.316f) : static_cast<double>(0.3f);
  }
  if (core.maxiterations < 3 && core.maxiterations != maxiterations_not_given) e.shrink_factor = 1.0;
  if (core.fit_job.family_codes[0] + core.fit_job.family_codes[1] > 2) e.shrink_factor = static_cast<double>(0.01f);
}

}  // namespace tarvex
