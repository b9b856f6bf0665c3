// Sparse supernode: after the single pivot p, positions p-1, p-2, ... whose
// rows follow each other just below p's diagonal are eliminated as one dense
// block (at most 512 columns with p's, fewer where the block of |R| rows
// would be large). Left-looking: each candidate column is first updated by
// the block's columns, then its pivot is tested; the first failure (|pivot|
// below its criterion, a negative term number, a column without response
// row or diagonal) ends the run and is left to the single pivot rules; so
// does a column with a row outside the block. The updates of the candidates
// are matrix products: a panel of 64 candidates by the run's columns above
// it, a strip of 8 by the panel's columns above it, then column by column
// (the strips' own rows first, strip after strip, which give the pivots,
// then the rows below all of them by stretches shared out once for the
// panel; the work done for candidates after a failure is dropped). The
// eliminated columns go to the factor as the single path writes them; the
// rows of the block below the run receive its combined update with BLAS:
// the first nt mod 20 targets alone, the others in groups of 60 to 240 (by
// |R|), each group's product formed a block of rows at a time.
// Products are split by rows and targets fixed by the block's rows alone,
// so that they, and the values, do not depend on the thread count; each
// target (one pattern column or one row of xsmd) is written by one thread
// only; the parts are shared out by share_items (absorption_internal.hpp).
// Work, kept from one run to the next and from one absorption to the next:
// the block (|R| x run), the scaled rows of a panel and of its strips, per
// thread a scaled-row buffer (run x group) and an update buffer (a block of
// rows x group). A relaxed run's extent (its rows and lowest position) is kept for
// the fit with the update slots.
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "equations/absorption_internal.hpp"
#include "numerics/blas_lapack.hpp"
#include "to_string_utilities.hpp"

