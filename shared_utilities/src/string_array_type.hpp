// String_array: the library's growable list of texts (variable names, level
// labels, column names, stored inputs, the parts of a split text), with
// find, sort, append, remove, squash and concatenate, and the splitting of a
// text into parts (parse_string, parse_function_string).
//
// The array may have no storage, or storage with zero or more elements;
// sat_is_used tells the two apart. Elements count from 1; an element may be
// absent (never set). An element keeps the text it was given, trailing
// blanks included; texts compare equal when they are equal without trailing
// blanks, and order by character codes with the shorter text padded with
// blanks. There is no capacity beyond the size: every growth reallocates.
//
// Operations that can run out of memory take the error handler, enter their
// frame and report code -999 with the requested size; the array then keeps
// its previous contents. Records are values: copying copies every text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "text_output.hpp"

namespace tarvex {

struct String_array_element {
  std::optional<std::string> text;  // absent: never set
};

struct String_array {
  Array1<String_array_element> elements;  // not allocated: no storage

  // Element i's text (1 <= i <= size); an absent element reads as "".
  const std::string& at(std::int64_t i) const;
};

std::int64_t sat_size(const String_array& sa);
bool sat_is_used(const String_array& sa);
bool sat_is_empty(const String_array& sa);
std::int64_t sat_combined_length(const String_array& sa, std::optional<std::int64_t> n = std::nullopt);

// Frame "SAT_RESIZE". Creates storage of new_size absent elements when there
// is none; otherwise keeps the first min(new_size, size, keep) elements.
void sat_resize(String_array& sa, Error_handler& errh, std::int64_t new_size,
                std::optional<std::int64_t> keep = std::nullopt);

// Frame "SAT_ADD_STRING". Stores `text` at counter + 1 (and increments the
// counter) when a counter is given, else at `index`, else after the last
// element; grows the array to that position when needed.
void sat_set(String_array& sa, Error_handler& errh, std::string_view text,
             std::int64_t* counter = nullptr, std::optional<std::int64_t> index = std::nullopt);

// Frame "SAT_APPEND". Appends copies of other's elements first..last.
void sat_append(String_array& sa, Error_handler& errh, const String_array& other,
                std::optional<std::int64_t> first = std::nullopt,
                std::optional<std::int64_t> last = std::nullopt);

// Frame "SAT_REMOVE". Removes first..last, or `count` elements from first,
// or first..size.
void sat_remove(String_array& sa, Error_handler& errh, std::int64_t first,
                std::optional<std::int64_t> count = std::nullopt,
                std::optional<std::int64_t> last = std::nullopt);

// Releases every element and the storage.
void sat_empty(String_array& sa);
// `target` takes over sa's storage; sa is left without storage.
void sat_move(String_array& sa, String_array& target);
bool sat_is_same(const String_array& sa, const String_array& other);
bool sat_all_integers(const String_array& sa);

// Position of an element equal to `text` among 1..n, or 0. Sorted: binary
// search over elements in ascending order (sat_sort).
std::int64_t sat_find(const String_array& sa, std::string_view text,
                      std::optional<std::int64_t> n = std::nullopt,
                      std::optional<bool> sorted = std::nullopt);

// Heapsort of elements 1..n into ascending order; `index` (when given, with
// at least n entries from 1) is permuted as the elements are.
void sat_sort(String_array& sa, Array1<std::int64_t>* index = nullptr,
              std::optional<std::int64_t> n = std::nullopt);

struct Sat_squash_args {
  std::optional<std::int64_t> n;         // default the size
  std::optional<bool> trim;              // default false
  std::optional<std::string> separator;  // default empty; also follows the last element
};
// Frame "SAT_SQUASH". Elements 1..n, each followed by the separator.
std::string sat_squash(const String_array& sa, Error_handler& errh, const Sat_squash_args& args = {});

struct Sat_concatenate_args {
  std::optional<std::string> separator;  // default one blank
  std::optional<std::int64_t> first;     // default 1
  std::optional<std::int64_t> last;      // default the size
  std::optional<std::string> no_separator_before;  // single characters
  std::optional<std::string> no_separator_after;
  std::optional<bool> trim;              // default false
};
std::string sat_concatenate(const String_array& sa, const Sat_concatenate_args& args = {});

struct Sat_dump_args {
  std::optional<std::string> title;
  std::optional<std::int64_t> n;          // default the size
  std::optional<std::int64_t> per_line;   // default 1
  std::optional<std::string> separator;   // default ","
  std::optional<std::int32_t> unit;       // default 6
  std::optional<bool> numbered;           // default false
};
void sat_dump(const String_array& sa, const Text_output& out, const Sat_dump_args& args = {});
void sat_dump(const String_array& sa, const Sat_dump_args& args = {});

// ---- splitting a text ----

struct Parse_string_args {
  std::optional<std::string> separators;        // each character separates
  std::optional<std::string> separator_string;  // the whole string separates
  std::optional<std::string> open;              // opening characters of quote and bracket pairs
  std::optional<std::string> close;             // their closing characters
  std::optional<bool> split_brackets;           // default false
  std::optional<bool> tidy;                     // default true
  std::optional<bool> keep_separators;          // default false
  std::optional<std::int64_t> max_parts;
  std::optional<std::string> kept_separators;   // separators that also become parts
};
// Splits `text` into parts at the separators, never inside a quoted or
// bracketed stretch; separators never make empty parts. The result always
// has storage (no elements for a blank text). Reports nothing.
String_array parse_string(std::string_view text, const Parse_string_args& args = {});

struct Parse_function_string_args {
  std::optional<std::string> open;         // default "("
  std::optional<std::string> close;        // default ")"
  std::optional<std::string> separator;    // default ","
  std::optional<std::string> quote;        // default "\""
  std::optional<std::string> quote_close;  // default the quote
};
// "name(arg, arg)" into the name and its tidied arguments. Without a
// bracketed argument list (or with empty brackets) `args` has no storage.
void parse_function_string(std::string_view text, std::string& name, String_array& args,
                           const Parse_function_string_args& options = {});

}  // namespace tarvex
