// Bodies of the helpers declared in dense_support.hpp.
#include "dense_support.hpp"

namespace tarvex::test {

Mat zeros(std::size_t r, std::size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }

Mat identity(std::size_t n) {
  Mat m = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) m[i][i] = 1.0;
  return m;
}

Mat transpose(const Mat& a) {
  // The column count comes from a[0], so a must have at least one row.
  Mat t = zeros(a[0].size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

Mat mul(const Mat& a, const Mat& b) {
  Mat c = zeros(a.size(), b[0].size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k) {
      // Row k of b is added to row i of c scaled by this entry, so a zero, common in indicator and
      // diagonal matrices, skips a whole row.
      const double x = a[i][k];
      if (x == 0.0) continue;
      for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += x * b[k][j];
    }
  return c;
}

Mat add(const Mat& a, const Mat& b, double sb) {
  Mat c = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) c[i][j] += sb * b[i][j];
  return c;
}

double trace(const Mat& a) {
  double t = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) t += a[i][i];
  return t;
}

Mat inverse(Mat a) {
  const std::size_t n = a.size();
  // Row operations that reduce a to the identity are repeated on r, which therefore ends as the
  // inverse.
  Mat r = identity(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    // Rows above k already hold finished pivots, so the search starts below them.
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(a[i][k]) > std::abs(a[piv][k])) piv = i;
    std::swap(a[k], a[piv]);
    std::swap(r[k], r[piv]);
    // Copied first because a[k][k] becomes 1 at j == k while later columns still need the divisor.
    const double p = a[k][k];
    for (std::size_t j = 0; j < n; ++j) {
      a[k][j] /= p;
      r[k][j] /= p;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      // Likewise copied, since a[i][k] is cleared partway through the row.
      const double m = a[i][k];
      if (m == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        a[i][j] -= m * a[k][j];
        r[i][j] -= m * r[k][j];
      }
    }
  }
  return r;
}

Array1<double> pack(const Mat& a, std::size_t pad) {
  const std::int64_t n = static_cast<std::int64_t>(a.size() + pad);
  // A 2 x 2 matrix with pad 1 gives n = 3 and 6 elements, with a[0][0] stored at (2, 2); an empty
  // one still gets one element.
  Array1<double> p(1, std::max<std::int64_t>(n * (n + 1) / 2, 1), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      p(packed_lower(static_cast<std::int64_t>(i + pad + 1), static_cast<std::int64_t>(j + pad + 1))) = a[i][j];
  return p;
}

Mat unpack(const Array1<double>& p, std::size_t n) {
  // Each packed element fills both (i, j) and (j, i), and no padding is skipped.
  Mat a = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      a[i][j] = a[j][i] = p(packed_lower(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(j + 1)));
  return a;
}

}  // namespace tarvex::test
