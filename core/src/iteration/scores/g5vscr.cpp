// g5vscr: per residual section and scored parameter, T = W'DW is gathered
// record by record on the pattern of C-inverse (a packed block for the dense
// equations, a vector parallel to the sparse C-inverse positions for the
// others), then t = ½ tr(C-inverse T) is read off the touched rows and
// turned into the score. The rows D come from the section's weight (a
// constant, or a diagonal known matrix) or from the residual row server
// (g5vxxr: R^-1, or its derivative for a structure parameter).
#include "iteration/scores/g5vscr.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "equations/g5vemv.hpp"
#include "equations/g5vxxr.hpp"
#include "iteration/scores/cinv_blocks_internal.hpp"
#include "iteration/scores/g5vscr_pair.hpp"
#include "iteration/work_team.hpp"
#include "numeric_utilities.hpp"
#include "numerics/packed_storage.hpp"
#include "repeat_table.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Constraint code of a fixed parameter.
constexpr i64 code_fixed = 4;
// Weight kinds of a univariate section (get_wt_info_uni).
constexpr i64 kind_constant = -1;
constexpr i64 kind_rows = -3;
// The response of a record whose value is missing.
constexpr double missing_response = emv_missing;

struct Scored {
  i64 p = 0;  // parameter
  i64 C = 0;  // structure column (0: the section's scale)
  i64 O = 0;  // 0-based parameter within C
};

// Multivariate residual: pattern blocks over the units, then the trait
// structure's scores and the section scale's.
void g5vscr_mult(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a) {
  Frame frame(errh, "G5VSCR_MULT");
  if (!a.lcode || !a.patterns || a.NTRT < 1 || a.patterns->columns() < a.NECODE) {
    eht_add(errh, Eht_add_args{.message = "multivariate residual scores without their patterns",
                               .etype = etype_internal});
    return;
  }
  const Array2<i64>& st = *src.struc;
  const Array2<i64>& sec = *a.NRSECT;
  const Design_mtx& design = *a.design;
  const Array1<double>& gam = *a.GAMMAS;
  Array1<double>& U = *a.scores;
  const i64 nt = a.NTRT, n_t = nt * (nt + 1) / 2;
  auto position = [&](i64 p) { return p >= 1 && p <= a.NGAMMA ? (*a.param_map)(1, p) : 0; };
  auto add = [&](i64 j, double v) {
    if (j >= 1 && j <= U.ubound()) U(j) += v;
  };
  auto tau = [&](i64 p) { return p >= 1 && p <= a.tau->ubound() ? (*a.tau)(p) : 0.0; };
  auto row_range = [&](i64 r, i64& first, i64& last) { dmt_row_range(design, r, first, last); };
  auto usable = [&](i64 c) { return c >= 2 && c <= cinv.NEQ && (*a.eqorder)(1, c) >= 0; };
  // A record takes part when its response is there and its row has more than the response.
  auto observed = [&](i64 r) {
    i64 first = 0, last = 0;
    row_range(r, first, last);
    if (first > last || design.values(first) == missing_response) return false;
    return first + 1 <= last && design.columns(first + 1) >= 2;
  };

  std::vector<Array1<double>> blocks(static_cast<std::size_t>(a.NECODE), Array1<double>(1, n_t, 0.0));
  std::vector<double> z(static_cast<std::size_t>(cinv.NEQ + 1), 0.0);
  std::vector<i64> L;
  i64 o = 0, total = 0;
  for (i64 s = 1; s <= a.NSECT; ++s) {
    const i64 ns = sec(1, s), C = sec(3, s);
    const double gs = gam(sec(2, s));
    double fs = gs == 1.0 ? 1.0 : 1.0 / gs;
    if (st(struc_first, C) == 1) fs /= gam(1);
    const double* unit_weight = nullptr;
    if (known_matrix_class(st(struc_class, C)) && -st(struc_class, C) <= src.known->mused &&
        src.known->m(-st(struc_class, C)).storage_type == storage_diagonal)
      unit_weight = src.known->m(-st(struc_class, C)).ainv.data();
    const double* record_weight = a.record_weights != nullptr ? a.record_weights->data() : nullptr;
    for (i64 i = 1; i <= ns; ++i) {
      const i64 r = o + i;
      const i64 t = (r - 1) % nt + 1, u = (r - 1) / nt + 1;
      const i64 unit_first = r - (t - 1);
      if (t == 1) L.clear();
      if (!observed(r)) continue;
      // x_r over the columns L (merged with the record's own).
      i64 first = 0, last = 0;
      row_range(r, first, last);
      std::vector<std::pair<i64, double>> x;
      for (i64 e = first + 1; e <= last; ++e)
        if (usable(design.columns(e))) x.emplace_back(design.columns(e), design.values(e));
      for (const auto& [c, v] : x)
        if (std::find(L.begin(), L.end(), c) == L.end()) L.push_back(c);
      double ar = fs;
      if (unit_weight) ar = fs * unit_weight[u - 1];
      else if (record_weight) ar = fs * record_weight[r - 1] * record_weight[r - 1];
      for (i64 c : L) {
        double sum = 0.0;
        for (const auto& [c2, v] : x) sum += v * cinv.at(std::max(c, c2), std::min(c, c2));
        z[static_cast<std::size_t>(c)] = ar * sum;
      }
      const i64 p = (*a.lcode)(u);
      if (p < 1 || p > a.NECODE) continue;
      Array1<double>& B = blocks[static_cast<std::size_t>(p - 1)];
      for (i64 r2 = unit_first; r2 <= r; ++r2) {
        if (!observed(r2)) continue;
        const i64 t2 = (r2 - 1) % nt + 1;
        i64 f2 = 0, l2 = 0;
        row_range(r2, f2, l2);
        double v = 0.0;
        for (i64 e = f2 + 1; e <= l2; ++e)
          if (usable(design.columns(e))) v += design.values(e) * z[static_cast<std::size_t>(design.columns(e))];
        B(packed_lower(t, t2)) += v;
      }
    }
    o += ns;
    total += ns;
  }

  // Scores per section from its patterns.
  i64 q = 1;
  for (i64 s = 1; s <= a.NSECT; ++s) {
    const i64 C = sec(3, s), g = sec(2, s);
    const double gs = gam(g);
    const i64 p0 = st(struc_first, C + 1);
    Array1<double> Q(1, n_t, 0.0);
    double t = 0.0;
    for (; q <= a.NECODE && (*a.patterns)(2, q) / emv_structure_unit == C + 1; ++q) {
      double tp = 0.0;
      if (!cinvb::g5vscm(errh, src, blocks[static_cast<std::size_t>(q - 1)], nt, C + 1, &(*a.patterns)(3, q), Q, tp))
        return;
      t += tp;
    }
    for (i64 l = 1; l <= nt; ++l) Q(packed_lower(l, l)) *= 0.5;
    const i64 P = position(p0);
    if (p0 >= 1 && P >= 1)
      for (i64 l = 1; l <= n_t; ++l) add(P + l - 1, (Q(l) - 0.5 * tau(p0 + l - 1)) / gs);
    if (a.weight_sum != 0.0) {
      add(position(g), 0.5 * (t - a.weight_sum - static_cast<double>(nt) * a.AIREAL9) / gs);
    } else {
      add(position(g), 0.5 * (t - static_cast<double>(total)) / gs);
    }
  }
}

// T += sum_j d_j x_j x_j' on C-inverse's pattern over the section's records,
// for rows D that are d_j times the record's own (a constant d, or a known
// weight times `known_scale`): the same sums in the same order as the general
// record loop, kept in its own routine so that the per-record loop works in
// registers. Touched sparse rows are marked and listed in first-touch order.
struct Own_rows_pass {
  const Design_mtx& design;
  const Cinv_view& cinv;
  const std::vector<char>& takes_part;  // per equation: 1 when it takes part
  i64 neqd = 0;
  i64 o = 0;                            // records before the section
  i64 ns = 0;
  double constant = 0.0;                // d of every record (weights == nullptr)
  const double* weights = nullptr;      // d_j = weights[j - 1] * known_scale
  double known_scale = 0.0;
};

