// Helpers of the structure-evaluation tests that drive the code under test:
// a structure table from a short description, an evaluation with its own
// error handler and stores, and the full matrix that a descriptor triple
// describes, read row by row through the row server.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "json/communication_type.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "vs_reference.hpp"

namespace tarvex::vs_evaluation {

using namespace vs_reference;

struct Structure {
  i64 order, nparam, vclass, first;
  i64 common = 0;
  i64 sharing = 0;
};

Variance_structure_tables tables(const std::vector<Structure>& s, const std::vector<double>& gammas);

// The single value a descriptor's identifier names in the work store.
double value_of(const Ainv_mtxs& work, i64 id);

struct Evaluation {
  Communication comm;
  Error_handler errh;
  Ainv_mtxs known;
  Structure_evaluation ev;
  Evaluation() { ct_reset(comm, false); }
  void eval(Variance_structure_tables& t, G5vvsf_args a = {}) { g5vvsf(errh, comm, t, known, ev, a); }
};

// The full matrix that a descriptor triple describes, read row by row
// through the row server.
Full read_matrix(Evaluation& r, Variance_structure_tables& t, i64 j, const i64* triple, i64 b = 0);

// One factor of a direct product: structure column j read by `triple`, with
// the derivative selector b of the row server's scaling step.
struct Factor {
  i64 j;
  const i64* triple;
  i64 b = 0;
};

// The full matrix of a direct product of structures, factors listed from the
// innermost outwards, each combined row formed by walking the level index
// through the factors as the equations do.
Full read_product(Evaluation& r, Variance_structure_tables& t, const std::vector<Factor>& factors);

}  // namespace tarvex::vs_evaluation
