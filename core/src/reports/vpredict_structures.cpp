// l_label_110 and l_label_120: an XFA structure (specific variances psi and
// loadings lambda, Sigma = Lambda Lambda' + Psi) or a CORUH structure (one
// correlation rho and variances s2, Sigma(r, s) = rho sqrt(s2_r s2_s) off the
// diagonal) turned into the lower triangle of its covariance matrix, row by
// row, appended as components. Each element is appended as a first-order
// function of the structure's parameters (its gradient there), so its
// covariances with every component are those of the delta method.
#include <cmath>
#include <string>
#include <vector>

#include "fortran_format.hpp"
#include "reports/new_vcfunc.hpp"
#include "reports/vccalc.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string i2s(i64 v) { return to_string_integer_i8b(v); }

// Two integers read from columns 42 to 48 of a label.
bool two_integers(const std::string& label, i64& a, i64& b) {
  // Offset 41 counts from zero. The label must hold at least 41 characters, or substr throws.
  const std::string text = label.substr(41, 7);
  std::size_t at = 0;
  i64 v[2] = {0, 0};
  for (i64& x : v) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A missing number is refused, and so is one of more than six digits, which also keeps stoll
    // within range. The text "  2  4 " yields 2 and 4.
    if (at == start || at - start > 6) return false;
    x = std::stoll(text.substr(start, at - start));
  }
  a = v[0];
  b = v[1];
  return true;
}

// Writes one row for each component from first to last, with its signed root variance as the
// error, and stops as soon as the handler is set to terminate.
void element_rows(Error_handler& errh, Vpredict_set& ws, i64 first, i64 last) {
  for (i64 k = first; k <= last && !errh.terminate; ++k)
    vps_row(errh, ws, k, vps_display(ws.labels(k)), ws.theta(k), vps_signed_sqrt(l_cov(ws, k, k)), "");
}

}  // namespace

std::int64_t l_label_110(Error_handler& errh, Vpredict_set& ws, i64 i, i64 j, const std::string& label) {
  i64 k = 0, p = 0;
  // The range tests come first because the label reads after them depend on valid indices. The
  // last label supplies the number of factors k and the order p.
  const bool coded = i >= 1 && j <= ws.n && i <= j && ws.labels(i).compare(40, 8, "V  0  1 ") == 0 &&
                     ws.labels(j)[40] == 'L' && two_integers(ws.labels(j), k, p);
  // A complete structure has p specific variances and k p loadings: for k = 2 and p = 3 the range
  // must span 9 components.
  if (!coded || k < 1 || p < 1 || j - i + 1 != p + k * p) {
    eht_add(errh, {.message = "components" + i2s(i) + ":" + i2s(j) + " [" + vps_trim(ws.labels(i)) + ":" +
                              vps_trim(ws.labels(j)) + "] are not recognised as a complete XFA structure!",
                   .etype = etype_error,
                   .location = 2});
    return 2;
  }
  // Remembers the count before the appends, so that only the new elements are reported at the end.
  // Appending goes after component m, so the parameter positions used below stay valid.
  const i64 m = ws.n;
  auto psi = [&](i64 r) { return i + r - 1; };
  // Loadings follow the specific variances, all p of one factor before the next. With i = 5 and p
  // = 3, lambda(2, 2) is component 12.
  auto lambda = [&](i64 r, i64 f) { return i + p + (f - 1) * p + (r - 1); };
  for (i64 r = 1; r <= p; ++r) {
    for (i64 s = 1; s <= r; ++s) {
      double value = r == s ? ws.theta(psi(r)) : 0.0;
      Vc_gradient g;
      if (r == s) g.emplace_back(psi(r), 1.0);
      for (i64 f = 1; f <= k; ++f) {
        const double lr = ws.theta(lambda(r, f)), ls = ws.theta(lambda(s, f));
        value += lr * ls;
        // On the diagonal both entries name the same loading and vps_append adds them, giving the
        // derivative 2 lambda of lambda squared. A specific variance of 1 and one loading of 0.5
        // give the value 1.25 and a loading derivative of 1.
        g.emplace_back(lambda(r, f), ls);
        g.emplace_back(lambda(s, f), lr);
      }
      // The result 2 is kept for an unrecognised structure; a failed append has already left its
      // message on the handler.
      if (!vps_append(errh, ws, value, g)) return 0;
      ws.labels(ws.n) = vps_label(label);
    }
  }
  element_rows(errh, ws, m + 1, ws.n);
  return 0;
}

std::int64_t l_label_120(Error_handler& errh, Vpredict_set& ws, i64 i, i64 j, const std::string& label) {
  // The first component is the correlation, so d is the number of variances and the order of the
  // matrix.
  const i64 d = j - i;
  // d >= 1 together with j <= n makes component i + 1 valid before its label is read.
  const bool coded = i >= 1 && j <= ws.n && d >= 1 && vps_is_coruh_start(ws.labels(i)) &&
                     vps_is_coruh_first_variance(ws.labels(i + 1)) && vps_is_coruh_variance(ws.labels(j));
  if (!coded) {
    eht_add(errh, {.message = "components " + i2s(i) + " : " + i2s(j) + " [" + vps_trim(ws.labels(i)) + " : " +
                              vps_trim(ws.labels(j)) + "] are not recognised as a complete CORUH structure",
                   .etype = etype_error,
                   .location = 2});
    return 2;
  }
  const double rho = ws.theta(i);
  // Indexed from 1 like the variances; element 0 is unused.
  std::vector<double> sd(static_cast<std::size_t>(d + 1), 0.0);
  // Every variance is checked before the first append, so a refusal here leaves the working set
  // unchanged. A zero must be refused because the derivatives below divide by the standard
  // deviations.
  for (i64 r = 1; r <= d; ++r) {
    const double s2 = ws.theta(i + r);
    if (s2 == 0.0) {
      eht_add(errh, {.message = "SQRT(0) of component " + i2s(i + r) + " (" + vps_display(ws.labels(i + r)) +
                                ") has no standard error: the CORUH structure is not converted",
                     .etype = etype_error,
                     .location = 2});
      return 2;
    }
    if (s2 < 0.0)
      eht_add(errh, {.message = "SQRT(" + fformat("(f13.4)", {s2}) + ") is invalid,  sign is ignored",
                     .etype = etype_error,
                     .location = 2});
    sd[static_cast<std::size_t>(r)] = std::sqrt(std::abs(s2));
  }
  const i64 m = ws.n;
  for (i64 r = 1; r <= d; ++r) {
    for (i64 s = 1; s <= r; ++s) {
      const double sr = sd[static_cast<std::size_t>(r)], ss = sd[static_cast<std::size_t>(s)];
      bool ok = false;
      if (r == s) {
        // A diagonal element is the variance parameter itself, with derivative 1, and keeps its
        // sign even when negative.
        ok = vps_append(errh, ws, ws.theta(i + r), {{i + r, 1.0}});
      } else {
        // The derivatives are for rho, s2_r and s2_s in turn. With rho = 0.5, s2_r = 9 and s2_s =
        // 4 the element is 3 and they are 6, 1/6 and 0.375.
        ok = vps_append(errh, ws, rho * sr * ss,
                        {{i, sr * ss}, {i + r, rho * ss / (2.0 * sr)}, {i + s, rho * sr / (2.0 * ss)}});
      }
      if (!ok) return 0;
      ws.labels(ws.n) = vps_label(label);
    }
  }
  element_rows(errh, ws, m + 1, ws.n);
  return 0;
}

}  // namespace tarvex
