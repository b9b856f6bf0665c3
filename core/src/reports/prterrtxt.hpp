// The fault report of a fit job that failed or left messages: the failure
// text, the held messages, the model's terms with their starting variance
// ratios, the internal set-up tables (sections, term types, structures,
// factors) and the last parameter values, on standard output and on the
// listing, so that a user can see where the set-up stood. Only with output
// to file; each section is skipped when its table is absent.
#pragma once

#include <cstdint>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "text_output.hpp"

namespace tarvex {

// The largest factor count of a fit, shown in the summary line.
inline constexpr std::int64_t prterrtxt_factor_limit = 7500;

struct Prterrtxt_args {
  std::int64_t fault_code = 0;
  std::string_view fault_text;
  // the model's terms
  std::int64_t nterms = 0;
  const Array1<std::int64_t>* term_levels = nullptr;  // per term
  const Array1<std::int64_t>* term_factor = nullptr;  // per term, index into `labels`
  // set-up tables, printed as they stand
  std::int64_t nsect = 0;
  const Array2<std::int64_t>* sections = nullptr;     // three integers per section
  const Array1<std::int64_t>* term_types = nullptr;   // one per term
  std::int64_t type_line_count = 0;                   // > 0: the type line is printed
  std::int64_t nstruc = 0;
  const Array2<std::int64_t>* structures = nullptr;   // the first seven rows per structure
  std::int64_t n_special = 0;
  std::int64_t n_parameters = 0;
  std::int64_t position_code = 0;                     // > 0: parameters from (code mod 1000) are printed
  std::int64_t factor_listing = 0;                    // -1: the factor list is printed
  std::int64_t nfactors = 0;
  const Array1<std::int64_t>* cols = nullptr;         // per factor
  const Array2<std::int64_t>* codes = nullptr;        // four per factor
  const Array1<std::int64_t>* factor_levels = nullptr;
  const Array1<double>* gammas = nullptr;             // null or not allocated: "GAMMAS is not allocated"
  const Array1<std::string>* labels = nullptr;        // factor labels
  std::string_view heading2;
  std::string_view heading;
};

// Frame "PRTERRTXT".
void prterrtxt(Error_handler& errh, const Communication& comm, const Text_output& out, const Prterrtxt_args& a);

}  // namespace tarvex
