// The one place where C++ exceptions are caught: every exported function
// runs its body through api_call, so nothing unwinds into the host. An
// exception becomes a message on the call's handler: an allocation failure
// the code -999, anything else an internal error (type 999). Both
// terminate the call; its messages are then recorded as for any failure.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "error_handler_type.hpp"

namespace tarvex {

namespace detail {

inline void note_exception(Error_handler* errh, bool alloc_failure, const char* what) noexcept {
  if (errh == nullptr) return;
  try {
    if (alloc_failure) {
      eht_add(*errh, {.ecode = ehc_alloc_fail});
    } else {
      eht_add(*errh, std::string("unexpected internal failure: ") + what, etype_internal);
    }
  } catch (...) {
    // No memory left even for the message: the terminate flag still tells.
    errh->terminate = true;
  }
}

}  // namespace detail

// Runs `body`; true when it returned normally, false when it threw.
template <class Body>
bool api_call(Error_handler* errh, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    detail::note_exception(errh, true, "");
  } catch (const std::exception& e) {
    detail::note_exception(errh, false, e.what());
  } catch (...) {
    detail::note_exception(errh, false, "unknown exception");
  }
  return false;
}

}  // namespace tarvex
