// spline: the design points and basis of a smooth-function term. The
// records are read once and sorted by their value; neighbouring values
// closer than the merge tolerance share a design point (their mean), filler
// points at a regular step cover gaps in the data, and user knot points and
// prediction points take their places among them (for a two-variable term,
// prediction pairs or a grid of them, when the run uses them). The record map gives each
// record its design point (0 for a missing value). Over the points come the
// basis columns of the kind; the stored vector holds the points first and
// then the basis (by columns for polynomials, by rows for splines), as the
// design rows read it. Notices and the basis rows go to the residual-check
// file when one is given.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "design/spline.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Compared for exact equality when the records are read, so only this very value drops a record
// from the basis.
constexpr double missing_value = -1e-37;
// Two positions this close count as one point: the walks neither add a point on top of one already
// placed nor treat such y values as different.
constexpr double same_point = 1e-10;
constexpr double user_point_gap = 0.001;
constexpr double fallback_tolerance = 0.001;
constexpr std::int64_t max_resolution_kind = 7;

enum class Knot_kind { data, spaced, ranked, user };

// The values of store entry p (1..count), empty when p names none.
bool stored_values(Error_handler& errh, const Ainv_mtxs* store, std::int64_t p, std::int64_t count,
                   const char* what, std::vector<double>& out) {
  // The return value tells failure from absence: a position below 1 gives true with an empty list,
  // and only a position outside the store gives false.
  out.clear();
  if (p < 1) return true;
  const std::int64_t size = store != nullptr ? store->mused : 0;
  if (store == nullptr || p > size || p > store->m.ubound()) {
    eht_add(errh, {.message = std::string("invalid ") + what + ", " + what + " = " + std::to_string(p) +
                              ", SIZE(AMTXS%M) = " + std::to_string(size),
                   .etype = etype_internal});
    return false;
  }
  const Array1<double>& v = store->m(p).ainv;
  // A count of 0 or less takes the whole entry, and a larger count than the entry holds is cut to
  // its size. From an entry of 8 values, count 5 gives the first 5, while counts 0 and 20 both
  // give all 8.
  const std::int64_t n = v.allocated() ? std::min<std::int64_t>(count > 0 ? count : v.size(), v.size()) : 0;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(v(v.lbound() + i));
  return true;
}

// The vectors run in parallel, one element per design point in walk order, and the record map
// holds 1-based positions into them. The second coordinate stays empty for a one-variable term.
// Points without records get basis rows too, but the automatic choice of knots leaves them out.
struct Design_points {
  std::vector<double> x;           // per point (x, or the first coordinate)
  std::vector<double> y;           // second coordinate of a two-variable term
  std::vector<char> has_records;
};

