// Residual part of the equations: see g5vxxs.hpp. Checks, weights and the
// log-determinant here; the record loops in g5vxxs_worker.cpp.
#include "equations/g5vxxs.hpp"

#include <cmath>

#include "equations/g5vxxs_internal.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

using namespace g5vxxs_detail;

// Adds one residual section to the equations, taking the multivariate path when a.multivariate is
// positive and the univariate path otherwise. Both paths reset the skipped count, settle the
// weights, obtain work arrays and only then start a record loop, so a refused section never
// reaches the loop.
void g5vxxs(Error_handler& errh, const G5vxxs_args& a) {
  Frame frame(errh, "G5VXXS");
  if (a.multivariate > 0) {
    g5vxxs_multi(errh, a);
  } else {
    g5vxxs_uni(errh, a);
  }
}

void g5vxxs_uni(Error_handler& errh, const G5vxxs_args& a) {
  Frame frame(errh, "G5VXXS_UNI");
  a.skipped = 0;
  const double n = static_cast<double>(a.n_records);
  // For a direct product, each component's log-determinant counts once per combination of the
  // other components' levels, which is n divided by its own order. With orders 3 and 4 and n = 12,
  // the first is multiplied by 4 and the second by 3.
  for (i64 k = a.first_structure; k < a.first_structure + a.n_structures; ++k)
    a.logdet += n * a.ev.strldt(k) / static_cast<double>(a.struc(struc_order, k));
  // A scale at or below 1e-9 adds no term, which also keeps zero and negative values out of the
  // logarithm.
  if (a.sigma2 > 1e-9) a.logdet += n * std::log(a.sigma2);

  i64 kind = -3;
  double weight = 0.0, known_scale = 0.0;
  get_wt_info_uni(errh, Get_wt_info_uni_args{.d = a.n_structures, .struc = a.struc, .known = a.known,
                                             .j = a.first_structure, .sigma = a.sigma2, .gammas = a.gammas,
                                             .kind = kind, .inverse_scale = weight,
                                             .known_inverse_scale = known_scale, .square = std::nullopt});
  if (errh.terminate) return;
  // Only uni_rows, reached with kind below -1, serves derivative rows. The log-determinant has
  // already been increased when this refusal returns.
  if (a.derivative_component != 0 && kind >= -1) {
    eht_add(errh, Eht_add_args{.message = "derivative rows asked of a residual section without served rows",
                               .etype = etype_internal, .terminate = true});
    return;
  }
  // The local work is used only when the caller keeps none, and is released on return.
  Work own;
  Work& w = a.work != nullptr ? *a.work : own;
  if (!allocate_work(errh, w, a)) return;
  if (kind == -1) {
    uni_weighted(errh, a, kind, weight, w);
  } else if (kind >= 0) {
    uni_weighted(errh, a, kind, known_scale, w);
  } else {
    uni_rows(errh, a, w);
  }
}

void g5vxxs_multi(Error_handler& errh, const G5vxxs_args& a) {
  Frame frame(errh, "G5VXXS_MULTI");
  a.skipped = 0;
  const i64 f = a.first_structure;
  const i64 cls = a.struc(struc_class, f);
  if (served_class(cls)) {
    eht_add(errh, Eht_add_args{.message = "Invalid Multivariate Error Structure", .etype = etype_internal,
                               .routine = "G5VXXS_MULT"});
    return;
  }
  // n_traits is tested before the remainder, so the division never sees zero. Twelve records of 3
  // traits make 4 units; 10 records are refused.
  if (a.lcode == nullptr || a.patterns == nullptr || a.n_traits < 1 || a.n_records % a.n_traits != 0) {
    eht_add(errh, Eht_add_args{.message = "multivariate section without its units and patterns",
                               .etype = etype_internal});
    return;
  }
  // s = 1 / (sigma^2 * the section's named variance parameter).
  double scale = 1.0 / a.sigma2;
  if (a.struc(struc_nparam, f) >= 1 && a.struc(struc_first, f) >= 1) scale /= a.gammas(a.struc(struc_first, f));
  const double* unit_weights = nullptr;
  if (known_matrix_class(cls)) {
    // The negated class code is the matrix's index in the known store, so class -2 selects matrix
    // 2.
    const i64 p = -cls;
    if (p > a.known.mused) {
      eht_add(errh, Eht_add_args{.message = "Invalid Multivariate Error Structure", .etype = etype_internal,
                                 .routine = "G5VXXS_MULT"});
      return;
    }
    // A diagonal matrix always weights the units; a tridiagonal one (the
    // weights of a threshold model) only when the section's scale applies.
    const Ainv_mtx& m = a.known.m(p);
    if (m.storage_type == storage_diagonal || (m.storage_type == storage_tridiagonal && a.sigma2 != 1.0)) {
      if (m.ainv.size() < a.n_records / a.n_traits) {
        eht_add(errh, Eht_add_args{.message = "weights shorter than the units of the section",
                                   .etype = etype_internal, .iv = m.ainv.size()});
        return;
      }
      // This borrows the store's own array, so the known matrix must stay in place until
      // multi_units returns; null means unweighted units.
      unit_weights = m.ainv.data();
    }
  }
  Work own;
  Work& w = a.work != nullptr ? *a.work : own;
  if (!allocate_work(errh, w, a)) return;
  multi_units(errh, a, scale, unit_weights, w);
}

}  // namespace tarvex
