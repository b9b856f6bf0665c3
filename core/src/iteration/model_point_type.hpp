// The point of the model a pass evaluates: the variance tables, which hold
// the variance parameters (GAMMAS) and their codes (GCON), and the
// structure-matrix store evaluated at them. A pass reads the model
// (G5vitr_model) and writes only here and in its Fit_state; the fit's
// driver holds the fit's point and moves its parameters between passes,
// and an evaluation apart from the fit holds a point of its own.
//
// The structure evaluation also keeps two memos in the known matrices it
// reads -- a matrix's log-determinant once formed, and the block layout of
// a spatial entry with subsections -- written when it first meets them and
// the same at every later evaluation. The point carries that one way of
// writing the known-matrix store (`memos`); everything else in the pass
// reads the store through the model, read only.
//
// The point refers to tables it does not own. Constness carries through:
// through a const point the tables are read only, so a helper of the pass
// that takes `const Model_point&` cannot change the point it is given.
#pragma once

#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

class Model_point {
 public:
  Model_point(Variance_structure_tables& vs, Structure_evaluation& ev, Ainv_mtxs& memos)
      : vs_(&vs), ev_(&ev), memos_(&memos) {}

  Variance_structure_tables& vs() { return *vs_; }
  const Variance_structure_tables& vs() const { return *vs_; }
  Structure_evaluation& ev() { return *ev_; }
  const Structure_evaluation& ev() const { return *ev_; }
  // The known-matrix store, for the structure evaluation's memos only. Any
  // point, const or not, gives it: the memos are the known matrices' own,
  // shared by every point of the fit, and the same whichever point forms them.
  Ainv_mtxs& memos() const { return *memos_; }

 private:
  Variance_structure_tables* vs_;
  Structure_evaluation* ev_;
  Ainv_mtxs* memos_;
};

}  // namespace tarvex
