// Derivatives of the fixed-effect block with respect to the residual
// structures' parameters: the parameters listed per section and the
// section's equations through the derivative rows of its inverse.
#include "reports/wald_residual_derivatives.hpp"

#include <algorithm>
#include <optional>

#include "equations/g5vxxr.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "iteration/working_variates/g5vwvr.hpp"
#include "reports/wald_tests.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;

// The weight kinds of get_wt_info_uni below this one are sections served
// by rows of their inverse.
constexpr i64 kind_constant_weight = -1;
}  // namespace

// Lists the parameters section by section and judges each section on the way. A section that
// cannot be served makes the result false but does not stop the listing, so out still covers the
// later sections. False also comes back when the handler terminates, and then the list may be
// incomplete; a caller tells the two apart by errh.terminate.
bool residual_structure_parameters(Error_handler& errh, const Variance_structure_tables& vs, const Ainv_mtxs& known,
                                   std::vector<Residual_structure_parameter>& out) {
  out.clear();
  if (!vs.nrsect.allocated()) return true;
  // A section's structures are d consecutive columns of struc from its first one; a count of zero
  // is taken as one.
  const i64 d = std::max<i64>(vs.nspat, 1);
  bool formed = true;
  for (i64 k = 1; k <= vs.nsect; ++k) {
    const i64 first = vs.nrsect(nrsect_first_structure, k);
    bool any = false, plain = true;
    // The structures' product must hold the section's records one to one
    // (the working variates run over the whole product).
    i64 product = 1;
    for (i64 c = 1; c <= d; ++c) product *= std::max<i64>(vs.struc(struc_order, first + c - 1), 1);
    // Structures of orders 5 and 4 span 20 cells; a section of 18 records then does not match and
    // is not plain.
    if (product != vs.nrsect(nrsect_size, k)) plain = false;
    for (i64 c = 1; c <= d; ++c) {
      const i64 j = first + c - 1;
      const i64 np = vs.struc(struc_nparam, j), f = vs.struc(struc_first, j);
      // A doubled structure or an extended factor-analytic one is not served
      // as a plain inverse.
      if (vs.struc(struc_formed, j) == struc_sing || variance_class(vs.struc(struc_class, j)).factors_in_equations)
        plain = false;
      // The test for doubled and factor-analytic structures stands before this skip, so a
      // component without parameters can still make its section unservable.
      if (np <= 0 || f <= 0) continue;
      // With np = 2 and f = 7 this adds parameters 0 and 1 at gammas 7 and 8.
      for (i64 o = 0; o < np; ++o) out.push_back({.section = k, .component = c, .parameter = o, .gamma = f + o});
      any = true;
    }
    // A section with nothing to differentiate cannot turn the result false, whatever its
    // structures are.
    if (!any) continue;
    if (!plain || vs.ntrt > 1) {
      formed = false;
      continue;
    }
    i64 kind = 0;
    double inverse_scale = 0.0, known_scale = 0.0;
    // Only the kind is used afterwards; the two scales are there because the call takes them.
    get_wt_info_uni(errh, Get_wt_info_uni_args{.d = d, .struc = vs.struc, .known = known,
                                               .j = first, .sigma = vs.gammas(vs.nrsect(nrsect_variance, k)),
                                               .gammas = vs.gammas, .kind = kind, .inverse_scale = inverse_scale,
                                               .known_inverse_scale = known_scale, .square = std::nullopt});
    if (errh.terminate) return false;
    if (kind >= kind_constant_weight) formed = false;
  }
  return formed;
}

// Builds one piece per usable parameter. The pieces keep pointers into work, so work must outlive
// them and its vectors must not be resized while they are in use.
bool residual_structure_pieces(Error_handler& errh, const G5vitr_model& model, const Model_point& point,
                               const Fit_state& state, const std::vector<Residual_structure_parameter>& parameters,
                               Residual_structure_work& work, std::vector<G5vkad_section>& pieces) {
  const Variance_structure_tables& vs = point.vs();
  std::vector<Array1<double>>& dense = work.dense;
  std::vector<Sparse_mtx_llist>& store = work.store;
  // Both vectors get their full length before the loop, since growing them later would move
  // elements whose addresses are already in pieces.
  dense.assign(parameters.size(), Array1<double>{});
  store.assign(parameters.size(), Sparse_mtx_llist{});
  work.used.clear();
  // Pieces may already hold entries of other terms. From here on, used[u] belongs to
  // pieces[first_piece + u], and residual_structure_rows relies on that.
  work.first_piece = pieces.size();
  for (std::size_t x = 0; x < parameters.size(); ++x) {
    const Residual_structure_parameter& p = parameters[x];
    // A gamma outside the map counts as having no AI position and is skipped like a parameter that
    // is not estimated. Its dense and store slots stay empty, so x counts parameters while used
    // counts pieces.
    const i64 column = p.gamma <= state.pmap.ubound2() ? state.pmap(1, p.gamma) : 0;
    if (column < 1 || column > state.nvp || !wald_parameter_has_derivative(vs.gcon(p.gamma))) continue;
    if (!section_equations_alone(errh, model, point, state, p.section, dense[x], store[x],
                                 {.component = p.component, .parameter = p.parameter}))
      return false;
    pieces.push_back({.column = column, .dense = &dense[x], .store = &store[x], .variance = 1.0,
                      .structure_parameter = true, .section = p.section});
    // Recorded in the same pass as the piece, which keeps the two lists in step.
    work.used.push_back(p);
  }
  return true;
}