namespace tarvex::absorb {

namespace {

// Targets per dgemm of the trailing update, and the count below which every
// target is done alone.
constexpr i64 group_targets = 20;
constexpr i64 alone_below = 41;
// The run's columns are updated a panel at a time by the columns before
// the panel (one matrix product), and inside the panel a strip at a time by
// the panel's columns before the strip; inside a strip column by column.
// The products are split into stretches of rows fixed by the block alone,
// so the values do not depend on the thread count (the thread that takes a
// stretch forms the same call; a call over other rows need not give an
// element the same sum under every BLAS kernel). Stretches of 64 rows give
// a dense tail's block of 1,000-2,000 rows enough of them to share out over
// 8 threads.
constexpr i64 panel_columns = 64;
constexpr i64 strip_columns = 8;
constexpr i64 panel_rows = 64;
// The rows below a panel's strips are shared out by items of up to 4
// stretches while that leaves at least 16 items, each strip's product over
// an item in one call: calls from many threads at once into BLAS cost more
// than a strip's product over one stretch (64 rows by 8 columns by at most
// 56). The items, like the stretches, are fixed by the block alone.
constexpr i64 item_stretches_most = 4;
constexpr i64 items_least = 16;

i64 item_stretches(i64 stretches) { return std::clamp(stretches / items_least, i64{1}, item_stretches_most); }

// A relaxed run takes the next position while the block places that hold a
// value of the pattern are at least num/den of all.
constexpr i64 relaxed_fill_num = 2;
constexpr i64 relaxed_fill_den = 3;
// Trailing-update work (targets x |R| x run) from which threads are used.
constexpr i64 threaded_work = 200000;
// Targets per dgemm beyond the first nt mod 20: every product packs the
// block's rows it reads once for the group's targets, so large groups pack
// them fewer times for the same work, and at most |R|/16 of them (never
// below 60) split the update of a long run into enough tasks for 8 threads
// (the groups depend on |R| alone: in a group of another size a BLAS kernel
// may sum a target's update otherwise, as SkylakeX's does).
constexpr i64 group_least = 60;
constexpr i64 group_most = 240;
constexpr i64 group_tasks = 16;

i64 group_size(i64 nR) {
  return std::clamp(nR / group_tasks / group_targets * group_targets, group_least, group_most);
}

// A group's products are formed by blocks of this many of the block's rows
// (the last block takes a remainder below tail_rows_least too), so that the
// product buffer (rows x group values, below 0.5 MB) stays in cache until
// its updates are applied. The blocks are fixed by the group alone, so the
// values do not depend on the thread count.
constexpr i64 update_rows = 256;
constexpr i64 tail_rows_least = 32;

// Sizes a work array to hold at least n values (kept between runs and
// absorptions; its contents are the caller's to set).
bool work_for(Array1<double>& a, i64 n) {
  return (a.allocated() && a.size() >= n) || a.try_allocate(1, std::max<i64>(n, 1), 0.0);
}

i64 term_at(const Array2<i64>& eo, i64 pos) {
  const i64 e = eo(2, pos);
  return e >= 1 && e <= eo.columns() ? eo(1, e) : 0;
}

// A relaxed run's extent depends on the pattern alone but for the term
// numbers of its positions (a zero ends it), so it is kept for the fit
// (Kept_update_slots, the record of its top position p): the number of its
// rows, its lowest position I (p for no run), whether I's term number was
// non-zero, then its rows ascending. It serves while the term numbers of
// I+1 .. p are non-zero and I's is as it was.
constexpr i64 extent_words = 3;

const std::uint32_t* kept_extent(const Elim& el, i64 p, const Array2<i64>& eo) {
  if (!el.kept) return nullptr;
  const std::uint32_t* rec = kept_record(el, el.kept->run(p));
  if (!rec) return nullptr;
  const i64 I = rec[1];
  if (I > p || (term_at(eo, I) != 0) != (rec[2] != 0)) return nullptr;
  for (i64 k = I + 1; k <= p; ++k)
    if (term_at(eo, k) == 0) return nullptr;
  return rec;
}

void keep_extent(const Elim& el, i64 p, i64 I, const Array2<i64>& eo, const std::vector<i64>& R) {
  if (!el.kept || el.kept->run(p) != Kept_update_slots::none) return;
  std::uint32_t at = 0;
  std::uint32_t* rec = new_kept_record(el, extent_words + static_cast<i64>(R.size()), at);
  if (!rec) {
    if (el.kept->open) el.kept->run(p) = Kept_update_slots::no_room;
    return;
  }
  rec[0] = static_cast<std::uint32_t>(R.size());
  rec[1] = static_cast<std::uint32_t>(I);
  rec[2] = term_at(eo, I) != 0 ? 1 : 0;
  for (std::size_t u = 0; u < R.size(); ++u) rec[extent_words + u] = static_cast<std::uint32_t>(R[u]);
  el.kept->run(p) = at;
}

// Subtracts the updates of the pairs (R(u), R(t)), u = ua .. ub-1 (ub <=
// t + 1), at upd[u - ua], from target R(t). R(run0..) are consecutive rows,
// so where they fall in the target's contiguous tail their slots are
// consecutive too. q: the search cursor for the target's rows below its
// tail, carried from the rows before ua (0: from the column's first slot).
// Returns the number of non-zero updates with no slot.
i64 apply_target_rows(Elim& el, const i64* R, i64 run0, i64 t, const double* upd, i64 ua, i64 ub, i64& q) {
  const i64 target = R[t];
  if (target <= el.neqd) {
    double* x = el.xsmd->data() + (target * (target - 1) / 2 - 1);
    for (i64 u = ua; u < ub; ++u) x[R[u]] -= upd[u - ua];
    return 0;
  }
  // Raw rows and values of the pattern: slot q's row at ix[q-1].
  const Spmt_index* ix = el.pattern->IX.data();
  double* xv = el.pattern->X.data();
  const i64 first = (*el.colstart)(target - 1);
  const i64 qend = (*el.colstart)(target) - 1;
  const i64 lo = target_tail_low(el, target);
  // u0: the first of R's rows that lies in the tail and in R's consecutive
  // stretch; rows R(u0..t) sit in the slots ending at the diagonal's.
  i64 u0 = t + 1;
  if (t >= run0 && lo <= target) u0 = std::max(run0, t - (target - lo));
  // R(split .. u0-1) lie in the tail too, though not consecutive: each at
  // its offset, found without a search; the rows below lo are searched for.
  const i64 split = lo <= target ? std::lower_bound(R, R + u0, lo) - R : u0;
  if (q == 0) q = first;
  i64 missing = 0;
  for (i64 u = ua; u < std::min(split, ub); ++u) {
    const i64 slot = pattern_slot(ix, qend, lo, target, R[u], q);
    if (slot > 0) {
      xv[slot - 1] -= upd[u - ua];
    } else if (upd[u - ua] != 0.0) {
      ++missing;
    }
  }
  const i64 offset = qend - 1 - target;  // row r of the tail at value index offset + r
  for (i64 u = std::max(ua, split); u < std::min(u0, ub); ++u) xv[offset + R[u]] -= upd[u - ua];
  double* tail = xv + (qend - (t - u0) - 1);  // row R(u), u >= u0, at tail[u - u0]
  for (i64 u = std::max(ua, u0); u < ub; ++u) tail[u - u0] -= upd[u - ua];
  return missing;
}

// Subtracts upd(0..t), the update of the pairs (R(u), R(t)), from target R(t).
i64 apply_target(Elim& el, const i64* R, i64 run0, i64 t, const double* upd) {
  i64 q = 0;
  return apply_target_rows(el, R, run0, t, upd, 0, t + 1, q);
}

// Block columns ja .. ja+m-1 (position p - j in column j, its row of R
// nR - 1 - j) less their products with block columns from .. to-1 over
// the rows R(0) .. up to the row of column ja: B(:, j) -= sum_i B(:, i)
// B(row of j, i) r(i). The rows above a column's own row come out
// meaningless and are never read. S holds m x (to - from) values. The
// product is formed by stretches of panel_rows rows (chunk), fixed by the
// block alone, after scale() has formed S.
struct Panel_product {
  double* B;
  i64 nR;
  const double* r;
  i64 from, to, ja, m;
  double* S;