// Record j of a shared-rows pass: its design row (n = 0 when empty) and
// w = d x_j over the row's equations that take part (an equation twice in
// the row sums), listed in first-occurrence order. The work is
// equation-indexed, 1-based: element c at [c - 1].
struct Weighted_row {
  const i64* cols = nullptr;
  const double* vals = nullptr;
  i64 n = 0;   // entries of the row
  i64 nw = 0;  // equations listed in wl
};

// Inlined into both record loops: a call per record would cost as much as
// the row's own work.
[[gnu::always_inline]] inline Weighted_row weighted_row(const Own_rows_pass& a, i64 j, double d, i64 stamp,
                                                        double* wv, i64* wl, i64* ws) {
  const Design_mtx& design = a.design;
  const i64 r = a.o + j;
  const i64 first = design.row_start(r) + 1;
  const i64 last = dmt_row_last(design, r);
  Weighted_row out;
  if (first > last) return out;
  out.cols = &design.columns(first);
  out.vals = &design.values(first);
  out.n = last - first + 1;
  const i64 neq = static_cast<i64>(a.takes_part.size()) - 1;
  const char* part = a.takes_part.data();
  for (i64 e = 0; e < out.n; ++e) {
    const i64 c = out.cols[e];
    if (c < 2 || c > neq || part[c] == 0) continue;
    if (ws[c - 1] != stamp) {
      ws[c - 1] = stamp;
      wv[c - 1] = 0.0;
      wl[out.nw++] = c;
    }
    wv[c - 1] += d * out.vals[e];
  }
  return out;
}

void own_rows_pass(const Own_rows_pass& a, Array1<double>& Td, Array1<double>& Ts, Array1<double>& w,
                   Array1<i64>& wlist, Array1<i64>& wstamp, i64& stamp, std::vector<char>& touched,
                   std::vector<i64>& touched_rows) {
  const i64 neq = static_cast<i64>(a.takes_part.size()) - 1;
  const char* part = a.takes_part.data();
  // Equation-indexed work (1-based): element c at [c - 1].
  double* wv = w.data();
  i64* wl = wlist.data();
  i64* ws = wstamp.data();
  const Sparse_mtx_llist& rows = *a.cinv.rows;
  const Array1<i64>& row_last = *a.cinv.last;
  const i64 ix_stride = rows.IX.rows();
  for (i64 j = 1; j <= a.ns; ++j) {
    const double d = a.weights != nullptr ? a.weights[j - 1] * a.known_scale : a.constant;
    ++stamp;
    if (d == 0.0) continue;
    const Weighted_row row = weighted_row(a, j, d, stamp, wv, wl, ws);
    if (row.n == 0) continue;
    const i64* cols = row.cols;
    const double* vals = row.vals;
    const i64 n = row.n, nw = row.nw;
    // T += x_j w' on the lower triangle.
    for (i64 e = 0; e < n; ++e) {
      const i64 i = cols[e];
      if (i < 2 || i > neq || part[i] == 0) continue;
      const double xi = vals[e];
      if (i <= a.neqd) {
        for (i64 l = 0; l < nw; ++l) {
          const i64 k = wl[l];
          if (k <= i) Td(packed_lower(i, k)) += xi * wv[k - 1];
        }
        continue;
      }
      // Row i of C-inverse: its columns fall as the position rises.
      const i64 lo = row_last(i - 1) + 1, len = row_last(i) - lo + 1;
      if (len <= 0) continue;
      const Spmt_index* rc = &rows.IX(1, lo);
      double* t = &Ts(lo);
      bool hit = false;
      for (i64 l = 0; l < nw; ++l) {
        const i64 k = wl[l];
        if (k > i) continue;
        i64 b = 0, h = len - 1;
        while (b <= h) {
          const i64 mid = b + (h - b) / 2;
          const i64 c = rc[mid * ix_stride];
          if (c == k) {
            t[mid] += xi * wv[k - 1];
            hit = true;
            break;
          }
          if (c > k) b = mid + 1;
          else h = mid - 1;
        }
      }
      if (hit && !touched[static_cast<std::size_t>(i)]) {
        touched[static_cast<std::size_t>(i)] = 1;
        touched_rows.push_back(i);
      }
    }
  }
}

// The packing of a kept pair (see G5vscr_positions).
constexpr i64 pair_field = i64{1} << 12;
constexpr i64 pair_target_unit = i64{1} << 24;
constexpr i64 pair_target_limit = i64{1} << 38;

// True when `pos` holds the pairs of this section over these design columns,
// these equations and this pattern of C-inverse: the row ends are the same,
// every position a pair adds to still stores the column it stored (so it
// still holds the same row and column), and every coupling of the records
// that was not stored still is not.
bool positions_hold(const G5vscr_positions& pos, const Own_rows_pass& a) {
  if (pos.start.empty() || pos.first_record != a.o || pos.n_records != a.ns || pos.neqd != a.neqd ||
      pos.columns != a.design.columns.data() || pos.n_entries != a.design.nentries || pos.takes_part != a.takes_part)
    return false;
  const Array1<i64>& ends = *a.cinv.last;
  if (static_cast<i64>(pos.row_ends.size()) != ends.size() ||
      !std::equal(pos.row_ends.begin(), pos.row_ends.end(), ends.begin()))
    return false;
  const Array2<Spmt_index>& ix = a.cinv.rows->IX;
  const i64 n_stored = ends.size() > 0 ? ends(ends.ubound()) : 0;
  if (n_stored > ix.columns()) return false;
  for (std::size_t t = 0; t < pos.targets.size(); ++t) {
    const i64 q = pos.targets[t];
    if (q < 1 || q > n_stored || ix(1, q) != pos.target_columns[t]) return false;
  }
  for (const auto& [i, k] : pos.unstored)
    if (a.cinv.position(i, k) != 0) return false;
  return true;
}

// The distinct unstored couplings met while the pairs are formed, keyed
// i (NEQ + 1) + k (never 0, the empty slot) in a table kept at most half full.
class Coupling_set {
 public:
  // True when `key` was not held yet (it is then held).
  bool insert(i64 key) {
    if (2 * (n_ + 1) > slots_.size()) grow();
    if (place(slots_, key)) {
      ++n_;
      return true;
    }
    return false;
  }

 private:
  static bool place(std::vector<i64>& slots, i64 key) {
    const std::size_t mask = slots.size() - 1;
    std::size_t h = fibonacci_slot(static_cast<std::uint64_t>(key), std::countr_zero(slots.size()));
    while (slots[h] != 0) {
      if (slots[h] == key) return false;
      h = (h + 1) & mask;
    }
    slots[h] = key;
    return true;
  }
  void grow() {
    std::vector<i64> wider(slots_.empty() ? 256 : 2 * slots_.size(), 0);
    for (const i64 key : slots_)
      if (key != 0) place(wider, key);
    slots_ = std::move(wider);
  }
  std::vector<i64> slots_;
  std::size_t n_ = 0;
};

// Records whose design rows have the same columns, entry for entry (the
// records of one herd), give the same pairs: their equations, their places in
// the row and the positions those couplings search are all the same. The
// table finds an earlier record of the same columns, keyed by a hash of them
// in a table kept at most half full; a pass where few rows repeat stops
// asking it after its first rows.
class Repeated_rows {
 public:
  bool worth_asking() const { return rows_.worth_asking(); }
  // An earlier record (1-based) whose row has these columns, 0 when none.
  i64 find(const i64* cols, i64 n, std::uint64_t key, const Design_mtx& design, i64 o) {
    const i64* j = rows_.find(key, [&](i64 j) {
      const i64 first = design.row_start(o + j) + 1;
      return dmt_row_last(design, o + j) - first + 1 == n && std::equal(cols, cols + n, &design.columns(first));
    });
    return j == nullptr ? 0 : *j;
  }
  void insert(std::uint64_t key, i64 j) { rows_.insert(key, j); }
  static std::uint64_t key_of(const i64* cols, i64 n) {
    std::uint64_t h = Repeat_table<i64>::key_start(static_cast<std::uint64_t>(n));
    for (i64 e = 0; e < n; ++e) h = Repeat_table<i64>::key_step(h, static_cast<std::uint64_t>(cols[e]));
    return h;
  }

