// Bodies of the helpers declared in relationship_file_writers.hpp.
#include "relationship_file_writers.hpp"

namespace tarvex::test {

// Builds dense relationship matrices, writes them as text or binary lower triangles, and computes
// from the same matrices the reference values a test compares with. The matrices are taken as
// symmetric: the writers put out only elements with column at most row. The REML reference passes
// gblup_model as a builder to reml_maximum, then evaluates the model once more at the maximum for
// its likelihood and BLUPs.
Mat tabular_relationship(const std::vector<int>& sire, const std::vector<int>& dam) {
  const i64 n = static_cast<i64>(sire.size());
  Mat A(n, n);
  for (i64 i = 1; i <= n; ++i) {
    const int s = sire[static_cast<std::size_t>(i - 1)], d = dam[static_cast<std::size_t>(i - 1)];
    for (i64 j = 1; j < i; ++j) {
      // Parents precede i, so A(j, s) and A(j, d) are already filled, on either side of the
      // diagonal. For full sibs of unrelated, non-inbred parents this gives 0.5 (0.5 + 0.5) = 0.5.
      const double v = 0.5 * ((s > 0 ? A(j, s) : 0.0) + (d > 0 ? A(j, d) : 0.0));
      A(i, j) = A(j, i) = v;
    }
    // Half the parents' relationship is the inbreeding: full-sib parents with A(s, d) = 0.5 give
    // 1.25.
    A(i, i) = 1.0 + (s > 0 && d > 0 ? 0.5 * A(s, d) : 0.0);
  }
  return A;
}

Mat inverse(const Mat& G) {
  const i64 n = G.rows;
  Mat a = G, inv = Mat::identity(n);
  for (i64 c = 1; c <= n; ++c) {
    // There is no row exchange, so each pivot must be nonzero; positive definiteness ensures that.
    // It is copied because the loop overwrites a(c, c).
    const double p = a(c, c);
    for (i64 j = 1; j <= n; ++j) {
      a(c, j) /= p;
      inv(c, j) /= p;
    }
    for (i64 i = 1; i <= n; ++i) {
      if (i == c) continue;
      // Copied first, since the loop turns a(i, c) into zero at j = c while later columns still
      // need the factor.
      const double f = a(i, c);
      for (i64 j = 1; j <= n; ++j) {
        a(i, j) -= f * a(c, j);
        inv(i, j) -= f * inv(c, j);
      }
    }
  }
  return inv;
}

std::string full(double x) {
  char buf[40];
  // Seventeen significant digits are enough for a double to be read back to the same bits.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

void write_text_dense(const std::string& file, const Mat& A, const std::string& header) {
  std::ofstream out(file);
  if (!header.empty()) out << header << "\n";
  for (i64 i = 1; i <= A.rows; ++i) {
    // Long rows wrap after every fourth value, so a row of 6 takes two lines, of 4 and 2 values.
    for (i64 j = 1; j <= i; ++j) out << full(A(i, j)) << (j % 4 == 0 && j < i ? "\n" : " ");
    out << "\n";
  }
}

void write_text_sparse(const std::string& file, const Mat& A, const std::string& header) {
  std::ofstream out(file);
  if (!header.empty()) out << header << "\n";
  // A zero off the diagonal is left out, but the diagonal is written even when zero, so every row
  // appears in the file.
  for (i64 i = 1; i <= A.rows; ++i)
    for (i64 j = 1; j <= i; ++j)
      if (A(i, j) != 0.0 || i == j) out << i << " " << j << " " << full(A(i, j)) << "\n";
}

void put_record(std::ofstream& out, const std::vector<unsigned char>& payload) {
  const std::int32_t len = static_cast<std::int32_t>(payload.size());
  out.write(reinterpret_cast<const char*>(&len), 4);
  out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  out.write(reinterpret_cast<const char*>(&len), 4);
}

void write_rgrm(const std::string& file, const Mat& A) {
  std::ofstream out(file, std::ios::binary);
  // The order is a float like the elements, so the file is one run of 4-byte values: element (i,
  // j) sits at position i(i - 1)/2 + j, with the order at 0. Element (3, 2) is at 5.
  const float n = static_cast<float>(A.rows);
  out.write(reinterpret_cast<const char*>(&n), 4);
  for (i64 i = 1; i <= A.rows; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const float x = static_cast<float>(A(i, j));
      out.write(reinterpret_cast<const char*>(&x), 4);
    }
}

Mat rounded_to_float(const Mat& A) {
  Mat B = A;
  for (double& x : B.v) x = static_cast<double>(static_cast<float>(x));
  return B;
}

double log_det(const Mat& A) {
  // Cholesky: log|A| = 2 sum log L_jj.
  const i64 n = A.rows;
  Mat L(n, n);
  double s2 = 0.0;
  for (i64 j = 1; j <= n; ++j) {
    double s = A(j, j);
    // What is left in s must be positive; a negative value would make the square root, and the
    // result, NaN.
    for (i64 k = 1; k < j; ++k) s -= L(j, k) * L(j, k);
    L(j, j) = std::sqrt(s);
    s2 += 2.0 * std::log(L(j, j));
    for (i64 i = j + 1; i <= n; ++i) {
      double t = A(i, j);
      for (i64 k = 1; k < j; ++k) t -= L(i, k) * L(j, k);
      L(i, j) = t / L(j, j);
    }
  }
  return s2;
}

Reml_model gblup_model(const std::vector<double>& y, const std::vector<double>& id, i64 ids, const Mat& G,
                       const std::vector<double>& th) {
  const i64 n = static_cast<i64>(y.size());
  Reml_model m;
  m.y = y;
  m.X = Mat(n, 1);
  Mat Z(n, ids);
  for (i64 i = 1; i <= n; ++i) {
    m.X(i, 1) = 1.0;
    Z(i, static_cast<i64>(id[static_cast<std::size_t>(i - 1)])) = 1.0;
  }
  Mat Gs = G;
  for (double& x : Gs.v) x *= th[0];
  // V is linear in th[0], so the derivative is the unscaled G while the covariance is the scaled
  // copy.
  m.random.push_back({.Z = Z, .G = Gs, .dG = {G}});
  m.R = th[1] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

Gblup_reference gblup_dense_reml(const std::vector<double>& y, const std::vector<double>& id, i64 ids, const Mat& G,
                                 std::vector<double> start) {
  const auto build = [&](const std::vector<double>& th) { return gblup_model(y, id, ids, G, th); };
  Gblup_reference ref;
  ref.theta = reml_maximum(build, std::move(start), [](const std::vector<double>& t) { return t[0] > 0 && t[1] > 0; });
  const Reml_result r = reml_evaluate(build(ref.theta));
  ref.loglik = r.loglik;
  // Row 1 of the solution is the mean, so genotype k is in row 1 + k.
  for (i64 k = 1; k <= ids; ++k) ref.blup.push_back(r.solution(1 + k, 1));
  return ref;
}

}  // namespace tarvex::test