  i64 k() const { return to - from; }
  i64 rows() const { return nR - ja; }
  i64 chunks() const { return (rows() + panel_rows - 1) / panel_rows; }
  void scale() const {
    for (i64 i = 0; i < k(); ++i)
      for (i64 jj = 0; jj < m; ++jj) S[jj + i * m] = B[(nR - 1 - ja - jj) + (from + i) * nR] * r[from + i];
  }
  void chunk(i64 t) const { chunk_range(t, t + 1); }
  // Stretches t0 .. t1-1 in one call, for a strip's product only (its 8
  // columns and at most 56 terms give each element the same sum as stretch
  // by stretch under every BLAS kernel tried; the panel's longer products
  // do not, and keep to their stretches).
  void chunk_range(i64 t0, i64 t1) const {
    const i64 r0 = t0 * panel_rows;
    blas_dgemm('N', 'T', std::min(t1 * panel_rows, rows()) - r0, m, k(), -1.0, B + from * nR + r0, nR, S, m, 1.0,
               B + ja * nR + r0, nR);
  }
};

// The whole product, its stretches shared out over threads when `shared`.
void panel_update(const Elim& el, double* B, i64 nR, const double* r, i64 from, i64 to, i64 ja, i64 m, double* S,
                  bool shared) {
  const Panel_product pp{.B = B, .nR = nR, .r = r, .from = from, .to = to, .ja = ja, .m = m, .S = S};
  if (pp.k() <= 0) return;
  pp.scale();
  share_items(el, pp.chunks(), shared && pp.rows() * m * pp.k() >= threaded_work, el.threads,
              [&](i64 t) { pp.chunk(t); });
}

// col(0 .. n-1) less b_i(u) f_i for i = 0 .. k-1, each element taking the
// products in the order of i, with one load and store of it for all k.
template <int K>
void strip_columns_update(double* col, i64 n, const double* const* b, const double* f) {
  for (i64 u = 0; u < n; ++u) {
    double v = col[u];
    for (int i = 0; i < K; ++i) v -= b[i][u] * f[i];
    col[u] = v;
  }
}

void strip_update(double* col, i64 n, const double* const* b, const double* f, i64 k) {
  static_assert(strip_columns == 8);
  switch (k) {
    case 0: return;
    case 1: return strip_columns_update<1>(col, n, b, f);
    case 2: return strip_columns_update<2>(col, n, b, f);
    case 3: return strip_columns_update<3>(col, n, b, f);
    case 4: return strip_columns_update<4>(col, n, b, f);
    case 5: return strip_columns_update<5>(col, n, b, f);
    case 6: return strip_columns_update<6>(col, n, b, f);
    default: return strip_columns_update<7>(col, n, b, f);
  }
}

// A strip of a panel between its band's elimination and the update of the
// rows below the band: its product (S holds its scaled rows until the rows
// below are done), its band's first row, the product's stretch that holds
// that row, the columns whose pivots passed, and their column factors and
// whether each lacks rows of the block.
struct Strip {
  Panel_product pp{};
  i64 low = 0;
  i64 band_chunk = 0;
  i64 passed = 0;
  double f[strip_columns][strip_columns] = {};
  bool lacks[strip_columns] = {};
};

// The run's state across its phases: the caller's arguments, the extent
// (lowest candidate I and rows R, marked in the row map), the block and its
// pivots, and the width eliminated so far.
struct Run {
  Elim& el;
  const i64 p;
  const Array2<i64>& eqorder;
  const bool relaxed;
  double& logdet;
  i64& missing;
  Error_handler& errh;
  Sparse_mtx_llist& fac;
  Sparse_mtx_llist& pat;
  const Array1<i64>& cs;
  Array1<double>& dpiv;
  const i64 ptop, pdiag;
  std::vector<i64>& map;
  std::vector<i64>& R;
  Run_work& rw;
  i64 I = 0;
  i64 nR = 0;
  i64 ncap = 0;
  double* B = nullptr;
  double* r = nullptr;
  double* wv = nullptr;
  i64 width = 1;