 private:
  Repeat_table<i64> rows_;
};

// Pair p's sparse position q (its bits from 24 on) becomes its place in the
// targets' list: the targets before q's word of bits and the bits below q in
// it. One count a pair: without the instruction the build may not assume, a
// count is a library call, so the loop is also built for processors that
// have it and the fit takes that one where it runs on one.
struct Pair_targets {
  i64* pair = nullptr;
  const std::uint64_t* targeted = nullptr;
  const i64* targets_before = nullptr;
};

[[gnu::always_inline]] inline void name_pair_target(const Pair_targets& t, std::size_t p) {
  i64& x = t.pair[p];
  const i64 q = x >> 24;
  if (q < 0) return;
  const auto w = static_cast<std::size_t>(q >> 6);
  const i64 c = t.targets_before[w] + std::popcount(t.targeted[w] & ((std::uint64_t{1} << (q & 63)) - 1));
  x = (c + 1) * pair_target_unit + (x & (pair_target_unit - 1));
}

void name_pair_targets_plain(const Pair_targets& t, std::size_t n, int team) {
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (std::size_t p = 0; p < n; ++p) name_pair_target(t, p);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("popcnt")]] void name_pair_targets_popcnt(const Pair_targets& t, std::size_t n, int team) {
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (std::size_t p = 0; p < n; ++p) name_pair_target(t, p);
}
#endif

// Names the pairs' targets with the instruction where the processor has
// one. The processor is asked at the call (once a section's pairs are
// formed), not through the compiler's table of its features, whose set-up
// would run when the library is loaded.
void name_pair_targets(const Pair_targets& t, std::size_t n, int team) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0) {
    name_pair_targets_popcnt(t, n, team);
    return;
  }
#endif
  name_pair_targets_plain(t, n, team);
}

// Stored C-inverse elements (12 bytes each with their columns) beyond which
// its rows no longer stay in the caches while they are searched.
constexpr i64 g5vscr_cached_elements = i64{1} << 18;
// Records on whose couplings form_positions judges its searches.
constexpr i64 g5vscr_sampled_records = 4096;

