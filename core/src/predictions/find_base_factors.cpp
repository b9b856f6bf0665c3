// The base factors of prediction: every model term of the current sub-model
// is walked down to the factors it is built on (references, interactions,
// and() pairs, mapped and grouped variables), and each factor met at the
// bottom becomes a template column of PFTAB (its standing factor, its key
// and its role in the model). Columns with the same standing factor merge.
//
// The walk reads the definition rows, which the model parse built; a walk that revisits
// factors without end (a faulty table) is stopped by a step bound and
// reported as an internal error rather than looping.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

using predict_detail::factor_name;
using predict_detail::is_factor;

// Function codes the walk treats by name.
constexpr std::int64_t code_reference = -40;
constexpr std::int64_t code_relationship = -8;
constexpr std::int64_t code_and = -12;
constexpr std::int64_t code_map = -5;
constexpr std::int64_t code_group_range = -26;
constexpr std::int64_t code_no_role = -9;
constexpr std::int64_t entry_none = -1;

using Column = std::array<std::int64_t, pftab_rows + 1>;  // rows 1..8

struct Walk {
  const Prediction_model& model;
  const Factor_tables& t;
  std::vector<Column> cols;  // template columns, 0-based

  std::int64_t flevel(std::int64_t f) const { return t.flevel(f); }
  std::int64_t nlev(std::int64_t f) const { return t.nlev(f); }

  void add(const Column& c) {
    for (Column& e : cols) {
      if (e[pft_factor] != c[pft_factor]) continue;
      for (std::int64_t r = pft_count; r <= pft_work; ++r)
        if (e[r] == 0) e[r] = c[r];
      return;
    }
    cols.push_back(c);
  }

  // The role of a relationship-matrix factor.
  void relationship_base(std::int64_t f, bool random) {
    Column c{};
    std::int64_t first = f;
    for (std::int64_t j = 1; j <= f; ++j)
      if (t.inter(inter_code, j) == code_relationship) {
        first = j;
        break;
      }
    c[pft_factor] = first;
    c[pft_key] = 0;
    if (random)
      c[pft_weights] = flevel(f);
    else if (flevel(f) == 1)
      c[pft_count] = 1;
    else
      c[pft_average] = flevel(f);
    add(c);
  }

  void make_base(std::int64_t f, bool random) {
    const std::int64_t c = t.inter(inter_code, f);
    const std::int64_t e = t.inter(inter_column, f);
    Column col{};
    std::int64_t found = 0;
    bool group = false;
    for (std::int64_t j = 1; j < f; ++j) {
      if (nlev(j) == 1 && t.inter(inter_column, j) == e % 1000) {
        found = j;
        break;
      }
      if (c == code_group_range && nlev(j) > 1 && t.inter(inter_column, j) <= e &&
          e < t.inter(inter_column, j) + nlev(j)) {
        found = j;
        group = true;
        break;
      }
    }
    col[pft_factor] = found != 0 ? found : f;
    const std::int64_t v = found == 0 ? e : group ? t.inter(inter_column, found) : e % 1000;
    col[pft_key] = (v + 1) % 1000;
    const std::int64_t role_row = random ? pft_weights : pft_average;
    if (nlev(f) >= 2) {
      col[role_row] = -nlev(f);
    } else if (c == -3) {
      col[pft_work] = f;
    } else if (c == -7 || c == -13 || c == -24 || c == -34) {
      col[pft_work] = f;
    } else if (c == code_map) {
      col[role_row] = f;
    } else if (c == code_no_role) {
    } else if (flevel(f) == 1 && t.inter(inter_argument, f) >= 0) {
      col[pft_count] = f;
    } else {
      col[role_row] = f;
    }
    add(col);
  }

  void warn_ignored(Error_handler& errh, std::int64_t f) {
    eht_add(errh, {.message = factor_name(t, f) + " is ignored for prediction", .etype = etype_warning,
                   .ecode = ehc_invalid_syntax});
  }

