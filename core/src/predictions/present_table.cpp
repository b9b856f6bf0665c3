// Present tables (see the header).
#include "predictions/present_table.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double missing_value = -1e-37;
constexpr i64 large_present_table = 1'000'000;

std::string name_of(const Factor_tables& t, i64 f) {
  if (f < 1 || f > t.nfact || f > t.facnam.a.ubound()) return "factor " + std::to_string(f);
  std::string s = t.facnam.a(f);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// 1 for the first present list, 2 for the second, 0 for neither.
int present_list(i64 marker) {
  if (marker <= -1 && marker >= -present_second_list + 1) return 1;
  if (marker <= -present_second_list - 1) return 2;
  return 0;
}

// The user's weights of statement ip's first present list, by combination
// (0-based, the list's factors in the order it names them); `nonempty` holds
// the combinations the data have, ascending. A list shorter than the table
// is spread over those, the last weight on the last of them. A weight given
// to a combination without data is reported and taken as 0. False when the
// stored list does not fit the table.
bool user_present_weights(Error_handler& errh, const Prediction_requests& r, i64 ip, const std::vector<i64>& nonempty,
                          std::vector<double>& user) {
  const i64 at = r.nptabl(npt_prwts, ip);
  if (at < 2 || at - 1 > r.pvals.ubound()) return false;
  const i64 m = std::llround(r.pvals(at - 1));
  if (m < 1 || at + m - 1 > r.pvals.ubound() || m > max_request_pool) return false;
  if (!nonempty.empty() && nonempty.back() >= m) return false;
  // The reader marks the places past a short list with minus its length.
  i64 given = m;
  if (const double last = r.pvals(at + m - 1); last < 0.0 && std::llround(-last) < m && std::llround(-last) == -last) {
    given = std::llround(-last);
    for (i64 j = given; j < m; ++j)
      if (r.pvals(at + j) != last) given = m;
  }
  user.assign(static_cast<std::size_t>(m), 0.0);
  if (given == m) {
    for (i64 j = 0; j < m; ++j) user[static_cast<std::size_t>(j)] = r.pvals(at + j);
  } else {
    const auto k = static_cast<i64>(nonempty.size());
    if (given != k)
      eht_add(errh, {.message = "short predict weights list has " + std::to_string(given) + " values but the table has " +
                                std::to_string(k) + " nonempty cells",
                     .etype = etype_warning});
    for (i64 u = 1; u <= std::min(given, k); ++u)
      user[static_cast<std::size_t>(nonempty[static_cast<std::size_t>(k - u)])] = r.pvals(at + given - u);
    return true;
  }
  i64 zeroed = 0;
  for (i64 j = 0; j < m; ++j) {
    double& w = user[static_cast<std::size_t>(j)];
    if (w == 0.0 || std::binary_search(nonempty.begin(), nonempty.end(), j)) continue;
    if (++zeroed <= 10)
      eht_add(errh, {.message = "possible error in predict weights list order for predict statement " + std::to_string(ip) +
                                ": weight " + to_string_real_wp(w, "G12.5") + " for empty cell " + std::to_string(j + 1),
                     .etype = etype_info});
    w = 0.0;
  }
  if (zeroed > 0) {
    eht_add(errh, {.message = std::to_string(zeroed) + " weights were zeroed, check the cell counts", .etype = etype_warning});
    eht_add(errh, {.message = "the predict weights table for predict statement " + std::to_string(ip) +
                              "may not be in the order specified in the present qualifier",
                   .etype = etype_warning});
  }
  return true;
}

}  // namespace