// Forms the pairs of the section (the searches of own_rows_pass, once). False,
// with `pos` emptied, when the pairs and the unstored couplings would pass
// g5vscr_max_pairs or a row or position is too large for its field.
bool form_positions(G5vscr_positions& pos, const Own_rows_pass& a, Array1<i64>& wlist, Array1<i64>& wstamp,
                    i64& stamp, i64 threads, i64 team_pairs) {
  pos = G5vscr_positions{};
  if (a.ns < 1) return false;
  const Design_mtx& design = a.design;
  const i64 neq = static_cast<i64>(a.takes_part.size()) - 1;
  const char* part = a.takes_part.data();
  const Sparse_mtx_llist& rows = *a.cinv.rows;
  const Array1<i64>& row_last = *a.cinv.last;
  const i64 n_stored = row_last.size() > 0 ? row_last(row_last.ubound()) : 0;
  if (n_stored >= pair_target_limit || packed_size(a.neqd) >= pair_target_limit) return false;
  // Record j's entries first..last and the equations of its row that take
  // part, in first-occurrence order (wlist(1..nw)); false for a row too long
  // for its field.
  i64 first = 0, last = 0, nw = 0;
  auto list_row = [&](i64 j) {
    ++stamp;
    const i64 r = a.o + j;
    first = design.row_start(r) + 1;
    last = dmt_row_last(design, r);
    if (last - first + 1 > pair_field) return false;
    nw = 0;
    for (i64 e = first; e <= last; ++e) {
      const i64 c = design.columns(e);
      if (c < 2 || c > neq || part[c] == 0 || wstamp(c) == stamp) continue;
      wstamp(c) = stamp;
      wlist(++nw) = c;
    }
    return true;
  };
  // The lowest column each sparse row stores (its last): a coupling below
  // it is not stored, known without looking into the row (NEQ + 1 for a row
  // that stores nothing). A search in a row halves it until it finds the
  // column: about as many steps as the row's length has bits, each a miss
  // of the caches once C-inverse outgrows them.
  std::vector<i64> row_lowest(static_cast<std::size_t>(neq + 1), neq + 1);
  std::vector<std::int8_t> search_steps(static_cast<std::size_t>(neq + 1), 0);
  for (i64 i = a.neqd + 1; i <= neq && i <= row_last.ubound(); ++i) {
    const i64 len = row_last(i) - row_last(i - 1);
    if (len <= 0) continue;
    row_lowest[static_cast<std::size_t>(i)] = rows.IX(1, row_last(i));
    search_steps[static_cast<std::size_t>(i)] =
        static_cast<std::int8_t>(1 + std::bit_width(static_cast<std::uint64_t>(len)));
  }
  auto sparse_position = [&](i64 i, i64 k) { return k < row_lowest[static_cast<std::size_t>(i)] ? 0 : a.cinv.position(i, k); };
  // Every coupling's position, in the order the records give them: those
  // known at once (the dense block's, one below the row's lowest column,
  // the row's diagonal or its lowest) as they are met, the others
  // afterwards row by row. A row that many couplings search is laid out
  // once by column (one pass over its stored elements, which it reads in
  // sequence) and each of them then read off; the couplings of the other
  // rows halve their row as the one-at-a-time search does. The positions
  // are those of the search either way (a row stores a column once), and
  // each coupling is found once whatever the order of the rows. Where the
  // couplings outnumber the pairs kept or an equation outgrows the fields
  // below, and where C-inverse stays in the caches (its searches cost less
  // than the extra pass over the records), the listing searches as it goes.
  std::vector<i64> found;
  i64 n_couplings = 0;
  // Whether the searches pay for the extra pass, judged on the first
  // records: the halving steps of their couplings that the row's ends do not
  // answer (an animal model's mostly meet the diagonal or the intercept)
  // against the count of all their couplings.
  bool searches_pay = false;
  if (neq < (i64{1} << 31) && n_stored >= g5vscr_cached_elements) {
    double sampled = 0.0, steps = 0.0;
    for (i64 j = 1; j <= std::min<i64>(a.ns, g5vscr_sampled_records); ++j) {
      if (!list_row(j)) return false;
      for (i64 e = first; e <= last; ++e) {
        const i64 i = design.columns(e);
        if (i <= a.neqd || i > neq || part[i] == 0) continue;
        for (i64 l = 1; l <= nw; ++l) {
          const i64 k = wlist(l);
          if (k > i) continue;
          sampled += 1.0;
          if (k < row_lowest[static_cast<std::size_t>(i)]) continue;
          if (rows.IX(1, row_last(i - 1) + 1) != k && rows.IX(1, row_last(i)) != k)
            steps += static_cast<double>(search_steps[static_cast<std::size_t>(i)]);
        }
      }
    }
    searches_pay = steps >= sampled;
  }
  // Room for the couplings the rows can give (an entry with each up to its
  // own), at most the pairs kept.
  i64 most = 0;
  for (i64 j = 1; j <= a.ns && most < g5vscr_max_pairs; ++j) {
    const i64 n = dmt_row_last(design, a.o + j) - design.row_start(a.o + j);
    most += n * (n + 1) / 2;
  }
  most = std::min(most, g5vscr_max_pairs);
  if (searches_pay) {
    found.reserve(static_cast<std::size_t>(most));
    struct Deferred {
      std::int32_t c, i, k;
    };
    std::vector<Deferred> deferred;
    std::vector<std::int32_t> row_count(static_cast<std::size_t>(neq + 2), 0);
    bool noted = true;
    for (i64 j = 1; j <= a.ns && noted; ++j) {
      if (!list_row(j)) return false;
      for (i64 e = first; e <= last && noted; ++e) {
        const i64 i = design.columns(e);
        if (i < 2 || i > neq || part[i] == 0) continue;
        for (i64 l = 1; l <= nw; ++l) {
          const i64 k = wlist(l);
          if (k > i) continue;
          if (n_couplings >= g5vscr_max_pairs) {
            noted = false;
            break;
          }
          i64 t = 0;
          if (i <= a.neqd) {
            t = -packed_lower(i, k);
          } else if (k >= row_lowest[static_cast<std::size_t>(i)]) {
            const i64 lo = row_last(i - 1) + 1, hi = row_last(i);
            if (rows.IX(1, lo) == k) {
              t = lo;
            } else if (rows.IX(1, hi) == k) {
              t = hi;
            } else {
              deferred.push_back({static_cast<std::int32_t>(n_couplings), static_cast<std::int32_t>(i),
                                  static_cast<std::int32_t>(k)});
              ++row_count[static_cast<std::size_t>(i)];
            }
          }
          found.push_back(t);
          ++n_couplings;
        }
      }
    }
    if (!noted) {
      found = std::vector<i64>{};
    } else if (!deferred.empty()) {
      // The deferred couplings grouped by row (a counting sort).
      std::vector<i64> row_begin(static_cast<std::size_t>(neq + 2), 0);
      for (i64 i = 1; i <= neq; ++i)
        row_begin[static_cast<std::size_t>(i + 1)] = row_begin[static_cast<std::size_t>(i)] + row_count[static_cast<std::size_t>(i)];
      std::vector<std::pair<std::int32_t, std::int32_t>> by_row(deferred.size());
      {
        std::vector<i64> fill(row_begin.begin(), row_begin.end());
        for (const Deferred& d : deferred)
          by_row[static_cast<std::size_t>(fill[static_cast<std::size_t>(d.i)]++)] = {d.c, d.k};
      }
      deferred = std::vector<Deferred>{};
      std::vector<i64> column_at(static_cast<std::size_t>(neq + 1), 0), column_row(static_cast<std::size_t>(neq + 1), 0);
      for (i64 i = a.neqd + 1; i <= neq; ++i) {
        const i64 b = row_begin[static_cast<std::size_t>(i)], n = row_begin[static_cast<std::size_t>(i + 1)] - b;
        if (n == 0) continue;
        const i64 lo = row_last(i - 1) + 1, hi = row_last(i);
        if (4 * n * search_steps[static_cast<std::size_t>(i)] >= hi - lo + 1) {
          for (i64 q = lo; q <= hi; ++q) {
            const i64 col = rows.IX(1, q);
            if (col < 1 || col > neq) continue;
            column_row[static_cast<std::size_t>(col)] = i;
            column_at[static_cast<std::size_t>(col)] = q;
          }
          for (i64 x = b; x < b + n; ++x) {
            const auto [c, k] = by_row[static_cast<std::size_t>(x)];
            found[static_cast<std::size_t>(c)] =
                column_row[static_cast<std::size_t>(k)] == i ? column_at[static_cast<std::size_t>(k)] : 0;
          }
        } else {
          for (i64 x = b; x < b + n; ++x) {
            const auto [c, k] = by_row[static_cast<std::size_t>(x)];
            found[static_cast<std::size_t>(c)] = a.cinv.position(i, k);
          }
        }
      }
    }
  }
  std::size_t next_found = 0;
  // The pairs reserved at once: grown by doubling, every copy would fault in
  // fresh pages, and the bound's part they do not fill is never touched.
  pos.pair.reserve(static_cast<std::size_t>(found.empty() ? most : n_couplings));
  pos.start.reserve(static_cast<std::size_t>(a.ns + 1));
  pos.start.push_back(0);
  // The key's targets, one bit per sparse position (listed ascending from
  // the bits afterwards), and the unstored couplings, each listed once as it
  // is first met.
  std::vector<std::uint64_t> targeted(static_cast<std::size_t>(n_stored / 64 + 1), 0);
  Coupling_set unstored_seen;
  std::vector<i64> last_unstored(static_cast<std::size_t>(neq + 1), 0);
  // The rows of C-inverse in the order the records first add to them.
  std::vector<char> row_met(static_cast<std::size_t>(neq + 1), 0);
  // Only the searching listing (found empty) takes a repeated row's pairs:
  // the pairs of found are taken in order of the couplings.
  Repeated_rows repeated;
  for (i64 j = 1; j <= a.ns; ++j) {
    std::uint64_t row_key = 0;
    bool ask = found.empty() && repeated.worth_asking();
    if (ask) {
      const i64 r = a.o + j;
      const i64 f = design.row_start(r) + 1, n = dmt_row_last(design, r) - f + 1;
      ask = n >= 1 && n <= pair_field;
      if (ask) {
        const i64* cols = &design.columns(f);
        row_key = Repeated_rows::key_of(cols, n);
        if (const i64 same = repeated.find(cols, n, row_key, design, a.o); same != 0) {
          // Its unstored couplings, targets and rows were noted when it was
          // first met.
          const auto b = static_cast<std::ptrdiff_t>(pos.start[static_cast<std::size_t>(same - 1)]);
          const auto e = static_cast<std::ptrdiff_t>(pos.start[static_cast<std::size_t>(same)]);
          pos.pair.insert(pos.pair.end(), pos.pair.begin() + b, pos.pair.begin() + e);
          if (static_cast<i64>(pos.pair.size() + pos.unstored.size()) > g5vscr_max_pairs) {
            pos = G5vscr_positions{};
            return false;
          }
          pos.start.push_back(static_cast<i64>(pos.pair.size()));
          continue;
        }
      }
    }
    if (!list_row(j)) {
      pos = G5vscr_positions{};
      return false;
    }
    for (i64 e = first; e <= last; ++e) {
      const i64 i = design.columns(e);
      if (i < 2 || i > neq || part[i] == 0) continue;
      const i64 low = (e - first) * pair_field;
      for (i64 l = 1; l <= nw; ++l) {
        const i64 k = wlist(l);
        if (k > i) continue;
        const i64 t = !found.empty()  ? found[next_found++]
                      : i <= a.neqd ? -packed_lower(i, k)
                                    : sparse_position(i, k);
        if (t == 0) {
          // A row's unstored couplings recur record after record: the last
          // one met is checked before the set.
          if (last_unstored[static_cast<std::size_t>(i)] != k) {
            last_unstored[static_cast<std::size_t>(i)] = k;
            if (unstored_seen.insert(i * (neq + 1) + k)) pos.unstored.emplace_back(i, k);
          }
          continue;
        }
        if (t > 0) {
          targeted[static_cast<std::size_t>(t >> 6)] |= std::uint64_t{1} << (t & 63);
          if (row_met[static_cast<std::size_t>(i)] == 0) {
            row_met[static_cast<std::size_t>(i)] = 1;
            pos.touched_order.push_back(i);
          }
        }
        pos.pair.push_back(t * pair_target_unit + low + (l - 1));
      }
    }
    if (static_cast<i64>(pos.pair.size() + pos.unstored.size()) > g5vscr_max_pairs) {
      pos = G5vscr_positions{};
      return false;
    }
    pos.start.push_back(static_cast<i64>(pos.pair.size()));
    if (ask) repeated.insert(row_key, j);
  }
  // The key.
  pos.columns = design.columns.data();
  pos.n_entries = design.nentries;
  pos.first_record = a.o;
  pos.n_records = a.ns;
  pos.neqd = a.neqd;
  pos.takes_part = a.takes_part;
  pos.row_ends.assign(row_last.begin(), row_last.end());
  // The targets ascending, and the count of them before each word of bits:
  // a target's place in the list is then had at once.
  std::vector<i64> targets_before(targeted.size(), 0);
  for (std::size_t w = 0; w < targeted.size(); ++w) {
    targets_before[w] = static_cast<i64>(pos.targets.size());
    for (std::uint64_t b = targeted[w]; b != 0; b &= b - 1)
      pos.targets.push_back(static_cast<i64>(w * 64) + std::countr_zero(b));
  }
  pos.target_columns.reserve(pos.targets.size());
  for (const i64 q : pos.targets) pos.target_columns.push_back(rows.IX(1, q));
  std::sort(pos.unstored.begin(), pos.unstored.end());
  // Row i's targets, a run of the sorted list.
  pos.row_targets.assign(static_cast<std::size_t>(neq + 2), 0);
  {
    std::size_t c = 0;
    for (i64 i = 1; i <= neq + 1; ++i) {
      pos.row_targets[static_cast<std::size_t>(i)] = static_cast<i64>(c);
      if (i > neq) break;
      const i64 end = i <= row_last.ubound() ? row_last(i) : n_stored;
      while (c < pos.targets.size() && pos.targets[c] <= end) ++c;
    }
    pos.row_targets[static_cast<std::size_t>(neq + 1)] = static_cast<i64>(pos.targets.size());
  }
  // Each pair then names its sparse position by its place in the list (1-based).
  const int listing_team = static_cast<int>(
      work_team(static_cast<double>(pos.pair.size()), static_cast<double>(std::max<i64>(team_pairs, 1)), threads));
  const Pair_targets names{.pair = pos.pair.data(), .targeted = targeted.data(),
                           .targets_before = targets_before.data()};
  name_pair_targets(names, pos.pair.size(), listing_team);
  return true;
}