  // One model term from factor f. False when the walk had to be stopped.
  bool term(Error_handler& errh, std::int64_t f, bool random) {
    std::vector<std::int64_t> stack;
    const std::int64_t bound = 8 * t.nfact + 16;
    for (std::int64_t steps = 0;; ++steps) {
      if (steps > bound || !is_factor(t, f)) {
        eht_add(errh, {.message = "the factor table leads the prediction base-factor walk outside its factors "
                                  "(factor " + std::to_string(f) + ")",
                       .etype = etype_internal});
        return false;
      }
      const std::int64_t c = t.inter(inter_code, f);
      const std::int64_t e = t.inter(inter_column, f);
      bool made = false;
      if (c == code_reference) {
        if (e == 0) return true;
        f = e;
        continue;
      } else if (c == code_relationship) {
        relationship_base(f, random);
        made = true;
      } else if (nlev(f) == 0 && c > 0) {
        if (t.inter(inter_right, f) > 0) {
          stack.push_back(t.inter(inter_right, f));
          f = c;
          continue;
        }
        if (e != entry_none) {
          warn_ignored(errh, f);
          return true;
        }
        make_base(f, random);
        made = true;
      } else if (c == -3 || c == -7 || c == -34 || c == -24 || c == -13 || c == -10) {
        make_base(f, random);
        made = true;
      } else if (c == code_and) {
        f = t.inter(inter_base, f);
        continue;
      } else if (c == code_map) {
        if (e > 1000) stack.push_back(e / 1000);
        make_base(f, random);
        made = true;
      } else if (c < -3) {
        // Other derived variables stand for the data variable they are built on.
        if (nlev(f) == 0 && e != entry_none) {
          warn_ignored(errh, f);
          return true;
        }
        std::int64_t j = 0;
        for (std::int64_t k = 1; k < f; ++k)
          if (t.inter(inter_column, k) == e) {
            j = k;
            break;
          }
        if (j != 0) {
          f = j;
          continue;
        }
        make_base(f, random);
        made = true;
      } else {
        // Plain variables (codes 0, -1, -2, and data variables with levels).
        if (nlev(f) == 0 && e != entry_none) {
          warn_ignored(errh, f);
          return true;
        }
        make_base(f, random);
        made = true;
      }
      if (made) {
        if (stack.empty()) return true;
        f = stack.back();
        stack.pop_back();
      }
    }
  }
};

bool checked_columns(std::int64_t n, std::int64_t blocks, std::int64_t& columns) {
  return !__builtin_mul_overflow(n, blocks, &columns) && columns <= max_request_pool;
}

}  // namespace

void find_base_factors(Error_handler& errh, const Prediction_model& model, Prediction_requests& r) {
  Frame frame(errh, "FIND_BASE_FACTORS");
  const Factor_tables& t = model.factors;
  const Term_table& terms = model.terms;
  const std::int64_t n = std::max(terms.nfactp, t.nfact);
  std::int64_t columns = 0;
  std::int64_t blocks = 0;
  if (__builtin_add_overflow(r.npstmt, 1, &blocks) || !checked_columns(n, blocks, columns) ||
      !r.pftab.try_allocate(1, pftab_rows, 1, columns, 0)) {
    std::int64_t asked = 0;
    if (__builtin_mul_overflow(n, r.npstmt + 2, &asked)) asked = -1;
    eht_add_alloc_fail(errh, asked);
    return;
  }
  r.nbasef = 0;
  Walk w{.model = model, .t = t, .cols = {}};
  for (std::int64_t i = 1; i <= terms.nfactp; ++i) {
    const std::int64_t sub = terms.submds.allocated() && i <= terms.submds.ubound() ? terms.submds(i) : 0;
    if (!(sub < 1 || sub == model.submodel)) continue;
    const auto has_gamma = [&](std::int64_t k) {
      return terms.gammas.allocated() && k >= 1 && k <= terms.gammas.ubound() && terms.gammas(k) != 0.0;
    };
    bool random = has_gamma(i);
    // An overlay term (and) has no variance of its own: its effects are those
    // of the term before it.
    const std::int64_t f = terms.neword(i);
    if (!random && f >= 1 && f <= t.nfact && f <= t.inter.columns() && t.inter(inter_code, f) == fcode_and)
      random = has_gamma(i - 1);
    if (!w.term(errh, f, random)) return;
  }
  r.nbasef = static_cast<std::int64_t>(w.cols.size());
  std::int64_t needed = 0;
  if (!checked_columns(r.nbasef, blocks, needed)) {
    eht_add_alloc_fail(errh, -1);
    return;
  }
  if (needed > columns) {
    Array2<std::int64_t> wider;
    if (!wider.try_allocate(1, pftab_rows, 1, needed, 0)) {
      eht_add_alloc_fail(errh, needed);
      return;
    }
    r.pftab = std::move(wider);
  }
  for (std::int64_t m = 1; m <= r.nbasef; ++m)
    for (std::int64_t row = 1; row <= pftab_rows; ++row) r.pftab(row, m) = w.cols[static_cast<std::size_t>(m - 1)][row];
}

}  // namespace tarvex
