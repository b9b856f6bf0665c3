// The prediction design (see the header). Cells of a statement are stepped
// with the first classified factor slowest; the terms of a cell are walked in
// equation order, an interaction through its components with the last
// component varying fastest, as the design rows number the term's levels.
#include "predictions/g5vprd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "design/covariate_transforms.hpp"
#include "design/subsetfac.hpp"
#include "predictions/association.hpp"
#include "predictions/cell_odometer.hpp"
#include "predictions/present_table.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;
using tylinklist::Linklist;

constexpr double missing_value = -1e-37;
constexpr i64 statement_all_abandoned = -4;   // every statement's status when the set-up fails
constexpr i64 code_single_relationship = -8;  // a one-level relationship factor: the constant term
constexpr i64 most_cells = 50'000;            // the request reader's cumulative limit
constexpr i64 code_at_level = -15;            // one equation, for the records at one level of a factor
constexpr i64 code_structured = -40;          // a variance model over the factor its wrapped row names
constexpr i64 code_polynomial = -7;           // orthogonal polynomials of a variable
constexpr i64 code_legendre = -13;            // Legendre polynomials of a variable
constexpr i64 code_distinct = -5;             // the distinct values of a variable as the levels of a factor

bool is_polynomial(i64 code) { return code == code_polynomial || code == code_legendre; }
// Kinds of model term whose cell coefficients are defined but not formed in
// this build (value maps, markers, bisquare bases, family maps, subsets by
// level): a statement over them stops the job naming the term. Any other
// kind not formed here has no coefficients at all, and its statement is
// left out with a warning while the fit goes on.
bool has_unformed_rule(i64 code) {
  return code == -25 || code == -26 || code == -27 || code == -31 || code == fcode_fam || code == -35 ||
         code == fcode_group || code == -38 || code == -39;
}
// A transformed covariate: one equation, the transformation of its
// variable's value.
bool is_transformed(const Factor_tables& t, i64 f) {
  const i64 c = t.inter(inter_code, f);
  return (covariate_transform::is_transform(c) || c == covariate_transform::code_pow) && t.nlev(f) == 1 &&
         t.flevel(f) == 1;
}
// A factor read through the levels of a base factor: a contrast covariate
// (one value per base level), a subset of the base levels, or groups of
// them; its values are held in the known-matrix store.
bool is_derived(i64 code) { return code == fcode_contrast_fixed || code == fcode_subset || code == fcode_group; }

bool is_factor(const Factor_tables& t, i64 f) { return f >= 1 && f <= t.nfact && f <= t.inter.columns(); }

