// The point of the model a pass evaluates: the variance tables, which hold
// the variance parameters (GAMMAS) and their codes (GCON), and the
// structure-matrix store evaluated at them. A pass reads the model
// (G5vitr_model) and writes only here and in its Fit_state; the fit's
// driver holds the fit's point and moves its parameters between passes,
// and an evaluation apart from the fit holds a point of its own.
//
// The known-matrix store is not part of the point: the pass reads it
// through the model, read only, the structure evaluation included. What the
// known matrices keep for that evaluation (a matrix's log-determinant, the
// block table of a spatial entry with subsections) is formed once before
// the fit's first pass (form_known_matrix_memos), and no point writes it.
//
// The point refers to tables it does not own. Constness carries through:
// through a const point the tables are read only, so a helper of the pass
// that takes `const Model_point&` cannot change the point it is given.
#pragma once

#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

class Model_point {
 public:
  Model_point(Variance_structure_tables& vs, Structure_evaluation& ev) : vs_(&vs), ev_(&ev) {}

  Variance_structure_tables& vs() { return *vs_; }
  const Variance_structure_tables& vs() const { return *vs_; }
  Structure_evaluation& ev() { return *ev_; }
  const Structure_evaluation& ev() const { return *ev_; }

 private:
  Variance_structure_tables* vs_;
  Structure_evaluation* ev_;
};

}  // namespace tarvex