  bool extent();
  bool start_block(i64& result);
  void clear_map();
  // Block column j holds position p - j, whose row in R is nR - 1 - j.
  i64 row_of(i64 j) const { return nR - 1 - j; }
  bool load(i64 j);
  void clear_lacking(i64 c, double* col, i64 u0, i64 u1) const;
  bool band(Strip& s, i64 top_chunk);
  void below(const Strip& s, i64 t0, i64 t1) const;
  bool panel_strips(i64 ja, i64 m);
  bool factor_run();
  bool write_columns(i64 lowest);
  bool trailing_update(i64 lowest);
};

// The run's extent: its lowest candidate I and its rows R. False when no
// run is worth it (the routine then returns -1).
bool Run::extent() {
  if (static_cast<i64>(map.size()) < el.neq + 1) map.assign(static_cast<std::size_t>(el.neq + 1), -1);
  R.clear();
  I = p - 1;
  if (!relaxed) {
    // Extent: rows p-1, p-2, ..., I directly below p's diagonal. An
    // equation with term number 0 passes no fill to the column below it, so
    // the run's rows are read from no column below one.
    for (i64 k = pdiag + 2; k <= ptop && I - 1 >= el.neqd + 1 && p - (I - 1) <= sparse_run_max - 1; ++k) {
      if (fac.IX(1, k) != I - 1 || term_at(eqorder, I) == 0) break;
      --I;
    }
    // Column I holds the rows of R below I and its diagonal.
    while (p - I + 1 > sparse_run_least && (cs(I) - cs(I - 1) + p - I) * (p - I + 1) > sparse_run_block) ++I;
    // Rows: column I's rows below I, then I..p.
    for (i64 q = cs(I - 1); q < cs(I); ++q) {
      const i64 row = pat.IX(1, q);
      if (row >= I) break;
      R.push_back(row);
    }
    for (i64 k = I; k <= p; ++k) R.push_back(k);
  } else if (const std::uint32_t* kept = kept_extent(el, p, eqorder)) {
    // The extent found at an earlier absorption: the pattern's alone but
    // for the term numbers, checked by kept_extent.
    I = kept[1];
    if (I == p) return false;
    R.assign(kept + extent_words, kept + extent_words + kept[0]);
  } else {
    // Extent: the positions p-1, p-2, ..., I next to p, whatever their
    // rows, while the block of the rows of any of them (marked in map) stays
    // mostly filled: one combined update of the rows below instead of one
    // per position, the block's empty places (the rows that a column lacks,
    // zero) costing products only. Every row of a column lies at or below
    // its diagonal, so R ends with I..p; the same term-number rule holds.
    for (i64 k = ptop; k >= pdiag; --k) {
      const i64 row = fac.IX(1, k);
      map[static_cast<std::size_t>(row)] = 0;
      R.push_back(row);
    }
    std::vector<i64>& added = el.run->added;
    i64 filled = ptop - pdiag + 1;
    I = p;
    while (p - I + 1 < sparse_run_max && I - 1 >= el.neqd + 1 && term_at(eqorder, I) != 0) {
      const i64 c = I - 1;
      const i64 first = cs(c - 1), last = cs(c) - 1;
      if (last < first || pat.IX(1, last) != c) break;
      added.clear();
      // Raw rows (slot q's row at [q-1]) and marks: this loop reads
      // every row of the run's columns.
      const Spmt_index* crow = pat.IX.data() + (first - 1);
      i64* mark = map.data();
      for (i64 q = 0; q <= last - first; ++q) {
        const i64 row = crow[q];
        if (mark[row] < 0) {
          mark[row] = 0;
          added.push_back(row);
        }
      }
      const i64 rows = static_cast<i64>(R.size() + added.size());
      const i64 w = p - c + 1;
      const i64 places = w * rows - w * (w - 1) / 2;
      const i64 now = filled + (last - first + 1);
      if (rows * w > sparse_run_block || now * relaxed_fill_den < places * relaxed_fill_num) {
        for (i64 row : added) map[static_cast<std::size_t>(row)] = -1;
        break;
      }
      R.insert(R.end(), added.begin(), added.end());
      filled = now;
      I = c;
    }
    if (I == p) {
      for (i64 row : R) map[static_cast<std::size_t>(row)] = -1;
      R.clear();
      keep_extent(el, p, I, eqorder, R);
      return false;
    }
    std::sort(R.begin(), R.end());
    keep_extent(el, p, I, eqorder, R);
  }
  return true;
}

void Run::clear_map() {
  for (i64 r : R) map[static_cast<std::size_t>(r)] = -1;
}

// Marks R's rows in the row map, finds the block's work and loads column p
// into block column 0. False when the run ends here, with the routine's
// result.
bool Run::start_block(i64& result) {
  nR = static_cast<i64>(R.size());
  for (i64 u = 0; u < nR; ++u) map[static_cast<std::size_t>(R[static_cast<std::size_t>(u)])] = u;
  ncap = p - I + 1;
  if (!blas_int_fits(nR * ncap)) {
    blas_int unused = 0;
    blas_narrow(errh, nR * ncap, unused, "of the sparse supernode block");
    clear_map();
    result = 0;
    return false;
  }
  if (!work_for(rw.block, nR * ncap) || !work_for(rw.pivots, ncap) ||
      !work_for(rw.scaled, panel_columns * panel_columns)) {
    eht_add_alloc_fail(errh, nR * ncap);
    clear_map();
    result = 0;
    return false;
  }
  B = rw.block.data();
  r = rw.pivots.data();
  wv = rw.scaled.data();
  std::fill(B, B + nR, 0.0);

  // Block column 0: column p as written to the factor. A row of p outside
  // the block (a row that an equation without term passed no fill for)
  // leaves p to the other routes.
  for (i64 k = ptop; k > pdiag; --k) {
    const i64 u = map[static_cast<std::size_t>(fac.IX(1, k))];
    if (u < 0) {
      clear_map();
      result = -1;
      return false;
    }
    B[u] = fac.X(k);
  }
  r[0] = dpiv(p);
  return true;
}