// The walk of one variable over the sorted values, with fillers, user
// points U and prediction points V.
void walk_one_variable(const std::vector<double>& xs, const std::vector<std::int64_t>& recs, double t, double delta,
                       const std::vector<double>& U, const std::vector<double>& V, Design_points& dp,
                       Array1<std::int64_t>& map) {
  const std::size_t n = xs.size(), nu = U.size(), nv = V.size();
  std::size_t iu = 0, iv = 0, i = 0;
  const auto add = [&](double v, bool data) {
    dp.x.push_back(v);
    dp.has_records.push_back(data ? 1 : 0);
  };
  // The walk starts at the lowest value of the three lists. Only the front of each is compared and
  // the cursors only move forward, so ascending order is assumed. A start below the data becomes a
  // point without records; otherwise the first data group opens the list.
  double first = xs.front();
  if (nu > 0) first = std::min(first, U.front());
  if (nv > 0) first = std::min(first, V.front());
  double P = first;
  if (first < xs.front()) add(first, false);
  double last_group = 0.0;
  while (i < n) {
    const double x = xs[i];
    if (!dp.x.empty()) {
      // Each pass proposes the next position c after the last placed point P and places it only
      // when it lies before the data value x. Reaching x, or a candidate that does not move beyond
      // P, ends the filling. The pass limit bounds the loop when the step is tiny against the gap.
      for (std::size_t guard = 0; guard <= n + nu + nv + 1000000; ++guard) {
        if (iv < nv && V[iv] <= P + same_point) ++iv;
        if (iu < nu && U[iu] <= P + same_point) ++iu;
        double c = std::numeric_limits<double>::infinity();
        // While prediction points remain they take the place of the regular step, which resumes
        // once they are used up.
        if (iv < nv) {
          c = V[iv];
        } else if (delta > 0.0) {
          c = P + same_point + delta;
          // A step ending within a quarter step of the data value is moved onto it, so no filler
          // lands just short of a record. With P = 1 and delta = 2 the step ends at 3: for x = 3.4
          // no filler is placed, for x = 3.6 one is placed at 3.
          if (c - delta / 4.0 <= x && x < c + delta / 4.0) c = x;
        }
        if (iu < nu && U[iu] < c) c = U[iu];
        if (x <= c || !(c > P)) break;
        add(c, false);
        P = c;
      }
    }
    const double s = xs[i];
    double sum = 0.0;
    std::int64_t count = 0;
    // The number the group's point will have once it is added after the loop. Nothing may be added
    // to the list in between, or the records would map to the wrong point.
    const auto point = static_cast<std::int64_t>(dp.x.size()) + 1;
    // The reach is measured from the group's first value, not from its neighbour, so a long run of
    // close values cannot chain into one group. With t = 0.5 and a first value of 10, values up to
    // 10.975 join. The first value passes its own test, so the outer loop moves on.
    while (i < n && xs[i] <= s + 0.95 * t + t) {
      sum += xs[i];
      ++count;
      map(recs[i]) = point;
      ++i;
    }
    P = last_group = sum / static_cast<double>(count);
    add(P, true);
  }
  double placed = P;
  // What remains of both lists beyond the last data group is merged in ascending order, a user
  // point going first on a tie. With the last group at 10, user points 10.0005 and 12 and
  // prediction points 12 and 15, only 12 and 15 are added: 10.0005 lies within the gap of 10, and
  // the second 12 repeats the first.
  while (iu < nu || iv < nv) {
    double c = 0.0;
    if (iv >= nv || (iu < nu && U[iu] <= V[iv])) {
      c = U[iu++];
    } else {
      c = V[iv++];
    }
    if (c <= last_group || c <= placed + user_point_gap) continue;
    add(c, false);
    placed = c;
  }
}

// Pairs sorted by (y, x): a group takes the following pairs on the same y
// whose x lies within t of its first. Added pairs A (sorted the same way,
// belonging to no record) come before the group whose first pair follows
// them; one equal to that first pair is dropped; the rest follow at the end.
void walk_pairs(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<std::int64_t>& recs,
                double t, const std::vector<std::pair<double, double>>& added, Design_points& dp,
                Array1<std::int64_t>& map) {
  const std::size_t n = xs.size();
  std::size_t i = 0, ia = 0;
  const auto add_point = [&](double x, double y, bool data) {
    dp.x.push_back(x);
    dp.y.push_back(y);
    dp.has_records.push_back(data ? 1 : 0);
  };
  // Order by y first, then x, both with the same-point tolerance; two pairs equal within it are
  // neither before the other. The loop below relies on this to take an added pair equal to the
  // group's first pair out of the list without placing it.
  const auto before = [](double ax, double ay, double bx, double by) {
    if (std::abs(ay - by) > same_point) return ay < by;
    return ax < bx - same_point;
  };
  while (i < n) {
    const double sx = xs[i], sy = ys[i];
    while (ia < added.size() && !before(sx, sy, added[ia].first, added[ia].second)) {
      const auto [ax, ay] = added[ia++];
      if (std::abs(ax - sx) <= same_point && std::abs(ay - sy) <= same_point) continue;
      add_point(ax, ay, false);
    }
    double mx = 0.0, my = 0.0;
    std::int64_t count = 0;
    const auto point = static_cast<std::int64_t>(dp.x.size()) + 1;
    // Only x has a merge width here; y must agree within the same-point tolerance. The group's
    // first pair always passes, so each round uses up at least one record.
    while (i < n && std::abs(ys[i] - sy) <= same_point && std::abs(xs[i] - sx) <= t) {
      mx += xs[i];
      my += ys[i];
      ++count;
      map(recs[i]) = point;
      ++i;
    }
    add_point(mx / static_cast<double>(count), my / static_cast<double>(count), true);
  }
  for (; ia < added.size(); ++ia) add_point(added[ia].first, added[ia].second, false);
}

