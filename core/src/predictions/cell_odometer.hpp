// The cells of a predict statement's table, in the one order in which the
// prediction design forms their columns and the report labels their rows:
// the classified base factors in the statement's order, the last varying
// fastest. A factor parallel to the first of the statement's parallel list
// is no dimension of its own: it takes its values at that factor's counter,
// so the cells are the pairs (triples, ...) of values at the same place in
// the lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "predictions/prediction_requests_type.hpp"

namespace tarvex {

struct Cell_odometer {
  std::vector<std::int64_t> dims;     // the base factors stepped, slowest first
  std::vector<std::int64_t> counts;   // their numbers of values
  std::vector<std::int64_t> counter;  // the current cell's place in each, from 0
  std::int64_t leader = 0;            // the first factor of the parallel list (0: none)
  std::vector<std::int64_t> followers;  // the factors parallel to it

  // The counter that base factor m takes its value at: its own, its
  // leader's for a parallel factor; -1 when m is not stepped.
  std::int64_t position(std::int64_t m) const;
  // The number of cells (the product of the counts; 1 without dimensions).
  std::int64_t cells() const;
  // Steps to the next cell; false when the last cell has been passed (the
  // counters are then back at the first).
  bool advance();
};

// The odometer of statement ip, at its first cell. A base factor for which
// `skip` is true (the present factors, which the design steps through the
// present combinations) is not stepped.
Cell_odometer cell_odometer(const Prediction_requests& r, std::int64_t ip,
                            const std::function<bool(std::int64_t)>& skip = {});

// A cell of a factor whose levels are the identities of a relationship
// matrix (the pedigree's) takes identity `value`, 1 to n: the message that
// ends the job for a value outside them, empty for one inside.
std::string identifier_out_of_range(std::string_view name, std::int64_t value, std::int64_t n);

}  // namespace tarvex
