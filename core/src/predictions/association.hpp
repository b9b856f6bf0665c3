// Associated (nested) factors of the predict statements: a job-wide list of
// factors, from the fewest levels (outermost) to the most, each nested in
// the one before it. The data scan learns, for every level of a nested
// factor, the level of the factor before it with which it occurs, and
// checks that no level occurs under two outer levels. A statement that
// averages over an associated factor then takes, within each level of the
// factor before it, only the levels nested there, each with an equal share
// of its parent level's weight; a statement that classifies a nested factor
// predicts the factors before it at the levels that hold it.
//
// A job may give two such lists (a cross association): the first list's
// entries come first, then the second's. Each list is a chain of its own:
// its levels, parents, nesting check and weights never reach into the other
// list, so a statement may classify one factor of each, and a model term
// over factors of both lists takes the product of their weights. Two lists
// that share a factor are refused: the factor would take two weightings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/design_mtx_type.hpp"
#include "predictions/prediction_requests_type.hpp"

namespace tarvex {

struct Association_entry {
  std::int64_t base = 0;    // base factor (template column of PFTAB)
  std::int64_t list = 1;    // 1 the first association list, 2 the second
  std::int64_t levels = 0;
  std::int64_t offset = 0;  // the equations before those of its model term
  // Per level (index 0 unused): whether the data hold it, and the level of
  // the entry before it under which it occurs (0 when not seen, and for the
  // first entry).
  std::vector<char> seen;
  std::vector<std::int64_t> parent;
};

struct Association {
  // Each list outermost first, the first list before the second; empty when
  // the job has none.
  std::vector<Association_entry> entries;
  // Entry q is the outermost of its list: its levels have no parent.
  bool outermost(std::size_t q) const { return q == 0 || entries[q - 1].list != entries[q].list; }
};

// Sets up the lists from the job's association block. False when they
// cannot be set up: the warning is given and every statement gets status -1.
// Lists this build cannot weight leave `refused` naming them.
bool association_setup(Error_handler& errh, const Factor_tables& factors, const Term_table& terms,
                       const Array1<std::int64_t>& term_sizes, Prediction_requests& r, Association& a,
                       std::string& refused);

// The data scan: the levels each record gives, their parents, and the
// nesting check. Returns the number of nesting problems (each reported).
std::int64_t association_scan(Error_handler& errh, const Design_mtx& rows, std::int64_t n_rows, Association& a);

// The weights of every entry's levels in one cell of statement ip: `value`
// holds the cell's values by data key (-1e-37 when not classified). An entry
// classified in the cell is 1 at its level; an entry before a classified one
// of its list is 1 at the level that holds it; an averaged outermost entry
// takes the statement's weights or an equal share of its levels in the
// data; an averaged nested entry gives each level the weight of its parent
// level over the number of levels nested there.
void association_weights(const Association& a, const Prediction_requests& r, std::int64_t ip,
                         const std::vector<double>& value, std::vector<std::vector<double>>& w);

// The level of entry `to` (before `from` in the same list) that holds level
// l of entry `from`; 0 when unknown or when the two are in different lists.
std::int64_t association_ancestor(const Association& a, std::size_t from, std::int64_t l, std::size_t to);

}  // namespace tarvex
