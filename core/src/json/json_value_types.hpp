// The kinds of value a member of the job may hold, as its reader reads it,
// and the test whether a node is of that kind. The kinds follow the typed
// getters: a scalar may come as a list (its first element counts), a
// number may come as a numeric text ("20"), a text may be a number or a
// logical (read as its text), and "NoValueSupplied" or null (a key given
// without a value) is left to the reader, which gives it its meaning. What a
// getter would cut or drop without a word is not of the kind: 2.5 for a
// whole number, a text other than a number for a number, a number for a
// list of terms, anything but true or false where the reader only asks
// whether the value is true.
#pragma once

#include <string>
#include <string_view>

#include "json_value.hpp"

namespace tarvex {

enum class Value_type {
  logical,     // true or false; a number counts (0 is false), as the logical getter reads it
  flag,        // true or false only: the reader asks whether the value is true
  count,       // a whole number, or a text of one
  number,      // a number, or a text of one
  text,        // a text (a number or a logical is read as its text)
  texts,       // a text or a list of texts
  numbers,     // a number or a list of numbers, or a text naming a dataset variable
  counts,      // a whole number or a list of whole numbers
  object,      // an object
  objects,     // an object or a list of objects
  model_part,  // a formula text or an object with its terms
  response,    // a model part, or a list of them (one per trait)
  terms,       // a formula text, one term (a text or an object) or a list of terms
  term,        // a text or a term object
  lines,       // a list of texts
  any          // several forms, told apart and checked by the reader
};

// True when `node` is of the kind `type` (see above).
bool json_value_fits(Value_type type, const Json_value* node);

// The value as a message states what was given: "the text \"yes\"", "the
// number 2.5", "the whole number 5", "the logical true", "an object", "a
// list", "null".
std::string json_value_given(const Json_value* node);

// What a value of the kind is, as a message states what is expected.
std::string_view json_value_expected(Value_type type);

}  // namespace tarvex
