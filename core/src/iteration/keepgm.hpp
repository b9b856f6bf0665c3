// The parameter history of a fit: the values, log-likelihoods and counters
// of the first iteration and of the last five, kept in seven slots (slot 1
// the first iteration, slots 2..6 a ring, slot 7 never written). Saving an
// iteration also pulls oscillating parameters back to their midpoint; the
// history prints as the convergence sequence of the residual-check file in
// blocks of six iterations and as a final table. The record belongs to the
// fit driver; these routines keep nothing of their own. Only notes are
// reported (the oscillation reset); writes go to the unit given.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t keepgm_slots = 7;
inline constexpr std::int64_t keepgm_ring_last = 6;

struct Parameter_history {
  Array2<double> H;          // (slot 1..7, parameter 1..NGAMMA)
  Array1<double> f;          // LogL per slot, 1..7
  Array2<std::int64_t> g;    // (row 1..4, slot 1..7): iteration, "Change %", "Adjusted", "StepSz"
  std::int64_t S = 0;        // the slot last written (0 before the first save)
  std::int64_t slots_in_use = 0;  // 6 once the ring has wrapped
  std::int64_t blocks = 0;   // block counter of the block print
};

// An empty history for NGAMMA parameters; false when it cannot be allocated
// (an allocation failure is then added).
bool keepgm_initialise(Error_handler& errh, Parameter_history& hist, std::int64_t NGAMMA);

struct Keepgm_save_args {
  // in
  const Array1<double>* q = nullptr;        // values the iteration's LogL pertains to
  // in/out
  Array1<double>* r = nullptr;              // proposed values for the next iteration
  // in
  std::int64_t NGAMMA = 0;
  const Array1<std::int64_t>* kind = nullptr;  // parameter type codes (letter table)
  std::int64_t iteration = 0;
  double LogL = 0.0;
  std::int64_t change = 0;                  // "Change %"
  std::int64_t step_size = 1000;            // "StepSz", thousandths
  std::int64_t adjusted = 0;                // "Adjusted"
  bool print_history = false;
  std::int64_t c_h = 0;
  const Array1<std::int64_t>* m = nullptr;  // read for correlation kinds when c_h > 0
  // in/out
  double* step_factor = nullptr;
  // out
  bool* block_ready = nullptr;
};
void keepgm_save_and_adjust(Error_handler& errh, Parameter_history& hist, const Keepgm_save_args& args);

struct Keepgm_block_args {
  bool print_history = false;
  std::int32_t unit = 0;
  const Array1<double>* r = nullptr;
  const Array1<double>* format_values = nullptr;  // choose the number format per parameter
  std::int64_t NGAMMA = 0;
  const Array1<std::int64_t>* kind = nullptr;
  bool block_ready = false;
};
void keepgm_to_resfile(Parameter_history& hist, const Keepgm_block_args& args);

struct Keepgm_print_args {
  bool print_history = false;
  std::int32_t unit = 0;
  const Array1<double>* current = nullptr;
  const Array1<double>* final_values = nullptr;
  std::int64_t NGAMMA = 0;
  const Array1<std::int64_t>* kind = nullptr;
  std::int64_t compare_a = 0;   // the driver's iteration number
  std::int64_t compare_b = 0;   // the block counter of the block print
};
void keepgm_print(const Parameter_history& hist, const Keepgm_print_args& args);

// The slots in chronological order (slot 1, S+1..slots in use, 2..S).
Array1<std::int64_t> keepgm_chronological_slots(const Parameter_history& hist);

}  // namespace tarvex
