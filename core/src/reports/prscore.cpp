// prscore: see prscore.hpp.
#include "reports/prscore.hpp"

#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "lbound_array.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
constexpr double missing_marker = -1e-37;

// An index outside the array reads as zero, so a parameter past the end of the type codes is
// dropped as type 0, while one past the end of the markers counts as not missing.
template <typename T>
T element(const Array1<T>& v, i64 i) {
  return i >= v.lbound() && i <= v.ubound() ? v(i) : T{};
}

bool open_file(Error_handler& errh, std::int32_t& unit, const std::string& file, std::string_view status) {
  if (fu_open_new_unit(unit, {.file = file, .status = status, .form = "formatted", .action = "write"}) == fu_ok)
    return true;
  eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
  return false;
}
}  // namespace

void prscore(Error_handler& errh, const Prscore_args& a) {
  Frame frame(errh, "PRSCORE");
  const std::string root(without_trailing_blanks(a.file_root));
  std::int32_t sco = -1;
  if (!open_file(errh, sco, root + ".sco", a.status)) return;
  fu_write_formatted(sco, "(a)", {std::string(" ") + "      Gamma    TypeC   ConC    Score    VCcode"});
  std::vector<i64> positions;
  i64 k = 0, r = 0;
  for (i64 i = 1; i <= a.n; ++i) {
    if (element(a.type_codes, i) == 0 || element(a.markers, i) == missing_marker) continue;
    // Positions advance before the code tests below, so a parameter that gets no line there still
    // uses one up. With skip position 3, k runs 1, 2, 4.
    k += k + 1 == a.skip_position ? 2 : 1;
    const i64 code = element(a.codes, i);
    const double s = element(a.score, k);
    i64 vc = 0;
    if (code > 0) {
      // Of the parameters that share a positive code, only the one whose own index equals it gets
      // a line.
      if (code != i) continue;
      vc = code;
    } else if (code < 0) {
      if (s == 0.0) continue;
      // Negative codes are replaced by a running number, 1, 2 and so on, in order of writing.
      vc = ++r;
    }
    fu_write_formatted(sco, "(i4, g14.6, i4, i4, g16.8, i6)",
                       {i, element(a.gammas, i), element(a.type_codes, i), element(a.constraint_codes, i), s, vc});
    positions.push_back(k);
  }
  fu_close(sco);
  std::int32_t aim = -1;
  if (!open_file(errh, aim, root + ".aim", a.status)) return;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const i64 f = positions[j];
    std::vector<Fortran_value> row;
    // Positions rise, so f is the row and positions[g] a column at or left of the diagonal.
    for (std::size_t g = 0; g <= j; ++g) row.emplace_back(element(a.ai, packed_lower(f, positions[g])));
    fu_write_formatted(aim, "(5g16.8)", row);
  }
  fu_close(aim);
}

}  // namespace tarvex
