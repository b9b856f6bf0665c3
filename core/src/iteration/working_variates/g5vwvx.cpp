// g5vwvx: the records of one block of a univariate residual section. For
// record i, v = R^-1-weighted working variates: with a structured R^-1 (row
// kind -3) the sum over the block's records j of R^-1(i, j) times list j,
// served row by row; otherwise list i times the record's weight. Then AI +=
// q_i v' on the lower triangle and absorption row e += z_e v for each
// equation e of the record. Blocks hold whole units of the residual
// structure, so a served row never reaches a record outside the block; one
// that does is an internal error rather than a silently dropped term.
#include "iteration/working_variates/g5vwvx.hpp"

#include <algorithm>
#include <string>

#include "equations/g5vxxr.hpp"
#include "iteration/working_variates/residual_section_forms.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Adds w times one record's list to the dense vector v. List number and head node number coincide,
// so the walk starts at node head and follows next until 0; entries sharing a key are summed.
void add_list(const Wv_pool& pool, i64 head, double w, Array1<double>& v) {
  // An empty list still has its head node, marked by key 0; without this test the loop would index
  // v(0), below its lower bound of 1.
  if (pool.node(head).key == 0) return;
  for (i64 c = head; c != 0; c = pool.node(c).next) v(pool.node(c).key) += w * pool.node(c).value;
}

bool add_record(Error_handler& errh, const G5vwvx_args& a, i64 i, const Array1<double>& v);

// Prepares the weighting once for the section, then for each record builds v from the record lists
// and hands it to add_record. kind selects the source: -3 serves full inverse rows, 0 or more
// indexes a known matrix whose diagonal holds weights, and other values use the one scalar weight.
void g5vwvx_uni(Error_handler& errh, const G5vwvx_args& a) {
  Frame frame(errh, "G5VWVX_UNI");
  i64 kind = -3;
  double weight = 0.0, known_scale = 0.0;
  get_wt_info_uni(errh, {.d = a.n_structures, .struc = a.struc, .known = a.known, .j = a.first_structure,
                         .sigma = a.sigma, .gammas = a.gammas, .kind = kind, .inverse_scale = weight,
                         .known_inverse_scale = known_scale, .square = std::nullopt});
  if (errh.terminate) return;
  // The section's order is the product of its structures' orders, e.g. orders 4 and 5 give rows of
  // 20 columns; maxd sizes the per-level work arrays.
  i64 n_section = 1, maxd = 1;
  for (i64 k = a.first_structure; k < a.first_structure + a.n_structures; ++k) {
    n_section *= a.struc(struc_order, k);
    maxd = std::max(maxd, a.struc(struc_order, k));
  }
  // Served rows need work vectors over the whole section; weighted records do not.
  const i64 served = kind == -3 ? n_section : 0;
  Array1<double> v, rv, v2;
  Array1<i64> rcols, cursor;
  if (!v.try_allocate(1, a.nvp, 0.0) || !rv.try_allocate(1, served, 0.0) ||
      !rcols.try_allocate(1, served + maxd + 1, 0) || !v2.try_allocate(1, maxd, 0.0) ||
      !cursor.try_allocate(1, maxd + 1, 0)) {
    eht_add_alloc_fail(errh, std::max(a.nvp, served + maxd + 1));
    return;
  }
  const double* diag = nullptr;
  if (kind >= 0) {
    const Ainv_mtx& m = a.known.m(kind);
    // The last record reads diag[block_offset + n_records - 1], so with offset 10 and 5 records at
    // least 15 weights must exist.
    if (m.ainv.size() < a.block_offset + a.n_records) {
      eht_add(errh, {.message = "weights shorter than the records of the section", .etype = etype_internal,
                     .iv = m.ainv.size()});
      return;
    }
    diag = m.ainv.data();
  }
  // Columns up to 4 are written below, so a narrower table is treated as absent.
  const bool table = a.record_table != nullptr && a.record_table->ubound2() > 3;
  for (i64 i = 1; i <= a.n_records; ++i) {
    v.fill(0.0);
    const i64 row = a.block_offset + i;
    if (kind == -3) {
      i64 count = 0;
      g5vxxr(errh, G5vxxr_args{.r = row, .m = a.n_structures, .struc = a.struc, .first = a.first_structure,
                               .v = rv, .cols = rcols, .count = count, .work = a.ev.work, .s = a.sigma,
                               .special = 0, .o = 0, .gamdsc = a.ev.gamdsc, .strdsc = a.ev.strdsc,
                               .scale = a.root_weights, .t = a.records_before, .known = a.known,
                               .cursor = cursor, .v2 = v2});
      if (errh.terminate) return;
      double rii = 0.0, re = 0.0;
      for (i64 l = 1; l <= count; ++l) {
        // Served columns are numbered within the section, while the lists are numbered within the
        // block: with block_offset 6, column 8 is list 2.
        const i64 j = rcols(l) - a.block_offset;
        if (j < 1 || j > a.n_records) {
          eht_add(errh, {.message = "residual inverse row reaches a record outside the block",
                         .etype = etype_internal, .iv = rcols(l)});
          return;
        }
        // rv is addressed by column number, not by the position l in rcols.
        const double r = rv(rcols(l));
        add_list(a.record_pool, j, r, v);
        if (j == i) rii = r;
        // Column 1 is only read in this loop, never overwritten, so every record sees the same
        // residuals whatever the order of the rows.
        if (table) re += r * (*a.record_table)(a.table_offset + j, 1);
      }
      if (table) {
        Array2<double>& t = *a.record_table;
        t(a.table_offset + i, 2) = 0.0;
        // A record with a missing residual keeps the 0 set just before.
        if (t(a.table_offset + i, 1) != gamma_missing) t(a.table_offset + i, 2) = re;
        t(a.table_offset + i, 3) = rii / a.sigma;
        t(a.table_offset + i, 4) = a.sigma;
      }
    } else {
      // diag is a zero-based pointer, hence the -1. This branch leaves the record table untouched.
      const double w = kind >= 0 ? known_scale * diag[a.block_offset + i - 1] : weight;
      add_list(a.record_pool, i, w, v);
    }
    if (!add_record(errh, a, i, v)) return;
  }
}

