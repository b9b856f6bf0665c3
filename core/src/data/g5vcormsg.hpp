// The listing printer of a fit's messages (g5vcormsg_print) and the count of
// messages at or above a severity (g5verrlev).
//
// The printer writes each stored message with its type's prefix to the
// listing (or any unit), optionally to two further units, and may then clear
// the printed messages from the handler.
//
// It needs only the foundation; it stands in data/, low enough for every
// layer that writes a listing to see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "text_output.hpp"

namespace tarvex {

// The 10-character prefix of a listing line; empty for types not printed
// (0 and negative).
std::string g5vcormsg_prefix(std::int64_t etype);

struct G5vcormsg_print_args {
  std::optional<std::int32_t> unit2;
  std::optional<std::int32_t> unit3;
  std::optional<std::int64_t> location;  // print only messages of this location
  std::optional<bool> blank_before;      // default true
  std::optional<bool> blank_after;       // default false
  std::optional<bool> reset;             // default false; only when neither unit2 nor unit3 is given
  // Print only messages from this one on (counted from 1), so that a job
  // that prints as it goes lists each message once; no reset then.
  std::optional<std::int64_t> first;
};
// `print` 0 writes nothing. Reset removes the printed messages (all, or those
// of `location`) through eht_reset.
void g5vcormsg_print(Error_handler& errh, const Text_output& out, std::int32_t print, std::int32_t unit,
                     const G5vcormsg_print_args& args = {});

// How many messages have a type at or above `level`, continuations not counted.
std::int64_t g5verrlev(const Error_handler& errh, std::int64_t level);

}  // namespace tarvex
