// Random-effect part of the equations: see g5vxxg.hpp. Dispatch per term,
// the factors' lower rows, and the checks; the scatter of a term's rows into
// the store is in g5vxxg_worker.cpp.
#include "equations/g5vxxg.hpp"

#include <algorithm>

#include "equations/equation_store.hpp"
#include "equations/g5vxxf.hpp"
#include "equations/g5vxxg_internal.hpp"
#include "equations/g5vxxr.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

using namespace g5vxxg_detail;

namespace {

// The leading element of structure j's inverse in the structure-matrix store
// (1 when nothing is stored, as the row server reads an absent matrix).
double leading_scale(const G5vxxg_args& a, i64 j) {
  const i64 id = a.ev.strdsc(dsc_inverse_matrix + strdsc_row_offset, j);
  if (id == 0) return 1.0;
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(a.ev.work, std::llabs(id), pos, &off);
  if (pos == 0 || !a.ev.work.m(pos).ainv.allocated()) return 1.0;
  return a.ev.work.m(pos).ainv(off + 1);
}

void warn(Error_handler& errh, const char* text) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_warning});
}

// s * A^-1 of known matrix p on m levels: leading rows up to m; levels past the
// matrix's order get s alone on the diagonal.
bool known_rows(Error_handler& errh, const G5vxxg_args& a, i64 p, i64 m, double s, Lower_rows& out,
                std::vector<char>* zero_diagonal) {
  if (p > a.known.mused) {
    eht_add(errh, Eht_add_args{.message = "fixed ainverse", .etype = etype_internal, .iv = p});
    return false;
  }
  const Ainv_mtx& e = a.known.m(p);
  const Amtx_layout layout = amtx_layout(e);
  const i64 kind = layout.kind;
  const i64 first = layout.first;
  if (kind == 6) {
    eht_add(errh, Eht_add_args{.message = "unhandled type with value 6", .etype = etype_internal});
    return false;
  }
  if (e.nrow > m) warn(errh, "nrm/grm matrix is not the expected size");
  const i64 n = std::min(e.nrow, m);
  // The elements rows 1..n store (those above the diagonal included) and one
  // diagonal for each level past the matrix: a bound on what is added.
  i64 entries = 0;
  if (kind == storage_sparse && n >= 1)
    entries = (n < e.nrow ? e.lainv(n + 1) : e.lainv.size() - e.nrow) - e.lainv(1) + (m - n);
  else if (kind == storage_diagonal)
    entries = m;
  out.reset(m, entries);
  if (zero_diagonal) zero_diagonal->assign(static_cast<std::size_t>(m + 1), 0);
  for (i64 r = 1; r <= m; ++r) {
    double diag = 0.0;
    if (r > n) {
      out.add(r, s);
    } else if (kind == storage_sparse) {
      const i64 lo = e.lainv(r) + 1;
      const i64 hi = r < e.nrow ? e.lainv(r + 1) : e.lainv.size() - e.nrow;
      for (i64 k = lo; k <= hi; ++k) {
        const i64 c = e.lainv(e.nrow + k);
        if (c > r) break;
        if (c == r) diag = e.ainv(first + k);
        out.add(c, s * e.ainv(first + k));
      }
    } else if (kind == storage_diagonal) {
      diag = e.ainv(first + r);
      out.add(r, s * diag);
    } else {
      for (i64 c = 1; c <= r; ++c) {
        const double v = e.ainv(first + packed_lower(r, c));
        if (c == r) diag = v;
        if (v != 0.0) out.add(c, s * v);
      }
    }
    if (zero_diagonal && r <= n && diag == 0.0) (*zero_diagonal)[static_cast<std::size_t>(r)] = 1;
    out.end_row();
  }
  return true;
}

// Lower rows of structure j's inverse as the row server gives them.
bool served_rows(Error_handler& errh, const G5vxxg_args& a, i64 j, i64 m_components, Lower_rows& out) {
  i64 dim = 1, maxd = 1;
  for (i64 k = j; k < j + m_components; ++k) {
    dim *= a.struc(struc_order, k);
    maxd = std::max(maxd, a.struc(struc_order, k));
  }
  Array1<double> v, v2;
  Array1<i64> cols, cursor;
  if (!v.try_allocate(1, dim, 0.0) || !cols.try_allocate(1, dim + maxd + 1, 0) || !v2.try_allocate(1, maxd, 0.0) ||
      !cursor.try_allocate(1, maxd + 1, 0)) {
    eht_add_alloc_fail(errh, a.neq);
    return false;
  }
  out.reset(dim);
  for (i64 r = 1; r <= dim; ++r) {
    i64 count = 0;
    g5vxxr(errh, G5vxxr_args{.r = r, .m = m_components, .struc = a.struc, .first = j, .v = v, .cols = cols,
                             .count = count, .work = a.ev.work, .s = 1.0, .special = 0, .o = 0,
                             .gamdsc = a.ev.gamdsc, .strdsc = a.ev.strdsc, .scale = nullptr, .t = 0, .known = a.known,
                             .cursor = cursor, .v2 = v2});
    if (errh.terminate) return false;
    for (i64 k = 1; k <= count && cols(k) <= r; ++k)
      if (v(cols(k)) != 0.0) out.add(cols(k), v(cols(k)));
    out.end_row();
  }
  return true;
}

