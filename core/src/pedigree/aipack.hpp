// The identifier directory: every distinct identifier of a pedigree gets a
// code, its number in order of first appearance. aipack takes one identifier
// field out of a text, codes it (integer, two-word integer or packed name),
// looks it up and, while the directory is being built, adds it when new;
// aipack_number and aipack_find_number do the same for an identifier of
// digits given as its value. The directory record belongs to the caller;
// aipack keeps no state of its own and allocates only the record's table of
// codes, which grows with it. Failures: a message on the handler for a
// non-integer under integer coding; a refused identifier only raises `ifail`
// (the callers word their own messages); a directory record that does not
// fit its own sizes is an internal error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Coding kinds; kind_name and above all behave as name coding.
inline constexpr std::int64_t identifier_kind_integer = 1;
inline constexpr std::int64_t identifier_kind_long_integer = 2;
inline constexpr std::int64_t identifier_kind_name = 3;
// Returned in `kind` when integer coding meets a non-integer among the first
// three identifiers: the caller starts again with name coding.
inline constexpr std::int64_t identifier_kind_retry_as_names = -5;
// The `ifail` value that asks for the finishing step.
inline constexpr std::int64_t aipack_finish = -1;
// A directory searched without its table merges the codes added since its
// last sort into the sorted order once they are this many.
inline constexpr std::int64_t aipack_block = 17;
inline constexpr std::int64_t aipack_max_name_words = 64;
// Characters of the text beyond this position never enter a name.
inline constexpr std::int64_t aipack_max_name_position = 255;

// Every directory also keeps its codes in an open-addressing table, so that
// a look-up or an add needs no search of the sorted order: a parent comes
// back at every one of its progeny. A whole number (kinds 1 and 2) is kept
// under its value, a name under a hash of its words. The table holds every
// code while `count` equals the directory's nid; a directory filled
// otherwise (a reduced one, or one whose table could not grow) is searched
// as before. Code 0 marks an empty slot.
struct Identifier_code_slot {
  std::uint64_t value = 0;
  std::int64_t code = 0;
};
struct Identifier_code_index {
  Array1<Identifier_code_slot> slot;  // 0 … 2^bits − 1
  int bits = 0;
  std::int64_t count = 0;  // codes held
  bool mixed = false;      // homes from a mixing of the value: the plain homes crowded
  bool dropped = false;    // could not grow: never complete again
};

struct Identifier_directory {
  // idir(1 … maxid): one word per identifier (kind 1), two (kind 2: 2i−1,
  // 2i), or the descriptor offset·128 + words (names), the packed name
  // words following in a words area from maxid + 1 on.
  Array1<std::int64_t> idir;
  std::int64_t nwords = 0;  // name words stored so far
  std::int64_t kind = identifier_kind_integer;
  std::int64_t maxid = 0;   // capacity; equal to nid once finished
  Array1<std::int64_t> iorder;  // iorder(k): code of the identifier in sorted place k
  std::int64_t nid = 0;
  // Places 1 … sorted of iorder hold codes 1 … sorted in key order and
  // places sorted+1 … nid the later codes in order of adding (iorder(k) = k).
  // A directory whose table holds every code is sorted once, when it is
  // finished or fills; one searched without it keeps that tail short. Once
  // finished (maxid = nid) the whole order is sorted.
  std::int64_t sorted = 0;
  Identifier_code_index index;
};

// Sizes an empty directory for `maxid` identifiers of coding `kind` (for
// names, `kind` words reserved per name). False after an allocation-failure
// message (code -999) or an out-of-range request.
bool aipack_initialise(Error_handler& errh, Identifier_directory& dir, std::int64_t kind, std::int64_t maxid);

struct Aipack_call {
  // in
  bool add = true;  // false: look up only, even while the directory has room
  // out
  std::int64_t icode = 0;  // 0: blank, unknown ("0", "*", ".", "NA") or refused
  bool isnew = false;      // the identifier was added by this call
  bool full = false;       // a new identifier was refused because the directory is full
  // in/out: refused identifiers are counted here; aipack_finish asks for the
  // finishing step, which sorts the order, moves the name words behind the
  // last entry and closes the directory (maxid becomes nid)
  std::int64_t ifail = 0;
};

// The code of the whole number `value` in a directory of integer
// identifiers (kind 1 or 2), found as aipack finds the number's digits
// without adding: 0 when the directory does not hold it. No value when the
// directory codes names or does not fit its own sizes (aipack then says
// why). Reads only; no frame, no message.
std::optional<std::int64_t> aipack_find_number(const Identifier_directory& dir, std::uint64_t value);

// aipack on an identifier of digits only, given as its value (a field "0"
// is the unknown identifier and never comes here; "00" is the identifier
// 0): the same code, adding and counts as aipack gives the digits' text,
// with no text made or read. False, with nothing done, when the directory
// codes names, does not fit its own sizes, is asked to finish, or the value
// is too large for its words: aipack on the text then says what it says.
bool aipack_number(Identifier_directory& dir, std::uint64_t value, Aipack_call& call);

// Frame "AIPACK". `text` is changed in place: quotes met before the field
// are blanked (and blanks between them become "_"), a comma ending the
// field is blanked.
void aipack(Error_handler& errh, std::string& text, Identifier_directory& dir, Aipack_call& call);

}  // namespace tarvex