// own_rows_pass on kept pairs: the same products added in the same order.
void kept_rows_pass(const G5vscr_positions& pos, const Own_rows_pass& a, Array1<double>& Td, double* Tc,
                    Array1<double>& w, Array1<i64>& wlist, Array1<i64>& wstamp, i64& stamp,
                    std::vector<char>& touched, std::vector<i64>& touched_rows) {
  double* wv = w.data();
  i64* wl = wlist.data();
  i64* ws = wstamp.data();
  const i64* pair = pos.pair.data();
  for (i64 j = 1; j <= a.ns; ++j) {
    const double d = a.weights != nullptr ? a.weights[j - 1] * a.known_scale : a.constant;
    ++stamp;
    if (d == 0.0) continue;
    const Weighted_row row = weighted_row(a, j, d, stamp, wv, wl, ws);
    if (row.n == 0) continue;
    const i64* cols = row.cols;
    const double* vals = row.vals;
    for (i64 p = pos.start[static_cast<std::size_t>(j - 1)]; p < pos.start[static_cast<std::size_t>(j)]; ++p) {
      const i64 e = (pair[p] >> 12) & (pair_field - 1), l = pair[p] & (pair_field - 1);
      const double v = vals[e] * wv[wl[l] - 1];
      const i64 q = pair[p] >> 24;
      if (q < 0) {
        Td(-q) += v;
        continue;
      }
      Tc[q - 1] += v;
      const auto i = static_cast<std::size_t>(cols[e]);
      if (!touched[i]) {
        touched[i] = 1;
        touched_rows.push_back(cols[e]);
      }
    }
  }
}

// The entries' slots of the kept pairs (see G5vscr_positions). False, with
// nothing formed, when the section's rows do not lie one after another in
// the design's entries.
bool form_entry_slots(G5vscr_positions& pos, const Own_rows_pass& a) {
  const Design_mtx& design = a.design;
  const i64 neq = static_cast<i64>(a.takes_part.size()) - 1;
  const char* part = a.takes_part.data();
  auto first_of = [&](i64 r) { return design.row_start(r) + 1; };
  auto last_of = [&](i64 r) { return dmt_row_last(design, r); };
  const i64 e0 = first_of(a.o + 1), e1 = last_of(a.o + a.ns);
  if (e1 < e0 - 1) return false;
  for (i64 j = 1; j <= a.ns; ++j) {
    const i64 f = first_of(a.o + j), l = last_of(a.o + j);
    if (f <= l && (f < e0 || l > e1)) return false;
  }
  Paged_vector<std::int32_t> slot(static_cast<std::size_t>(e1 - e0 + 1), -1);
  // An equation's slot in the record that last met it (slot_record).
  std::vector<std::int32_t> slot_of(static_cast<std::size_t>(neq + 1), -1);
  std::vector<i64> slot_record(static_cast<std::size_t>(neq + 1), 0);
  for (i64 j = 1; j <= a.ns; ++j) {
    const i64 f = first_of(a.o + j), l = last_of(a.o + j);
    std::int32_t nw = 0;
    for (i64 e = f; e <= l; ++e) {
      const i64 c = design.columns(e);
      if (c < 2 || c > neq || part[c] == 0) continue;
      const auto sc = static_cast<std::size_t>(c);
      if (slot_record[sc] != j) {
        slot_record[sc] = j;
        slot_of[sc] = nw++;
      }
      slot[static_cast<std::size_t>(e - e0)] = slot_of[sc];
    }
  }
  pos.entry_slot = std::move(slot);
  return true;
}

// The layout of a team's pass over kept pairs (see G5vscr_positions): the
// entries' slots (form_entry_slots) and the pairs grouped by their position
// of T. False, with nothing formed, when the slots cannot be formed.
bool form_team_layout(G5vscr_positions& pos, const Own_rows_pass& a) {
  if (pos.entry_slot.empty() && !form_entry_slots(pos, a)) return false;
  // A stable counting sort of the pairs by position: the targets 1..n_targets,
  // then the dense block's packed positions after them.
  const i64 n_targets = static_cast<i64>(pos.targets.size());
  const i64 n_pairs = static_cast<i64>(pos.pair.size());
  auto index_of = [&](i64 q) { return q > 0 ? q : n_targets - q; };
  std::vector<i64> count(static_cast<std::size_t>(n_targets + packed_size(a.neqd) + 2), 0);
  for (const i64 x : pos.pair) ++count[static_cast<std::size_t>(index_of(x >> 24))];
  std::vector<i64> group_start{0}, group_target;
  i64 filled = 0;
  for (std::size_t k = 0; k < count.size(); ++k) {
    if (count[k] == 0) continue;
    const i64 here = count[k];
    count[k] = filled;
    filled += here;
    group_start.push_back(filled);
    const i64 k64 = static_cast<i64>(k);
    group_target.push_back(k64 <= n_targets ? k64 : n_targets - k64);
  }
  std::vector<std::int32_t> by_target(static_cast<std::size_t>(n_pairs));
  for (i64 p = 0; p < n_pairs; ++p)
    by_target[static_cast<std::size_t>(count[static_cast<std::size_t>(index_of(pos.pair[static_cast<std::size_t>(p)] >> 24))]++)] =
        static_cast<std::int32_t>(p);
  pos.by_target = std::move(by_target);
  pos.group_start = std::move(group_start);
  pos.group_target = std::move(group_target);
  return true;
}

// Record j's w over the slots of its row's equations (see G5vscr_positions):
// d x summed per equation in the row's order, each slot started at its
// first entry, as weighted_row sums it per equation.
[[gnu::always_inline]] inline void slot_weights(const Design_mtx& design, const std::int32_t* slot, i64 e0, i64 first,
                                                i64 last, double d, double* w) {
  std::int32_t nw = 0;
  for (i64 e = first; e <= last; ++e) {
    const std::int32_t l = slot[e - e0];
    if (l < 0) continue;
    if (l == nw) w[static_cast<std::size_t>(nw++)] = 0.0;
    w[static_cast<std::size_t>(l)] += d * design.values(e);
  }
}

