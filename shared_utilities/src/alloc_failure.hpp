// One guard for a step that allocates through the standard library and may
// throw: the failed allocation becomes the -999 message of the caller's
// handler and a false result, so that failures travel by the handler's flag.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "error_handler_type.hpp"

namespace tarvex {

// Runs `step`. A failed allocation (bad_alloc, or length_error for a request
// past the largest size) is reported by eht_add_alloc_fail(errh, size, id)
// and gives false; a step that completes gives true. No exception of either
// kind leaves it.
template <class Step>
bool eht_try_alloc(Error_handler& errh, std::int64_t size, Step&& step,
                   std::optional<std::int32_t> id = std::nullopt) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  eht_add_alloc_fail(errh, size, id);
  return false;
}

}  // namespace tarvex
