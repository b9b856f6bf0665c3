// The working set of the functions of variance components (see
// vpredict_working_set.hpp). Storage grows by doubling so that a line that
// appends many components does not copy the covariance matrix each time.
#include "reports/vpredict_working_set.hpp"

#include <algorithm>
#include <cmath>

#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Replaces the array with a longer one based at 1: the old elements move to the front and the rest
// keep the fill value. When the allocation fails the old array is left as it was.
template <typename T>
bool grow(Array1<T>& a, i64 size, const T& fill) {
  if (a.allocated() && a.size() >= size) return true;
  Array1<T> b;
  if (!b.try_allocate(1, size, fill)) return false;
  for (i64 i = 1; i <= a.size(); ++i) b(i) = std::move(a(i));
  a = std::move(b);
  return true;
}

}  // namespace

bool vps_reserve(Error_handler& errh, Vpredict_set& ws, i64 m) {
  if (m > vps_max_components) {
    eht_add(errh, {.message = "VPREDICT lines may define at most " + to_string_integer_i8b(vps_max_components) +
                              " components; this line would need " + to_string_integer_i8b(m),
                   .etype = etype_error,
                   .location = 2});
    return false;
  }
  // The matrix is checked apart from theta because a failed growth can leave theta already
  // enlarged. It is grown last, so room in it means the labels were grown too.
  if (ws.theta.allocated() && ws.theta.size() >= m && ws.v.size() >= m * (m + 1) / 2) return true;
  // With 16 components held and m = 17 the capacity becomes 32, and the packed matrix 32 * 33 / 2
  // = 528 values. With 4000 held, doubling would give 8000 and is cut to 5000. Only storage
  // changes here; ws.n stays with the caller.
  const i64 cap = std::min(vps_max_components, std::max<i64>(m, 2 * std::max<i64>(ws.theta.size(), 8)));
  if (!grow(ws.theta, cap, 0.0) || !grow(ws.labels, cap, vps_label("")) || !grow(ws.v, cap * (cap + 1) / 2, 0.0)) {
    eht_add_alloc_fail(errh, cap * (cap + 1) / 2);
    return false;
  }
  return true;
}

std::string vps_label(std::string_view text) {
  std::string s(text.substr(0, std::min<std::size_t>(text.size(), vps_label_length)));
  s.resize(static_cast<std::size_t>(vps_label_length), ' ');
  return s;
}

std::string vps_trim(std::string_view text) { return std::string(without_trailing_blanks(text)); }

// The cut comes before the trim, so blanks between a short name and the codes behind it go too.
std::string vps_display(std::string_view label) {
  return vps_trim(label.substr(0, std::min<std::size_t>(label.size(), vps_line_label_length)));
}

// A value of -4 gives -2, so the sign survives and no NaN arises from a negative variance.
double vps_signed_sqrt(double x) { return x < 0.0 ? -std::sqrt(-x) : std::sqrt(x); }

void vps_row(Error_handler& errh, Vpredict_set& ws, std::optional<i64> id, std::string_view label, double value,
             double se, std::string_view flag) {
  // Without a table the row is dropped silently, so lines can be evaluated for their components
  // alone.
  if (ws.table == nullptr) return;
  Output_table& t = *ws.table;
  ott_next_row(t, errh);
  if (errh.terminate) return;
  const std::string id_text = id ? to_string_integer_i8b(*id) : std::string();
  ott_set_string_values(t, errh, id_text, label, flag);
  ott_set_real_values(t, errh, value, se);
}

}  // namespace tarvex