// AI and absorption rows of block record i with its R^-1-weighted vector v.
bool add_record(Error_handler& errh, const G5vwvx_args& a, i64 i, const Array1<double>& v) {
  // An empty own list skips only the AI update; v may still be nonzero through correlated records,
  // so the absorption rows below are needed regardless.
  if (a.record_pool.node(i).key != 0) {
    for (i64 c = i; c != 0; c = a.record_pool.node(c).next) {
      const i64 k = a.record_pool.node(c).key;
      const double qk = a.record_pool.node(c).value;
      // Only j <= k is stored: a key of 3 updates packed positions 4 to 6. The products left out
      // are the mirror half of a matrix that is symmetric once summed over all records.
      for (i64 j = 1; j <= k; ++j) a.ai(packed_lower(k, j)) += v(j) * qk;
    }
  }
  const i64 rec = a.first_record + i - 1;
  const i64 first = a.design.row_start(rec) + 1;
  const i64 last = dmt_row_last(a.design, rec);
  for (i64 k = first; k <= last; ++k) {
    const i64 e = a.design.columns(k);
    if (e <= 1 || a.eqorder(1, e) < 0) continue;
    g5vwvv(errh, a.abs_pool, e, a.design.values(k), v, a.nvp);
    if (errh.terminate) return false;
    // A negative nwvfr after an insertion is reported as exhausted workspace, and false makes the
    // caller stop at this record.
    if (a.abs_pool.nwvfr < 0) {
      eht_add(errh, {.message = "workspace issues", .etype = etype_internal, .iv = 6});
      return false;
    }
  }
  return true;
}

// Works trait by trait rather than record by record: one call serves row t of the pattern inverse
// for all units, and the records of trait t are finished before the next row replaces it.
void g5vwvx_multi(Error_handler& errh, const G5vwvx_args& a) {
  Frame frame(errh, "G5VWVX_MULTI");
  const i64 nt = a.n_traits;
  const i64 f = a.first_structure;
  const i64 tc = f + 1;
  const i64 cls = a.struc(struc_class, f);
  // lcode and patterns are dereferenced later without a further check, and the unit arithmetic
  // needs a whole number of units in the block.
  if (served_class(cls) || a.lcode == nullptr || a.patterns == nullptr || a.n_records % nt != 0) {
    eht_add(errh, {.message = "something wrong with struc setup", .etype = etype_internal, .iv = nt + 2000});
    return;
  }
  // The common factor is 1 / (sigma * gamma); sigma 2 and a unit parameter of 0.5 give 1. Without
  // a parameter it stays 1 / sigma.
  double scale = 1.0 / a.sigma;
  if (a.struc(struc_nparam, f) >= 1 && a.struc(struc_first, f) >= 1) scale /= a.gammas(a.struc(struc_first, f));
  // With 3 traits, 12 records and a block offset of 6 there are 4 units, preceded by 2.
  const i64 units = a.n_records / nt;
  const i64 unit_offset = a.block_offset / nt;
  const double* unit_weights = nullptr;
  if (known_matrix_class(cls)) {
    // A known matrix is encoded as a negative class, so class -2 refers to matrix 2.
    const i64 p = -cls;
    const Ainv_mtx& m = a.known.m(p);
    if (m.storage_type == 6) {
      eht_add(errh, {.message = "unknown value of 6 for sparse matrix type", .etype = etype_internal});
      return;
    }
    if (m.storage_type == storage_diagonal) {
      if (m.ainv.size() < unit_offset + units) {
        eht_add(errh, {.message = "weights shorter than the units of the section", .etype = etype_internal,
                       .iv = m.ainv.size()});
        return;
      }
      unit_weights = m.ainv.data();
    }
  }
  Array2<double> out;
  Array1<double> v;
  Array1<i64> cursor;
  // The second extent is at least 1 even for a block without units.
  if (!out.try_allocate(1, nt, 1, std::max<i64>(units, 1), 0.0) || !v.try_allocate(1, a.nvp, 0.0) ||
      !cursor.try_allocate(1, nt + 1, 0)) {
    eht_add_alloc_fail(errh, std::max(a.nvp, nt * units));
    return;
  }
  each_trait_row(errh, a, tc, units, out, cursor, [&](i64 t) {
    for (i64 u = 1; u <= units; ++u) {
      const double su = unit_weights != nullptr ? scale * unit_weights[unit_offset + u - 1] : scale;
      v.fill(0.0);
      // Trait s of unit u is list (u - 1) * nt + s, so with 3 traits, unit 2 starts at list 4.
      // Zero entries of the inverse row are skipped.
      for (i64 s = 1; s <= nt; ++s)
        if (out(s, u) != 0.0) add_list(a.record_pool, (u - 1) * nt + s, su * out(s, u), v);
      if (!add_record(errh, a, (u - 1) * nt + t, v)) return false;
    }
    return true;
  });
}

}  // namespace

void g5vwvx(Error_handler& errh, const G5vwvx_args& a) { by_trait_count(errh, "G5VWVX", a, g5vwvx_multi, g5vwvx_uni); }

}  // namespace tarvex