// kept_rows_pass for sections whose every record weighs, on the entries'
// slots: w is summed by slot rather than through the equation-indexed work,
// and the touched rows are those of the pairs' first-touch order, so the
// pairs add the same products in the same order without marking rows.
void slot_rows_pass(const G5vscr_positions& pos, const Own_rows_pass& a, Array1<double>& Td, double* Tc,
                    std::vector<double>& w, std::vector<char>& touched, std::vector<i64>& touched_rows) {
  const Design_mtx& design = a.design;
  const i64 e0 = design.row_start(a.o + 1) + 1;
  const i64* pair = pos.pair.data();
  const i64* start = pos.start.data();
  const std::int32_t* slot = pos.entry_slot.data();
  w.resize(static_cast<std::size_t>(pair_field));
  double* wv = w.data();
  double* td = Td.data();  // lower bound 1: packed position q at [q - 1]
  for (i64 j = 1; j <= a.ns; ++j) {
    const double d = a.weights != nullptr ? a.weights[j - 1] * a.known_scale : a.constant;
    const i64 r = a.o + j;
    const i64 first = design.row_start(r) + 1;
    slot_weights(design, slot, e0, first, dmt_row_last(design, r), d, wv);
    const double* vals = &design.values(first);
    for (i64 p = start[j - 1]; p < start[j]; ++p) {
      const i64 x = pair[p];
      const double v = vals[(x >> 12) & (pair_field - 1)] * wv[x & (pair_field - 1)];
      const i64 q = x >> 24;
      if (q < 0) td[-q - 1] += v;
      else Tc[q - 1] += v;
    }
  }
  for (const i64 i : pos.touched_order) {
    touched[static_cast<std::size_t>(i)] = 1;
    touched_rows.push_back(i);
  }
}

// kept_rows_pass by a team, for sections whose every record weighs: each
// record's products into its own pairs' slots, then each position of T sums
// its pairs in record order, so every position gets the same sum, in the same
// order, as the one-thread pass, whatever the team's size.
void team_rows_pass(const G5vscr_positions& pos, const Own_rows_pass& a, int team, Array1<double>& Td,
                    double* Tc, std::vector<double>& values, std::vector<char>& touched,
                    std::vector<i64>& touched_rows) {
  const Design_mtx& design = a.design;
  const i64 e0 = design.row_start(a.o + 1) + 1;
  values.resize(pos.pair.size());
  double* v = values.data();
  const i64* pair = pos.pair.data();
  const std::int32_t* slot = pos.entry_slot.data();
  const i64 n_groups = static_cast<i64>(pos.group_target.size());
  const std::int32_t* by = pos.by_target.data();
  // One team for both steps: the products (each record's own pairs), then,
  // past the loop's barrier, the sums by target.
#pragma omp parallel num_threads(team)
  {
    std::vector<double> w(static_cast<std::size_t>(pair_field), 0.0);
#pragma omp for schedule(static)
    for (i64 j = 1; j <= a.ns; ++j) {
      const double d = a.weights != nullptr ? a.weights[j - 1] * a.known_scale : a.constant;
      const i64 r = a.o + j;
      const i64 first = design.row_start(r) + 1;
      slot_weights(design, slot, e0, first, dmt_row_last(design, r), d, w.data());
      const double* vals = &design.values(first);
      for (i64 p = pos.start[static_cast<std::size_t>(j - 1)]; p < pos.start[static_cast<std::size_t>(j)]; ++p)
        v[p] = vals[(pair[p] >> 12) & (pair_field - 1)] * w[static_cast<std::size_t>(pair[p] & (pair_field - 1))];
    }
#pragma omp for schedule(static)
    for (i64 g = 0; g < n_groups; ++g) {
      const i64 q = pos.group_target[static_cast<std::size_t>(g)];
      double& t = q < 0 ? Td(-q) : Tc[q - 1];
      double sum = t;
      for (i64 k = pos.group_start[static_cast<std::size_t>(g)]; k < pos.group_start[static_cast<std::size_t>(g + 1)];
           ++k)
        sum += v[by[k]];
      t = sum;
    }
  }
  for (const i64 i : pos.touched_order) {
    touched[static_cast<std::size_t>(i)] = 1;
    touched_rows.push_back(i);
  }
}

// True when every record of the pass weighs (a record of weight 0 adds
// nothing in the one-thread pass, which the fixed layouts of the slot and
// team passes do not follow).
bool every_record_weighs(const Own_rows_pass& a) {
  if (a.weights == nullptr) return a.constant != 0.0;
  for (i64 j = 0; j < a.ns; ++j)
    if (a.weights[j] * a.known_scale == 0.0) return false;
  return true;
}
// The team that passes kept pairs: a member per `team_pairs` of them (see
// work_team), where every record weighs; 1 for the one-thread passes.
i64 pass_team(const G5vscr_positions& pos, const Own_rows_pass& a, i64 threads, i64 team_pairs) {
  const i64 team =
      work_team(static_cast<double>(pos.pair.size()), static_cast<double>(std::max<i64>(team_pairs, 1)), threads);
  return team > 1 && every_record_weighs(a) ? team : 1;
}

}  // namespace

namespace {

using Kept_traces = G5vscr_positions::Kept_traces;

bool same_doubles(const double* p, const std::vector<double>& kept, std::size_t at, std::size_t n) {
  return n == 0 || std::memcmp(p, kept.data() + at, n * sizeof(double)) == 0;
}

// The assembly's copy of the section's rows (see G5vscr_args): null unless
// it is known to hold the design's rows of this pass.
struct Assembled_rows {
  const Design_rows_snapshot* rows = nullptr;
  bool current = false;
  // The copy, where it holds this pass's rows o+1 .. o+ns as they are now.
  const Design_rows_snapshot* current_copy(const Own_rows_pass& a) const {
    if (!current || rows == nullptr || !rows->rows || rows->first_row != a.o + 1 || rows->n_rows != a.ns)
      return nullptr;
    return rows;
  }
};

// True when `k` holds T for this pass: the records' rows and weights are
// the kept ones bit for bit (the pairs' own key is checked by the caller).
// Rows kept in the assembly's copy, which the assembly of this pass found
// to be the design's, are not compared again.
bool kept_traces_hold(const Kept_traces& k, const Own_rows_pass& a, const Assembled_rows& assembled) {
  if (!k.held) return false;
  if (std::memcmp(&k.constant, &a.constant, sizeof(double)) != 0 ||
      std::memcmp(&k.known_scale, &a.known_scale, sizeof(double)) != 0 ||
      (a.weights != nullptr) != !k.weights.empty())
    return false;
  if (a.weights != nullptr && !same_doubles(a.weights, k.weights, 0, k.weights.size())) return false;
  const Design_rows_snapshot* current = assembled.current_copy(a);
  if (current != nullptr && k.design.rows == current->rows && k.design.first_row == current->first_row &&
      k.design.n_rows == current->n_rows)
    return true;
  return dmt_rows_as_snapshot(a.design, a.o + 1, a.ns, k.design);
}

// Keeps T as the pass just left it (before it is read), where its dense part
// is no larger than the pairs that fill it.
void keep_traces(G5vscr_positions& pos, const Own_rows_pass& a, const G5vscr_work& work,
                 const Assembled_rows& assembled) {
  Kept_traces& k = pos.kept_traces;
  k = Kept_traces{};
  const i64 n_targets = static_cast<i64>(pos.targets.size());
  if (a.ns < 1 || work.Td.size() > static_cast<i64>(pos.pair.size()) || work.Tc.size() < n_targets) return;
  if (const Design_rows_snapshot* current = assembled.current_copy(a); current != nullptr) {
    k.design = *current;
  } else if (!dmt_snapshot_rows_sharing(a.design, a.o + 1, a.ns, assembled.rows, k.design)) {
    k = Kept_traces{};
    return;
  }
  k.constant = a.constant;
  k.known_scale = a.known_scale;
  if (a.weights != nullptr) k.weights.assign(a.weights, a.weights + a.ns);
  k.td.assign(work.Td.data(), work.Td.data() + work.Td.size());
  k.tc.assign(work.Tc.data(), work.Tc.data() + n_targets);
  k.touched_rows = work.touched_rows;
  k.held = true;
}

// T from the kept pass: the same values, and the same rows touched in the
// same order, as the pass over the records gives.
void take_kept_traces(const Kept_traces& k, G5vscr_work& work) {
  std::copy(k.td.begin(), k.td.end(), work.Td.data());
  std::copy(k.tc.begin(), k.tc.end(), work.Tc.data());
  for (const i64 i : k.touched_rows) {
    work.touched[static_cast<std::size_t>(i)] = 1;
    work.touched_rows.push_back(i);
  }
}

// T of a shared-rows section over its kept pairs: taken as kept where the
// records read are the same, else passed by a team, on the entries' slots
// or record by record, and kept for the next call.
void pass_kept_pairs(G5vscr_positions& kept, const Own_rows_pass& pass, i64 threads, i64 team_pairs,
                     G5vscr_work& work, const Assembled_rows& assembled) {
  const bool empty_rows = work.touched_rows.empty();
  if (empty_rows && work.Td.size() == static_cast<i64>(kept.kept_traces.td.size()) &&
      kept_traces_hold(kept.kept_traces, pass, assembled)) {
    take_kept_traces(kept.kept_traces, work);
    return;
  }
  double* Tc = work.Tc.data();
  const i64 team = pass_team(kept, pass, threads, team_pairs);
  if (team > 1 && (!kept.group_start.empty() || form_team_layout(kept, pass))) {
    team_rows_pass(kept, pass, static_cast<int>(team), work.Td, Tc, work.pair_values, work.touched,
                   work.touched_rows);
  } else if (every_record_weighs(pass) && (!kept.entry_slot.empty() || form_entry_slots(kept, pass))) {
    slot_rows_pass(kept, pass, work.Td, Tc, work.pair_values, work.touched, work.touched_rows);
  } else {
    kept_rows_pass(kept, pass, work.Td, Tc, work.w, work.wlist, work.wstamp, work.stamp, work.touched,
                   work.touched_rows);
  }
  if (empty_rows) {
    keep_traces(kept, pass, work, assembled);
  } else {
    kept.kept_traces = Kept_traces{};
  }
}

}  // namespace

