// Bodies of the helpers declared in reml_reference.hpp.
#include "reml_reference.hpp"

namespace tarvex::test {

// The products below walk the row-major storage directly: the sanitised test
// build checks every element access, which made the engine's n³ loops the
// slowest part of the suite. The order of the operations is that of the
// element-wise loops, so the results are the same to the bit.
Mat transpose(const Mat& a) {
  Mat t(a.cols, a.rows);
  const double* pa = a.v.data();
  double* pt = t.v.data();
  for (i64 i = 0; i < a.rows; ++i)
    for (i64 j = 0; j < a.cols; ++j) pt[j * a.rows + i] = pa[i * a.cols + j];
  return t;
}

Mat operator*(const Mat& a, const Mat& b) {
  assert(a.cols == b.rows);
  Mat c(a.rows, b.cols);
  const double* pa = a.v.data();
  const double* pb = b.v.data();
  double* pc = c.v.data();
  for (i64 i = 0; i < a.rows; ++i) {
    double* ci = pc + i * b.cols;
    for (i64 k = 0; k < a.cols; ++k) {
      const double x = pa[i * a.cols + k];
      // Skipping zeros saves the whole inner loop for design and diagonal matrices. It also means
      // that an infinity or NaN in b does not spread through a zero in a.
      if (x == 0.0) continue;
      const double* bk = pb + k * b.cols;
      for (i64 j = 0; j < b.cols; ++j) ci[j] += x * bk[j];
    }
  }
  return c;
}

Mat operator+(Mat a, const Mat& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  for (std::size_t k = 0; k < a.v.size(); ++k) a.v[k] += b.v[k];
  return a;
}

Mat operator-(Mat a, const Mat& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  for (std::size_t k = 0; k < a.v.size(); ++k) a.v[k] -= b.v[k];
  return a;
}

Mat operator*(double s, Mat a) {
  for (double& x : a.v) x *= s;
  return a;
}

double trace(const Mat& a) {
  double t = 0.0;
  for (i64 i = 1; i <= std::min(a.rows, a.cols); ++i) t += a(i, i);
  return t;
}

double trace_of_product(const Mat& a, const Mat& b) {
  assert(a.cols == b.rows);
  const double* pa = a.v.data();
  const double* pb = b.v.data();
  double t = 0.0;
  for (i64 i = 0; i < std::min(a.rows, b.cols); ++i) {
    double d = 0.0;
    for (i64 k = 0; k < a.cols; ++k) {
      const double x = pa[i * a.cols + k];
      if (x == 0.0) continue;
      d += x * pb[k * b.cols + i];
    }
    t += d;
  }
  return t;
}

double quadratic(const Mat& x, const Mat& a, const Mat& y) {
  return (transpose(x) * a * y)(1, 1);
}

Mat kron(const Mat& a, const Mat& b) {
  // Each a(i, j) scales a full copy of b. With a 2 × 2 b, row i = 2 of a and row k = 1 of b meet
  // in row 3 of the result.
  Mat c(a.rows * b.rows, a.cols * b.cols);
  for (i64 i = 1; i <= a.rows; ++i)
    for (i64 j = 1; j <= a.cols; ++j)
      for (i64 k = 1; k <= b.rows; ++k)
        for (i64 l = 1; l <= b.cols; ++l) c((i - 1) * b.rows + k, (j - 1) * b.cols + l) = a(i, j) * b(k, l);
  return c;
}

Mat ar1_matrix(i64 n, double rho, int derivative) {
  assert(derivative >= 0 && derivative <= 2);
  Mat m(n, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      const double e = std::fabs(static_cast<double>(i - j));
      // The guards below return zero where the derivative vanishes; without them rho = 0 would
      // give 0 times infinity, a NaN. At lag 3 and rho = 0.5 the value and two derivatives are
      // 0.125, 0.75 and 3.
      if (derivative == 0) m(i, j) = std::pow(rho, e);
      else if (derivative == 1) m(i, j) = e < 1.0 ? 0.0 : e * std::pow(rho, e - 1.0);
      else m(i, j) = e < 2.0 ? 0.0 : e * (e - 1.0) * std::pow(rho, e - 2.0);
    }
  return m;
}

Mat hcat(const Mat& a, const Mat& b) {
  // These returns come before the row check, so a matrix without columns can start an accumulation
  // whatever its row count.
  if (a.cols == 0) return b;
  if (b.cols == 0) return a;
  assert(a.rows == b.rows);
  Mat c(a.rows, a.cols + b.cols);
  for (i64 i = 1; i <= a.rows; ++i) {
    for (i64 j = 1; j <= a.cols; ++j) c(i, j) = a(i, j);
    for (i64 j = 1; j <= b.cols; ++j) c(i, a.cols + j) = b(i, j);
  }
  return c;
}

Mat block_diagonal(const Mat& a, const Mat& b) {
  // The off-diagonal blocks keep the zeros of the constructor, and a 0 × 0 operand leaves the
  // other matrix unchanged.
  Mat c(a.rows + b.rows, a.cols + b.cols);
  for (i64 i = 1; i <= a.rows; ++i)
    for (i64 j = 1; j <= a.cols; ++j) c(i, j) = a(i, j);
  for (i64 i = 1; i <= b.rows; ++i)
    for (i64 j = 1; j <= b.cols; ++j) c(a.rows + i, a.cols + j) = b(i, j);
  return c;
}

Symmetric_eigen symmetric_eigen(const Mat& a) {
  assert(a.rows == a.cols);
  const blas_int n = static_cast<blas_int>(a.rows);
  Symmetric_eigen e;
  e.values.assign(static_cast<std::size_t>(a.rows), 0.0);
  // LAPACK wants a leading dimension of at least 1, so order zero returns early, with no values
  // and a 0 × 0 vectors matrix.
  if (n == 0) return e;
  // Symmetric row-major = column-major; dsyev returns the vectors column-major.
  std::vector<double> w = a.v;
  // A work length of -1 makes the first dsyev call a query: it only stores the best workspace size
  // in `query`. The second call does the decomposition and overwrites w with the vectors.
  blas_int lwork = -1, info = 0;
  double query = 0.0;
  dsyev_("V", "L", &n, w.data(), &n, e.values.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<blas_int>(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, w.data(), &n, e.values.data(), work.data(), &lwork, &info, 1, 1);
  assert(info == 0);
  e.vectors = Mat(a.rows, a.rows);
  // Copies the column-major vectors into row-major storage, so that column j belongs to values[j -
  // 1].
  for (i64 j = 1; j <= a.rows; ++j)
    for (i64 i = 1; i <= a.rows; ++i)
      e.vectors(i, j) = w[static_cast<std::size_t>((j - 1) * a.rows + (i - 1))];
  return e;
}

Mat symmetric_pinv(const Mat& a) {
  const Symmetric_eigen e = symmetric_eigen(a);
  double big = 0.0;
  for (double x : e.values) big = std::fmax(big, std::fabs(x));
  const i64 n = a.rows;
  Mat g(n, n);
  const double* pv = e.vectors.v.data();
  double* pg = g.v.data();
  for (i64 k = 0; k < n; ++k) {
    const double l = e.values[static_cast<std::size_t>(k)];
    // The comparison includes equality so that an all-zero matrix, where big is 0, skips every
    // eigenvalue and yields a zero inverse instead of dividing by zero.
    if (std::fabs(l) <= reml_rank_tolerance * big) continue;
    for (i64 i = 0; i < n; ++i) {
      const double vik = pv[i * n + k];
      double* gi = pg + i * n;
      for (i64 j = 0; j < n; ++j) gi[j] += vik * pv[j * n + k] / l;
    }
  }
  return g;
}

double symmetric_logdet(const Mat& a) {
  const Symmetric_eigen e = symmetric_eigen(a);
  double big = 0.0;
  for (double x : e.values) big = std::fmax(big, std::fabs(x));
  // An empty or all-zero matrix gives 0. Eigenvalues 4, 1 and 1e-12 give log 4, because the last
  // lies below the cut of 4e-10. Signs are dropped, so a negative eigenvalue does not show in the
  // result.
  double s = 0.0;
  for (double x : e.values)
    if (std::fabs(x) > reml_rank_tolerance * big) s += std::log(std::fabs(x));
  return s;
}

i64 reml_parameter_count(const Reml_model& m) {
  // The count must equal the size of Vdot in reml_evaluate, which takes one matrix from each dG
  // and dR.
  i64 n = static_cast<i64>(m.dR.size());
  for (const auto& t : m.random) n += static_cast<i64>(t.dG.size());
  return n;
}

Reml_result reml_evaluate(const Reml_model& m) {
  const i64 n = static_cast<i64>(m.y.size());
  assert(m.R.rows == n && m.R.cols == n);
  assert(m.X.cols == 0 || m.X.rows == n);
  Reml_result r;
  const Mat y = Mat::column(m.y);

  // V and the V̇ in parameter order.
  r.V = m.R;
  // Both grow term by term in the same order, so column k of Z and row k of G refer to the same
  // random effect.
  Mat Z(n, 0), G(0, 0);
  for (const auto& t : m.random) {
    assert(t.Z.rows == n && t.G.rows == t.Z.cols);
    r.V = r.V + t.Z * t.G * transpose(t.Z);
    for (const Mat& d : t.dG) r.Vdot.push_back(t.Z * d * transpose(t.Z));
    Z = hcat(Z, t.Z);
    G = block_diagonal(G, t.G);
  }
  // The residual derivatives go last; this fixes the parameter order that scores, ai and the theta
  // of reml_maximum share.
  for (const Mat& d : m.dR) r.Vdot.push_back(d);

  r.Vinv = symmetric_pinv(r.V);
  r.logdet_V = symmetric_logdet(r.V);
  // A model without fixed effects may hold a 0 × 0 X; it is given n rows here so that the products
  // below pass their dimension checks.
  Mat X = m.X.cols == 0 ? Mat(n, 0) : m.X;
  const Mat VinvX = r.Vinv * X;
  const Mat XVX = transpose(X) * VinvX;
  const Mat XVXg = symmetric_pinv(XVX);
  r.logdet_XVX = symmetric_logdet(XVX);
  {
    // The rank uses the same cut as symmetric_pinv and symmetric_logdet, so it counts just the
    // eigenvalues that those two keep.
    const Symmetric_eigen e = symmetric_eigen(XVX);
    double big = 0.0;
    for (double x : e.values) big = std::fmax(big, std::fabs(x));
    for (double x : e.values)
      if (std::fabs(x) > reml_rank_tolerance * big) ++r.rank_X;
  }
  // P removes the fixed effects (P X = 0). The generalised inverse gives the same P when columns
  // of X are dependent.
  r.P = r.Vinv - VinvX * XVXg * transpose(VinvX);
  r.Py = r.P * y;
  r.yPy = (transpose(y) * r.Py)(1, 1);
  r.loglik = -0.5 * (r.logdet_V + r.logdet_XVX + r.yPy);

  const i64 np = static_cast<i64>(r.Vdot.size());
  r.scores.assign(static_cast<std::size_t>(np), 0.0);
  r.ai = Mat(np, np);
  std::vector<Mat> q;  // working variates V̇_i P y
  for (i64 i = 1; i <= np; ++i) {
    const Mat& vd = r.Vdot[static_cast<std::size_t>(i - 1)];
    // V̇_i P y is kept because it serves twice: its product with P y is the quadratic part of the
    // score, and pairs of them around P make up the AI matrix.
    q.push_back(vd * r.Py);
    r.scores[static_cast<std::size_t>(i - 1)] =
        -0.5 * trace_of_product(r.P, vd) + 0.5 * (transpose(r.Py) * q.back())(1, 1);
  }
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j)
      r.ai(i, j) = 0.5 * quadratic(q[static_cast<std::size_t>(i - 1)], r.P,
                                   q[static_cast<std::size_t>(j - 1)]);

  // Mixed-model equations.
  r.W = hcat(X, Z);
  const Mat Rinv = symmetric_pinv(m.R);
  r.logdet_R = symmetric_logdet(m.R);
  r.logdet_G = G.rows == 0 ? 0.0 : symmetric_logdet(G);
  r.C = transpose(r.W) * Rinv * r.W;
  if (G.rows > 0) {
    const Mat Ginv = symmetric_pinv(G);
    // The random effects follow the fixed ones in W, so G⁻¹ is shifted by X.cols: with two fixed
    // columns, its element (1, 1) is added to C(3, 3).
    for (i64 i = 1; i <= G.rows; ++i)
      for (i64 j = 1; j <= G.rows; ++j) r.C(X.cols + i, X.cols + j) += Ginv(i, j);
  }
  r.Cinv = symmetric_pinv(r.C);
  r.logdet_C = symmetric_logdet(r.C);
  r.rhs = transpose(r.W) * Rinv * y;
  r.solution = r.Cinv * r.rhs;
  // yPy is the value from the V route, so comparing this with loglik tests the determinants and
  // not the quadratic form.
  r.loglik_mme = -0.5 * (r.logdet_C + r.logdet_R + r.logdet_G + r.yPy);
  return r;
}

std::vector<double> reml_loglik_gradient_fd(const std::function<Reml_model(const std::vector<double>&)>& build,
                                            const std::vector<double>& theta, double h) {
  std::vector<double> g(theta.size(), 0.0);
  for (std::size_t i = 0; i < theta.size(); ++i) {
    // With h = 1e-5 a parameter of 250 moves by 0.0025 and one of 0.01 by 1e-5. `build` has to
    // accept theta shifted both ways.
    const double step = h * std::fmax(std::fabs(theta[i]), 1.0);
    std::vector<double> up = theta, down = theta;
    up[i] += step;
    down[i] -= step;
    g[i] = (reml_evaluate(build(up)).loglik - reml_evaluate(build(down)).loglik) / (2.0 * step);
  }
  return g;
}

std::vector<double> reml_maximum(const std::function<Reml_model(const std::vector<double>&)>& build,
                                 std::vector<double> theta,
                                 const std::function<bool(const std::vector<double>&)>& inside, double tolerance) {
  const std::size_t np = theta.size();
  for (int it = 0; it < 200; ++it) {
    const Reml_result r = reml_evaluate(build(theta));
    // The pseudo-inverse gives no step in a direction without information, where a plain inverse
    // would fail.
    const Mat inv = symmetric_pinv(r.ai);
    std::vector<double> step(np, 0.0);
    for (std::size_t i = 0; i < np; ++i)
      for (std::size_t j = 0; j < np; ++j)
        step[i] += inv(static_cast<i64>(i + 1), static_cast<i64>(j + 1)) * r.scores[j];
    // No step that stays inside and keeps the likelihood: theta is the
    // maximum within the parameter space as far as Fisher scoring can tell.
    std::vector<double> next = theta;
    // Tries up to 20 step lengths, from 1 down to 2^-19. If none is accepted, next stays equal to
    // theta, the change is zero and the search ends below.
    for (double t = 1.0; t > 1e-6; t /= 2.0) {
      std::vector<double> trial = theta;
      for (std::size_t i = 0; i < np; ++i) trial[i] += t * step[i];
      // `inside` is asked first, so that no model is built from a trial outside the parameter
      // space. The slack of 1e-12 lets through a drop due to rounding near the top, and a NaN
      // likelihood fails the comparison and halves the step.
      if ((!inside || inside(trial)) && reml_evaluate(build(trial)).loglik >= r.loglik - 1e-12) {
        next = trial;
        break;
      }
    }
    // The change is absolute for parameters up to 1 in size and relative above, so a variance near
    // zero does not hold up the stop.
    double change = 0.0;
    for (std::size_t i = 0; i < np; ++i)
      change = std::max(change, std::fabs(next[i] - theta[i]) / std::max(1.0, std::fabs(theta[i])));
    theta = next;
    if (change < tolerance) break;
  }
  return theta;
}

}  // namespace tarvex::test