std::int64_t present_table_setup(Error_handler& errh, const Factor_tables& t, const Term_table& terms,
                                 const Array1<std::int64_t>& term_sizes, const Prediction_requests& r,
                                 Present_table& table) {
  table = Present_table{};
  std::vector<i64> wanted;
  for (i64 k = 1; k <= r.nbasef; ++k)
    for (i64 ip = 1; ip <= r.npstmt; ++ip)
      if (r.nptabl(npt_status, ip) >= 0 && r.pftab(pft_average, ip * r.nbasef + k) < 0) {
        wanted.push_back(k);
        break;
      }
  if (wanted.empty()) return 0;
  for (const i64 k : wanted) {
    if (static_cast<i64>(table.factors.size()) >= max_present_factors) break;
    const i64 f = r.pftab(pft_factor, k);
    // The factor's own model term, or a term on the same data variable with
    // the same levels.
    i64 offset = 1, found = 0;
    for (i64 i = 1; i <= terms.nfactp && found == 0; ++i) {
      const i64 w = terms.neword(i);
      const bool same = w == f || (w >= 1 && w <= t.nfact && f >= 1 && f <= t.nfact && t.nlev(w) == 1 &&
                                   t.inter(inter_column, w) == t.inter(inter_column, f) && t.flevel(w) == t.flevel(f));
      if (same && term_sizes(i) >= 1 && term_sizes(i) == t.flevel(f)) {
        found = i;
        break;
      }
      offset += term_sizes(i);
    }
    if (found == 0) {
      eht_add(errh, {.message = "failed to find " + name_of(t, f) + " when forming present table with factor sizes",
                     .etype = etype_error});
      std::string line;
      for (std::size_t q = 0; q < table.factors.size(); ++q) {
        line += ' ';
        line += std::to_string(table.factors[q].levels);
        if ((q + 1) % 10 == 0 || q + 1 == table.factors.size()) {
          eht_add(errh, {.message = line, .etype = etype_continuation});
          line.clear();
        }
      }
      return -1;
    }
    table.factors.push_back({.base = k, .levels = t.flevel(f), .offset = offset});
  }
  // A table whose first factor is smaller than its last leads with the last.
  if (table.factors.size() >= 2 && table.factors.front().levels < table.factors.back().levels)
    std::rotate(table.factors.begin(), table.factors.end() - 1, table.factors.end());
  i64 cells = 1;
  for (auto q = table.factors.size(); q-- > 0;) {
    table.factors[q].stride = cells;
    if (__builtin_mul_overflow(cells, table.factors[q].levels, &cells)) {
      eht_add(errh, {.message = "the present table of the predict statements has too many cells to be numbered",
                     .etype = etype_error});
      return -1;
    }
  }
  table.cells = cells;
  if (cells > large_present_table) {
    eht_add(errh, {.message = "PREDICT !Present table is very large.", .etype = etype_notice});
    eht_add(errh, {.message = "Use !ASSOCIATE if possible; it will be faster.", .etype = etype_continuation});
  }
  return cells;
}

bool present_table_scan(Error_handler& errh, const Design_mtx& rows, std::int64_t n_rows, Present_table& table) {
  table.pairs.clear();
  if (table.factors.empty()) return true;
  i64 lo = table.factors.front().offset, hi = 0;
  for (const Present_factor& p : table.factors) {
    lo = std::min(lo, p.offset);
    hi = std::max(hi, p.offset + p.levels);
  }
  if (n_rows < 1 || !rows.row_start.allocated() || rows.row_start.ubound() < n_rows) return true;
  const i64 last_entry = std::min({rows.nentries, rows.values.ubound(), rows.columns.ubound()});
  std::unordered_map<i64, i64> counts;
  const std::size_t m = table.factors.size();
  std::vector<i64> level(m), second(m);
  for (i64 row = 1; row <= n_rows; ++row) {
    const i64 first = rows.row_start(row) + 1;
    const i64 end = std::min(row < n_rows ? rows.row_start(row + 1) : rows.nentries, last_entry);
    if (first < 1 || first > end) continue;
    if (rows.columns(first) == 1 && rows.values(first) == missing_value) continue;
    std::fill(level.begin(), level.end(), 0);
    std::fill(second.begin(), second.end(), 0);
    // The response's entry leads the row; the row ends at an entry below
    // equation 2.
    for (i64 e = rows.columns(first) == 1 ? first + 1 : first; e <= end; ++e) {
      const i64 c = rows.columns(e);
      if (c < 2) break;
      if (c <= lo || c > hi) continue;
      for (std::size_t q = 0; q < m; ++q) {
        const Present_factor& p = table.factors[q];
        if (c <= p.offset || c > p.offset + p.levels) continue;
        const i64 l = c - p.offset;
        if (level[q] == 0) {
          level[q] = l;
        } else if (level[q] != l) {
          second[q] = l;
        }
      }
    }
    // A record may give a second level to one present factor (the records
    // of a term over two variables); it then counts for both combinations.
    i64 doubled = -1;
    bool complete = true;
    for (std::size_t q = 0; q < m; ++q) {
      complete = complete && level[q] != 0;
      if (second[q] == 0) continue;
      if (doubled >= 0) {
        eht_add(errh, {.message = "issue forming present table row " + std::to_string(q + 1) +
                                  "as the model terms are too complicated, giving up",
                       .etype = etype_error});
        return false;
      }
      doubled = static_cast<i64>(q);
    }
    if (!complete) continue;
    i64 key = 1;
    for (std::size_t q = 0; q < m; ++q) key += (level[q] - 1) * table.factors[q].stride;
    ++counts[key];
    if (doubled >= 0) {
      const auto q = static_cast<std::size_t>(doubled);
      ++counts[key + (second[q] - level[q]) * table.factors[q].stride];
    }
  }
  table.pairs.assign(counts.begin(), counts.end());
  std::sort(table.pairs.begin(), table.pairs.end());
  return true;
}

