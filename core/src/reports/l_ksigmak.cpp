// l_ksigmak: quadratic forms k_m S_IJ k_n' of coefficient vectors and the
// blocks of a symmetric matrix S held as a run of components (its lower
// triangle by rows). Each form is a linear function of the components of
// S, so it is appended with vccalc1, which gives its exact variance.
#include <cmath>
#include <string>

#include "reports/new_vcfunc.hpp"
#include "reports/vccalc.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Turns a range of coefficient vectors and a run of matrix components into a series of derived
// values. The run's length fixes the order d of S, the vectors' common length p cuts S into b by b
// blocks, and the loops at the end call one() for each wanted pair of block and vectors. That step
// writes the form as weights on the stored components, has vccalc1 append it to ws, then labels
// and reports the new entry, so ws.n moves on as the work proceeds.
std::string i2s(i64 v) { return to_string_integer_i8b(v); }

}  // namespace

// Vectors ki..kj are applied to the components i2..j2; a positive di asks for the diagonal of the
// result alone. A failure part way stops the work, and forms already appended stay in ws.
void l_ksigmak(Error_handler& errh, Vpredict_set& ws, i64 ki, i64 kj, i64 i2, i64 j2, i64 di,
               const std::string& label) {
  const i64 c = j2 - i2 + 1;
  // For a full triangle 2c = d(d + 1), which lies between d squared and (d + 1) squared, so
  // truncating the root gives d. Six components give 3 and pass the test below; five also give 3,
  // but 3 * 4 / 2 is 6, so they are refused.
  const auto d = static_cast<i64>(std::sqrt(static_cast<float>(2 * c)));
  if (d * (d + 1) / 2 != c) {
    eht_add(errh, {.message = "VPREDICT M = k S k' error: matrix not of valid size/shape: US with " + i2s(d) + " rows",
                   .etype = etype_error,
                   .location = 2});
    return;
  }
  const i64 mk = kj - ki + 1;
  const auto p = static_cast<i64>(ws.kstore(1, ki));
  // Every vector of the range is read with the first one's length, so they
  // must agree.
  for (i64 m = ki + 1; m <= kj; ++m) {
    if (static_cast<i64>(ws.kstore(1, m)) != p) {
      eht_add(errh, {.message = "VPREDICT M = k S k' error: coefficient vector " + i2s(m) + " has " +
                                i2s(static_cast<i64>(ws.kstore(1, m))) + " elements, vector " + i2s(ki) + " has " +
                                i2s(p),
                     .etype = etype_error,
                     .location = 2});
      return;
    }
  }
  const i64 b = p > 0 ? d / p : 0;
  if (b * p != d) {
    eht_add(errh, {.message = "VPREDICT M = k S k' error: " + i2s(d) + " rows in Sigma not a multple of " + i2s(p) +
                              " elements in K",
                   .etype = etype_error,
                   .location = 2});
  }
  if (b == 0) return;
  const std::string K = vps_display(ws.klabels(ki));
  const std::string L = vps_display(ws.labels(i2));
  const std::string P = i2s(p);
  const std::string N = i2s(mk * b);
  const bool diag_only = di > 0;
  if (ws.table != nullptr) {
    Output_table& t = *ws.table;
    if (mk == 1 && b == 1) {
      ott_insert_text(t, errh, "Calculating k S k'  where k is " + K + " and S is " + L);
    } else if (mk == 1 && diag_only) {
      ott_insert_text(t, errh, "Calculating k S_ii k'  where k (" + K + ") is applied to each diagonal block (ii) of S (" +
                                   L + ")");
    } else if (mk == 1) {
      ott_insert_text(t, errh, "Calculating k S_ij k'  where k (" + K + ") is applied to each (" + P + "x" + P +
                                   ") block (ij) of S (" + L + ")");
    } else if (b == 1 && diag_only) {
      ott_insert_text(t, errh, "Calculating k_m S k_m'  for " + i2s(mk) + " row vectors (k, " + K + "...) and matrix S (" +
                                   L + ")");
    } else if (b == 1) {
      ott_insert_text(t, errh, "Calculating k_m S k_n'  for " + i2s(mk) + " row vectors (k, " + K + "...) and matrix S (" +
                                   L + ")");
    } else if (diag_only) {
      ott_insert_text(t, errh, "Calculating k_m S_ii k_m'  where " + i2s(mk) + " row vectors (k, " + K +
                                   ") are applied to each diagonal block (ii) of S (" + L + "...)");
      ott_insert_text(t, errh, "giving the diagonal of the (" + N + "x" + N + ") result");
    } else {
      ott_insert_text(t, errh, "Calculating k_m S_ij k_n'  where " + i2s(mk) + " row vectors (k, " + K +
                                   "...) are applied to each (" + P + "x" + P + ") block (ij) of S (" + L + "...)");
      ott_insert_text(t, errh, "giving lower triangle of (" + N + "x" + N + ") result");
    }
    if (errh.terminate) return;
  }
  // Row 1 of a kstore column holds the vector's length, so element x sits in row x + 1; m counts
  // from 1 within the range.
  auto kv = [&](i64 m, i64 x) { return ws.kstore(x + 1, ki + m - 1); };
  // With i2 = 5, row 3 and column 2 of S give 4 + 3 + 2 = 9. A column beyond the row would land on
  // another row's component.
  auto element = [&](i64 r, i64 s) { return i2 - 1 + r * (r - 1) / 2 + s; };  // s <= r
  auto suffix = [&](i64 I, i64 J, i64 m, i64 n) -> std::string {
    if (mk == 1 && b == 1) return "";
    if (mk == 1) return diag_only ? " i = " + i2s(I) : " i = " + i2s(I) + " j = " + i2s(J);
    if (b == 1) return diag_only ? " m = " + i2s(m) : " m = " + i2s(m) + " n = " + i2s(n);
    return diag_only ? " i = " + i2s(I) + " m = " + i2s(m)
                     : " i = " + i2s(I) + " m = " + i2s(m) + " j = " + i2s(J) + " n = " + i2s(n);
  };
  auto one = [&](i64 I, i64 J, i64 m, i64 n) -> bool {
    Array1<double> k;
    // Sized afresh on every call because ws.n grows with each form; the zeros leave components
    // outside the block without weight.
    if (!k.try_allocate(1, ws.n + 1, 0.0)) {
      eht_add_alloc_fail(errh, ws.n + 1);
      return false;
    }
    for (i64 r = 1; r <= p; ++r) {
      const i64 R = (I - 1) * p + r;
      // A block below the diagonal is stored whole, so each of its components takes a single
      // product.
      if (I > J) {
        for (i64 s = 1; s <= p; ++s) k(element(R, (J - 1) * p + s)) = kv(m, r) * kv(n, s);
      } else {
        // A diagonal block stores just one of each symmetric pair, so that component carries both
        // products. For k_m = (1, 2) and k_n = (3, 4) its weight is 2 * 3 + 1 * 4 = 10, beside 3
        // and 8 on the diagonal.
        for (i64 s = 1; s < r; ++s) k(element(R, (J - 1) * p + s)) = kv(m, r) * kv(n, s) + kv(m, s) * kv(n, r);
        k(element(R, R)) = kv(m, r) * kv(n, r);
      }
    }
    if (!vccalc1(errh, ws, k)) return false;
    ws.labels(ws.n) = vps_label(label);
    const double var = l_cov(ws, ws.n, ws.n);
    vps_row(errh, ws, ws.n, vps_trim(label) + suffix(I, J, m, n), ws.theta(ws.n), vps_signed_sqrt(var),
            var < 0.0 ? "Negative!" : "");
    return !errh.terminate;
  };
  // Result row (I - 1) * mk + m is finished before the next begins, so the full result is appended
  // as a lower triangle by rows, the layout S itself has. Two vectors and two blocks give 10
  // values, or 4 with diag_only.
  for (i64 I = 1; I <= b; ++I) {
    for (i64 m = 1; m <= mk; ++m) {
      if (!diag_only)
        for (i64 J = 1; J < I; ++J)
          for (i64 n = 1; n <= mk; ++n)
            if (!one(I, J, m, n)) return;
      // Within a diagonal block n stops at m, since the form with m and n exchanged is equal.
      for (i64 n = diag_only ? m : 1; n <= m; ++n)
        if (!one(I, I, m, n)) return;
    }
  }
}

}  // namespace tarvex
