// The one place where a failed allocation of the standard library is caught
// below the error handler: alloc_succeeds runs a step and turns bad_alloc
// (or length_error, for a request past the largest size) into false, for
// callers whose failure is an outcome of their own (a fallback, a status
// code, a flag raised after a thread team). alloc_failure.hpp adds the form
// that reports the failure on the caller's handler.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>

namespace tarvex {

namespace detail {

enum class Step_outcome { done, stopped, out_of_memory };

// Runs `step`, turning a failed allocation into out_of_memory; a step that
// returns false has stopped of its own accord. Other exceptions pass.
template <class Step>
Step_outcome run_allocating(Step& step) {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<Step&>, bool>) {
      return step() ? Step_outcome::done : Step_outcome::stopped;
    } else {
      step();
      return Step_outcome::done;
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Step_outcome::out_of_memory;
}

}  // namespace detail

// Runs `step`; false where it failed to allocate, with nothing reported and
// no exception of either kind leaving it. A step that returns bool gives its
// own result when it completes (false: it stopped early of its own accord);
// any other step gives true.
template <class Step>
bool alloc_succeeds(Step&& step) {
  return detail::run_allocating(step) == detail::Step_outcome::done;
}

}  // namespace tarvex