bool setpres6(Error_handler& errh, const Prediction_requests& r, std::int64_t ip, const Present_table& table,
              Present_layout& out, std::string& refused) {
  Frame frame(errh, "SETPRES6");
  out = Present_layout{};
  const i64 ipoff = ip * r.nbasef;
  // Every present factor of the statement must be in the table.
  for (i64 k = 1; k <= r.nbasef; ++k) {
    if (present_list(r.pftab(pft_average, ipoff + k)) == 0) continue;
    if (std::none_of(table.factors.begin(), table.factors.end(), [&](const Present_factor& p) { return p.base == k; })) {
      refused = "more than " + std::to_string(max_present_factors) + " present factors";
      return false;
    }
  }
  for (std::size_t q = 0; q < table.factors.size(); ++q) {
    const i64 col = ipoff + table.factors[q].base;
    const int list = present_list(r.pftab(pft_average, col));
    if (list == 0) continue;
    if (r.pftab(pft_parallel, col) != 0)
      eht_add(errh, {.message = "present and parallel lists clash (" + std::to_string(q + 1) + ", " +
                                std::to_string(table.factors[q].base) + ")",
                     .etype = etype_error});
    Present_member mb{.record = q, .marker = r.pftab(pft_average, col), .list = list,
                      .classified = r.pftab(pft_factor, col) > 0, .levels = table.factors[q].levels, .values = {}};
    const i64 start = r.pftab(pft_key, col), n = r.pftab(pft_count, col);
    for (i64 j = 0; j < n && start >= 1 && start + j <= r.pvals.ubound(); ++j)
      mb.values.push_back(std::llround(r.pvals(start + j)));
    if (mb.classified && (mb.values.empty() || static_cast<i64>(mb.values.size()) != n)) {
      refused = "present factors without their levels";
      return false;
    }
    out.members.push_back(std::move(mb));
  }
  // Strides within each list, the last member fastest; the table's keys
  // bound the products, so they cannot overflow.
  i64 stride[2] = {1, 1};
  for (auto q = out.members.size(); q-- > 0;) {
    Present_member& mb = out.members[q];
    mb.stride = stride[mb.list - 1];
    stride[mb.list - 1] *= mb.levels;
  }
  // The classified present factors number the columns, the first list's
  // before the second's; each list's size is the product of their numbers
  // of values.
  for (int s = 1; s <= 2; ++s)
    for (const Present_member& mb : out.members)
      if (mb.list == s && mb.classified) {
        out.classified.push_back(table.factors[mb.record].base);
        if (__builtin_mul_overflow(out.size[s - 1], static_cast<i64>(mb.values.size()), &out.size[s - 1]) ||
            __builtin_mul_overflow(out.columns, static_cast<i64>(mb.values.size()), &out.columns)) {
          refused = "a present table of too many columns";
          return false;
        }
      }
  return true;
}

bool setdvecp(const Present_layout& layout, int list, const std::vector<std::int64_t>& keys, std::int64_t& position,
              std::vector<std::int64_t>& levels, std::int64_t& index) {
  if (position >= static_cast<i64>(keys.size())) return false;
  i64 rest = keys[static_cast<std::size_t>(position++)] - 1;
  levels.clear();
  index = 0;
  i64 divisor = layout.size[list - 1];
  for (const Present_member& mb : layout.members) {
    if (mb.list != list) continue;
    const i64 digit = rest / mb.stride;
    rest -= digit * mb.stride;
    levels.push_back(digit + 1);
    if (!mb.classified) continue;
    divisor /= static_cast<i64>(mb.values.size());
    const auto at = std::find(mb.values.begin(), mb.values.end(), digit + 1) - mb.values.begin();
    index += static_cast<i64>(at) * divisor;
  }
  return true;
}