// Lower rows of one factor (structure j) of a term.
bool factor_rows(Error_handler& errh, const G5vxxg_args& a, i64 j, Lower_rows& out,
                 std::vector<char>* zero_diagonal) {
  const i64 cls = a.struc(struc_class, j);
  const i64 m = a.struc(struc_order, j);
  const Class_rows rows = variance_class(cls).rows;
  // A scaled identity held doubled is served as G*^-1 = [[0, I], [I, -V]].
  if (rows == Class_rows::identity && a.struc(struc_formed, j) != struc_sing) {
    const double s = leading_scale(a, j);
    out.reset(m);
    for (i64 r = 1; r <= m; ++r) {
      out.add(r, s);
      out.end_row();
    }
    return true;
  }
  if (rows == Class_rows::known) return known_rows(errh, a, -cls, m, leading_scale(a, j), out, zero_diagonal);
  return served_rows(errh, a, j, 1, out);
}

}  // namespace

void g5vxxg(Error_handler& errh, const G5vxxg_args& a) {
  Frame frame(errh, "G5VXXG");
  a.zero_specific = 0;
  if (a.folds != nullptr) a.folds->clear();
  std::vector<i64> offset(static_cast<std::size_t>(a.n_terms + 1), 1);
  for (i64 k = 2; k <= a.n_terms; ++k)
    offset[static_cast<std::size_t>(k)] = offset[static_cast<std::size_t>(k - 1)] + a.term_size(k - 1);
  for (i64 k = a.n_terms; k >= 1; --k) {
    const i64 code = a.term_code(k);
    if (code <= 0) continue;
    if (a.term_mark(k) > 0 && a.term_mark(k) != a.pass_mark) continue;
    const i64 off = offset[static_cast<std::size_t>(k)];
    const i64 size = a.term_size(k);
    if (off + size > a.neq) {
      eht_add(errh, Eht_add_args{.message = "Sparse matrix linked list not set up as expected",
                                 .etype = etype_internal, .iv = off + size});
      return;
    }
    if (code <= g5vxxg_structure_unit) {
      const double g = a.gammas(code);
      if (g == 0.0) continue;
      for (i64 e = off + 1; e <= off + size; ++e) {
        eqs_add(errh, a.xsmd, a.store, a.neqd, e, e, 1.0 / g);
        if (errh.terminate) return;
      }
      continue;
    }
    const i64 n = code / g5vxxg_structure_unit;
    const i64 f = code % g5vxxg_structure_unit;
    i64 levels = 1;
    for (i64 j = f; j < f + n; ++j) levels *= a.struc(struc_order, j);
    for (i64 e = off + 1; e <= off + levels; ++e) {
      eqs_add(errh, a.xsmd, a.store, a.neqd, e, e, 0.0);  // every equation of the term has its diagonal
      if (errh.terminate) return;
    }
    // Zero specific variances of an extended factor-analytic structure at
    // either end of the product fold their equations into the factors'.
    for (const i64 pos : {i64{1}, i64{2}}) {
      const i64 j = pos == 1 ? f : f + n - 1;
      if (pos == 2 && n == 1) break;
      if (!variance_class(a.struc(struc_class, j)).factors_in_equations || a.struc(struc_setup_link, j) <= 0) continue;
      const i64 order = a.struc(struc_order, j);
      const i64 k = a.struc(struc_argument, j);
      g5vxxf(errh, G5vxxf_args{.store = a.store, .neqd = a.neqd, .neq = a.neq, .offset = off, .gammas = a.gammas,
                               .first = a.struc(struc_first, j), .position = pos, .factors = k, .order = order,
                               .other_levels = levels / order, .variables = order - k,
                               .zero_specific = a.zero_specific, .folds = a.folds});
      if (errh.terminate) return;
    }
    if (n == 1) {
      Lower_rows rows;
      std::vector<char> zero_diagonal;
      const bool check = a.zero_diagonal_check == 1 && known_matrix_class(a.struc(struc_class, f));
      if (!factor_rows(errh, a, f, rows, check ? &zero_diagonal : nullptr)) return;
      add_rows(errh, a, off, rows, check ? &zero_diagonal : nullptr);
    } else if (n == 2) {
      Lower_rows outer, inner;
      if (!factor_rows(errh, a, f, outer, nullptr)) return;
      if (!factor_rows(errh, a, f + 1, inner, nullptr)) return;
      add_crossed(errh, a, off, outer, inner);
    } else {
      Lower_rows rows;
      if (!served_rows(errh, a, f, n, rows)) return;
      add_rows(errh, a, off, rows, nullptr);
    }
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