// The prediction pairs of a two-variable term from the lists of first (kx)
// and second (ky) coordinates; the mode is adjusted and handed back.
std::vector<std::pair<double, double>> prediction_pairs(const std::vector<double>& px, const std::vector<double>& py,
                                                        std::int64_t& mode) {
  std::vector<std::pair<double, double>> added;
  // A negative mode means the prediction lists are not to be used, so no pairs arise even when
  // both lists are filled.
  if (px.empty() || py.empty() || mode < 0) return added;
  const std::size_t kx = px.size(), ky = py.size();
  // Mode 1 pairs the lists element by element, while the other modes cross them into a grid. Long
  // lists of equal length are taken as pairs to keep the point count down: 40 and 40 values give
  // 40 points instead of 1600, while 20 and 20 still give a grid of 400. Lists of unequal length
  // cannot be paired and fall back to the grid.
  if (mode == 0 && kx == ky && kx > 30) {
    mode = 1;
  } else if (mode == 1 && kx != ky) {
    mode = 2;
  }
  if (mode == 1) {
    for (std::size_t i = 0; i < kx; ++i) added.emplace_back(px[i], py[i]);
  } else {
    for (const double y : py)
      for (const double x : px) added.emplace_back(x, y);
  }
  // walk_pairs goes through this list with a single forward cursor, so it must follow the same
  // order as the records: y first, then x.
  std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) {
    if (std::abs(a.second - b.second) > same_point) return a.second < b.second;
    return a.first < b.first;
  });
  return added;
}

std::string fixed(double v, const char* format) {
  const std::string s = fformat(format, {v});
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? s : s.substr(b);
}

// The knots of a spline term over the data points D; false when the user
// points had to be dropped and the choice must be made again.
struct Knot_choice {
  std::vector<double> knots;
  Knot_kind kind = Knot_kind::data;
};

// D must be ascending and hold at least one value, since its ends set the range of the spaced
// knots. A count on the term decides first, through the user points if there are some and even
// spacing otherwise; the default count matters only when the term gives none.
Knot_choice choose_knots(const std::vector<double>& D, std::int64_t m_term, const std::vector<double>& user,
                         std::int64_t default_knots) {
  Knot_choice k;
  const auto N = static_cast<std::int64_t>(D.size());
  const auto spaced = [&](std::int64_t m) {
    k.kind = Knot_kind::spaced;
    for (std::int64_t i = 0; i < m; ++i)
      k.knots.push_back(m > 1 ? D.front() + static_cast<double>(i) * (D.back() - D.front()) / static_cast<double>(m - 1)
                              : D.front());
  };
  if (m_term >= 1) {
    if (!user.empty()) {
      k.kind = Knot_kind::user;
      k.knots = user;
    } else {
      spaced(m_term);
    }
    return k;
  }
  // A default outside 1..N-1 means every data point is a knot. Otherwise a small share of the
  // points gives knots by rank and a larger share even spacing: with N = 100, a default of 20
  // gives ranked knots, 30 spaced ones and 0 or 100 the data points themselves.
  const std::int64_t m = default_knots >= 1 && default_knots <= N - 1 ? default_knots : N;
  if (m == N) {
    k.kind = Knot_kind::data;
    k.knots = D;
  } else if (m <= N / 5) {
    k.kind = Knot_kind::ranked;
    k.knots.push_back(D.front());
    for (std::int64_t i = 1; i <= m - 1; ++i) {
      // Ranks spread the knots by the number of points rather than by distance. With N = 100 and m
      // = 5 the knots are the points of rank 1, 25, 50, 75 and 100. With m = 1 the loop does not
      // run, so the division by m - 1 is never reached.
      const std::int64_t rank = std::llround(static_cast<double>(i * N) / static_cast<double>(m - 1));
      k.knots.push_back(D[static_cast<std::size_t>(std::clamp<std::int64_t>(rank, 1, N) - 1)]);
    }
  } else {
    spaced(m);
  }
  return k;
}

}  // namespace

