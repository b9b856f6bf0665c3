// The text of an identifier code of the identifier directory (pedigree and
// other identifiers): the integer identifier, a two-word identifier, or a
// name packed four characters to a word in base 128; "0" for a code below 1
// and "Extra_<n>" for a code beyond the directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lbound_array.hpp"

namespace tarvex {

struct Aipstr_result {
  std::string text;         // 256 characters
  std::int64_t length = 0;  // the meaningful length
};

// Name words lie from position `words_before` + offset + 1 on; by default
// `words_before` is the coding value. A finished identifier directory keeps
// them behind its last entry: pass its size (Identifier_directory::maxid).
Aipstr_result aipstr(const Array1<std::int64_t>& table, std::int64_t code, std::int64_t coding,
                     std::int64_t directory_size, std::optional<std::int64_t> words_before = std::nullopt);

// The text of an integer identifier (coding 1, code 1 .. directory size) as
// aipstr gives it, without the 256-character room (reports ask for one a
// level): its number, at least 12 characters, of which 12 are meaningful.
Aipstr_result aipstr_integer(const Array1<std::int64_t>& table, std::int64_t code);

}  // namespace tarvex
