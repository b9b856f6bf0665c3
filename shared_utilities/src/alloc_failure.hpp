// One guard for a step that allocates through the standard library and may
// throw: the failed allocation becomes the -999 message of the caller's
// handler and a false result, so that failures travel by the handler's flag.
// The quiet form (alloc_succeeds, alloc_guard.hpp) is for callers whose
// failure is an outcome of their own rather than a message.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "alloc_guard.hpp"
#include "error_handler_type.hpp"

namespace tarvex {

// Runs `step` as alloc_succeeds does; a failed allocation is reported by
// eht_add_alloc_fail(errh, size, id) and gives false. `size` is the integer
// the message names, or a callable giving it, read only after the failure
// (for a size that is what the step had reached). A bool step's own false
// adds no message.
template <class Size, class Step>
bool eht_try_alloc(Error_handler& errh, Size&& size, Step&& step,
                   std::optional<std::int32_t> id = std::nullopt) {
  const detail::Step_outcome outcome = detail::run_allocating(step);
  if (outcome == detail::Step_outcome::out_of_memory) {
    if constexpr (std::is_invocable_v<Size&>) {
      eht_add_alloc_fail(errh, static_cast<std::int64_t>(size()), id);
    } else {
      static_assert(std::integral<std::remove_cvref_t<Size>>, "the size is an integer or a callable giving one");
      eht_add_alloc_fail(errh, static_cast<std::int64_t>(size), id);
    }
  }
  return outcome == detail::Step_outcome::done;
}

}  // namespace tarvex