bool present_statement_cells(Error_handler& errh, const Prediction_requests& r, std::int64_t ip, const Present_table& table,
                             Present_statement& out, std::string& refused) {
  out = Present_statement{};
  Present_layout layout;
  if (!setpres6(errh, r, ip, table, layout, refused)) return false;
  const std::vector<Present_member>& members = layout.members;
  out.classified = layout.classified;
  out.columns = layout.columns;
  // The combinations of each list that occur, restricted to the
  // statement's levels, by their keys in the list.
  std::vector<i64> keys[2];
  for (const auto& [key, count] : table.pairs) {
    if (count <= 0) continue;
    i64 list_key[2] = {1, 1};
    bool listed[2] = {true, true};
    for (const Present_member& mb : members) {
      const Present_factor& p = table.factors[mb.record];
      const i64 l = (key - 1) / p.stride % p.levels + 1;
      list_key[mb.list - 1] += (l - 1) * mb.stride;
      if (!mb.values.empty() && std::find(mb.values.begin(), mb.values.end(), l) == mb.values.end())
        listed[mb.list - 1] = false;
    }
    for (int s = 0; s < 2; ++s)
      if (listed[s]) keys[s].push_back(list_key[s]);
  }
  for (int s = 0; s < 2; ++s) {
    std::sort(keys[s].begin(), keys[s].end());
    keys[s].erase(std::unique(keys[s].begin(), keys[s].end()), keys[s].end());
    if (!keys[s].empty()) continue;
    // A list without factors has one empty combination; a list whose
    // combinations all lie outside the statement's levels has none.
    if (std::any_of(members.begin(), members.end(), [&](const Present_member& mb) { return mb.list == s + 1; }))
      return true;
    keys[s].push_back(1);
  }
  // Per list, the present combinations at each of its classified columns.
  std::vector<i64> margin[2];
  std::vector<i64> comb;
  for (int s = 0; s < 2; ++s) {
    margin[s].assign(static_cast<std::size_t>(layout.size[s]), 0);
    i64 position = 0, index = 0;
    while (setdvecp(layout, s + 1, keys[s], position, comb, index)) ++margin[s][static_cast<std::size_t>(index)];
  }
  // The user's weights of the first list's combinations, numbered in the
  // order the present list names the factors (the last fastest).
  std::vector<std::size_t> by_marker;  // the first list's members by their place in the list
  for (std::size_t q = 0; q < members.size(); ++q)
    if (members[q].list == 1) by_marker.push_back(q);
  std::sort(by_marker.begin(), by_marker.end(),
            [&](std::size_t a, std::size_t b) { return members[a].marker > members[b].marker; });
  const auto user_index = [&](const std::vector<i64>& c1) {
    // c1 holds the levels in table order: the first list's members in order.
    i64 index = 0;
    for (const std::size_t q : by_marker) {
      std::size_t place = 0;
      for (std::size_t u = 0; u < q; ++u) place += members[u].list == 1 ? 1 : 0;
      const Present_member& mb = members[q];
      const i64 l = c1[place];
      const i64 radix = mb.values.empty() ? mb.levels : static_cast<i64>(mb.values.size());
      const i64 pos =
          mb.values.empty() ? l - 1 : std::find(mb.values.begin(), mb.values.end(), l) - mb.values.begin();
      index = index * radix + pos;
    }
    return index;
  };
  std::vector<double> user;
  if (r.nptabl(npt_prwts, ip) > 0) {
    std::vector<i64> nonempty;
    i64 position = 0, index = 0;
    while (setdvecp(layout, 1, keys[0], position, comb, index)) nonempty.push_back(user_index(comb));
    std::sort(nonempty.begin(), nonempty.end());
    if (!user_present_weights(errh, r, ip, nonempty, user)) {
      refused = "present weights that do not match the present table";
      return false;
    }
  }
  // The first list outermost, the second inside it.
  std::vector<i64> c1, c2;
  i64 p1 = 0, i1 = 0;
  while (setdvecp(layout, 1, keys[0], p1, c1, i1)) {
    const i64 n1 = margin[0][static_cast<std::size_t>(i1)];
    const double given = user.empty() ? 0.0 : user[static_cast<std::size_t>(user_index(c1))];
    if (!user.empty() && given == 0.0) continue;
    i64 p2 = 0, i2 = 0;
    while (setdvecp(layout, 2, keys[1], p2, c2, i2)) {
      const i64 n2 = margin[1][static_cast<std::size_t>(i2)];
      Present_cell cell{.levels = {}, .index = i1 * layout.size[1] + i2,
                        .weight = user.empty() ? 1.0 / (static_cast<double>(n1) * static_cast<double>(n2)) : given};
      std::size_t a1 = 0, a2 = 0;
      for (const Present_member& mb : members) {
        const i64 l = mb.list == 1 ? c1[a1++] : c2[a2++];
        cell.levels.emplace_back(table.factors[mb.record].base, static_cast<double>(l));
      }
      out.cells.push_back(std::move(cell));
    }
  }
  return true;
}

}  // namespace tarvex
