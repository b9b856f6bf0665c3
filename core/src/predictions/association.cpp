// Associated factors of the predict statements (see the header).
#include "predictions/association.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Tested with ==, so only this exact double marks a missing value; a nearby number counts as data.
constexpr double missing_value = -1e-37;
// Nesting problems reported one by one; later ones are only counted.
constexpr i64 reported_nesting_problems = 20;

// A factor number outside the table gives its number as text, so a message can still be built for
// code 0.
std::string name_of(const Factor_tables& t, i64 f) {
  if (f < 1 || f > t.nfact || f > t.facnam.a.ubound()) return "factor " + std::to_string(f);
  std::string s = t.facnam.a(f);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

bool association_setup(Error_handler& errh, const Factor_tables& t, const Term_table& terms,
                       const Array1<std::int64_t>& term_sizes, Prediction_requests& r, Association& a,
                       std::string& refused) {
  // Cleared first, so every early return below leaves an empty list, which the scan and the
  // weights treat as no association.
  a = Association{};
  if (r.npstmt < 1 || !r.nptabl.allocated()) return true;
  const i64 h = r.nptabl(npt_association, 1);
  if (h <= 0 || !r.ivals.allocated() || h > r.ivals.ubound()) return true;
  // The header counts the first list's size in its tens when a second list
  // (a cross association) follows the first.
  const i64 cross = r.ivals(h) / 10, n = cross + r.ivals(h) % 10;
  // A header of 32 gives cross 3 and n 5, so entries 1 to 3 form the first list and 4 to 5 the
  // second. A header of 4 gives cross 0 and one list of four.
  for (i64 i = 1; i <= n; ++i) {
    // A place past the end of the block reads as 0, which matches no factor and so ends in the
    // warning below.
    const i64 k = h + i <= r.ivals.ubound() ? r.ivals(h + i) : 0;
    if (cross > 0 && i > cross)
      for (i64 j = 1; j <= cross; ++j)
        if (h + j <= r.ivals.ubound() && r.ivals(h + j) == k) {
          const i64 z = k >= 1 && k <= r.nbasef ? r.pftab(pft_factor, k) : 0;
          // The return value stays true here; a caller learns of the refusal only from this text.
          refused = "cross associations whose two lists share a factor (" + name_of(t, z) + ")";
          a = Association{};
          return true;
        }
    const i64 f = k >= 1 && k <= r.nbasef ? r.pftab(pft_factor, k) : 0;
    // Starts at 1 because equation 1 comes before the first term. With term sizes 3 and 4 the
    // second term has offset 4, so its levels are equations 5 to 8.
    i64 offset = 1, found = 0;
    for (i64 j = 1; j <= terms.nfactp && f >= 1 && f <= t.nfact; ++j) {
      const i64 w = terms.neword(j);
      // A term matches when it is the factor itself, or a factor with nlev 1 that reads the same
      // data column and has the same number of levels.
      const bool same = w == f || (w >= 1 && w <= t.nfact && t.nlev(w) == 1 &&
                                   t.inter(inter_column, w) == t.inter(inter_column, f) && t.flevel(w) == t.flevel(f));
      // The term must have one equation per level, since the scan takes equation minus offset as
      // the level.
      if (same && t.flevel(f) >= 2 && term_sizes(j) == t.flevel(f)) {
        found = j;
        break;
      }
      offset += term_sizes(j);
    }
    if (found == 0) {
      eht_add(errh, {.message = "failed to set up association for predict in relation to " + name_of(t, f) +
                                ", aborting all predict statements",
                     .etype = etype_warning});
      // The list serves the whole job, so no statement can go ahead without it.
      for (i64 ip = 1; ip <= r.npstmt; ++ip) r.nptabl(npt_status, ip) = statement_skipped;
      a = Association{};
      return false;
    }
    const i64 levels = t.flevel(f);
    const auto size = static_cast<std::size_t>(levels + 1);
    a.entries.push_back({.base = k, .list = cross > 0 && i > cross ? 2 : 1, .levels = levels, .offset = offset,
                         .seen = std::vector<char>(size, 0), .parent = std::vector<i64>(size, 0)});
  }
  return true;
}

std::int64_t association_scan(Error_handler& errh, const Design_mtx& rows, std::int64_t n_rows, Association& a) {
  if (a.entries.empty() || n_rows < 1 || !rows.row_start.allocated() || rows.row_start.ubound() < n_rows) return 0;
  // The smallest of the three bounds, so a row's end never runs past either array.
  const i64 last_entry = std::min({rows.nentries, rows.values.ubound(), rows.columns.ubound()});
  const std::size_t m = a.entries.size();
  std::vector<i64> level(m);
  // The entries [start, end) of each list, the second list first.
  std::vector<std::pair<std::size_t, std::size_t>> lists;
  // Walking backwards, each outermost entry starts a list that ends where the list found before it
  // starts. With lists of 3 and 2 entries this gives [3, 5) and then [0, 3).
  for (std::size_t q = m; q > 0; --q)
    if (a.outermost(q - 1)) lists.emplace_back(q - 1, lists.empty() ? m : lists.back().first);
  i64 problems = 0;
  // Takes 0 for an incomplete set of levels, otherwise the entry's place counted from 1 over both
  // lists. The count goes on after messages stop, so the total returned is complete.
  const auto problem = [&](std::size_t e) {
    if (++problems > reported_nesting_problems) return;
    if (e != 0) {
      eht_add(errh, {.message = "nesting error detected in predict with nested factor " + std::to_string(e),
                     .etype = etype_warning});
      return;
    }
    eht_add(errh, {.message = "there is an incomplete set of factor levels in the nesting for predict ",
                   .etype = etype_error});
    std::string line;
    for (std::size_t q = 0; q < m; ++q) {
      line += ' ';
      line += std::to_string(level[q]);
      if ((q + 1) % 9 == 0 || q + 1 == m) {
        eht_add(errh, {.message = line, .etype = etype_continuation});
        line.clear();
      }
    }
  };
  for (i64 row = 1; row <= n_rows; ++row) {
    // row_start holds the number of entries before the row: starts of 0 and 4 for rows 1 and 2 put
    // row 1 in entries 1 to 4.
    const i64 first = rows.row_start(row) + 1;
    const i64 end = std::min(row < n_rows ? rows.row_start(row + 1) : rows.nentries, last_entry);
    if (first < 1 || first > end) continue;
    if (rows.columns(first) == 1 && rows.values(first) == missing_value) continue;
    std::fill(level.begin(), level.end(), 0);
    for (i64 e = rows.columns(first) == 1 ? first + 1 : first; e <= end; ++e) {
      const i64 c = rows.columns(e);
      if (c < 2) break;
      for (std::size_t q = 0; q < m; ++q) {
        const Association_entry& x = a.entries[q];
        // The first equation within the entry's range sets the level: offset 4 and equation 6 give
        // level 2. A level left at 0 means the record has none for that factor.
        if (level[q] == 0 && c > x.offset && c <= x.offset + x.levels) level[q] = c - x.offset;
      }
    }
    // Each list on its own, the second first.
    for (const auto& [start, end] : lists) {
      // A record with no level in the whole list is passed over quietly; one with an inner level
      // but no outermost level is a problem.
      if (level[start] == 0) {
        const auto from = level.begin() + static_cast<std::ptrdiff_t>(start);
        if (std::any_of(from, level.begin() + static_cast<std::ptrdiff_t>(end), [](i64 l) { return l != 0; }))
          problem(0);
        continue;
      }
      a.entries[start].seen[static_cast<std::size_t>(level[start])] = 1;
      // A record reaches entry q only when every level before it sat where
      // it was first seen, so the level of the entry before stands for the
      // whole combination of levels before q (no mixed-radix code, which
      // could overflow over many large factors, is needed).
      for (std::size_t q = start + 1; q < end; ++q) {
        Association_entry& x = a.entries[q];
        if (level[q] == 0) {
          problem(0);
          break;
        }
        const auto l = static_cast<std::size_t>(level[q]);
        // The first record to show a level fixes its parent. If level 5 is first met under 2 and
        // later under 3, the later record is a problem and the stored parent stays 2.
        if (x.seen[l] == 0) {
          x.seen[l] = 1;
          x.parent[l] = level[q - 1];
        } else if (x.parent[l] != level[q - 1]) {
          problem(q + 1);
          break;
        }
      }
    }
  }
  return problems;
}

// Climbs one entry at a time through the parents found by the scan: if level 5 has parent 2 and
// that has parent 1, two steps up give 1. An unseen level has parent 0, which ends the climb.
std::int64_t association_ancestor(const Association& a, std::size_t from, std::int64_t l, std::size_t to) {
  if (a.entries[from].list != a.entries[to].list) return 0;
  for (std::size_t q = from; q > to && l >= 1; --q) {
    const Association_entry& x = a.entries[q];
    if (l > x.levels) return 0;
    l = x.parent[static_cast<std::size_t>(l)];
  }
  return l;
}

// Needs the seen and parent tables filled by association_scan. Entries are weighted in list order
// because a nested entry reads the finished weights of the one before it.
void association_weights(const Association& a, const Prediction_requests& r, std::int64_t ip,
                         const std::vector<double>& value, std::vector<std::vector<double>>& w) {
  const std::size_t m = a.entries.size();
  // Columns 1 to nbasef are the template, so statement 1 starts at column nbasef + 1.
  const i64 ipoff = ip * r.nbasef;
  w.assign(m, {});
  // The level each entry is held at: its own classified level, or the level
  // of it that holds a classified entry after it.
  std::vector<i64> held(m, 0);
  for (std::size_t q = 0; q < m; ++q) {
    const i64 key = r.pftab(pft_key, a.entries[q].base);
    const double x = key >= 0 && static_cast<std::size_t>(key) < value.size() ? value[static_cast<std::size_t>(key)]
                                                                             : missing_value;
    if (x == missing_value) continue;
    held[q] = std::llround(x);
    // Only entries still at 0 are filled, so a factor's own classified level is kept over one
    // derived from a later entry.
    for (std::size_t p = 0; p < q; ++p)
      if (held[p] == 0 && a.entries[p].list == a.entries[q].list) held[p] = association_ancestor(a, q, held[q], p);
  }
  for (std::size_t q = 0; q < m; ++q) {
    const Association_entry& x = a.entries[q];
    std::vector<double>& v = w[q];
    v.assign(static_cast<std::size_t>(x.levels + 1), 0.0);
    if (held[q] >= 1 && held[q] <= x.levels) {
      v[static_cast<std::size_t>(held[q])] = 1.0;
      continue;
    }
    if (a.outermost(q)) {
      const i64 col = ipoff + x.base;
      const i64 start = r.pftab(pft_average, col), n = r.pftab(pft_weights, col);
      if (start > 0 && n != 0) {
        // The statement's weights are copied as given, without scaling; levels beyond the number
        // supplied keep weight 0.
        for (i64 j = 1; j <= std::min(x.levels, std::abs(n)) && start + j - 1 <= r.pvals.ubound(); ++j)
          v[static_cast<std::size_t>(j)] = r.pvals(start + j - 1);
        continue;
      }
      // Index 0 is left out. With 4 levels seen each gets 0.25, and unseen levels stay at 0.
      const auto seen = static_cast<double>(std::count(x.seen.begin() + 1, x.seen.end(), 1));
      for (i64 j = 1; j <= x.levels; ++j)
        if (x.seen[static_cast<std::size_t>(j)] != 0) v[static_cast<std::size_t>(j)] = 1.0 / seen;
      continue;
    }
    // Each parent level's weight shared equally by the levels nested in it.
    const Association_entry& before = a.entries[q - 1];
    // Counts the seen levels under each parent. A parent of weight 0.5 with two nested levels
    // gives each 0.25, and levels under a parent of weight 0 get 0.
    std::vector<i64> nested(static_cast<std::size_t>(before.levels + 1), 0);
    for (i64 j = 1; j <= x.levels; ++j)
      if (x.seen[static_cast<std::size_t>(j)] != 0) ++nested[static_cast<std::size_t>(x.parent[static_cast<std::size_t>(j)])];
    for (i64 j = 1; j <= x.levels; ++j) {
      const auto p = static_cast<std::size_t>(x.parent[static_cast<std::size_t>(j)]);
      if (x.seen[static_cast<std::size_t>(j)] != 0 && p >= 1 && nested[p] > 0)
        v[static_cast<std::size_t>(j)] = w[q - 1][p] / static_cast<double>(nested[p]);
    }
  }
}

}  // namespace tarvex
