// Term structures: a random term (or a residual section's term) written as
// a product of components becomes one structure per component that needs
// one, with its variance parameters, their types, constraint codes and
// initial values. setstr splits the term and decides which components are
// merged into one identity; newstr forms one component's record from its
// factor row; nullstr empties a term's structures; moveup closes a gap in the
// parameter vectors, moving every stored position with its parameters.
// Growth failures add code -999 and end the routine; the terminate flag is
// tested after every call that can set it.
#pragma once

#include <cstdint>
#include <optional>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "model_description/variance_model_keywords.hpp"

namespace tarvex {

// Single-precision constants of the set-up, widened.
inline constexpr double f_0_1 = double(0.1f);
inline constexpr double f_0_05 = double(0.05f);
inline constexpr double f_0_3 = double(0.3f);
inline constexpr double f_0_2 = double(0.2f);
inline constexpr double f_0_9 = double(0.9f);
inline constexpr double f_0_033 = double(0.033f);
inline constexpr double f_0_04 = double(0.04f);

// The fit values the term-structure routines read.
struct Term_structure_context {
  const Communication& comm;
  Factor_tables& factors;         // newstr writes the structure code of an "xfa" factor
  Array1<double>& v;              // packed trait covariances; l_usante halves it in place
  std::int64_t nsect = 1;
  std::int64_t n_data_fields = 0;
  std::int64_t ntrt = 1;          // traits in the analysis (or the multivariate mode on the residual side)
  std::int64_t n_traits = 1;      // traits in the response
  std::int64_t distribution = 1;
  std::int64_t tvmv = 0;
  std::int64_t& residual_scale;   // 0, 1 or 2; the residual side may set 2
  std::optional<std::int32_t> res_unit;  // residual-check file, when output goes to files
};

struct Newstr_args {
  std::int64_t column;            // STRUC column to fill (grown by the caller)
  std::int64_t factor;            // the component's factor
  std::int64_t term_position;     // 0 on the residual side
  std::int64_t term_factor;
  bool residual = false;
};
// Frame "NEWSTR".
void newstr(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t, const Newstr_args& a);

struct Residual_fields {
  std::int64_t section = 0;
  std::int64_t row = 0;
  std::int64_t column = 0;
};

struct Setstr_args {
  std::int64_t term_factor;
  std::int64_t term_position;          // 0 for a residual section
  Array1<std::int64_t>* rlevel = nullptr;  // the term list's RLEVEL (marked for an overlay)
  Residual_fields* residual = nullptr;     // present for a residual section
  // in/out
  std::int64_t& next_column;
  // out
  std::int64_t& formed;
  std::int64_t& components_without_variance;  // 99: some component carries one
};
// Frame "SETSTR".
void setstr(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t, const Setstr_args& a);

// Empties the structures linked by 10000 * count + first column: their
// parameters become absent (-1e-37, code 4), rows 2 to 4 become 0.
void nullstr(Variance_structure_tables& t, std::int64_t link);

// Closes the gap after position i: the first structure whose block starts at
// the first present position after i moves down to start at i (all five
// vectors); every stored position in the moved block follows it. With no
// present position after i, NGAMMA becomes i - 1.
void moveup(Variance_structure_tables& t, std::int64_t i);

}  // namespace tarvex
