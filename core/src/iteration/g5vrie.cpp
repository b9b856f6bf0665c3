// g5vrie: the residual pass. For record j of a section, the row v of the
// section's R^-1 (row server, divisor d by the scale rule) gives column 3 :=
// v(j) and column 2 := v'e; the row w of W'R^-1 is gathered in elimination
// positions and eliminated through the factor from the last position down,
// taking L u(Z)^2 f(Z) off column 3 at every position Z it reaches. Sparse
// positions are visited in falling order through a heap of the touched ones,
// so a record costs the path it fills, not NEQ; the dense block, when
// reached, is run through whole. Work vectors are zero between records.
//
// Where the factor is heavily filled (crossed fixed factors absorbed in the
// sparse part) every record's path is nearly the whole factor, and the pass
// would cost records x factor size. The elimination gives the quadratic form
// w'C^-1 w, so once the work spent on paths reaches what one selected
// inverse of a copy of the factor would cost, that inverse is formed and the
// remaining records take w'C^-1 w over the pairs of w's own entries, which
// all lie on the factor's pattern: a record then costs its row's entries
// squared. Both routes give the same values up to rounding; when the copy
// cannot be had the records go on being eliminated. An iteration whose AI
// step forms that same inverse right after the pass asks (resume) for all
// its records to wait for it: the inverse is formed once, and no record
// walks a path, since a record's quadratic form over the inverse never
// costs more than its path (its t entries' columns hold at least t^2 / 2
// elements) and on a filled factor costs far less. Records taken on an
// inverse wait in blocks and are summed by the highest equation they touch
// (g5vrie_internal.hpp), so that the row of C-inverse most of their pairs
// lie in is read while in cache: taken in record order, nearly every
// element read missed it. A record's value does not depend on that order.
#include "iteration/g5vrie.hpp"

#include <algorithm>
#include <new>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vxxr.hpp"
#include "iteration/g5vrie_internal.hpp"
#include "iteration/work_team.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// A known matrix whose size field (thrlev) is at most this has one value per record.
constexpr i64 thrlev_per_record = 1;
// Integer values of the pattern branch's messages: structure number plus these.
constexpr i64 thrlev_message_offset = 8000;
constexpr i64 not_positive_definite_offset = 1000;
// Structure numbers above these name the C-matrix and variance-structure failures.
constexpr i64 structure_absorbing_c = 25;
constexpr i64 structure_variance = 5;

// C^-1 on the factor's pattern, formed from copies of the absorbed equations
// by the selected inverse, read through a Cinv_view (equation numbers).
struct Record_inverse {
  Array1<double> xsmd, dpiv;
  Sparse_mtx_llist factor, rows;
  Array1<i64> last;
  bool formed = false;
  Cinv_view view(const G5vrie_args& a) const {
    return Cinv_view{.xsmd = &xsmd, .rows = &rows, .last = &last, .NEQD = a.NEQD, .NEQ = a.NEQ};
  }
};

template <class T>
bool try_copy(T& to, const T& from) noexcept {
  return alloc_succeeds([&] { to = from; });
}

// The selected inverse runs its columns as dense blocks, well over ten times
// faster per multiply-add than the scalar walk of a record's path (measured
// on a filled factor of 3,000 equations); its work is counted at this share.
constexpr double inverse_work_share = 1.0 / 16.0;

// Multiply-adds of one selected inverse of the factor, at the share above.
double selected_inverse_work(const G5vrie_args& a) {
  return selected_inverse_multiply_adds(a.coltop, a.NEQD, a.NEQ) * inverse_work_share;
}

// Forms the inverse from copies, leaving the caller's equations untouched.
// Any failure (a copy that cannot be allocated, a message of the inverse)
// leaves it not formed; its messages are not the fit's, since the records
// are then eliminated as before.
void form_record_inverse(Record_inverse& inv, const G5vrie_args& a) {
  Array2<i64> eqorder;
  Array1<i64> coltop;
  if (!try_copy(inv.xsmd, a.xsmd) || !try_copy(inv.dpiv, a.dpiv) || !try_copy(inv.factor, a.factor) ||
      !try_copy(eqorder, a.eqorder) || !try_copy(coltop, a.coltop)) {
    inv = Record_inverse{};
    return;
  }
  Error_handler local;
  g5vwva(local, G5vwva_args{.NEQD = a.NEQD, .NEQ = a.NEQ, .eqorder = &eqorder, .coltop = &coltop,
                            .threads = selected_inverse_team(a.coltop, a.NEQD, a.NEQ, std::max<i64>(a.threads, 1)),
                            .inverse_only = 1, .xsmd = &inv.xsmd,
                            .factor = &inv.factor, .dpiv = &inv.dpiv, .cinv = &inv.rows, .cinv_last = &inv.last});
  inv.factor = Sparse_mtx_llist{};
  inv.formed = !local.terminate && local.count == 0;
  if (!inv.formed) inv = Record_inverse{};
}