void g5vscr(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a) {
  Frame frame(errh, "G5VSCR");
  if (a.NECODE > 0) {
    g5vscr_mult(errh, cinv, src, a);
    return;
  }
  if (!a.design || !a.NRSECT || !a.param_map || !a.eqorder || !a.GAMMAS || !a.codes || !a.tau || !a.scores ||
      !cinv.xsmd || !cinv.rows || !cinv.last || !src.struc || !src.strdsc || !src.gamdsc || !src.work ||
      !src.known) {
    eht_add(errh, Eht_add_args{.message = "residual scores called with inconsistent arguments",
                               .etype = etype_internal});
    return;
  }
  Frame uni(errh, "G5VSCR_UNI");
  const Array2<i64>& st = *src.struc;
  const Array2<i64>& ns_tab = *a.NRSECT;
  const Design_mtx& design = *a.design;
  const Array1<double>& gam = *a.GAMMAS;
  Array1<double>& U = *a.scores;
  const i64 neq = cinv.NEQ, neqd = cinv.NEQD;
  auto add = [&](i64 p, double v) {
    const i64 j = p >= 1 && p <= a.NGAMMA ? (*a.param_map)(1, p) : 0;
    if (j >= 1 && j <= U.ubound()) U(j) += v;
  };
  auto tau = [&](i64 p) { return p >= 1 && p <= a.tau->ubound() ? (*a.tau)(p) : 0.0; };

  // The work arrays, kept for the fit when the caller holds them: grown
  // (zeroed) where they are too short, otherwise taken as they are.
  G5vscr_work own_work;
  G5vscr_work& work = a.work != nullptr ? *a.work : own_work;
  auto too_short = [](const auto& x, i64 n) { return !x.allocated() || x.lbound() != 1 || x.size() < n; };
  const i64 n_td = std::max<i64>(neqd * (neqd + 1) / 2, 1), n_ts = std::max<i64>(cinv.rows->LX, 1);
  bool sized = true;
  if (too_short(work.Td, n_td)) sized = work.Td.try_allocate(1, n_td, 0.0);
  if (sized && (too_short(work.w, neq) || too_short(work.wlist, neq) || too_short(work.wstamp, neq))) {
    sized = work.w.try_allocate(1, neq, 0.0) && work.wlist.try_allocate(1, neq, 0) &&
            work.wstamp.try_allocate(1, neq, 0);
    work.stamp = 0;
  }
  if (!sized) {
    work = G5vscr_work{};
    eht_add_alloc_fail(errh, std::max(neq, n_td));
    return;
  }
  // T's part parallel to C-inverse's sparse positions is read only by the
  // passes that do not go through kept pairs: it is sized when one of them
  // first needs it.
  auto sized_ts = [&]() {
    if (!too_short(work.Ts, n_ts) || work.Ts.try_allocate(1, n_ts, 0.0)) return true;
    work = G5vscr_work{};
    eht_add_alloc_fail(errh, n_ts);
    return false;
  };
  if (static_cast<i64>(work.touched.size()) < neq + 1) work.touched.assign(static_cast<std::size_t>(neq + 1), 0);
  Array1<double>& Td = work.Td;
  Array1<double>& Ts = work.Ts;
  Array1<double>& w = work.w;
  Array1<i64>& wlist = work.wlist;
  Array1<i64>& wstamp = work.wstamp;
  std::vector<char>& touched = work.touched;
  std::vector<i64>& touched_rows = work.touched_rows;
  touched_rows.clear();
  i64& stamp = work.stamp;

  auto row_range = [&](i64 r, i64& first, i64& last) { dmt_row_range(design, r, first, last); };
  // Which equations take part, read once: the record loops ask per entry.
  std::vector<char> takes_part(static_cast<std::size_t>(neq + 1), 0);
  for (i64 c = 2; c <= neq; ++c) takes_part[static_cast<std::size_t>(c)] = (*a.eqorder)(1, c) >= 0 ? 1 : 0;
  auto usable = [&](i64 c) { return c >= 2 && c <= neq && takes_part[static_cast<std::size_t>(c)] != 0; };

  const bool single = a.m * a.NSECT == 1;
  if (a.positions != nullptr && static_cast<i64>(a.positions->size()) != a.NSECT)
    a.positions->assign(static_cast<std::size_t>(std::max<i64>(a.NSECT, 0)), G5vscr_positions{});
  i64 o = 0;
  for (i64 s = 1; s <= a.NSECT; ++s) {
    const i64 ns = ns_tab(1, s), gidx = ns_tab(2, s), V = ns_tab(3, s);
    const double gs = gam(gidx);
    if (a.pair_path && g5vscr_pair_applies(st, a.m, V)) {
      g5vscr_pair(errh, cinv, src, a, o, ns, gidx, V);
      if (errh.terminate) return;
      o += ns;
      continue;
    }
    i64 kind = kind_rows;
    double inv_scale = 0.0, known_scale = 0.0;
    get_wt_info_uni(errh, Get_wt_info_uni_args{.d = a.m, .struc = st, .known = *src.known, .j = V, .sigma = gs,
                                               .gammas = gam, .kind = kind, .inverse_scale = inv_scale,
                                               .known_inverse_scale = known_scale, .square = std::nullopt});
    if (errh.terminate) return;
    std::vector<Scored> list;
    if (g5vscr_scored(a, gidx)) list.push_back({.p = gidx});
    for (i64 C = V; C < V + a.m; ++C) {
      if (st(struc_first, C) == 0) continue;
      for (i64 O = 0; O < st(struc_nparam, C); ++O) {
        const i64 p = st(struc_first, C) + O;
        if (O == 0 || g5vscr_scored(a, p)) list.push_back({.p = p, .C = C, .O = O});
      }
    }
    // A structure's first parameter is listed whatever its code. In a lone
    // section whose scale is 1 that parameter is not scored while it is
    // held (the structure is the section's, not whichever the table lists
    // first). Only that parameter leaves the list: the scale and the
    // structure's other free parameters (the second correlation of an
    // anisotropic model whose first sits at its bound) keep their trace
    // parts, without which their scores are only the quadratic part and the
    // update walks them away from the maximum.
    if (single && gs == 1.0 && st(struc_first, V) >= 1 && st(struc_first, V) <= a.NGAMMA &&
        (*a.codes)(st(struc_first, V)) > code_fixed) {
      const i64 held = st(struc_first, V);
      std::erase_if(list, [&](const Scored& sc) { return sc.C == V && sc.p == held; });
    }

    i64 maxd = 1;
    for (i64 C = V; C < V + a.m; ++C) maxd = std::max(maxd, st(struc_order, C));
    // The row work arrays serve only residual structures whose rows are
    // formed record by record: a constant or known-weight section, the usual
    // case, needs none, and the record-long arrays are not allocated and
    // filled at every call for nothing.
    Array1<double> rv, v2;
    Array1<i64> rcols, cursor;
    if (kind != kind_constant && kind < 1) {
      rv.allocate(1, std::max<i64>(ns, 1), 0.0);
      v2.allocate(1, maxd, 0.0);
      rcols.allocate(1, ns + maxd + 1, 0);
      cursor.allocate(1, maxd + 1, 0);
    }
    const double* weights = nullptr;
    if (kind >= 1) {
      const Ainv_mtx& km = src.known->m(kind);
      if (km.ainv.size() < ns) {
        eht_add(errh, Eht_add_args{.message = "weights shorter than the records of the section",
                                   .etype = etype_internal, .iv = km.ainv.size()});
        return;
      }
      weights = km.ainv.data();
    }

    auto scored_trace = [&](const Scored& sc, double t) {
      if (sc.C == 0) {
        if (kind == kind_constant && st(struc_first, V) > 0) t *= gam(st(struc_first, V));
        add(sc.p, (t - 0.5 * static_cast<double>(ns)) / gs);
      } else {
        const i64 f = st(struc_first, sc.C);
        // A scaled identity's rows are the constant 1/(sigma gamma): the
        // derivative of R^-1 with respect to its own gamma is that constant
        // over gamma once more.
        if (kind == kind_constant && f > 0 && gam(f) != 0.0) t /= gam(f);
        if (kind < 1 || f == 0 || (kind >= 1 && f < 0)) {
          add(sc.p, t - 0.5 * static_cast<double>(ns + a.df_adjust) * tau(sc.p) /
                            static_cast<double>(st(struc_order, sc.C)));
        } else {
          add(sc.p, t / gam(f) - 0.5 * tau(sc.p));
        }
      }
    };
    // A constant or known-weight section serves the same rows D for every
    // scored parameter: ½ tr(C-inverse T) is formed once and each parameter
    // scales it as its own.
    const bool shared_rows = kind == kind_constant || kind >= 1;
    bool shared_formed = false;
    double shared_t = 0.0;
    // The kept pairs the pass went by (T's sparse part then in Tc, by target).
    const G5vscr_positions* went_by = nullptr;
    for (const Scored& sc : list) {
      if (shared_formed) {
        scored_trace(sc, shared_t);
        continue;
      }
      if (shared_rows) {
        const Own_rows_pass pass{.design = design, .cinv = cinv, .takes_part = takes_part, .neqd = neqd, .o = o,
                                 .ns = ns, .constant = inv_scale, .weights = kind >= 1 ? weights : nullptr,
                                 .known_scale = known_scale};
        G5vscr_positions* kept =
            a.positions != nullptr ? &(*a.positions)[static_cast<std::size_t>(s - 1)] : nullptr;
        if (kept != nullptr && (positions_hold(*kept, pass) || form_positions(*kept, pass, wlist, wstamp, stamp, a.threads, a.team_pairs))) {
          const i64 n_targets = std::max<i64>(static_cast<i64>(kept->targets.size()), 1);
          if (too_short(work.Tc, n_targets) && !work.Tc.try_allocate(1, n_targets, 0.0)) {
            work = G5vscr_work{};
            eht_add_alloc_fail(errh, n_targets);
            return;
          }
          went_by = kept;
          pass_kept_pairs(*kept, pass, a.threads, a.team_pairs, work,
                          Assembled_rows{.rows = a.assembled_rows, .current = a.assembled_rows_current});
        } else {
          if (!sized_ts()) return;
          own_rows_pass(pass, Td, Ts, w, wlist, wstamp, stamp, touched, touched_rows);
        }
      } else if (!sized_ts()) {
        return;
      }
      for (i64 j = 1; j <= (shared_rows ? 0 : ns); ++j) {
        // w = sum over the row's records c of D_j(c) x_{o+c}.
        ++stamp;
        i64 nw = 0;
        auto take = [&](i64 rec, double d) {
          if (d == 0.0) return;
          i64 first = 0, last = 0;
          row_range(o + rec, first, last);
          for (i64 e = first; e <= last; ++e) {
            const i64 c = design.columns(e);
            if (!usable(c)) continue;
            if (wstamp(c) != stamp) {
              wstamp(c) = stamp;
              w(c) = 0.0;
              wlist(++nw) = c;
            }
            w(c) += d * design.values(e);
          }
        };
        if (kind == kind_constant) {
          take(j, inv_scale);
        } else if (kind >= 1) {
          take(j, weights[j - 1] * known_scale);
        } else {
          i64 count = 0;
          g5vxxr(errh, G5vxxr_args{.r = j, .m = a.m, .struc = st, .first = V, .v = rv, .cols = rcols, .count = count,
                                   .work = *src.work, .s = gs, .special = sc.C == 0 ? 0 : sc.C - V + 1, .o = sc.O,
                                   .gamdsc = *src.gamdsc, .strdsc = *src.strdsc, .scale = a.record_weights, .t = o,
                                   .known = *src.known, .cursor = cursor, .v2 = v2});
          if (errh.terminate) return;
          for (i64 l = 1; l <= count; ++l) take(rcols(l), rv(rcols(l)));
        }
        // T += x_j w' on the lower triangle.
        i64 first = 0, last = 0;
        row_range(o + j, first, last);
        for (i64 e = first; e <= last; ++e) {
          const i64 i = design.columns(e);
          if (!usable(i)) continue;
          const double xi = design.values(e);
          for (i64 l = 1; l <= nw; ++l) {
            const i64 k = wlist(l);
            if (k > i) continue;
            if (i <= neqd) {
              Td(packed_lower(i, k)) += xi * w(k);
            } else {
              const i64 q = cinv.position(i, k);
              if (q == 0) continue;
              Ts(q) += xi * w(k);
              if (!touched[static_cast<std::size_t>(i)]) {
                touched[static_cast<std::size_t>(i)] = 1;
                touched_rows.push_back(i);
              }
            }
          }
        }
      }
      // t = ½ tr(C-inverse T); T is zeroed as it is read.
      double t = 0.0;
      for (i64 i = 2; i <= neqd; ++i)
        for (i64 k = 2; k <= i; ++k) {
          const i64 q = packed_lower(i, k);
          t += (k == i ? 0.5 : 1.0) * (*cinv.xsmd)(q) * Td(q);
          Td(q) = 0.0;
        }
      if (went_by != nullptr) {
        // Only the targets of a touched row hold a sum: its other positions
        // would add (finite) products with 0.
        double* Tc = work.Tc.data();
        const std::vector<i64>& rt = went_by->row_targets;
        const i64* targets = went_by->targets.data();
        for (i64 i : touched_rows) {
          for (i64 c = rt[static_cast<std::size_t>(i)]; c < rt[static_cast<std::size_t>(i + 1)]; ++c) {
            const i64 q = targets[c];
            t += (cinv.rows->IX(1, q) == i ? 0.5 : 1.0) * cinv.rows->X(q) * Tc[c];
            Tc[c] = 0.0;
          }
          touched[static_cast<std::size_t>(i)] = 0;
        }
      } else {
        for (i64 i : touched_rows) {
          for (i64 q = (*cinv.last)(i - 1) + 1; q <= (*cinv.last)(i); ++q) {
            t += (cinv.rows->IX(1, q) == i ? 0.5 : 1.0) * cinv.rows->X(q) * Ts(q);
            Ts(q) = 0.0;
          }
          touched[static_cast<std::size_t>(i)] = 0;
        }
      }
      touched_rows.clear();
      if (shared_rows) {
        shared_formed = true;
        shared_t = t;
      }
      scored_trace(sc, t);
    }
    o += ns;
  }
}

}  // namespace tarvex
