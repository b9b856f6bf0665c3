// The level labels of the solutions table, one term kind at a time. A
// data factor's level shows its own label (text, integer value or
// identifier, through flname); a factor over the responses of a
// multi-response fit shows the response's name; an interaction shows the
// labels of its components' levels joined by the interaction symbol, the
// last component varying fastest as in the design; at(f, k):g shows g's
// level; a variance model on a factor (us(env), iexp(fac(x, y)), ...)
// shows the factor's level; a fac() term shows the coordinates of its
// point; other terms (covariates, polynomials, splines) show the number of
// the level within the term.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lbound_array.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

struct Term_level_labels {
  const Level_name_tables& levels;
  // The covariate-basis register (store position, block start, block end
  // per basis) that leads a fac() term to its points; none when absent.
  const Array2<std::int64_t>* basis_register = nullptr;
  std::vector<std::string> responses;   // the levels of the factor over the responses
  std::string interaction_symbol = ":";
};

// The label of level `level` (1-based) of factor f, without surrounding
// blanks.
std::string term_level_label(const Term_level_labels& tables, std::int64_t f, std::int64_t level);

// A number as a level label: a whole number (within 1e-5) as an integer,
// else its value in G15.8 without blanks.
std::string number_label(double v);

}  // namespace tarvex
