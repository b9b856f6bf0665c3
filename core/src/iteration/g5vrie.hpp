// The residual pass after an iteration's absorption: per record j, column 2
// of the record matrix := (R^-1 e)_j and column 3 := P_jj, the diagonal of
// P = R^-1 - R^-1 W C^-1 W' R^-1 (W the records' design rows, C the absorbed
// mixed-model equations). Rows of R^-1 come from the row server (g5vxxr),
// section by section; each row of W'R^-1 is carried through the factor as a
// forward elimination, or, once those paths have cost more than a selected
// inverse of a copy of the factor, as w'C^-1 w over the row's own entries.
// An iteration that forms that inverse itself later on takes the records
// from there instead (`resume`): the pass then stops before its first
// record, and a second call with the iteration's inverse does them all.
// With missing-value patterns (NECODE > 0) the pass
// only checks the sections and ends with an error. Frame "G5VRIE".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Where a pass stopped for its records to be finished on a given inverse.
struct G5vrie_resume {
  bool pending = false;
  std::int64_t section = 0;  // the section and record (within it) to go on from
  std::int64_t record = 0;
  std::int64_t offset = 0;   // records before the section
};

struct G5vrie_args {
  // in/out: one row per record, column 1 the residual e; columns 2 and 3 written
  Array2<double>& records;
  // in
  std::int64_t NSECT = 0;
  const Array2<std::int64_t>& NRSECT;   // (1, s) records, (2, s) scale parameter, (3, s) first structure
  std::int64_t m = 1;                   // structures of each section's direct product
  const Array2<std::int64_t>& struc;
  const Array2<std::int64_t>& strdsc;   // structure reference table (7:12, NSTRUC)
  const Array2<std::int64_t>& gamdsc;   // parameter reference table (1:6, NGAMMA)
  const Array1<double>& GAMMAS;
  double sigma2 = 1.0;                  // the residual scale
  const Design_mtx& design;             // column 1 the response
  const Array1<double>& xsmd;           // absorbed dense block (packed lower, NEQD equations)
  const Sparse_mtx_llist& factor;       // sparse factor columns, compressed reverse
  const Array1<std::int64_t>& coltop;   // column ends of the factor
  const Array1<double>& dpiv;           // reciprocal pivots, 0 for a singular equation
  const Array2<std::int64_t>& eqorder;  // (1, e) term code of equation e, (2, i) equation at position i
  std::int64_t NEQ = 0;
  std::int64_t NEQD = 1;
  std::int64_t NECODE = 0;
  std::int64_t NTRT = 1;
  std::int64_t threads = 1;             // for the selected inverse a filled factor may take
  const Ainv_mtxs& work;                // structure-matrix store
  const Ainv_mtxs& known;               // relationship-matrix store
  // in/out: when given, the pass stops before its first record and records
  // where in `resume` (pending); with `inverse` as well and
  // a pending resume, it takes only the records left, on that inverse
  // (equation numbers, the factor's pattern), and clears the resume.
  G5vrie_resume* resume = nullptr;
  const Cinv_view* inverse = nullptr;
};

void g5vrie(Error_handler& errh, const G5vrie_args& a);

// Multiply-adds of one selected inverse of a factor whose column Z ends at
// coltop(Z) (NEQD < Z <= NEQ, coltop(NEQD) before the first): its sparse
// columns squared and a third of the dense block cubed.
double selected_inverse_multiply_adds(const Array1<std::int64_t>& coltop, std::int64_t neqd, std::int64_t neq);

// The selected inverse's team (its runs, the dense block's columns and the
// copy-out) from those multiply-adds: a thread per 2^25 of them, about 10 ms
// of one thread's inverse (see work_team). The inverse is the same on any
// count; column ends not at hand keep `threads`.
std::int64_t selected_inverse_team(const Array1<std::int64_t>& coltop, std::int64_t neqd, std::int64_t neq,
                                   std::int64_t threads);

}  // namespace tarvex