  // Loads candidate j into its block column; false when it ends the run
  // (no response row or diagonal, a negative term number, a row outside
  // the block). Rows of the block that it lacks are cleared once it is
  // updated, and rows above its own are never read, so the block needs no
  // clearing beforehand.
bool Run::load(i64 j) {
  const i64 c = p - j;
  const i64 first = cs(c - 1), last = cs(c) - 1;
  if (last <= first || pat.IX(1, first) != 1 || pat.IX(1, last) != c || term_at(eqorder, c) < 0) return false;
  double* col = B + j * nR;
  if (relaxed && last - first == row_of(j)) {
    // The extent took every row of a relaxed run's columns into R, so a
    // column with as many rows as R has up to its own holds exactly
    // those, in order.
    std::copy(pat.X.data() + (first - 1), pat.X.data() + last, col);
    return true;
  }
  for (i64 q = first; q <= last; ++q) {
    const i64 u = map[static_cast<std::size_t>(pat.IX(1, q))];
    if (u < 0) return false;
    col[u] = pat.X(q);
  }
  return true;
}

// Rows u0 .. u1-1 of the block column col of candidate c that column c of
// the pattern lacks hold no value, as on the single path (zero where the
// structure is closed; what the block held there before is cleared too).
void Run::clear_lacking(i64 c, double* col, i64 u0, i64 u1) const {
  const i64 last = cs(c) - 1;
  // The first slot whose row is at or above R(u0); rows rise with the slot.
  i64 q = cs(c - 1), hi = last + 1;
  while (q < hi) {
    const i64 mid = q + (hi - q) / 2;
    if (pat.IX(1, mid) < R[static_cast<std::size_t>(u0)]) {
      q = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (i64 u = u0; u < u1; ++u) {
    while (q <= last && pat.IX(1, q) < R[static_cast<std::size_t>(u)]) ++q;
    if (q > last || pat.IX(1, q) != R[static_cast<std::size_t>(u)]) col[u] = 0.0;
  }
}

// A strip of candidates jb .. jb+mb-1 of the panel from ja: updated by the
// panel's columns before the strip (one matrix product), then column by
// column by the strip's columns before it, its pivots tested. Its band, the
// top mb of the rows it reaches (rows low .. rows-1), gives the pivots and
// the factors of the column updates; the rows below follow by the product's
// stretches of rows, each taking the strip's columns in turn. Every element
// takes the same products in the same order as it would column by column
// over all rows, on any thread count; the work on a column after a failed
// pivot, which is never read, is not done.
bool Run::band(Strip& s, i64 top_chunk) {
  const Panel_product& pp = s.pp;
  const i64 jb = pp.ja;
  if (pp.k() > 0) {
    pp.scale();
    for (i64 t = s.band_chunk; t < pp.chunks(); ++t) pp.chunk(t);
  }
  bool failed = false;
  for (i64 x = 0; x < pp.m; ++x) {
    const i64 j = jb + x, rc = row_of(j);
    const double* bi[strip_columns];
    for (i64 i = 0; i < x; ++i) {
      s.f[x][i] = B[rc + (jb + i) * nR] * r[jb + i];
      bi[i] = B + (jb + i) * nR + s.low;
    }
    double* col = B + j * nR;
    strip_update(col + s.low, rc + 1 - s.low, bi, s.f[x], x);
    const i64 c = p - j;
    const double d = col[rc];
    if (std::fabs(d) < dpiv(c)) {
      failed = true;
      break;
    }
    s.lacks[x] = cs(c) - cs(c - 1) < rc + 1;
    if (s.lacks[x]) clear_lacking(c, col, s.low, rc + 1);
    logdet += std::log(std::fabs(d));
    r[j] = 1.0 / d;
    dpiv(c) = 1.0 / d;
    ++width;
    ++s.passed;
  }
  for (i64 t = top_chunk; t * panel_rows < s.low; ++t) below(s, t, t + 1);
  return !failed;
}

// Stretches t0 .. t1-1 of the strip's rows below its band: their share of
// the strip's product (but for the stretches the band's product took) and
// of each passed column's update.
void Run::below(const Strip& s, i64 t0, i64 t1) const {
  const i64 u0 = t0 * panel_rows, u1 = std::min(s.low, t1 * panel_rows);
  const i64 jb = s.pp.ja;
  if (std::min(t1, s.band_chunk) > t0 && s.pp.k() > 0) s.pp.chunk_range(t0, std::min(t1, s.band_chunk));
  for (i64 x = 0; x < s.passed; ++x) {
    const double* bi[strip_columns];
    for (i64 i = 0; i < x; ++i) bi[i] = B + (jb + i) * nR + u0;
    double* col = B + (jb + x) * nR;
    strip_update(col + u0, u1 - u0, bi, s.f[x], x);
    if (s.lacks[x]) clear_lacking(p - jb - x, col, u0, u1);
  }
}

// The panel's candidates ja .. ja+m-1 strip by strip, up to the first
// failed pivot; false when one failed. A strip's band lies in the rows
// below the strips before it, so the walker takes the top stretches (from
// the one that holds the last strip's band) strip after strip, each strip
// as soon as the strips before it are done there; the stretches beneath
// are then shared out once for the whole panel, each taking the strips in
// turn, instead of once per strip. A stretch of a strip reads only that
// stretch of the strips before it and the strip's own band, so the order
// of every element's products is the same.
bool Run::panel_strips(i64 ja, i64 m) {
  std::array<Strip, panel_columns / strip_columns> strips{};
  const i64 top_chunk = (nR - ja - m) / panel_rows;
  i64 n = 0;
  bool failed = false;
  for (i64 jb = ja; jb < ja + m && !failed; jb += strip_columns) {
    Strip& s = strips[static_cast<std::size_t>(n++)];
    const i64 mb = std::min(strip_columns, ja + m - jb);
    s.pp = Panel_product{.B = B, .nR = nR, .r = r, .from = ja, .to = jb, .ja = jb, .m = mb,
                         .S = wv + (jb - ja) * panel_columns};
    s.low = s.pp.rows() - mb;
    s.band_chunk = s.low / panel_rows;
    failed = !band(s, top_chunk);
  }
  i64 work = 0;
  for (i64 k = 0; k < n; ++k) {
    const Strip& s = strips[static_cast<std::size_t>(k)];
    work += s.low * s.pp.m * (s.pp.k() + s.pp.m);
  }
  const i64 per = item_stretches(top_chunk);
  share_items(el, (top_chunk + per - 1) / per, work >= threaded_work, el.threads, [&](i64 t) {
    const i64 t0 = t * per, t1 = std::min(top_chunk, t0 + per);
    for (i64 k = 0; k < n; ++k) below(strips[static_cast<std::size_t>(k)], t0, t1);
  });
  return !failed;
}

// The left-looking elimination of the candidates, a panel at a time: each
// panel updated by the run's columns before it, then strip by strip (see
// strip); the first failure ends the run. False on a failed allocation.
bool Run::factor_run() {
  bool ended = false;
  for (i64 ja = 1; ja < ncap && !ended; ja += panel_columns) {
    i64 m = 0;
    while (m < panel_columns && ja + m < ncap && load(ja + m)) ++m;
    ended = ja + m < ncap && m < panel_columns;
    if (m == 0) break;
    if (!work_for(rw.panel, m * ja)) {
      eht_add_alloc_fail(errh, m * ja);
      clear_map();
      return false;
    }
    // The panel's columns updated by every column of the run before it.
    panel_update(el, B, nR, r, 0, ja, ja, m, rw.panel.data(), true);
    if (!panel_strips(ja, m)) ended = true;
    if (width < ja + m) ended = true;
  }
  return true;
}

// The eliminated columns into the factor, as the single path writes them:
// their places first, then the columns (each to its own places, shared out
// when they are many). False when the factor is too small.
bool Run::write_columns(i64 lowest) {
  // The eliminated columns into the factor, as the single path writes
  // them: their places first, then the columns (each to its own places,
  // shared out when they are many).
  const i64 top = el.cursor;
  for (i64 c = p - 1; c >= lowest; --c) {
    const i64 n = cs(c) - cs(c - 1);
    if (el.cursor - n < 0) {
      eht_add(errh, Eht_add_args{.message = "array out of bounds: LXZ <= 0", .etype = etype_internal,
                                 .terminate = true, .routine = "G5VXILAAALL2"});
      clear_map();
      return false;
    }
    (*el.coltop)(c) = el.cursor;
    el.cursor -= n;
  }
  share_items(el, width - 1, top - el.cursor >= threaded_work, el.threads, [&](i64 t) {
    const i64 c = p - 1 - t;
    const double* col = B + (p - c) * nR;
    const i64 first = cs(c - 1), n = cs(c) - first;
    // Raw rows and values: the pattern's slot k's row at [k-1], the
    // factor's at [fs(k-1)], their values at [k-1].
    const i64 fs = fac.IX.rows();
    const Spmt_index* prow = pat.IX.data() + (first - 1);
    Spmt_index* frow = fac.IX.data() + fs * ((*el.coltop)(c) - 1);
    double* fval = fac.X.data() + ((*el.coltop)(c) - 1);
    if (n == row_of(p - c) + 1) {
      // Every row of R up to c's own: block rows 0 .. n-1 in order, the
      // rows read from R (at hand) rather than from the pattern. A kept
      // factor mostly holds these rows already: a slot is written only
      // where it differs, so that its cache line is not made dirty.
      const i64* rows = R.data();
      for (i64 u = 0; u < n; ++u) {
        if (frow[-fs * u] != rows[u]) frow[-fs * u] = rows[u];
        fval[-u] = col[u];
      }
    } else {
      for (i64 u = 0; u < n; ++u) {
        const i64 row = prow[u];
        frow[-fs * u] = row;
        fval[-u] = col[map[static_cast<std::size_t>(row)]];
      }
    }
  });
  return true;
}

// The combined update of the block's rows below the run, and the count of
// the updates that found no place.
bool Run::trailing_update(i64 lowest) {
  // Trailing update of the rows below the run: targets R(0..nt-1). The
  // groups depend on |R| alone, so every target's update is the same
  // product on any thread count.
  const i64 nt = map[static_cast<std::size_t>(lowest)];
  const i64 group = group_size(nR);
  const i64 nalone = nt < alone_below ? nt : nt % group_targets;
  const i64 ngroups = (nt - nalone + group - 1) / group;
  const i64 ntasks = nalone + ngroups;
  const bool threaded = el.threads > 1 && nt * nR * width >= threaded_work;
  // The groups are shared out by share_items: inside the absorption's walk
  // to its team, otherwise to a team of their own (scratch by thread number).
  const i64 team = !threaded ? 1 : (el.team ? std::max<i64>(el.threads, omp_get_num_threads()) : el.threads);
  const i64 scratch = width * group + (update_rows + tail_rows_least) * group;
  if (static_cast<i64>(rw.team.size()) < team) rw.team.resize(static_cast<std::size_t>(team));
  bool failed = false;
  for (i64 k = 0; k < team && !failed; ++k) failed = !work_for(rw.team[static_cast<std::size_t>(k)], scratch);
  if (failed) {
    eht_add_alloc_fail(errh, scratch);
    clear_map();
    return false;
  }
  // The run's first consecutive row: R ends with the positions I..p.
  i64 run0 = nR - 1;
  while (run0 > 0 && R[static_cast<std::size_t>(run0 - 1)] == R[static_cast<std::size_t>(run0)] - 1) --run0;
  const i64* Rp = R.data();
  std::atomic<i64> missed{0};
  // Task `task` of the update: a target alone or a group of them, with
  // the scratch of thread `me`.
  auto update = [&](i64 task, std::size_t me) {
    double* S = rw.team[me].data();
    double* Up = S + width * group;
    i64 miss = 0;
    if (task < nalone) {
      const i64 t = task;
      bool any = false;
      for (i64 i = 0; i < width; ++i) {
        S[i] = B[t + i * nR] * r[i];
        any = any || S[i] != 0.0;
      }
      if (!any) return;
      blas_dgemv('N', t + 1, width, 1.0, B, nR, S, 1, 0.0, Up, 1);
      miss = apply_target(el, Rp, run0, t, Up);
      if (miss > 0) missed.fetch_add(miss, std::memory_order_relaxed);
      return;
    }
    const i64 t0 = nalone + (task - nalone) * group;
    const i64 ng = std::min(group, nt - t0);
    const i64 t1 = t0 + ng - 1;
    // The group's rows of the block, scaled (ng x width): one stretch of
    // each block column.
    for (i64 i = 0; i < width; ++i) {
      const double* bi = B + i * nR + t0;
      double* si = S + i * ng;
      for (i64 tt = 0; tt < ng; ++tt) si[tt] = bi[tt] * r[i];
    }
    // Rows 0 .. t1 of the block by blocks of rows; each target takes its
    // rows 0 .. t of each block's products (its search cursor carried on).
    std::array<i64, group_most> cursor{};
    for (i64 ua = 0; ua <= t1;) {
      const i64 ub = t1 + 1 - ua < update_rows + tail_rows_least ? t1 + 1 : ua + update_rows;
      const i64 mb = ub - ua;
      blas_dgemm('N', 'T', mb, ng, width, 1.0, B + ua, nR, S, ng, 0.0, Up, mb);
      for (i64 tt = std::max<i64>(0, ua - t0); tt < ng; ++tt)
        miss += apply_target_rows(el, Rp, run0, t0 + tt, Up + tt * mb, ua, std::min(ub, t0 + tt + 1),
                                  cursor[static_cast<std::size_t>(tt)]);
      ua = ub;
    }
    if (miss > 0) missed.fetch_add(miss, std::memory_order_relaxed);
  };
  // The largest groups first, so that the last ones to be taken are short.
  share_items(el, ntasks, threaded, team, [&](i64 back) {
    update(ntasks - 1 - back, threaded ? static_cast<std::size_t>(omp_get_thread_num()) : 0);
  });
  missing = missed.load();
  clear_map();
  return true;
}

}  // namespace

i64 g5vxilaaall2(Elim& el, i64 p, const Array2<i64>& eqorder, bool relaxed, double& logdet, i64& missing) {
  missing = 0;
  Run run{.el = el, .p = p, .eqorder = eqorder, .relaxed = relaxed, .logdet = logdet, .missing = missing,
          .errh = *el.errh, .fac = *el.factor, .pat = *el.pattern, .cs = *el.colstart, .dpiv = *el.dpiv,
          .ptop = (*el.coltop)(p), .pdiag = el.cursor + 1, .map = el.run->rowmap, .R = el.run->rows,
          .rw = *el.run};
  if (!run.extent()) return -1;
  i64 result = 0;
  if (!run.start_block(result)) return result;
  if (!run.factor_run()) return 0;
  const i64 lowest = p - run.width + 1;
  if (run.width > 1 && !run.write_columns(lowest)) return 0;
  if (!run.trailing_update(lowest)) return 0;
  return run.width > 1 ? lowest : 0;
}

}  // namespace tarvex::absorb