// Completes the pieces that residual_structure_pieces appended, so it must follow that call with
// the same work and pieces, and with nothing inserted before or among them. Each section is
// handled by itself: form X~, multiply it by the inverse's derivative rows, run its columns
// through the working variates, then attach both results to the pieces.
bool residual_structure_rows(Error_handler& errh, const G5vitr_model& model, const Model_point& point,
                             const Fit_state& state, const G5vkad_absorbed& absorbed, Residual_structure_work& work,
                             std::vector<G5vkad_section>& pieces) {
  const Variance_structure_tables& vs = point.vs();
  const Structure_evaluation& ev = point.ev();
  const Design_mtx& design = model.design;
  const i64 nd = model.NEQD, neq = model.NEQ, m = std::max<i64>(vs.nspat, 1);
  const std::size_t n_used = work.used.size();
  // Sized once for all sections; the loop below fills elements in place, so the addresses given to
  // the pieces stay valid.
  work.inverse_rows.assign(n_used, Array1<double>{});
  work.derivative_rows.assign(n_used, Array1<double>{});
  const Array1<double>& R = absorbed.R;
  for (i64 k = 1; k <= vs.nsect; ++k) {
    std::vector<std::size_t> here;
    for (std::size_t u = 0; u < n_used; ++u)
      if (work.used[u].section == k) here.push_back(u);
    if (here.empty()) continue;
    // Sections follow one another in record order. With sizes 30 and 20, the third section starts
    // after record 50.
    i64 before = 0;
    for (i64 j = 1; j < k; ++j) before += vs.nrsect(nrsect_size, j);
    const i64 nk = vs.nrsect(nrsect_size, k), first = vs.nrsect(nrsect_first_structure, k);
    const double sigma2 = vs.gammas(vs.nrsect(nrsect_variance, k));
    // The records' root weights: the served rows are scaled by them as the
    // fit's equations are, and the working variates take them over the
    // section's records.
    const Array1<double>* roots = root_weights_or_null(state);
    // The row routine takes the weights of all records together with the offset before, while the
    // working variates start at offset 0 and need the section's own copy.
    Array1<double> section_roots;
    if (roots != nullptr) {
      const Array1<double>& all = *roots;
      if (!section_roots.try_allocate(1, std::max<i64>(nk, 1), 1.0)) {
        eht_add_alloc_fail(errh, nk);
        return false;
      }
      for (i64 i = 1; i <= nk; ++i) section_roots(i) = all(before + i);
    }
    // X~ = W T over the section's records, NEQD values per record.
    Array1<double> xt;
    if (!xt.try_allocate(1, std::max<i64>(nk * nd, 1), 0.0)) {
      eht_add_alloc_fail(errh, nk * nd);
      return false;
    }
    // A fixed column adds its value directly; a later column c is replaced by minus its row of the
    // absorbed solutions R. With nd = 3, a record holding 1 in columns 2 and 5 becomes 0, 1 -
    // R(5), -R(6). Column 1 is left out, so the first value of each record stays zero.
    for (i64 i = 1; i <= nk; ++i) {
      const i64 r = before + i;
      const i64 last = dmt_row_last(design, r);
      double* row = &xt((i - 1) * nd + 1);
      for (i64 e = design.row_start(r) + 1; e <= last; ++e) {
        const i64 c = design.columns(e);
        const double v = design.values(e);
        if (c <= 1 || c > neq || v == 0.0) continue;
        if (c <= nd) {
          row[c - 1] += v;
        } else {
          const double* rz = &R((c - nd - 1) * nd + 1);
          for (i64 x = 1; x < nd; ++x) row[x] -= v * rz[x];
        }
      }
    }
    for (std::size_t u : here) {
      if (!work.inverse_rows[u].try_allocate(1, std::max<i64>(nk * nd, 1), 0.0) ||
          !work.derivative_rows[u].try_allocate(1, std::max<i64>(nk * nd, 1), 0.0)) {
        eht_add_alloc_fail(errh, 2 * nk * nd);
        return false;
      }
    }
    // E X~ from the served rows of each parameter's R^-1 (dR/dtheta) R^-1.
    i64 maxd = 1;
    // The scratch arrays are shared by all components of the section, so they are sized for the
    // largest order.
    for (i64 c = first; c < first + m; ++c) maxd = std::max(maxd, vs.struc(struc_order, c));
    Array1<double> rv, v2;
    Array1<i64> rcols, cursor;
    if (!rv.try_allocate(1, std::max<i64>(nk, 1), 0.0) || !rcols.try_allocate(1, nk + maxd + 1, 0) ||
        !v2.try_allocate(1, maxd, 0.0) || !cursor.try_allocate(1, maxd + 1, 0)) {
      eht_add_alloc_fail(errh, nk + maxd + 1);
      return false;
    }
    // Row i of the derivative matrix arrives as a list of columns, and record i of the product is
    // the sum of those records of X~ times their values. The cost follows the number of listed
    // columns, not nk squared.
    for (std::size_t u : here) {
      const Residual_structure_parameter& p = work.used[u];
      Array1<double>& ex = work.inverse_rows[u];
      for (i64 i = 1; i <= nk; ++i) {
        i64 count = 0;
        g5vxxr(errh, G5vxxr_args{.r = i, .m = m, .struc = vs.struc, .first = first, .v = rv, .cols = rcols,
                                 .count = count, .work = ev.work, .s = sigma2, .special = p.component,
                                 .o = p.parameter, .gamdsc = ev.gamdsc, .strdsc = ev.strdsc, .scale = roots,
                                 .t = before, .known = model.known, .cursor = cursor, .v2 = v2});
        if (errh.terminate) return false;
        double* out = &ex((i - 1) * nd + 1);
        for (i64 l = 1; l <= count; ++l) {
          const i64 c = rcols(l);
          // Values are addressed by the column number, not by the position in the list.
          const double v = rv(c);
          if (v == 0.0) continue;
          const double* x = &xt((c - 1) * nd + 1);
          for (i64 e = 1; e < nd; ++e) out[e] += v * x[e];
        }
      }
    }
    // (dR/dtheta) R^-1 X~, a column of X~ at a time, by the working variates
    // of the section's structures (list i holds record i, keyed by the
    // parameters' AI positions).
    Wv_pool pool;
    // Room for the nk list heads and the nodes chained to them: 100 records and 3 parameters ask
    // for 500 nodes. The pool is reused for every column.
    growll(errh, pool, nk * (static_cast<i64>(here.size()) + 2));
    if (errh.terminate) return false;
    Array1<double> x = Array1<double>::sized(std::max<i64>(nk, 1), 0.0);
    for (i64 c = 2; c <= nd; ++c) {
      for (i64 i = 1; i <= nk; ++i) x(i) = xt((i - 1) * nd + c);
      // The lists start afresh for each column; otherwise the variates of the previous column
      // would be added again.
      wv_pool_start_lists(pool, nk);
      g5vwvr(errh, G5vwvr_args{.pool = pool, .first_list = 0, .n_components = m, .first_structure = first, .x = x,
                               .x_offset = 0, .struc = vs.struc, .ev = ev, .known = model.known,
                               .gammas = vs.gammas, .parameter_map = state.pmap,
                               .root_weights = roots != nullptr ? &section_roots : nullptr});
      if (errh.terminate) return false;
      // List i starts at node i and ends at a next of 0. The nodes know a parameter only by its AI
      // position, so the key is matched with the piece's column to find the array that receives
      // the value. Nodes without a positive key carry nothing for a parameter.
      for (i64 i = 1; i <= nk; ++i)
        for (i64 h = i; h != 0; h = pool.node(h).next) {
          const i64 key = pool.node(h).key;
          if (key <= 0) continue;
          for (std::size_t u : here)
            if (pieces[work.first_piece + u].column == key)
              work.derivative_rows[u]((i - 1) * nd + c) += pool.node(h).value;
        }
    }
    // The pointers are set once both arrays are complete, and records gives the number of rows in
    // them, each nd values long.
    for (std::size_t u : here) {
      G5vkad_section& piece = pieces[work.first_piece + u];
      piece.records = nk;
      piece.inverse_rows = &work.inverse_rows[u];
      piece.derivative_rows = &work.derivative_rows[u];
    }
  }
  return true;
}

}  // namespace tarvex
