// The residual part of the mixed-model equations: [y X Z]'R^-1[y X Z] of one
// residual section added into the equation store (equation 1 the response,
// so column 1 collects the right-hand side and xsmd(1) y'R^-1y), and the
// section's share of log|R| added to the iteration's log-determinant.
// Univariate sections use a constant weight, a diagonal weight vector, or rows
// of R^-1 served by g5vxxr; multivariate sections (R = Sigma x I over units of
// J consecutive records, one per trait) use per-pattern inverses by g5vxxm,
// the units weighted by a diagonal known matrix, or by a tridiagonal one (a
// threshold model's weights) when the section's scale is not 1.
// Failures leave the terminate flag set and the store incomplete.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"

namespace tarvex {

struct G5vxxs_work;

struct G5vxxs_args {
  // in
  const Design_mtx& design;            // design rows of all records, column 1 the response
  std::int64_t first_record;           // the section's first record (1-based over all records)
  std::int64_t n_records;              // the section's records
  std::int64_t first_structure;        // the section's first structure column
  std::int64_t n_structures;           // structures of the section (its dimensions)
  const Array1<std::int64_t>& exclude; // per equation; positive: left out
  const Array2<std::int64_t>& struc;
  const Structure_evaluation& ev;      // work store, descriptors and log-determinants
  const Ainv_mtxs& known;              // relationship-matrix store (weights, known matrices)
  const Array1<double>& gammas;
  double sigma2;                       // the section's scale
  const Array1<double>* root_weights;  // the records' square-root weights scaling served rows (nullptr: none)
  std::int64_t multivariate;           // > 0: multivariate section of `n_traits` records per unit
  std::int64_t n_traits;
  const Array1<std::int64_t>* lcode;   // multivariate: pattern code of every unit
  std::int64_t first_unit;             // multivariate: units before this section
  const Array2<std::int64_t>* patterns;// multivariate: pattern table, rows 3..5 the inverse rows
  std::int64_t neq;
  std::int64_t neqd;
  // in/out
  Array1<double>& xsmd;
  Sparse_mtx_llist& store;
  double& logdet;
  // out
  std::int64_t& skipped;
  // dense copy of the weighted rows (packed lower, order NEQ + all records)
  bool dense_copy;
  Array1<double>* packed;
  std::int64_t records_before;         // records of earlier sections
  // in (univariate sections served by rows only): with a component c >= 1
  // of the section, its rows are those of R^-1 (dR/dtheta) R^-1 =
  // -dR^-1/dtheta for the component's 0-based parameter theta (as the
  // residual scores read them), so the store receives
  // [y X Z]' R^-1 (dR/dtheta) R^-1 [y X Z]
  std::int64_t derivative_component = 0;
  std::int64_t derivative_parameter = 0;
  // in/out: work arrays kept by the caller from one call to the next; null
  // allocates them for the call.
  G5vxxs_work* work = nullptr;
  // in: the team the recording of an assembly for replay may share its
  // passes with (what it records does not depend on it).
  std::int64_t threads = 1;
};

// Frame "G5VXXS"; dispatches to g5vxxs_multi or g5vxxs_uni.
void g5vxxs(Error_handler& errh, const G5vxxs_args& a);
// Frame "G5VXXS_UNI".
void g5vxxs_uni(Error_handler& errh, const G5vxxs_args& a);
// Frame "G5VXXS_MULTI".
void g5vxxs_multi(Error_handler& errh, const G5vxxs_args& a);

}  // namespace tarvex
