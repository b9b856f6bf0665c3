// The working set of the functions of variance components: the components
// (values, 48-character labels, packed covariance matrix), the coefficient
// vectors of K lines and the result table they report into. It lives for one
// evaluation of a job's "vpredict" lines; every line reads and extends it.
//
// Components count from 1; the covariance of components i and j, j <= i,
// is v(vps_packed(i, j)). Growth goes through vps_reserve, which refuses
// more than vps_max_components components with a message, so no line can
// ask for an unbounded allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {

inline constexpr std::int64_t vps_label_length = 48;
inline constexpr std::int64_t vps_line_label_length = 40;
// Rows of a coefficient-vector column: the count and up to 47 coefficients.
inline constexpr std::int64_t vps_kvector_rows = 49;
inline constexpr std::int64_t vps_kvector_columns = 20;
// The most components the lines may define: the packed covariance matrix
// of this many components is about 100 MB.
inline constexpr std::int64_t vps_max_components = 5000;

// Position of element (i, j) of the packed matrix, in either order.
inline std::int64_t vps_packed(std::int64_t i, std::int64_t j) {
  return i >= j ? packed_lower(i, j) : packed_lower(j, i);
}

struct Vpredict_set {
  std::int64_t n = 0;
  Array1<double> theta;
  Array1<std::string> labels;  // each exactly vps_label_length characters
  Array1<double> v;            // packed lower triangle
  Array2<double> kstore;       // vps_kvector_rows x columns
  std::int64_t nk = 0;
  Array1<std::string> klabels;
  Output_table* table = nullptr;  // "TABLE_PVC"
};

// Room for m components (values, labels, covariances); new entries are zero
// or blank. False, with a message, when m is too many or memory fails.
bool vps_reserve(Error_handler& errh, Vpredict_set& ws, std::int64_t m);

// V(a, b) in either order.
inline double l_cov(const Vpredict_set& ws, std::int64_t a, std::int64_t b) { return ws.v(vps_packed(a, b)); }

// The text blank-padded or cut to the label length.
std::string vps_label(std::string_view text);
// Trailing blanks removed.
std::string vps_trim(std::string_view text);
// A component label as shown: its first 40 characters, trailing blanks
// removed (columns 41 to 48 carry the structure codes).
std::string vps_display(std::string_view label);
// The square root of |x| with the sign of x: how a variance that came out
// negative is shown in the standard-error column.
double vps_signed_sqrt(double x);

// One row of "TABLE_PVC": ID (empty when absent), LABEL, VALUE, SE, FLG.
void vps_row(Error_handler& errh, Vpredict_set& ws, std::optional<std::int64_t> id, std::string_view label,
             double value, double se, std::string_view flag);

}  // namespace tarvex