void g5vrie_mult(Error_handler& errh, const G5vrie_args& a) {
  Frame frame(errh, "G5VRIE_MULT");
  for (i64 s = 1; s <= a.NSECT; ++s) {
    const i64 U = a.NRSECT(3, s);
    const i64 cls = a.struc(struc_class, U);
    if (known_matrix_class(cls)) {
      const i64 thrlev = -cls <= a.known.mused ? a.known.m(-cls).size2 : 0;
      if (thrlev <= thrlev_per_record) {
        eht_add(errh, Eht_add_args{.message = "unexpected value for thrlev: " + to_string_integer_i8b(thrlev),
                                   .etype = etype_internal, .terminate = false, .iv = U + thrlev_message_offset});
        return;
      }
    } else if (served_class(cls)) {
      const char* text = U > structure_absorbing_c ? "Failed absorbing C matrix"
                         : U > structure_variance  ? "Variance structure is not positive definite"
                                                   : "Correlation structure is not positive definite";
      eht_add(errh, Eht_add_args{.message = text, .etype = etype_error, .terminate = true,
                                 .iv = U + not_positive_definite_offset});
      return;
    }
    if (a.NTRT > 0) {
      eht_add(errh, Eht_add_args{.message = "Code not implemented if NCELL /= 0", .etype = etype_internal,
                                 .terminate = true, .routine = "G5VRIE_MULT"});
      return;
    }
  }
}

