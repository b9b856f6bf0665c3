// The iteration trace of a fit and what the host sees while it runs. After
// every iteration handle_trace adds one row to "TABLE_TRACE" (its columns
// fixed by the first call's optional values), hands the host's monitor
// function one JSON "trace" message, and in the standalone flavour writes
// the held messages and one line to the listing. intermediate_einfo_output
// hands the messages held so far to the monitor function as an "einfo"
// message and then drops them, so they are not reported twice. The host's
// answer to either message can stop the fit (code 8) or ask it to finish
// after the iteration (code 9): it arrives as a user message on the handler,
// which the fit driver reads with check_for_user_abort.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "text_output.hpp"

namespace tarvex {

// Monitor message kinds and the route to the host's function.
inline constexpr std::int64_t monitor_kind_trace = 2;
inline constexpr std::int64_t monitor_kind_einfo = 3;
inline constexpr std::int64_t monitor_mode_host = 2;
// The trace table is created with room for at most this many rows and grows.
inline constexpr std::int64_t trace_initial_rows = 20;

struct Handle_trace_args {
  // in
  std::int64_t row_hint = trace_initial_rows;
  std::int64_t iteration = 0;
  double logl = 0.0;
  double sigma2 = 0.0;
  std::int64_t df = 0;
  // in/out: the driver's clock counter; the message's "time" is the seconds since its last reading
  std::int64_t& clock;
  // in, optional
  std::optional<double> deviance_ratio;
  std::optional<std::int64_t> restrained;
  std::optional<std::string_view> flag;
  const Array1<double>* gammas = nullptr;  // parameters first..last
  std::int64_t first = 1;
  std::int64_t last = 0;
};

// Frame "HANDLE_TRACE". The listing goes to unit 7 through `out`.
void handle_trace(Error_handler& errh, Communication& comm, Output_table_store& store, const Text_output& out,
                  const Handle_trace_args& a);

// Frame "INTERMEDIATE_EINFO_OUTPUT". Only without output to file, with
// messages held, a function registered and the handler not terminated.
void intermediate_einfo_output(Error_handler& errh, Communication& comm);

}  // namespace tarvex