std::string name_of(const Factor_tables& t, i64 f) {
  if (!is_factor(t, f) || f > t.facnam.a.ubound()) return "factor " + std::to_string(f);
  std::string s = t.facnam.a(f);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One component's contribution: (level, coefficient) pairs.
using Contribution = std::vector<std::pair<i64, double>>;

struct Design_run {
  Error_handler& errh;
  const Prediction_design_inputs& in;
  Prediction_requests& r;
  Prediction_design& d;
  std::vector<i64> hint;  // per equation: the element it received last
  // The first level value of the statement that lies outside its factor.
  std::string out_of_range;
  // Set by cell_vector() when the statement cannot be predicted: the
  // warning's lines; the statement is then left out.
  std::vector<std::string> abandoned;
  i64 abandoned_type = etype_warning;
  // The job's associated factors and their weights in the current cell.
  const Association* association = nullptr;
  std::vector<std::vector<double>> association_w;
  bool two_associated_warned = false;  // per statement
  // Per base factor (index k): the sum of the statement's averaging weights
  // of it when that sum is not 1, else 1. A term that does not average over
  // such a factor with its weights is scaled by the sum, so that the
  // prediction is the weighted sum the weights ask for.
  std::vector<double> weight_sum;
  bool scaled = false;
  // The entry of the association list that base factor k is; -1 when none.
  i64 associated(i64 k) const {
    if (association == nullptr) return -1;
    for (std::size_t q = 0; q < association->entries.size(); ++q)
      if (association->entries[q].base == k) return static_cast<i64>(q);
    return -1;
  }
  // Set by components(): the term has equations past those of its design
  // rows.
  bool trailing_equations = false;
  // Set by components(): the components of a kind without coefficients.
  std::vector<i64> no_rule;
  // The warning that leaves statement ip out for component f of model term
  // i, a kind without coefficients.
  void abandon_for_kind(i64 ip, i64 i, i64 f) {
    const auto text = [](i64 v) { return std::to_string(v); };
    abandoned = {"aborting predict statement " + text(ip),
                 "factor: " + name_of(t(), f) + ", number of levels: " + text(t().nlev(f)) + ", iterm: " + text(f) +
                     ", tyfact: " + text(i <= in.random.ubound() ? in.random(i) : 0) +
                     ", nlev: " + text(t().flevel(f)) + ", inter: " + text(t().inter(inter_code, f)) + " " +
                     text(t().inter(inter_link, f)) + " " + text(t().inter(inter_column, f)) + " " +
                     text(t().inter(inter_argument, f))};
  }
  // Transformed covariates whose value at a cell was out of their range
  // (taken as 0).
  i64 invalid_transforms = 0;

  const Factor_tables& t() const { return in.factors; }

  // The components of a term's factor in reading order; false (with the
  // reason in d.unsupported) when a component is of a kind not formed here.
  bool components(i64 f, std::vector<i64>& out, int depth) {
    if (!is_factor(t(), f) || depth > 64) {
      d.unsupported = "a term whose factor table is inconsistent";
      return false;
    }
    if (t().nlev(f) == 0 && t().inter(inter_left, f) > 0) {
      if (t().inter(inter_left_levels, f) < 0 || t().inter(inter_right, f) <= 0) {
        d.unsupported = "conditional terms (" + name_of(t(), f) + ")";
        return false;
      }
      return components(t().inter(inter_left, f), out, depth + 1) &&
             components(t().inter(inter_right, f), out, depth + 1);
    }
    const i64 c = t().inter(inter_code, f);
    if (c == code_structured) {
      // A variance model over a factor (diag, us, fa, ...) codes the records
      // as the factor it names; equations beyond that factor's levels (the
      // common factors of a factor-analytic model) are never in a design
      // row, so no cell holds them.
      const i64 named = t().inter(inter_wrapped, f);
      if (!is_factor(t(), named) || t().flevel(f) < t().flevel(named)) {
        d.unsupported = "model terms of the kind of " + name_of(t(), f);
        return false;
      }
      if (t().flevel(f) > t().flevel(named)) trailing_equations = true;
      return components(named, out, depth + 1);
    }
    const bool data_variable = t().nlev(f) == 1 && c > 0;
    const bool constant = c == code_single_relationship && t().flevel(f) == 1;
    // The factor over the responses shares the constant's code; its levels
    // are the responses.
    const bool responses = c == fcode_trait && t().flevel(f) >= 2 && t().nlev(f) == 0;
    const bool level_condition = c == code_at_level && t().nlev(f) == 1 && t().flevel(f) == 1;
    // A factor whose effects are correlated by a known matrix (a relationship
    // matrix read from a file): its records are coded at the factor's level.
    const bool known_matrix = c == fcode_known_matrix && t().nlev(f) == 1 && t().flevel(f) >= 2;
    // A factor on the pedigree: its levels are the pedigree's identities,
    // those without records included, and a record is coded at its own.
    const bool pedigree = c == fcode_pedigree && t().nlev(f) == 1 && t().flevel(f) >= 1;
    const bool derived = is_derived(c) && t().nlev(f) == 1 && t().inter(inter_known_position, f) >= 1;
    const bool smooth =
        (c == fcode_spline || is_polynomial(c) || c == code_distinct) && t().nlev(f) == 0 &&
        t().inter(inter_column, f) >= 0 &&
        (t().inter(inter_column, f) < 1000 || (c == code_distinct && is_factor(t(), second_coordinate(f))));
    if (!data_variable && !constant && !responses && !level_condition && !known_matrix && !pedigree && !smooth && !derived &&
        !is_transformed(t(), f)) {
      if (has_unformed_rule(c)) {
        d.unsupported = "model terms of the kind of " + name_of(t(), f);
        return false;
      }
      // No coefficients: the cell loop leaves the statement out, unless the
      // term is left out as random anyway.
      no_rule.push_back(f);
    }
    out.push_back(f);
    return true;
  }

  // The factor of the second coordinate of a two-coordinate factor of
  // distinct points (its data entry carries that factor in the thousands).
  i64 second_coordinate(i64 f) const { return t().inter(inter_column, f) / 1000; }

  // The template column of the base factor that leaf factor f stands for.
  i64 base_of(i64 f) const {
    for (i64 k = 1; k <= r.nbasef; ++k)
      if (r.pftab(pft_factor, k) == f) return k;
    if (t().nlev(f) >= 1 || t().inter(inter_code, f) == fcode_spline || t().inter(inter_code, f) == code_distinct ||
        is_polynomial(t().inter(inter_code, f))) {
      const i64 key = (t().inter(inter_column, f) + 1) % 1000;
      for (i64 k = 1; k <= r.nbasef; ++k)
        if (r.pftab(pft_key, k) == key && key != 0) return k;
    }
    return 0;
  }

  // The basis of spline factor f at x: the rows of the two design points
  // around x interpolated linearly; the end rows beyond the ends. False
  // (with the reason in d.unsupported) when the stored basis is not there.
  bool spline_row(i64 f, double x, Contribution& part) { return spline_basis(f, x, 0, part); }
  bool spline_row_at(i64 f, i64 row, Contribution& part) { return spline_basis(f, 0.0, row, part); }
  // The stored design points and basis rows of factor f (a spline or
  // polynomial term) with the position after its points in `start`, or
  // nullptr (with the reason in d.unsupported) when they are not there.
  const Array1<double>* stored_basis(i64 f, i64& start) {
    const i64 columns = t().flevel(f), n = t().inter(inter_argument, f), link = t().inter(inter_link, f);
    const Array2<i64>* reg = in.basis_register;
    const Ainv_mtxs* store = in.known;
    const Array1<double>* values = nullptr;
    if (reg != nullptr && store != nullptr && reg->allocated() && link >= 1 && link <= reg->ubound2()) {
      const i64 p = (*reg)(1, link);
      start = (*reg)(2, link);
      if (p >= 1 && p <= store->mused && p <= store->m.ubound()) values = &store->m(p).ainv;
    }
    i64 need = 0;
    if (values == nullptr || !values->allocated() || n < 1 || columns < 1 || start < n ||
        __builtin_mul_overflow(n, columns, &need) || __builtin_add_overflow(need, start, &need) ||
        values->lbound() > 1 || need > values->ubound()) {
      d.unsupported = "the stored basis of " + name_of(t(), f);
      return nullptr;
    }
    return values;
  }
  // Row `row` of the basis when it is 1 or more, else the basis at x.
  bool spline_basis(i64 f, double x, i64 row, Contribution& part) {
    const i64 columns = t().flevel(f), n = t().inter(inter_argument, f);
    i64 start = 0;
    const Array1<double>* values = stored_basis(f, start);
    if (values == nullptr) return false;
    const Array1<double>& v = *values;
    const auto point = [&](i64 a) { return v(start - n + a); };
    const auto basis = [&](i64 a, i64 j) { return v(start + (a - 1) * columns + j); };
    i64 a = 1;
    double u = 1.0;  // the share of row a; row a + 1 takes the rest
    if (row >= 1) {
      a = std::min(row, n);
    } else if (x >= point(n)) {
      a = n;
    } else if (x > point(1)) {
      i64 lo = 1, hi = n;  // point(lo) < x < point(hi)
      while (hi - lo > 1) {
        const i64 mid = lo + (hi - lo) / 2;
        (point(mid) <= x ? lo : hi) = mid;
      }
      a = lo;
      u = (point(a + 1) - x) / (point(a + 1) - point(a));
      if (1.0 - u < 1e-10) u = 1.0;
    }
    for (i64 j = 1; j <= columns; ++j) {
      const double b = u == 1.0 ? basis(a, j) : u * basis(a, j) + (1.0 - u) * basis(a + 1, j);
      if (b != 0.0) part.emplace_back(j, b);
    }
    return true;
  }

  // The polynomial columns of factor f at x. Each column is a polynomial in
  // x of degree below the number of columns, so Lagrange interpolation
  // through that many + 1 design points (the nearest to x) gives it exactly,
  // at a design point its stored row.
  bool polynomial_row(i64 f, double x, Contribution& part) {
    const i64 columns = t().flevel(f), n = t().inter(inter_argument, f);
    i64 start = 0;
    const Array1<double>* values = stored_basis(f, start);
    if (values == nullptr) return false;
    const Array1<double>& v = *values;
    const auto point = [&](i64 a) { return v(start - n + a); };
    const auto basis = [&](i64 a, i64 j) { return v(start + (j - 1) * n + a); };
    // The design points are ascending: the window of m nearest ones.
    const i64 m = std::min(n, columns + 1);
    i64 lo = 1;
    while (lo + m <= n && std::abs(point(lo + m) - x) < std::abs(point(lo) - x)) ++lo;
    for (i64 a = lo; a < lo + m; ++a)
      if (point(a) == x) {
        for (i64 j = 1; j <= columns; ++j)
          if (basis(a, j) != 0.0) part.emplace_back(j, basis(a, j));
        return true;
      }
    std::vector<double> weight(static_cast<std::size_t>(m), 1.0);
    for (i64 a = 0; a < m; ++a)
      for (i64 b = 0; b < m; ++b)
        if (a != b) weight[static_cast<std::size_t>(a)] *= (x - point(lo + b)) / (point(lo + a) - point(lo + b));
    for (i64 j = 1; j <= columns; ++j) {
      double value = 0.0;
      for (i64 a = 0; a < m; ++a) value += weight[static_cast<std::size_t>(a)] * basis(lo + a, j);
      if (value != 0.0) part.emplace_back(j, value);
    }
    return true;
  }

  // The level of a factor of distinct values whose value is nearest to x
  // (beyond the midpoint of two neighbours, the upper one); 0 when the
  // stored values are not there.
  // The stored points of factor f of distinct values (`per_point`
  // coordinates each, point a's coordinate c at values(start + per_point *
  // (a - 1) + c)), or nullptr (with the reason in d.unsupported).
  const Array1<double>* stored_points(i64 f, i64 per_point, i64& start) {
    const i64 n = t().flevel(f), link = t().inter(inter_link, f);
    const Array2<i64>* reg = in.basis_register;
    const Ainv_mtxs* store = in.known;
    const Array1<double>* values = nullptr;
    i64 end = 0;
    if (reg != nullptr && store != nullptr && reg->allocated() && link >= 1 && link <= reg->ubound2()) {
      const i64 p = (*reg)(1, link);
      end = (*reg)(2, link);
      if (p >= 1 && p <= store->mused && p <= store->m.ubound()) values = &store->m(p).ainv;
    }
    i64 span = 0;
    if (values == nullptr || !values->allocated() || n < 1 || __builtin_mul_overflow(n, per_point, &span) ||
        end < span || values->lbound() > 1 || end > values->ubound()) {
      d.unsupported = "the stored values of " + name_of(t(), f);
      return nullptr;
    }
    start = end - span;
    return values;
  }

  // A random term's averaged component, not named in a use list, is left
  // out when the statement excludes random terms, and by default when its
  // base factor k occurs in no fixed term.
  bool left_out_as_random(bool random, bool used, i64 ip, i64 k) const {
    if (!random || used) return false;
    const i64 mode = r.nptabl(npt_random, ip);
    return mode == -1 || (mode == 1 && r.pftab(pft_average, k) == 0);
  }

  // The values of derived factor f (is_derived), or nullptr (with the reason
  // in d.unsupported).
  const Array1<double>* derived_values(i64 f) {
    const i64 p = t().inter(inter_known_position, f);
    const Ainv_mtxs* store = in.known;
    if (store == nullptr || p < 1 || p > store->mused || p > store->m.ubound() || !store->m(p).ainv.allocated()) {
      d.unsupported = "the stored values of " + name_of(t(), f);
      return nullptr;
    }
    return &store->m(p).ainv;
  }

  // The contribution of derived factor f at base level j: the contrast's
  // value on its equation, or the subset's or group's level (nothing when
  // the level is outside them).
  void derived_at(i64 f, const Array1<double>& v, i64 j, double weight, Contribution& part) const {
    const i64 n = t().inter(inter_argument, f), code = t().inter(inter_code, f);
    if (code == fcode_contrast_fixed) {
      if (j >= 1 && j <= n && j >= v.lbound() && j <= v.ubound() && v(j) != 0.0) part.emplace_back(1, weight * v(j));
      return;
    }
    const auto x = static_cast<double>(j);
    const i64 level = code == fcode_group ? groupfac(x, v, n) : subsetfac(x, v, n);
    if (level >= 1 && level <= t().flevel(f)) part.emplace_back(level, weight);
  }

  // Equal entries of a contribution merged, in level order.
  static void merge(Contribution& part) {
    std::sort(part.begin(), part.end());
    Contribution out;
    for (const auto& [j, c] : part) {
      if (!out.empty() && out.back().first == j) {
        out.back().second += c;
      } else {
        out.emplace_back(j, c);
      }
    }
    part = std::move(out);
  }

  // The level of factor f of distinct values that x falls on: beyond the
  // midpoint of two consecutive values, the upper one. 0 (with the reason in
  // d.unsupported) when the values are not there.
  i64 nearest_level(i64 f, double x) {
    i64 start = 0;
    const Array1<double>* values = stored_points(f, 1, start);
    if (values == nullptr) return 0;
    const i64 n = t().flevel(f);
    const auto point = [&](i64 a) { return (*values)(start + a); };
    i64 j = 1;
    while (j < n && x > 0.5 * (point(j) + point(j + 1))) ++j;
    return j;
  }

  // The point of two-coordinate factor f nearest to (x, y) in squared
  // distance (the first of equals); a point closer than 1e-10 ends the
  // search. 0 (with the reason in d.unsupported) when the points are not
  // there.
  i64 nearest_point(i64 f, double x, double y) {
    constexpr double coincident = 1e-10;
    i64 start = 0;
    const Array1<double>* values = stored_points(f, 2, start);
    if (values == nullptr) return 0;
    i64 best = 0;
    double least = 0.0;
    for (i64 a = 1; a <= t().flevel(f); ++a) {
      const double dx = x - (*values)(start + 2 * a - 1), dy = y - (*values)(start + 2 * a);
      const double dist = dx * dx + dy * dy;
      if (best == 0 || dist < least) {
        best = a;
        least = dist;
      }
      if (dist < coincident) break;
    }
    return best;
  }

  // The mean of the data variable of factor f; false (with the reason in
  // d.unsupported) when the summary does not hold it.
  bool variable_mean(i64 f, double& mean) {
    const i64 field = t().inter(inter_column, f) + 1;
    const Array2<double>* cs = in.column_summary;
    if (cs == nullptr || !cs->allocated() || cs->rows() < 2 || field < 1 || field > cs->columns()) {
      d.unsupported = "the mean of " + name_of(t(), f);
      return false;
    }
    mean = (*cs)(2, field);
    return true;
  }

  // The mean of the basis rows of spline factor f over its design points.
  bool spline_rows_mean(i64 f, Contribution& part) {
    const i64 n = t().inter(inter_argument, f);
    std::vector<double> sum(static_cast<std::size_t>(std::max<i64>(t().flevel(f), 0) + 1), 0.0);
    Contribution row;
    for (i64 a = 1; a <= n; ++a) {
      row.clear();
      if (!spline_row_at(f, a, row)) return false;
      for (const auto& [j, b] : row) sum[static_cast<std::size_t>(j)] += b;
    }
    for (std::size_t j = 1; j < sum.size(); ++j)
      if (sum[j] != 0.0) part.emplace_back(static_cast<i64>(j), sum[j] / static_cast<double>(n));
    return true;
  }

  void savecol(i64 e, i64 column, double x) {
    if (e < 1 || e > in.neq || x == 0.0) return;
    Linklist& head = d.rows(e);
    if (head.key == 0) {
      head = Linklist{.key = column, .next = 0, .value = x};
      hint[static_cast<std::size_t>(e)] = e;
      return;
    }
    const i64 last = hint[static_cast<std::size_t>(e)];
    if (d.rows(last).key == column) {
      d.rows(last).value += x;
      return;
    }
    const i64 h = tylinklist::take_element(errh, d.rows, d.used);
    if (errh.terminate) return;
    d.rows(h) = Linklist{.key = column, .next = 0, .value = x};
    d.rows(last).next = h;
    hint[static_cast<std::size_t>(e)] = h;
  }

  // Takes back every column from `first` on: the rows end before them.
  void drop_columns(i64 first) {
    for (i64 e = 1; e <= in.neq; ++e) {
      Linklist& head = d.rows(e);
      if (head.key == 0) continue;
      if (head.key >= first) {
        head = Linklist{};
        hint[static_cast<std::size_t>(e)] = e;
        continue;
      }
      i64 p = e;
      while (d.rows(p).next != 0 && d.rows(d.rows(p).next).key < first) p = d.rows(p).next;
      d.rows(p).next = 0;
      hint[static_cast<std::size_t>(e)] = p;
    }
  }

  // How a phase of cell_vector() leaves the term or the statement.
  enum class Cell_step {
    next,       // the phase is done: go on with the term
    pass,       // the phase does not take this component: the next one does
    ignored,    // the term is left out of the cell
    abandoned,  // the statement ends here (cell_vector() returns true)
    failed,     // the statement cannot be formed (cell_vector() returns false)
  };

  // One model term of the cell being formed.
  struct Term_cell {
    i64 i = 0;            // the model term
    i64 size = 0;         // the number of its equations
    i64 term_offset = 0;  // the equation before its first
    bool used = false;    // the statement's selection names the term
    bool random = false;
    // The factor whose components form the term (for an overlay, the
    // factor it carries), the overlay's coefficient and whether the term
    // is an overlay.
    i64 factor = 0;
    double overlay = 1.0;
    bool overlaid = false;
    std::vector<i64> comps;
    std::vector<Contribution> parts;
    // The associated components of the term: (component, list entry).
    std::vector<std::pair<std::size_t, i64>> met;
    // The base factors the term averages with the statement's weights.
    std::vector<i64> weighted;
  };

  // One component of a term: the base factor it reads, the cell's value of
  // that factor and the part being formed.
  struct Component_cell {
    i64 f = 0;
    i64 L = 0;
    i64 k = 0;
    double x = 0.0;
    i64 col = 0;
    bool own_weights = false;
    bool at_level = false;
    i64 base_levels = 0;
    i64 at = 0;
    Contribution part;
  };

  // No entry of `met` carries a list's weight.
  static constexpr std::size_t no_carrier = std::numeric_limits<std::size_t>::max();

  // The list (1 or 2) of the association that entry q of `met` belongs to.
  int list_of(const Term_cell& tc, std::size_t q) const {
    return association->entries[static_cast<std::size_t>(tc.met[q].second)].list == 2 ? 2 : 1;
  }

  // Term i's equations, whether the statement uses it and whether it is
  // random, and its components. Ignored when the term lies outside the
  // submodel or the statement's selection leaves it out.
  Cell_step open_term(i64 selection, i64 i, i64& offset, Term_cell& tc) {
    tc.i = i;
    const i64 size = in.term_sizes(i);
    tc.size = size;
    tc.term_offset = offset;
    offset += size;
    const i64 sub = in.terms.submds.allocated() && i <= in.terms.submds.ubound() ? in.terms.submds(i) : 0;
    if (sub >= 1 && sub != in.submodel) return Cell_step::ignored;
    if (selection > 0 && selection + i <= r.ivals.ubound()) {
      const i64 code = r.ivals(selection + i);
      if (code < 0) return Cell_step::ignored;
      tc.used = code == 1;
    }
    bool& random = tc.random;
    random = i <= in.random.ubound() && in.random(i) != 0;
    // An overlay term (and) owns no equations: its factor's contributions,
    // times its coefficient, land on the equations of the term before it.
    // Its effects are that term's, so it is random when that term is
    // (its own variance flag is not set).
    i64& factor = tc.factor;
    factor = in.terms.neword(i);
    double& overlay = tc.overlay;
    tc.overlaid = is_factor(t(), factor) && t().inter(inter_code, factor) == fcode_and;
    if (tc.overlaid) {
      overlay = static_cast<double>(static_cast<float>(t().inter(inter_weight_digits, factor)) *
                                    std::pow(10.0f, -static_cast<float>(t().inter(inter_weight_exponent, factor))));
      factor = t().inter(inter_base, factor);
      const i64 before = i >= 2 ? in.term_sizes(i - 1) : 0;
      if (!is_factor(t(), factor) || size != 0 || t().flevel(factor) < 1 || t().flevel(factor) > before) {
        d.unsupported = "an overlay term that does not match the term before it (" +
                        name_of(t(), in.terms.neword(i)) + ")";
        return Cell_step::failed;
      }
      random = random || (i - 1 <= in.random.ubound() && in.random(i - 1) != 0);
    }
    trailing_equations = false;
    no_rule.clear();
    if (!components(factor, tc.comps, 0)) return Cell_step::failed;
    return Cell_step::next;
  }

  // The parts of all components of the term, in order.
  Cell_step term_parts(i64 ip, i64 ipoff, const std::vector<double>& value, Term_cell& tc) {
    for (const i64 f : tc.comps) {
      const Cell_step step = component_part(ip, ipoff, value, tc, f);
      if (step != Cell_step::next) return step;
    }
    return Cell_step::next;
  }

  // The part of component f: its base factor and the cell's value of it,
  // then the coefficients by the kind of the component.
  Cell_step component_part(i64 ip, i64 ipoff, const std::vector<double>& value, Term_cell& tc, i64 f) {
    const i64 i = tc.i;
    const bool random = tc.random, used = tc.used;
    std::vector<Contribution>& parts = tc.parts;
    Component_cell cc;
    cc.f = f;
    const i64 L = cc.L = std::max<i64>(t().flevel(f), 1);
    Contribution& part = cc.part;
    if (t().inter(inter_code, f) == code_single_relationship && t().flevel(f) == 1) {
      part.emplace_back(1, 1.0);
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    const i64 k = cc.k = base_of(f);
    const bool without_rule = std::find(no_rule.begin(), no_rule.end(), f) != no_rule.end();
    if (k == 0 && without_rule) {
      // A factor the base-factor walk left without a base ("is ignored
      // for prediction") is never classified: a random term over it
      // that the statement does not use is left out as any random term
      // outside the fixed terms; otherwise the statement cannot be formed.
      const i64 mode = r.nptabl(npt_random, ip);
      if (random && !used && (mode == -1 || mode == 1)) return Cell_step::ignored;
      abandon_for_kind(ip, i, f);
      return Cell_step::abandoned;
    }
    if (k == 0) {
      d.unsupported = "a term without a base factor (" + name_of(t(), f) + ")";
      return Cell_step::failed;
    }
    const i64 key = r.pftab(pft_key, k);
    const double x = cc.x = key >= 0 && static_cast<std::size_t>(key) < value.size()
                                ? value[static_cast<std::size_t>(key)]
                                : missing_value;
    const i64 col = cc.col = ipoff + k;
    // The statement averages this base factor with weights of its own.
    const bool own_weights = cc.own_weights = r.pftab(pft_average, col) > 0 && r.pftab(pft_weights, col) != 0;
    // A classify set that names a factor read through the levels of the
    // base factor (a grouping of them) gives the cells levels of that
    // factor, not of the base, which no component here takes.
    if (const i64 named = r.pftab(pft_factor, col); x != missing_value && named != r.pftab(pft_factor, k) &&
                                                    is_factor(t(), named) && is_derived(t().inter(inter_code, named))) {
      d.unsupported = "a classify set naming " + name_of(t(), named) + " rather than the factor it is read from (" +
                      name_of(t(), r.pftab(pft_factor, k)) + ")";
      return Cell_step::failed;
    }
    if (without_rule) {
      if (x == missing_value && !own_weights && left_out_as_random(random, used, ip, k)) return Cell_step::ignored;
      abandon_for_kind(ip, i, f);
      return Cell_step::abandoned;
    }
    const bool at_level = cc.at_level = t().inter(inter_code, f) == code_at_level;
    // The levels of the factor an at-level term is taken from.
    cc.base_levels = at_level && is_factor(t(), r.pftab(pft_factor, k))
                         ? std::max<i64>(t().flevel(r.pftab(pft_factor, k)), 1)
                         : L;
    cc.at = t().inter(inter_argument, f);
    // An associated factor takes its levels' weights in this cell,
    // whether classified or averaged (never left out as random).
    if (const i64 q = associated(k); q >= 0 && !at_level && t().inter(inter_code, f) >= 0 && L >= 2 &&
                                     L == association->entries[static_cast<std::size_t>(q)].levels) {
      const std::vector<double>& w = association_w[static_cast<std::size_t>(q)];
      for (i64 j = 1; j <= L; ++j)
        if (w[static_cast<std::size_t>(j)] != 0.0) part.emplace_back(j, w[static_cast<std::size_t>(j)]);
      tc.met.emplace_back(parts.size(), q);
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    Cell_step step = point_part(ip, value, tc, cc);
    if (step == Cell_step::pass) step = derived_part(ip, tc, cc);
    if (step == Cell_step::pass) step = level_part(ip, tc, cc);
    return step;
  }

  // The part of a component over points: distinct points (one or two
  // coordinates), a polynomial or a spline.
  Cell_step point_part(i64 ip, const std::vector<double>& value, Term_cell& tc, Component_cell& cc) {
    const i64 f = cc.f, k = cc.k;
    const double x = cc.x;
    const bool own_weights = cc.own_weights, random = tc.random, used = tc.used;
    std::vector<Contribution>& parts = tc.parts;
    Contribution& part = cc.part;
    if (t().inter(inter_code, f) == code_distinct && t().inter(inter_column, f) >= 1000) {
      // Two coordinates: both classified give the nearest point, both
      // averaged an average over the points.
      const i64 other = base_of(second_coordinate(f));
      const i64 other_key = other == 0 ? -1 : r.pftab(pft_key, other);
      const double y = other_key >= 0 && static_cast<std::size_t>(other_key) < value.size()
                           ? value[static_cast<std::size_t>(other_key)]
                           : missing_value;
      if ((x == missing_value) != (y == missing_value)) {
        std::string name = name_of(t(), f);
        abandoned = {"predict statement " + std::to_string(ip) + " aborted, " + name +
                         " needs both of its coordinates classified, or neither",
                     "classify both " + name_of(t(), r.pftab(pft_factor, k)) + " and " +
                         name_of(t(), second_coordinate(f)) + " to predict at points"};
        return Cell_step::abandoned;
      }
      if (x != missing_value) {
        const i64 j = nearest_point(f, x, y);
        if (j == 0) return Cell_step::failed;
        part.emplace_back(j, 1.0);
        parts.push_back(std::move(part));
        return Cell_step::next;
      }
    }
    if (t().inter(inter_code, f) == code_distinct && x != missing_value) {
      const i64 j = nearest_level(f, x);
      if (j == 0) return Cell_step::failed;
      part.emplace_back(j, 1.0);
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    if (is_polynomial(t().inter(inter_code, f))) {
      // A polynomial has no mean to stand for it: the statement must
      // name the point.
      if (x == missing_value) {
        std::string name = name_of(t(), f);
        name = name.substr(0, name.find(','));
        abandoned = {"predict statement " + std::to_string(ip) + " aborted, cannot average over " + name,
                     "nominate a particular level of " + name + " to predict"};
        return Cell_step::abandoned;
      }
      if (!polynomial_row(f, x, part)) return Cell_step::failed;
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    if (t().inter(inter_code, f) == fcode_spline) {
      // A spline at the cell's value. Averaged: a random spline that the
      // statement does not name is taken at the variable's mean, as the
      // variable's own linear term is; any other, the mean of its rows.
      if (x != missing_value) {
        if (!spline_row(f, x, part)) return Cell_step::failed;
        parts.push_back(std::move(part));
        return Cell_step::next;
      }
      if (own_weights) {
        d.unsupported = "averaging weights over " + name_of(t(), f);
        return Cell_step::failed;
      }
      if (random && !used) {
        if (left_out_as_random(random, used, ip, k)) return Cell_step::ignored;
        double mean = 0.0;
        if (!variable_mean(f, mean) || !spline_row(f, mean, part)) return Cell_step::failed;
      } else if (!spline_rows_mean(f, part)) {
        return Cell_step::failed;
      }
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    return Cell_step::pass;
  }

  // The part of a component derived from its base factor (a subset,
  // grouping or contrast of its levels) or of a transformed covariate.
  Cell_step derived_part(i64 ip, Term_cell& tc, Component_cell& cc) {
    const i64 f = cc.f, k = cc.k, col = cc.col;
    const double x = cc.x;
    const bool own_weights = cc.own_weights, random = tc.random, used = tc.used;
    std::vector<Contribution>& parts = tc.parts;
    Contribution& part = cc.part;
    if (is_derived(t().inter(inter_code, f))) {
      const Array1<double>* v = derived_values(f);
      if (v == nullptr) return Cell_step::failed;
      const i64 base_factor = r.pftab(pft_factor, k);
      const i64 levels = is_factor(t(), base_factor) ? std::max<i64>(t().flevel(base_factor), 1) : 1;
      if (x != missing_value) {
        derived_at(f, *v, std::llround(x), 1.0, part);
        parts.push_back(std::move(part));
        return Cell_step::next;
      }
      if (!own_weights && left_out_as_random(random, used, ip, k)) return Cell_step::ignored;
      // Averaged over the base levels: each base level's weight goes
      // where that level maps. Without weights, a subset or grouping
      // with fewer levels than its base has no equal weighting that
      // the statement asked for.
      if (own_weights) {
        tc.weighted.push_back(k);
        const i64 start = r.pftab(pft_average, col);
        const i64 n = std::min(levels, std::abs(r.pftab(pft_weights, col)));
        for (i64 j = 1; j <= n && start + j - 1 <= r.pvals.ubound(); ++j)
          derived_at(f, *v, j, r.pvals(start + j - 1), part);
      } else if (t().inter(inter_code, f) != fcode_contrast_fixed && t().flevel(f) < levels) {
        abandoned = {"failed to determine weight for " + name_of(t(), f) + " for predict statement " +
                     std::to_string(ip)};
        return Cell_step::abandoned;
      } else {
        const i64 n =
            t().inter(inter_code, f) == fcode_contrast_fixed ? std::max<i64>(t().inter(inter_argument, f), 1) : levels;
        for (i64 j = 1; j <= n; ++j) derived_at(f, *v, j, 1.0 / static_cast<double>(n), part);
      }
      merge(part);
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    if (is_transformed(t(), f)) {
      // The value the design rows enter for a record at the cell's
      // value of the variable; averaged, at the variable's mean.
      double at_x = x;
      if (x == missing_value) {
        if (!own_weights && left_out_as_random(random, used, ip, k)) return Cell_step::ignored;
        if (!variable_mean(f, at_x)) return Cell_step::failed;
      }
      const i64 code = t().inter(inter_code, f);
      double v = 0.0;
      const bool valid = code == covariate_transform::code_pow
                             ? covariate_transform::pow_entry(at_x, t().faconst(f), t().inter(inter_argument, f), v)
                             : covariate_transform::transform(code, at_x, t().faconst(f), v);
      if (!valid) {
        ++invalid_transforms;
        v = 0.0;
      }
      if (v != 0.0) part.emplace_back(1, v);
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    return Cell_step::pass;
  }

  // The part of a component over levels (or a covariate): the cell's level
  // when classified, else its average with the statement's weights or
  // equal ones (a covariate at its mean), unless left out as random.
  Cell_step level_part(i64 ip, Term_cell& tc, Component_cell& cc) {
    const i64 f = cc.f, L = cc.L, k = cc.k, col = cc.col, base_levels = cc.base_levels, at = cc.at;
    const double x = cc.x;
    const bool own_weights = cc.own_weights, at_level = cc.at_level, random = tc.random, used = tc.used;
    std::vector<Contribution>& parts = tc.parts;
    Contribution& part = cc.part;
    if (x != missing_value && at_level) {
      const i64 j = std::llround(x);
      if (j < 1 || j > base_levels) {
        if (out_of_range.empty())
          out_of_range = "level " + std::to_string(j) + " of " + name_of(t(), r.pftab(pft_factor, k)) +
                         " is outside its " + std::to_string(base_levels) + " levels";
      } else if (j == at) {
        part.emplace_back(1, 1.0);
      }
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    if (x != missing_value) {
      if (L >= 2) {
        const i64 j = std::llround(x);
        if (j >= 1 && j <= L) {
          part.emplace_back(j, 1.0);
        } else if (t().inter(inter_code, f) == fcode_pedigree || t().inter(inter_code, f) == fcode_known_matrix) {
          // No genotype of the relationship matrix (an identity of the
          // pedigree, a row of a matrix from a file): the job ends, as
          // when the report labels such a cell.
          eht_add(errh, {.message = identifier_out_of_range(name_of(t(), r.pftab(pft_factor, k)), j, L),
                         .ecode = ehc_invalid_syntax});
          return Cell_step::failed;
        } else if (out_of_range.empty()) {
          out_of_range = "level " + std::to_string(j) + " of " + name_of(t(), f) + " is outside its " +
                         std::to_string(L) + " levels";
        }
      } else {
        part.emplace_back(1, x - t().faconst(f));
      }
      parts.push_back(std::move(part));
      return Cell_step::next;
    }
    if (!own_weights && left_out_as_random(random, used, ip, k)) return Cell_step::ignored;
    if (own_weights) tc.weighted.push_back(k);
    if (at_level) {
      // The share of the averaged factor's weight that falls on the level.
      if (own_weights) {
        const i64 start = r.pftab(pft_average, col);
        const i64 n = std::min(base_levels, std::abs(r.pftab(pft_weights, col)));
        if (at >= 1 && at <= n && start + at - 1 <= r.pvals.ubound()) part.emplace_back(1, r.pvals(start + at - 1));
      } else if (at >= 1 && at <= base_levels) {
        part.emplace_back(1, 1.0 / static_cast<double>(base_levels));
      }
    } else if (L >= 2) {
      if (own_weights) {
        const i64 start = r.pftab(pft_average, col);
        const i64 n = std::min(L, std::abs(r.pftab(pft_weights, col)));
        for (i64 j = 1; j <= n && start + j - 1 <= r.pvals.ubound(); ++j)
          part.emplace_back(j, r.pvals(start + j - 1));
      } else {
        for (i64 j = 1; j <= L; ++j) part.emplace_back(j, 1.0 / static_cast<double>(L));
      }
    } else {
      double mean = 0.0;
      if (!variable_mean(f, mean)) return Cell_step::failed;
      part.emplace_back(1, mean - t().faconst(f));
    }
    parts.push_back(std::move(part));
    return Cell_step::next;
  }

  // A term over two associated factors of one list: the later one in
  // the list carries the weight, and the earlier one is taken at the
  // level that holds it. The earlier one must come later in the term.
  // Factors of the two lists of a cross association are weighted each
  // by its own list. inner[l] is the entry of `met` that carries list l's
  // weight when the term holds two or more of that list, else no_carrier.
  // Abandoned when the two come in the wrong order.
  Cell_step weigh_associated(i64 ip, Term_cell& tc, std::size_t (&inner)[3]) {
    const std::vector<std::pair<std::size_t, i64>>& met = tc.met;
    for (const int l : {1, 2}) {
      std::vector<std::size_t> same;
      for (std::size_t q = 0; q < met.size(); ++q)
        if (list_of(tc, q) == l) same.push_back(q);
      if (same.size() < 2) continue;
      const std::string term = name_of(t(), in.terms.neword(tc.i));
      for (std::size_t u = 1; u < same.size(); ++u) {
        if (met[same[u]].second < met[same[0]].second) {
          if (!two_associated_warned) {
            eht_add(errh, {.message = "in predict statement " + std::to_string(ip) + ", model term " + term +
                                      " involves two associated factors",
                           .etype = etype_warning});
            eht_add(errh, {.message = "this is usually not necessary and should be avoided if possible",
                           .etype = etype_continuation});
            two_associated_warned = true;
          }
          continue;
        }
        abandoned = {"unable to properly weight predict statement " + std::to_string(ip) + ", model term " + term +
                         " as it involves two associated factors",
                     "this is usually not necessary and should be avoided if possible",
                     "if it cant be avoided, try reversing the order of the two associated components"};
        abandoned_type = etype_error;
        return Cell_step::abandoned;
      }
      std::size_t carrier = same[0];
      for (const std::size_t q : same)
        if (met[q].second > met[carrier].second) carrier = q;
      inner[l] = carrier;
      for (const std::size_t q : same)
        if (q != carrier)
          for (auto& [j, c] : tc.parts[met[q].first]) c = 1.0;
    }
    return Cell_step::next;
  }

  // The product of the components, the last varying fastest (index into
  // the term's equations, coefficient), with the number of combinations
  // in `span`; with two associated components, only the combinations
  // that nest.
  std::vector<std::pair<i64, double>> component_product(const Term_cell& tc, const std::size_t (&inner)[3], i64& span) {
    const std::vector<std::pair<std::size_t, i64>>& met = tc.met;
    const std::vector<Contribution>& parts = tc.parts;
    const bool nested_pairs = inner[1] != no_carrier || inner[2] != no_carrier;
    std::vector<std::pair<i64, double>> acc{{0, 1.0}};
    std::vector<std::vector<i64>> acc_levels{{}};
    span = 1;
    for (const Contribution& p : parts) {
      const i64 width = std::max<i64>(t().flevel(tc.comps[static_cast<std::size_t>(&p - parts.data())]), 1);
      std::vector<std::pair<i64, double>> next;
      std::vector<std::vector<i64>> next_levels;
      for (std::size_t u = 0; u < acc.size(); ++u)
        for (const auto& [b, cb] : p) {
          next.emplace_back(acc[u].first * width + (b - 1), acc[u].second * cb);
          if (nested_pairs) {
            next_levels.push_back(acc_levels[u]);
            next_levels.back().push_back(b);
          }
        }
      acc = std::move(next);
      acc_levels = std::move(next_levels);
      span *= width;
    }
    if (nested_pairs) {
      std::vector<std::pair<i64, double>> kept;
      for (std::size_t u = 0; u < acc.size(); ++u) {
        const std::vector<i64>& lv = acc_levels[u];
        bool nests = true;
        for (const int list : {1, 2}) {
          const std::size_t carrier = inner[list];
          if (carrier == no_carrier) continue;
          const auto from = static_cast<std::size_t>(met[carrier].second);
          const i64 l = lv[met[carrier].first];
          for (std::size_t q = 0; q < met.size() && nests; ++q)
            if (q != carrier && list_of(tc, q) == list)
              nests = association_ancestor(*association, from, l, static_cast<std::size_t>(met[q].second)) ==
                      lv[met[q].first];
        }
        if (nests) kept.push_back(acc[u]);
      }
      acc = std::move(kept);
    }
    return acc;
  }

  // Adds the term's coefficients to the cell, scaled by the sums of the
  // weights it does not average with and by an overlay's coefficient;
  // false when its levels do not match its equations.
  bool add_term(const Term_cell& tc, std::vector<std::pair<i64, double>>& acc, i64 span, std::map<i64, double>& cell) {
    const std::vector<i64>& weighted = tc.weighted;
    if (scaled) {
      double product = 1.0;
      for (std::size_t k = 1; k < weight_sum.size(); ++k)
        if (std::find(weighted.begin(), weighted.end(), static_cast<i64>(k)) == weighted.end())
          product *= weight_sum[k];
      if (std::abs(product - 1.0) > 1e-7)
        for (auto& [index, v] : acc) v *= product;
    }
    const i64 own = tc.overlaid ? t().flevel(tc.factor) : tc.size;
    if (span != own && !(trailing_equations && span < own)) {
      d.unsupported = "a term whose levels do not match its equations (" + name_of(t(), in.terms.neword(tc.i)) + ")";
      return false;
    }
    const i64 base = tc.overlaid ? tc.term_offset - own : tc.term_offset;
    for (const auto& [index, v0] : acc) {
      const double v = v0 * tc.overlay;
      if (v == 0.0) continue;
      const i64 e = base + index + 1;
      if (e > in.neq) {
        eht_add(errh, {.message = "invalid predict design", .etype = etype_error, .terminate = true});
        return false;
      }
      cell[e] += v;
    }
    return true;
  }

  // The coefficient vector of one cell of statement ip (cell values by base
  // factor); false when the statement cannot be formed.
  bool cell_vector(i64 ip, const std::vector<double>& value, std::map<i64, double>& cell) {
    const i64 ipoff = ip * r.nbasef;
    const i64 selection = r.nptabl(npt_selection, ip);
    i64 offset = 1;  // equation 1 is the response
    for (i64 i = 1; i <= in.terms.nfactp; ++i) {
      Term_cell tc;
      Cell_step step = open_term(selection, i, offset, tc);
      if (step == Cell_step::ignored) continue;
      if (step == Cell_step::failed) return false;
      step = term_parts(ip, ipoff, value, tc);
      if (step == Cell_step::ignored) continue;
      if (step != Cell_step::next) return step == Cell_step::abandoned;
      std::size_t inner[3] = {no_carrier, no_carrier, no_carrier};
      if (weigh_associated(ip, tc, inner) == Cell_step::abandoned) return true;
      i64 span = 1;
      std::vector<std::pair<i64, double>> acc = component_product(tc, inner, span);
      if (!add_term(tc, acc, span, cell)) return false;
    }
    return true;
  }
};

}  // namespace

namespace {

// The sums of statement ip's averaging weights (see Design_run); true when
// some sum is not 1. An associated factor's weights must sum to 1: other
// sums are noted and taken as 1. A factor with more weights than levels
// whose first weights sum to 0 is not scaled.
bool averaging_weight_sums(Error_handler& errh, const Factor_tables& t, const Prediction_requests& r, i64 ip,
                           const Association& association, std::vector<double>& sums) {
  const i64 ipoff = ip * r.nbasef;
  sums.assign(static_cast<std::size_t>(r.nbasef + 1), 1.0);
  bool scaled = false;
  for (i64 k = 1; k <= r.nbasef; ++k) {
    const i64 col = ipoff + k, start = r.pftab(pft_average, col), n = std::abs(r.pftab(pft_weights, col));
    if (start <= 0 || n == 0) continue;
    const i64 f = r.pftab(pft_factor, k);
    const i64 levels = is_factor(t, f) ? t.flevel(f) : 0;
    double sum = 0.0, leading = 0.0;
    for (i64 j = 0; j < n && start + j <= r.pvals.ubound(); ++j) {
      sum += r.pvals(start + j);
      if (j < levels) leading += r.pvals(start + j);
    }
    const bool associated = std::any_of(association.entries.begin(), association.entries.end(),
                                        [&](const Association_entry& x) { return x.base == k; });
    if (associated) {
      if (std::abs(sum - 1.0) > 1e-5)
        eht_add(errh, {.message = "the sum of weights for " + name_of(t, f) + " is " + to_string_real_wp(sum, "F6.2") +
                                  ", but expecting " + to_string_real_wp(1.0, "F6.0"),
                       .etype = etype_notice});
      continue;
    }
    if ((n > levels && leading == 0.0) || levels < 1) continue;
    sums[static_cast<std::size_t>(k)] = sum;
    scaled = scaled || std::abs(sum - 1.0) > 1e-5;
  }
  return scaled;
}

// A factor averaged with a list of weights of another length than its
// levels: the notice says how the list was taken.
void weights_length_notices(Error_handler& errh, const Factor_tables& t, const Prediction_requests& r, i64 ip) {
  const i64 ipoff = ip * r.nbasef;
  for (i64 k = 1; k <= r.nbasef; ++k) {
    const i64 col = ipoff + k, n = std::abs(r.pftab(pft_weights, col));
    const i64 f = r.pftab(pft_factor, k);
    if (r.pftab(pft_average, col) <= 0 || n == 0 || !is_factor(t, f) || t.flevel(f) < 2 || n == t.flevel(f)) continue;
    eht_add(errh, {.message = "in averaging " + name_of(t, f) + " with " + std::to_string(t.flevel(f)) +
                              " levels for predict statement " + std::to_string(ip),
                   .etype = etype_notice});
    eht_add(errh, {.message = "any excess weights are ignored and &any shortfall are treated as zero",
                   .etype = etype_continuation});
  }
}

// False when the factors parallel to the first of statement ip's parallel
// list (`followers`) have lists of other lengths than it: the statement is
// then left out with a warning naming each list's length.
bool parallel_lists(Error_handler& errh, const Factor_tables& t, const Prediction_requests& r, i64 ip,
                    const std::vector<i64>& followers) {
  const i64 ipoff = ip * r.nbasef, first = r.nptabl(npt_parallel_first, ip);
  if (first < 1 || first > r.nbasef || followers.empty()) return true;
  const i64 length = r.pftab(pft_count, ipoff + first);
  i64 other = length;
  for (const i64 k : followers)
    if (r.pftab(pft_count, ipoff + k) != length) other = r.pftab(pft_count, ipoff + k);
  if (other == length) return true;
  eht_add(errh, {.message = "aborting predict statement " + std::to_string(ip) +
                            ", the parallel argument lists are not all the same length (" + std::to_string(length) +
                            ", " + std::to_string(other) + ")",
                 .etype = etype_warning});
  eht_add(errh, {.message = name_of(t, r.pftab(pft_factor, first)) + " " + std::to_string(length),
                 .etype = etype_continuation});
  for (const i64 k : followers)
    eht_add(errh, {.message = name_of(t, r.pftab(pft_factor, k)) + " " + std::to_string(r.pftab(pft_count, ipoff + k)),
                   .etype = etype_continuation});
  return false;
}

// The classified present factors number a statement's columns first, in
// the present table's order; the statement's factor order is made to agree,
// so that the report labels the columns as they were formed.
void put_present_factors_first(Error_handler& errh, Prediction_requests& r, i64 ip, const std::vector<i64>& present) {
  const i64 ipoff = ip * r.nbasef;
  std::vector<i64> order;
  for (i64 s = 1; s <= r.nbasef; ++s) order.push_back(r.pftab(pft_order, ipoff + s));
  std::vector<i64> now = present;
  for (const i64 m : order)
    if (std::find(present.begin(), present.end(), m) == present.end()) now.push_back(m);
  if (now == order || now.size() != order.size()) return;
  const auto classified = [&](const std::vector<i64>& v) {
    std::vector<i64> out;
    for (const i64 m : v)
      if (m >= 1 && m <= r.nbasef && r.pftab(pft_factor, ipoff + m) > 0) out.push_back(m);
    return out;
  };
  for (i64 s = 1; s <= r.nbasef; ++s) r.pftab(pft_order, ipoff + s) = now[static_cast<std::size_t>(s - 1)];
  if (classified(now) == classified(order)) return;
  eht_add(errh, {.message = "the factor order in predict table " + std::to_string(ip) +
                            " has been switched to overcome a labelling issue arising from the coding of the present table",
                 .etype = etype_note});
  eht_add(errh, {.message = "to avoid this switch, do this prediction first", .etype = etype_continuation});
}

}  // namespace

void g5vprd(Error_handler& errh, const Prediction_design_inputs& in, Prediction_requests& r, Prediction_design& d) {
  Frame frame(errh, "G5VPRD");
  d = Prediction_design{};
  i64 capacity = 0;
  if (in.neq < 1 || __builtin_mul_overflow(in.neq, 11, &capacity)) {
    eht_add_alloc_fail(errh, in.neq);
    return;
  }
  tylinklist::grow_linklist(errh, d.rows, std::max<i64>(1024, capacity));
  if (errh.terminate) return;
  d.used = in.neq;
  Design_run run{.errh = errh, .in = in, .r = r, .d = d, .hint = std::vector<i64>(static_cast<std::size_t>(in.neq + 1), 0)};
  std::vector<i64> group_start;
  std::vector<double> dense;
  // The combinations of the present factors that the data hold, for the
  // statements that average over only those.
  Present_table present;
  const i64 present_cells = present_table_setup(errh, in.factors, in.terms, in.term_sizes, r, present);
  if (errh.terminate) return;
  if (present_cells < 0 ||
      (present_cells > 0 && in.rows != nullptr && !present_table_scan(errh, *in.rows, in.n_rows, present))) {
    if (errh.terminate) return;
    for (i64 ip = 1; ip <= r.npstmt; ++ip) r.nptabl(npt_status, ip) = statement_all_abandoned;
  }
  if (errh.terminate) return;
  // The job's associated factors: which level of each holds each level of
  // the next. A nesting problem in the data stops every prediction.
  Association association;
  if (association_setup(errh, in.factors, in.terms, in.term_sizes, r, association, d.unsupported)) {
    if (!d.unsupported.empty()) return;
    if (!association.entries.empty() && in.rows != nullptr &&
        association_scan(errh, *in.rows, in.n_rows, association) > 0)
      for (i64 ip = 1; ip <= r.npstmt; ++ip) r.nptabl(npt_status, ip) = statement_all_abandoned;
  }
  if (errh.terminate) return;
  if (!association.entries.empty()) run.association = &association;
  for (i64 ip = 1; ip <= r.npstmt; ++ip) {
    if (r.nptabl(npt_status, ip) < 0) continue;
    const i64 ipoff = ip * r.nbasef;
    run.two_associated_warned = false;
    run.scaled = averaging_weight_sums(errh, in.factors, r, ip, association, run.weight_sum);
    // At most one associated factor of each association list is classified
    // (or present) in a statement: the others of its list follow from it.
    i64 classified_associated[3] = {0, 0, 0};
    for (const Association_entry& x : association.entries) {
      const i64 col = ipoff + x.base;
      if (r.pftab(pft_factor, col) <= 0 && r.pftab(pft_average, col) >= 0) continue;
      i64& first_met = classified_associated[x.list == 2 ? 2 : 1];
      if (first_met == 0) {
        first_met = x.base;
        continue;
      }
      eht_add(errh, {.message = "aborting predict statement " + std::to_string(ip) +
                                ", unable to predict both associated factors " +
                                name_of(in.factors, r.pftab(pft_factor, first_met)) + " and " +
                                name_of(in.factors, r.pftab(pft_factor, x.base)),
                     .etype = etype_warning});
      r.nptabl(npt_status, ip) = statement_skipped;
      break;
    }
    if (r.nptabl(npt_status, ip) < 0) continue;
    const auto is_present = [&](i64 m) { return r.pftab(pft_average, ipoff + m) < 0; };
    Present_statement pres;
    const bool has_present = std::any_of(present.factors.begin(), present.factors.end(),
                                         [&](const Present_factor& p) { return is_present(p.base); });
    if (has_present) {
      if (!present_statement_cells(errh, r, ip, present, pres, d.unsupported)) return;
      put_present_factors_first(errh, r, ip, pres.classified);
    } else {
      pres.cells.push_back(Present_cell{.levels = {}, .index = 0, .weight = 1.0});
    }
    // The classified base factors, in the statement's order, stepped as the
    // report labels the rows; the present ones are stepped through the
    // present cells. Factors parallel to the first of a parallel list take
    // their values at its counter: every list must be as long as the first.
    Cell_odometer od = cell_odometer(r, ip, is_present);
    if (!parallel_lists(errh, in.factors, r, ip, od.followers)) {
      r.nptabl(npt_status, ip) = statement_skipped;
      continue;
    }
    const std::vector<i64>& dims = od.dims;
    const std::vector<i64>& followers = od.followers;
    const i64 leader = od.leader;
    i64 cells = 1;
    for (const i64 count : od.counts)
      if (__builtin_mul_overflow(cells, count, &cells) || cells > most_cells) {
        d.unsupported = "a table of more than " + std::to_string(most_cells) + " cells";
        return;
      }
    // The factor over the responses, when the statement neither classifies
    // nor averages it, gives every cell once per response (the response
    // number as its value, innermost); classified, it is the statement's
    // last dimension.
    i64 copies = 1;
    if (in.responses >= 2)
      for (i64 k = 1; k <= r.nbasef; ++k)
        if (r.pftab(pft_key, k) == 0 && r.pftab(pft_factor, ipoff + k) == 0 && r.pftab(pft_average, ipoff + k) == 0 &&
            r.pftab(pft_weights, ipoff + k) == 0)
          copies = in.responses;
    if (__builtin_mul_overflow(cells, copies, &cells) || cells > most_cells) {
      d.unsupported = "a table of more than " + std::to_string(most_cells) + " cells";
      return;
    }
    i64 columns = 0;
    if (__builtin_mul_overflow(cells, pres.columns, &columns) || columns > most_cells) {
      d.unsupported = "a table of more than " + std::to_string(most_cells) + " cells";
      return;
    }
    const bool grouped = r.nptabl(npt_fitmargin, ip) != 0 || r.nptabl(npt_sed_flags, ip) != 0;
    const i64 first = d.count + 1;
    dense.assign(static_cast<std::size_t>(in.neq + 1), 0.0);
    std::vector<double> value(static_cast<std::size_t>(std::max<i64>(in.factors.nfact, 1000) + 1), missing_value);
    // A statement with present factors sums several weighted cells into one
    // column: its columns are gathered before they are stored.
    std::vector<std::map<i64, double>> gathered(has_present ? static_cast<std::size_t>(columns) : 0);
    for (const Present_cell& pc : pres.cells) {
      // The column of cell c at the current cell values; false when the
      // design stops.
      const auto cell_column = [&](i64 c) {
        if (run.association != nullptr) association_weights(association, r, ip, value, run.association_w);
        std::map<i64, double> cell;
        if (!run.cell_vector(ip, value, cell)) return false;
        if (!run.abandoned.empty()) return true;
        if (has_present) {
          std::map<i64, double>& into = gathered[static_cast<std::size_t>(pc.index * cells + c - 1)];
          for (const auto& [e, v] : cell) into[e] += pc.weight * v;
          return true;
        }
        const i64 column = ++d.count;
        group_start.push_back(grouped ? first : column);
        for (const auto& [e, v] : cell) {
          run.savecol(e, column, v);
          if (errh.terminate) return false;
          if (!grouped) dense[static_cast<std::size_t>(e)] += v;
        }
        return true;
      };
      od.counter.assign(dims.size(), 0);
      for (i64 c = 1; c <= cells; ++c) {
        const i64 copy = (c - 1) % copies + 1;
        if (copy > 1) {
          value[0] = static_cast<double>(copy);
          if (!cell_column(c)) return;
          if (!run.abandoned.empty()) break;
          continue;
        }
        std::fill(value.begin(), value.end(), missing_value);
        if (copies > 1) value[0] = 1.0;
        for (const auto& [k, level] : pc.levels) {
          const i64 key = r.pftab(pft_key, k);
          if (key < 0 || static_cast<std::size_t>(key) >= value.size()) {
            d.unsupported = "prediction values outside their table";
            return;
          }
          value[static_cast<std::size_t>(key)] = level;
        }
        for (std::size_t q = 0; q < dims.size(); ++q) {
          const i64 col = ipoff + dims[q];
          const i64 key = r.pftab(pft_key, dims[q]);
          const i64 at = r.pftab(pft_key, col) + od.counter[q];
          if (key < 0 || static_cast<std::size_t>(key) >= value.size() || at < 1 || at > r.pvals.ubound()) {
            d.unsupported = "prediction values outside their table";
            return;
          }
          value[static_cast<std::size_t>(key)] = r.pvals(at);
          if (dims[q] != leader) continue;
          for (const i64 k : followers) {
            const i64 fkey = r.pftab(pft_key, k), fat = r.pftab(pft_key, ipoff + k) + od.counter[q];
            if (fkey < 0 || static_cast<std::size_t>(fkey) >= value.size() || fat < 1 || fat > r.pvals.ubound()) {
              d.unsupported = "prediction values outside their table";
              return;
            }
            value[static_cast<std::size_t>(fkey)] = r.pvals(fat);
          }
        }
        od.advance();
        if (!cell_column(c)) return;
        if (!run.abandoned.empty()) break;
      }
      if (!run.abandoned.empty()) break;
    }
    for (const std::map<i64, double>& cell : gathered) {
      if (!run.abandoned.empty()) break;
      const i64 column = ++d.count;
      group_start.push_back(grouped ? first : column);
      for (const auto& [e, v] : cell) {
        run.savecol(e, column, v);
        if (errh.terminate) return;
        if (!grouped) dense[static_cast<std::size_t>(e)] += v;
      }
    }
    if (!run.abandoned.empty()) {
      eht_add(errh, {.message = run.abandoned.front(), .etype = run.abandoned_type});
      run.abandoned_type = etype_warning;
      for (std::size_t q = 1; q < run.abandoned.size(); ++q)
        eht_add(errh, {.message = run.abandoned[q], .etype = etype_continuation});
      run.abandoned.clear();
      run.out_of_range.clear();
      run.drop_columns(first);
      d.count = first - 1;
      group_start.resize(static_cast<std::size_t>(d.count));
      r.nptabl(npt_status, ip) = statement_skipped;
      continue;
    }
    // A level value outside its factor would leave the factor out of the
    // cell and give a value that looks like a prediction: the statement is
    // left out instead.
    if (!run.out_of_range.empty()) {
      eht_add(errh, {.message = "predict statement " + std::to_string(ip) + " is left out: " + run.out_of_range,
                     .etype = etype_warning});
      run.out_of_range.clear();
      run.drop_columns(first);
      d.count = first - 1;
      group_start.resize(static_cast<std::size_t>(d.count));
      r.nptabl(npt_status, ip) = statement_skipped;
      continue;
    }
    weights_length_notices(errh, in.factors, r, ip);
    const i64 m = d.count - first + 1;
    if (grouped) {
      i64 add = 0;
      if (__builtin_mul_overflow(m, m + 1, &add) || __builtin_add_overflow(d.var_size, add / 2, &d.var_size)) {
        eht_add(errh, {.message = "too many predict values to form var(PV)", .etype = etype_error, .terminate = true});
        return;
      }
    } else {
      const i64 column = ++d.count;
      group_start.push_back(column);
      for (i64 e = 1; e <= in.neq; ++e) {
        run.savecol(e, column, dense[static_cast<std::size_t>(e)]);
        if (errh.terminate) return;
      }
      if (__builtin_add_overflow(d.var_size, m + 1, &d.var_size)) {
        eht_add(errh, {.message = "too many predict values to form var(PV)", .etype = etype_error, .terminate = true});
        return;
      }
    }
    r.nptabl(npt_debug, ip) = d.count;
  }
  if (run.invalid_transforms > 0)
    eht_add(errh, {.message = std::to_string(run.invalid_transforms) +
                              "invalid arguments to sqrt(), log(), exp() and/or inv() model terms have been given the "
                              "result zero",
                   .etype = etype_warning});
  if (!d.columns.try_allocate(1, 2, 1, std::max<i64>(d.count, 1), 0)) {
    eht_add_alloc_fail(errh, d.count);
    return;
  }
  for (i64 j = 1; j <= d.count; ++j) d.columns(2, j) = group_start[static_cast<std::size_t>(j - 1)];
}

}  // namespace tarvex