void g5vrie_uni(Error_handler& errh, const G5vrie_args& a) {
  Frame frame(errh, "G5VRIE_UNI");
  const i64 neq = a.NEQ, neqd = a.NEQD;
  Array2<double>& rec = a.records;
  i64 largest = 0, total = 0, maxd = 1;
  for (i64 s = 1; s <= a.NSECT; ++s) {
    largest = std::max(largest, a.NRSECT(1, s));
    total += a.NRSECT(1, s);
    i64 prod = 1;
    for (i64 k = 0; k < a.m; ++k) {
      const i64 d = a.struc(struc_order, a.NRSECT(3, s) + k);
      maxd = std::max(maxd, d);
      prod *= std::max<i64>(d, 1);
    }
    largest = std::max(largest, prod);
  }
  if (rec.rows() < total || rec.columns() < 3 || a.eqorder.columns() < neq || a.dpiv.size() < neq ||
      a.coltop.size() < neq) {
    eht_add(errh, Eht_add_args{.message = "residual pass called with inconsistent arguments",
                               .etype = etype_internal, .terminate = true, .iv = total});
    return;
  }
  // A pass asked to leave its records for an inverse formed after it stops
  // at its first record before any of its workspace is laid out: the
  // second call lays it out again in any case.
  if (a.resume != nullptr && a.inverse == nullptr) {
    for (i64 s = 1, o = 0; s <= a.NSECT; o += a.NRSECT(1, s), ++s)
      if (a.NRSECT(1, s) >= 1) {
        *a.resume = G5vrie_resume{.pending = true, .section = s, .record = 1, .offset = o};
        return;
      }
    return;
  }
  const i64 size = std::max(largest, neq);
  Array1<double> v, u;
  Array1<i64> cols, pos, cursor;
  Array1<double> v2;
  if (!v.try_allocate(1, std::max<i64>(size, 1), 0.0) || !cols.try_allocate(1, size + maxd + 1, 0) ||
      !u.try_allocate(1, std::max<i64>(neq, 1), 0.0) || !pos.try_allocate(1, std::max<i64>(neq, 1), 0) ||
      !cursor.try_allocate(1, maxd + 1, 0) || !v2.try_allocate(1, maxd, 0.0)) {
    eht_add_alloc_fail(errh, size);
    return;
  }
  for (i64 i = 1; i <= neq; ++i) {
    const i64 e = a.eqorder(2, i);
    if (e >= 1 && e <= neq) pos(e) = i;
  }
  std::vector<char> queued(static_cast<std::size_t>(neq + 1), 0);
  // The record's row of W'R^-1 by equation, for the inverse route.
  std::vector<i64> touched;
  Record_inverse inverse;
  bool inverse_tried = false;
  const double inverse_work = selected_inverse_work(a);
  const double dense_work = 0.5 * static_cast<double>(neqd) * static_cast<double>(neqd);
  double path_work = 0.0;
  std::priority_queue<i64> sparse;  // touched sparse positions, highest first
  const Design_mtx& d = a.design;

  // A pass that finishes the records a first one left starts where it stopped.
  const bool finishing = a.resume != nullptr && a.inverse != nullptr;
  if (finishing && !a.resume->pending) return;
  const Cinv_view* given = finishing ? a.inverse : nullptr;
  // The records taken on an inverse wait in blocks for their w'C^-1 w.
  rie::Record_quads quads;
  // Room for the records from row `row` (numbered through the sections) on:
  // a scalar section's record gives w at most its own design row's entries.
  // Reserved at once, since every copy of a doubling would fault in fresh
  // pages; a bound's part the records do not fill is never touched.
  auto reserve_quads = [&](i64 row) {
    const bool in_rows = d.row_start.allocated() && row >= d.row_start.lbound() && row <= d.row_start.ubound();
    const i64 entries = in_rows ? d.nentries - d.row_start(row) : 3 * total;
    return quads.reserve(std::max<i64>(total - row + 1, 1), std::max<i64>(entries, 1));
  };
  if (given != nullptr && !reserve_quads(a.resume->offset + a.resume->record)) {
    eht_add_alloc_fail(errh, total);
    return;
  }
  auto finish_quads = [&] {
    if (quads.records() == 0) return true;
    return quads.finish(given != nullptr ? *given : inverse.view(a), rec);
  };
  const i64 s0 = finishing ? a.resume->section : 1;
  const i64 first_record = finishing ? a.resume->record : 1;
  i64 o = finishing ? a.resume->offset : 0;
  if (finishing) *a.resume = G5vrie_resume{};
  for (i64 s = s0; s <= a.NSECT; ++s) {
    const i64 ns = a.NRSECT(1, s);
    const i64 scale = a.NRSECT(2, s);
    const i64 first = a.NRSECT(3, s);
    const double gs = scale >= 1 && scale <= a.GAMMAS.ubound() ? a.GAMMAS(scale) : 1.0;
    double div = a.sigma2 * gs, L = a.sigma2;
    if (a.NSECT == 1) {
      div = gs == 1.0 ? a.sigma2 : gs;
      L = gs == 1.0 ? a.sigma2 : 1.0;
    }
    const i64 j0 = given != nullptr && s == s0 ? first_record : 1;
    for (i64 j = j0; j <= ns; ++j) {
      i64 count = 0;
      g5vxxr(errh, G5vxxr_args{.r = j, .m = a.m, .struc = a.struc, .first = first, .v = v, .cols = cols,
                               .count = count, .work = a.work, .s = div, .special = 0, .o = 0, .gamdsc = a.gamdsc,
                               .strdsc = a.strdsc, .scale = nullptr, .t = 0, .known = a.known, .cursor = cursor,
                               .v2 = v2});
      if (errh.terminate) {
        finish_quads();
        return;
      }
      // Column 3 starts at v(j), column 2 is v'e; add(Z, p, x) receives every
      // element x of the row of W'R^-1 at equation Z, elimination position p.
      double diag = 0.0, re = 0.0;
      auto gather = [&](auto&& add) {
        for (i64 l = 1; l <= count; ++l) {
          const i64 c = cols(l);
          if (c < 1 || c > ns) continue;
          const double vc = v(c);
          if (c == j) diag = vc;
          re += vc * rec(o + c, 1);
          for (i64 q = d.row_start(o + c) + 1; q <= dmt_row_last(d, o + c); ++q) {
            const i64 Z = d.columns(q);
            if (Z < 2 || Z > neq || a.eqorder(1, Z) <= 0) continue;
            const i64 p = pos(Z);
            if (p >= 2) add(Z, p, vc * d.values(q));
          }
        }
      };
      if (given == nullptr && !inverse_tried && path_work > inverse_work) {
        inverse_tried = true;
        form_record_inverse(inverse, a);
        if (inverse.formed && !reserve_quads(o + j)) {
          eht_add_alloc_fail(errh, total);
          return;
        }
      }
      if (given != nullptr || inverse.formed) {
        gather([&](i64 Z, i64, double x) {
          u(Z) += x;
          if (!queued[static_cast<std::size_t>(Z)]) {
            queued[static_cast<std::size_t>(Z)] = 1;
            touched.push_back(Z);
          }
        });
        const bool added = quads.add(touched, u, o + j, diag, L);
        for (const i64 Z : touched) {
          u(Z) = 0.0;
          queued[static_cast<std::size_t>(Z)] = 0;
        }
        touched.clear();
        rec(o + j, 2) = re;
        if (!added || (quads.full() && !finish_quads())) {
          eht_add_alloc_fail(errh, quads.records());
          return;
        }
        continue;
      }
      // A position reached: a dense one marks the dense block to be run
      // through whole, a sparse one is queued once.
      bool dense_touched = false;
      auto touch = [&](i64 p) {
        if (p <= neqd) {
          dense_touched = true;
        } else if (!queued[static_cast<std::size_t>(p)]) {
          queued[static_cast<std::size_t>(p)] = 1;
          sparse.push(p);
        }
      };
      gather([&](i64, i64 p, double x) {
        u(p) += x;
        touch(p);
      });
      // Forward elimination: the sparse columns reached, then the dense block.
      while (!sparse.empty()) {
        const i64 Z = sparse.top();
        sparse.pop();
        queued[static_cast<std::size_t>(Z)] = 0;
        const double uz = u(Z);
        u(Z) = 0.0;
        if (uz == 0.0) continue;
        const double f = a.dpiv(Z);
        diag -= L * uz * uz * f;
        const double t = uz * f;
        if (t == 0.0) continue;
        path_work += static_cast<double>(a.coltop(Z) - a.coltop(Z - 1));
        for (i64 q = a.coltop(Z - 1) + 2; q <= a.coltop(Z); ++q) {
          const i64 k = a.factor.IX(1, q);
          if (k < 2 || k >= Z) continue;
          u(k) -= t * a.factor.X(q);
          touch(k);
        }
      }
      if (dense_touched) {
        path_work += dense_work;
        for (i64 Z = neqd; Z >= 2; --Z) {
          const double uz = u(Z);
          u(Z) = 0.0;
          if (uz == 0.0) continue;
          const double f = a.dpiv(Z);
          diag -= L * uz * uz * f;
          const double t = uz * f;
          const i64 base = packed_lower(Z, 1) - 1;
          for (i64 k = 2; k < Z; ++k) u(k) -= t * a.xsmd(base + k);
        }
      }
      rec(o + j, 2) = re;
      rec(o + j, 3) = diag;
    }
    o += ns;
  }
  if (!finish_quads()) eht_add_alloc_fail(errh, quads.records());
}

}  // namespace

double selected_inverse_multiply_adds(const Array1<std::int64_t>& coltop, std::int64_t neqd, std::int64_t neq) {
  const auto d = static_cast<double>(neqd);
  double w = d * d * d / 3.0;
  for (std::int64_t Z = neqd + 1; Z <= neq; ++Z) {
    const auto len = static_cast<double>(coltop(Z) - coltop(Z - 1));
    w += len * len;
  }
  return w;
}

void g5vrie(Error_handler& errh, const G5vrie_args& a) {
  Frame frame(errh, "G5VRIE");
  if (a.NECODE > 0) {
    g5vrie_mult(errh, a);
    return;
  }
  g5vrie_uni(errh, a);
}

std::int64_t selected_inverse_team(const Array1<std::int64_t>& coltop, std::int64_t neqd, std::int64_t neq,
                                   std::int64_t threads) {
  constexpr double chunk = double(std::int64_t{1} << 25);
  if (threads <= 1 || !coltop.allocated() || coltop.lbound() > neqd || coltop.ubound() < neq) return threads;
  return work_team(selected_inverse_multiply_adds(coltop, neqd, neq), chunk, threads);
}

}  // namespace tarvex
