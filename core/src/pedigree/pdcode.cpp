// The value is found as the pedigree reader saw identifiers ("(I15)"): an
// integer directory is searched for the value itself, a directory of names
// for its text, so both find it. The lookup may not change the
// directory: a negative value under integer coding among the first three
// identifiers would otherwise switch the directory's coding; such a value is
// an identifier the directory cannot hold, so it is counted as unknown.
#include "pedigree/pdcode.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "constants.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

std::int64_t pdcode(Error_handler& errh, double value, Identifier_directory& dir, bool& isnew,
                    std::int64_t& unknown_count) {
  isnew = true;
  if (value == r_missing) {
    isnew = false;
    return 0;
  }
  if (!(std::fabs(value) <= pdcode_max_magnitude)) return 0;
  // A whole number of an integer directory is found from its value, with no
  // text made and read back; what that look-up cannot settle (a negative
  // value, a directory of names) goes through the text.
  const auto whole = static_cast<std::int32_t>(value);
  if (whole >= 0) {
    if (const std::optional<std::int64_t> code = aipack_find_number(dir, static_cast<std::uint64_t>(whole))) {
      isnew = false;
      if (*code == 0 && whole != 0) ++unknown_count;
      return *code;
    }
  }
  // Fifteen characters hold any 4-byte integer; the lookup reads nothing
  // past the identifier, so no blank tail is added behind it.
  std::string text = to_string_integer_i8b(whole, 15);
  const std::int64_t kind = dir.kind;
  // The count is handed over from 0, so that no count can ask for the
  // directory's finishing step.
  Aipack_call call{.add = false, .ifail = 0};
  aipack(errh, text, dir, call);
  isnew = call.isnew;
  if (dir.kind != kind) {
    dir.kind = kind;
    ++call.ifail;
  }
  unknown_count += call.ifail;
  return call.icode;
}

}  // namespace tarvex