// The first line holds x and up to seven values, each later line up to seven more: 16 values print
// as 7, 7 and 2.
void l_dump(std::int32_t unit, double x, const double* values, std::int64_t n) {
  std::vector<Fortran_value> first{x};
  const std::int64_t head = std::min<std::int64_t>(n, 7);
  for (std::int64_t i = 0; i < head; ++i) first.emplace_back(values[i]);
  fu_write_formatted(unit, "(f10.2, 7f10.4)", first);
  for (std::int64_t s = head; s < n; s += 7) {
    std::vector<Fortran_value> line;
    for (std::int64_t i = s; i < std::min<std::int64_t>(n, s + 7); ++i) line.emplace_back(values[i]);
    fu_write_formatted(unit, "(7f10.4)", line);
  }
}

// Reads and sorts the values, places the design points, forms the basis over them and stores both
// in one vector. The output counts are zeroed at the start and set only at the end, so a return on
// failure leaves them at 0. The term's argument is an input, such as the knot count, until the
// last statement replaces it.
void spline(Error_handler& errh, const Spline_args& a) {
  Frame frame(errh, "SPLINE");
  const std::int64_t code = a.code;
  Inter_row& term = *a.term;
  Inter_row& companion = *a.companion;
  const std::string name(a.name);
  // The requested number of variables has to be read here, before the output through the same
  // pointer is overwritten. A second variable counts only for the distinct-points code.
  const bool pairs = code == basis_code_distinct && *a.n_variables == 2;
  const std::int64_t nvar = pairs ? 2 : 1;
  *a.n_variables = nvar;
  *a.n_columns = 0;
  *a.n_points = 0;
  Array1<double>& values = *a.values;
  values.deallocate();

  // The records' values; a factor source gives the values 1..L.
  const bool from_factor = a.x_column < 0;
  // A negative column carries the number of levels: -12 stands for the values 1 to 12, and the
  // record map is then indexed by level instead of by record.
  const std::int64_t n_records = from_factor ? -a.x_column : a.n_records;
  if (n_records < 0 || (!from_factor && (a.x_column < 1 || a.x_column > a.data.n_fields)) ||
      (pairs && (a.y_column < 1 || a.y_column > a.data.n_fields))) {
    eht_add(errh, {.message = "unable to form the spline for " + name, .etype = etype_error, .terminate = true});
    return;
  }
  Array1<std::int64_t>& map = *a.record_map;
  // The zero fill is what marks a record as having no design point; the walks write only the
  // entries of records with values.
  if (!map.try_allocate(1, std::max<std::int64_t>(n_records, 1), 0)) {
    eht_add(errh, {.ecode = -999, .iv = n_records});
    return;
  }
  std::vector<double> xs, ys;
  std::vector<std::int64_t> recs;
  // One element more than the fields, and the reader is handed the address of the second, so that
  // row[c] is field c counted from 1.
  std::vector<double> row(static_cast<std::size_t>(a.data.n_fields + 1), 1.0);
  double var_min = 0.0, var_max = 0.0;
  bool any = false;
  for (std::int64_t r = 1; r <= n_records; ++r) {
    double x = static_cast<double>(r), y = 0.0;
    if (!from_factor) {
      dst_read_row(*a.data.store, errh, *a.data.recode, row.data() + 1, r, a.data.n_label_keyed, *a.data.fllkey,
                   a.data.sort_requested, a.data.n_fields);
      if (errh.terminate) return;
      x = row[static_cast<std::size_t>(a.x_column)];
      if (pairs) y = row[static_cast<std::size_t>(a.y_column)];
    }
    if (x == missing_value || (pairs && y == missing_value)) continue;
    xs.push_back(x);
    ys.push_back(y);
    recs.push_back(r);
    var_min = any ? std::min(var_min, x) : x;
    var_max = any ? std::max(var_max, x) : x;
    any = true;
  }
  if (!any) {
    eht_add(errh, {.message = "unable to form the spline for " + name, .etype = etype_error, .terminate = true});
    return;
  }
  // One index order is applied to values and record numbers alike, so each value keeps its record.
  // Pairs sort by y first because walk_pairs forms its groups along one y at a time.
  std::vector<std::size_t> idx(xs.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) {
    if (pairs && ys[i] != ys[j]) return ys[i] < ys[j];
    return xs[i] < xs[j];
  });
  const auto permute = [&](auto& v) {
    auto old = v;
    for (std::size_t i = 0; i < idx.size(); ++i) v[i] = old[idx[i]];
  };
  permute(xs);
  permute(ys);
  permute(recs);

  // The codes are negative, so -code indexes the table, with all codes beyond the last entry
  // sharing it: -3 reads entry 3, -13 reads entry 7.
  const double r = a.settings->resolution[static_cast<std::size_t>(std::min<std::int64_t>(-code, max_resolution_kind))];
  const double lo = pairs ? ys.front() : xs.front();
  const double hi = pairs ? ys.back() : xs.back();
  // Half the range divided by the resolution, at most 0.5: a range of 100 at resolution 1000 gives
  // 0.05. For pairs the range is that of the second coordinate. When all values are equal the
  // result is 0 and the fallback applies; the negated test also catches a result that is not a
  // number.
  double t = std::min(0.5 * (hi - lo) / r, 0.5);
  if (!(t > 0.0)) t = fallback_tolerance;
  const std::int64_t p = a.requested_points;
  // The filler step that would spread the requested points evenly: 11 points over 0 to 50 give a
  // step of 5. A step of 0 turns regular fillers off.
  const double delta = code != basis_code_distinct && p > 1 ? (xs.back() - xs.front()) / static_cast<double>(p - 1) : 0.0;

  std::vector<double> user, predicted;
  if (code == basis_code_spline && !stored_values(errh, a.store, inter_at(term, inter_known_position),
                                                  inter_at(term, inter_argument), "P_SLINE", user))
    return;
  if (!pairs && inter_at(companion, inter_code) == 1 && inter_at(companion, inter_known_position) >= 1 &&
      !stored_values(errh, a.store, inter_at(companion, inter_known_position), inter_at(companion, inter_argument),
                     "P_PVAL", predicted))
    return;
  std::vector<std::pair<double, double>> added;
  if (pairs && a.second_prediction != nullptr) {
    std::vector<double> px, py;
    if (!stored_values(errh, a.store, inter_at(companion, inter_known_position), inter_at(companion, inter_argument),
                       "P_PVAL", px) ||
        !stored_values(errh, a.store, inter_at(*a.second_prediction, inter_known_position),
                       inter_at(*a.second_prediction, inter_argument), "P_PVAL", py))
      return;
    std::int64_t not_used = -1;
    // The reference lets prediction_pairs hand an adjusted mode back to the caller. Without a
    // caller's mode the stand-by value -1 applies, and no pairs are added.
    std::int64_t& mode = a.prediction_mode != nullptr ? *a.prediction_mode : not_used;
    if (mode == -1 && !px.empty() && !py.empty() && a.listing_unit) {
      const std::int32_t u = *a.listing_unit;
      fu_write_text(u, "");
      fu_write_formatted(u, "(' Notice: Although !PVALS was set, !GKRIGE was not set and this is not a')", {});
      fu_write_formatted(u, "(9x, 'FINAL run. Therefore the PVALS points are being ignored in this run.')", {});
      fu_write_formatted(u, "(9x, 'Rerun the job with the FINAL flag set or explicitly set !GKRIGE')", {});
      fu_write_formatted(u, "(9x, 'to have them included. Including them may seriously increase')", {});
      fu_write_formatted(u, "(9x, 'iteration time when modeling spatial dependence.')", {});
    }
    added = prediction_pairs(px, py, mode);
  }

  Design_points dp;
  if (pairs) {
    walk_pairs(xs, ys, recs, t, added, dp, map);
  } else {
    walk_one_variable(xs, recs, t, delta, user, predicted, dp, map);
  }
  const auto n = static_cast<std::int64_t>(dp.x.size());
  if (n < n_records * nvar && a.res_unit) {
    fu_write_formatted(*a.res_unit, "(' Notice: Spline design points closer than', f12.6, ' have been merged')",
                       {2.0 * t});
    fu_write_formatted(*a.res_unit, "(9x, 'Use ', a, ' 100000 on the data file line to increase the resolution.')",
                       {std::string(code == basis_code_spline ? "!SPLINE" : "!POLPOINTS")});
  }
  // Distinct values merged into one design point put their records at the
  // point's mean: a job cannot change the resolution, so the messages say
  // so as well as the residual-check file.
  std::int64_t merged = 0;
  // Equal values are neighbours after the sort, so each change of value inside one design point
  // counts once: 1, 1, 1.01 and 1.02 on the same point count as 2 merged values.
  for (std::size_t i = 1; i < xs.size(); ++i)
    if ((xs[i] != xs[i - 1] || (pairs && ys[i] != ys[i - 1])) && map(recs[i]) == map(recs[i - 1])) ++merged;
  if (merged > 0) {
    const std::string width(without_surrounding_blanks(to_string_real_wp(2.0 * t, "g13.6")));
    eht_add(errh, {.message = "design points of " + name + " closer than " + width + " have been merged: " +
                              std::to_string(merged) +
                              " distinct values share the design point of a neighbour, and their records are fitted "
                              "at the mean of the values merged",
                   .etype = etype_notice});
  }
  // Cross-check of the walk: a record must have a design point exactly when its value was not
  // missing. One message is enough, so the loop stops at the first mismatch.
  std::vector<char> present(static_cast<std::size_t>(n_records + 1), 0);
  for (const std::int64_t rec : recs) present[static_cast<std::size_t>(rec)] = 1;
  for (std::int64_t rec = 1; rec <= n_records; ++rec) {
    if ((present[static_cast<std::size_t>(rec)] != 0) != (map(rec) != 0)) {
      eht_add(errh, {.message = "Failed to identify data points for " + name, .etype = etype_error});
      break;
    }
  }

  std::vector<double> basis;  // column-major for polynomials, row-major for splines
  std::int64_t columns = 0;
  std::vector<double> knots;
  double scale = 1.0;
  if (code == basis_code_polynomial || code == basis_code_legendre) {
    basis = code == basis_code_polynomial ? polynomial_basis(dp.x, inter_at(term, inter_argument))
                                          : legendre_basis(dp.x, inter_at(term, inter_argument));
    columns = n > 0 ? static_cast<std::int64_t>(basis.size()) / n : 0;
  } else if (code == basis_code_spline) {
    // Knots are chosen among, and limited by, the points that carry records; fillers and added
    // points hold no data to support a knot.
    std::vector<double> D;
    for (std::int64_t i = 0; i < n; ++i)
      if (dp.has_records[static_cast<std::size_t>(i)]) D.push_back(dp.x[static_cast<std::size_t>(i)]);
    if (a.listing_unit && !user.empty()) {
      bool ordered = true;
      for (std::size_t i = 1; i < user.size(); ++i) ordered = ordered && user[i] > user[i - 1];
      if (!ordered) fu_write_text(*a.listing_unit, " Creating spline term " + name);
    }
    // User knots must rise strictly; one repeat or step back drops the whole set. The stored
    // position is cleared but the count stays in the argument, so knots 1, 3, 3, 5 are replaced by
    // 4 evenly spaced ones. Design points already placed for the dropped knots remain.
    for (std::size_t i = 1; i < user.size(); ++i) {
      if (user[i] > user[i - 1]) continue;
      eht_add(errh, {.message = "ignoring invalid user knot points:", .etype = etype_warning});
      for (std::size_t s = 0; s < user.size(); s += 5) {
        std::vector<Fortran_value> line;
        for (std::size_t j = s; j < std::min(user.size(), s + 5); ++j) line.emplace_back(user[j]);
        eht_add(errh, {.message = fformat("(5f9.2)", line), .etype = etype_continuation});
      }
      inter_at(term, inter_known_position) = 0;
      user.clear();
      break;
    }
    // Knots spaced over the range beyond the distinct values add equations
    // the data cannot inform (and a dense basis of their count squared).
    if (user.empty() && inter_at(term, inter_argument) > static_cast<std::int64_t>(D.size())) {
      // The limit counts points after merging: 20 different values merged into 12 points allow at
      // most 12 knots.
      eht_add(errh, {.message = name + " asks for " + std::to_string(inter_at(term, inter_argument)) +
                                " knot points but its variable has " + std::to_string(D.size()) +
                                " distinct values; ask for at most " + std::to_string(D.size()) + " knot points",
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    const Knot_choice choice = choose_knots(D, inter_at(term, inter_argument), user, a.default_knots);
    knots = choice.knots;
    const auto m = static_cast<std::int64_t>(knots.size());
    bool spaced_ok = true;
    for (std::int64_t i = 1; i < m; ++i) spaced_ok = spaced_ok && knots[static_cast<std::size_t>(i)] > knots[static_cast<std::size_t>(i - 1)];
    // A basis needs at least three strictly rising knots, as two fewer columns than knots result.
    // With less, the term keeps its points and gets 0 columns. The strict rise also keeps the
    // divisions by the knot range below away from zero.
    if (m >= 3 && spaced_ok) {
      if (a.res_unit && (choice.kind == Knot_kind::spaced || choice.kind == Knot_kind::ranked))
        fu_write_text(*a.res_unit, " Using " + std::to_string(m) +
                                       (choice.kind == Knot_kind::spaced ? " equal spaced" : " equal ranked") +
                                       " Knot points for " + name);
      // A positive setting wins. Otherwise user and data knots are scaled so that their range
      // becomes 9, and spaced or ranked ones so that the mean gap becomes 1: six knots from 0 to
      // 50 give 5 / 50 = 0.1.
      if (a.settings->scale > 0.0) {
        scale = a.settings->scale;
      } else if (choice.kind == Knot_kind::user) {
        scale = 9.0 / (knots.back() - knots.front());
      } else if (choice.kind == Knot_kind::data) {
        scale = 9.0 / (var_max - var_min);
      } else {
        scale = static_cast<double>(m - 1) / (knots.back() - knots.front());
      }
      if (choice.kind == Knot_kind::user) {
        const std::size_t nu = user.size();
        const double mid = n >= 3 ? 0.5 * (dp.x[2] + dp.x[static_cast<std::size_t>(n - 3)])
                                  : 0.5 * (dp.x.front() + dp.x.back());
        const double third_last = nu >= 3 ? user[nu - 3] : user.front();
        const double third = nu >= 3 ? user[2] : user.back();
        // The knots fail to cover the data when fewer than three reach into its range from either
        // side, or when they do not span the middle of the design points. For points 0, 10, ...,
        // 100 the middle is (20 + 80) / 2 = 50, so knots 60, 70, 80 draw the warning.
        if (third_last < var_min || third > var_max || user.front() > mid || user.back() < mid) {
          if (a.listing_unit) fu_write_text(*a.listing_unit, " Creating spline term " + name);
          eht_add(errh, {.message = "user specified spline points [" + fixed(user.front(), "(f10.3)") + ", " +
                                    fixed(user.back(), "(f10.3)") + "] do not adequately overlay X space [" +
                                    fixed(D.front(), "(f10.3)") + ", " + fixed(D.back(), "(f10.3)") + "]",
                         .etype = etype_warning});
          if (!a.settings->keep_user_points && D.back() > D.front()) {
            const double old = scale;
            // Refers the factor to the data range instead of the knot range. Knots spanning 20
            // over data spanning 100 start from 9 / 20 = 0.45 and end at 0.09, which is 9 / 100;
            // the message then reports 5.
            scale *= (user.back() - user.front()) / (D.back() - D.front());
            eht_add(errh, {.message = "they have been rescaled by " + fixed(old / scale, "(g12.5)"),
                           .etype = etype_continuation});
          }
        }
      }
      if (a.res_unit) {
        const char* format = choice.kind == Knot_kind::data    ? "(1x, a, ' Z matrix for data points: Scale factor', f12.4)"
                             : choice.kind == Knot_kind::user  ? "(1x, a, ' Z matrix for specified KNOT points: Scale factor', f12.4)"
                             : choice.kind == Knot_kind::ranked ? "(1x, a, ' Z matrix for equiranked KNOT points: Scale factor', f12.4)"
                                                               : "(1x, a, ' Z matrix for equispaced KNOT points: Scale factor', f12.4)";
        fu_write_formatted(*a.res_unit, format, {name, scale});
      }
      // Knots and points take the same factor, in copies: the stored vector and the printed rows
      // keep the points in their own units.
      std::vector<double> ts(knots), xs_scaled(dp.x);
      for (double& v : ts) v *= scale;
      for (double& v : xs_scaled) v *= scale;
      if (!cubic_spline_basis(errh, ts, xs_scaled, basis)) {
        // The basis's equations are singular when knots lie too close
        // together against the range of the values: the data's doing.
        if (!errh.terminate)
          eht_add(errh, {.message = "the spline basis of " + name + " could not be formed: its knot points from " +
                                    fixed(knots.front(), "(g12.5)") + " to " + fixed(knots.back(), "(g12.5)") +
                                    " are too close together against the range of its values",
                         .etype = etype_error,
                         .ecode = ehc_invalid_input,
                         .terminate = true});
        return;
      }
      columns = m - 2;
    }
  }

  // The stored vector: the points (pairs for a two-variable term), then the basis.
  const std::int64_t n_values = nvar * n + static_cast<std::int64_t>(basis.size());
  if (!values.try_allocate(1, std::max<std::int64_t>(n_values, 1), 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = n_values});
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (pairs) {
      values(2 * i + 1) = dp.x[static_cast<std::size_t>(i)];
      values(2 * i + 2) = dp.y[static_cast<std::size_t>(i)];
    } else {
      values(i + 1) = dp.x[static_cast<std::size_t>(i)];
    }
  }
  // The basis follows the points without a gap. For a spline with 10 points and 3 columns, column
  // 1 of point 2 is element 10 + 3 + 1 = 14.
  for (std::size_t i = 0; i < basis.size(); ++i) values(nvar * n + 1 + static_cast<std::int64_t>(i)) = basis[i];
  if (code == basis_code_spline && a.res_unit && columns > 0)
    for (std::int64_t i = 0; i < n; ++i)
      l_dump(*a.res_unit, dp.x[static_cast<std::size_t>(i)], basis.data() + i * columns, columns);
  *a.n_columns = columns;
  *a.n_points = n;
  // From here on the argument holds the number of design points. This must stay after the knot
  // choice and the polynomial calls, which still read the original request from it.
  inter_at(term, inter_argument) = n;
}

}  // namespace tarvex
