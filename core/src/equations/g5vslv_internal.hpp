// Internal state of the iterative solver shared by g5vslv.cpp (set-up,
// dense start, results) and g5vslv_worker.cpp (the rounds of Gauss-Seidel
// and of preconditioned conjugate gradients). The store's rows are checked
// once (check_rows) before any round walks them without end tests.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex::slv {

using i64 = std::int64_t;

struct Solver {
  Error_handler* errh = nullptr;
  const Array1<double>* xsmd = nullptr;
  const Sparse_mtx_llist* store = nullptr;
  i64 neqd = 1;
  i64 neq = 1;
  Array1<double>* b = nullptr;
  Array1<double>* w = nullptr;
  Array1<double>* M = nullptr;   // inverted diagonals (conjugate gradients)
  Array1<double>* D = nullptr;   // change of this round / residual r
  Array1<double>* P = nullptr;   // change of the previous round / search direction p
  const Array1<unsigned char>* excluded = nullptr;  // dense equations held at 0
  i64 limit = 0;
  i64 method = 0;
  bool excluded_at(i64 i) const { return (*excluded)(i) != 0; }
};

struct Outcome {
  i64 status = 0;
  i64 rounds = 0;
};

// A sparse row takes part when its head links to elements and its head
// column is positive.
inline bool row_in_use(const Sparse_mtx_llist& st, i64 r) { return st.IX(2, r) > 0 && st.IX(1, r) > 0; }

// Every row in use ascends in column (>= 2) and ends with its diagonal;
// otherwise an internal error.
bool check_rows(Error_handler& errh, const Solver& s);
// out(2..neq) = C p (C the lower triangle held in xsmd and the store).
void apply_c(const Solver& s, const Array1<double>& p, Array1<double>& out);
// The right-hand side of equation i.
double rhs_of(const Solver& s, i64 i);
// |r - C b| / |r| over the equations that take part (work receives C b).
double relative_residual(const Solver& s, Array1<double>& work);
// The line "Round" n q as a continuation.
void round_line(Error_handler& errh, i64 round, double q);
// log10(num / den); minus infinity when num is 0.
double measure(double num, double den);

Outcome gauss_seidel_rounds(const Solver& s);
Outcome pcg_rounds(const Solver& s);

}  // namespace tarvex::slv
