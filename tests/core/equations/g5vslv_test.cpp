// The iterative solver against a Gaussian solve of the same equations
// written here: random mixed models (dense fixed block, sparse random terms)
// by Gauss-Seidel, relaxed Gauss-Seidel and conjugate gradients give the
// solutions, y'R^-1y - b'r, the per-term sums and sigma2 = that / nu, with
// nu lowered by the fixed terms' ranks. Also: a system that is all dense, a
// singular dense equation, the solve codes, the round limit, divergence,
// a zero sparse diagonal, no degrees of freedom and the user's stop marker.
// Equations folded out by zero specific variances of an extended
// factor-analytic term take no part; with their solutions given back
// (g5vwve) every solution is the BLUP of the dense extended model.
#include "equations/g5vslv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>

#include "../iteration/xfa_fold_support.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "mme_test_support.hpp"

namespace tarvex {
namespace {

using test::Dense;
using test::i64;

// The response is equation 1, the equations 2..neqd are dense and the rest sparse. Element 0 of
// each vector is a placeholder that lets terms and equations be indexed from 1.
struct Model {
  Dense c;
  i64 neqd = 1;
  std::vector<i64> term;  // term of each equation (index 1..n), 0 for the response
  std::vector<i64> sizes;  // equations of each term (index 1..nterm)
  std::vector<i64> classes;  // 0 fixed, 1 random
  i64 records = 0;
};

// Records with a response, fixed factors in the dense block, a covariate and
// random factors (sparse, lambda added to their diagonal).
Model mixed_model(std::mt19937_64& gen, i64 nrec, const std::vector<i64>& fixed, const std::vector<i64>& random,
                  double lambda) {
  Model m;
  m.records = nrec;
  m.term = {0, 0};
  m.sizes = {0};
  m.classes = {0};
  i64 n = 1;
  std::vector<i64> first;
  // The size is appended before the equations are numbered, so sizes.size() - 1 is already the
  // number of the new term. The first call gives term 1, starting at equation 2.
  auto add_term = [&](i64 size, i64 cls) {
    first.push_back(n + 1);
    m.sizes.push_back(size);
    m.classes.push_back(cls);
    for (i64 k = 0; k < size; ++k) m.term.push_back(static_cast<i64>(m.sizes.size()) - 1);
    n += size;
  };
  // Fixed factors, the covariate, then random factors. The record loop walks through first in this
  // same order, so the two must change together.
  for (i64 f : fixed) add_term(f, 0);
  add_term(1, 0);
  for (i64 r : random) add_term(r, 1);
  // Response, fixed levels and covariate: fixed factors of 3 and 2 levels give 1 + 5 + 1 = 7.
  m.neqd = 1 + std::accumulate(fixed.begin(), fixed.end(), i64{0}) + 1;
  m.c = test::dense_zero(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 r = 0; r < nrec; ++r) {
    std::vector<std::pair<i64, double>> row{{1, 10.0 + 2.0 * nd(gen)}};
    std::size_t t = 0;
    for (i64 f : fixed) row.push_back({first[t++] + std::uniform_int_distribution<i64>(0, f - 1)(gen), 1.0});
    row.push_back({first[t++], nd(gen)});
    for (i64 rl : random) row.push_back({first[t++] + std::uniform_int_distribution<i64>(0, rl - 1)(gen), 1.0});
    // Only the lower triangle is accumulated. The copy at the end fills the upper one, which the
    // Gaussian solve also reads.
    for (auto [i, vi] : row)
      for (auto [j, vj] : row)
        if (j <= i) m.c[i][j] += vi * vj;
  }
  // Skips the fixed factors and the covariate, so t is the place of the first random factor in
  // first.
  std::size_t t = fixed.size() + 1;
  for (i64 rl : random) {
    for (i64 k = 0; k < rl; ++k) m.c[first[t] + k][first[t] + k] += lambda;
    ++t;
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j < i; ++j) m.c[j][i] = m.c[i][j];
  return m;
}

// Gaussian solve of equations 2..n without those marked singular.
std::vector<double> gauss(const Dense& c, const std::vector<char>& singular) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  std::vector<i64> idx;
  for (i64 e = 2; e <= n; ++e)
    if (!singular[static_cast<std::size_t>(e)]) idx.push_back(e);
  const std::size_t k = idx.size();
  // The extra column holds the right-hand side, taken from the response column, so it is
  // eliminated along with the rest.
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) a[i][j] = c[idx[i]][idx[j]];
    a[i][k] = c[idx[i]][1];
  }
  // Partial pivoting swaps whole rows, including the right-hand side. The unknowns keep their
  // column order, so nothing has to be swapped back.
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t piv = col;
    for (std::size_t i = col + 1; i < k; ++i)
      if (std::abs(a[i][col]) > std::abs(a[piv][col])) piv = i;
    std::swap(a[col], a[piv]);
    for (std::size_t i = col + 1; i < k; ++i) {
      const double f = a[i][col] / a[col][col];
      for (std::size_t j = col; j <= k; ++j) a[i][j] -= f * a[col][j];
    }
  }
  std::vector<double> x(k);
  // The index is unsigned, so the test comes before the decrement: k = 3 visits 2, 1, 0 and k = 0
  // visits nothing.
  for (std::size_t r = k; r-- > 0;) {
    double v = a[r][k];
    for (std::size_t j = r + 1; j < k; ++j) v -= a[r][j] * x[j];
    x[r] = v / a[r][r];
  }
  // Equations left out as singular keep a solution of 0, as does the response.
  std::vector<double> b(static_cast<std::size_t>(n + 1), 0.0);
  for (std::size_t i = 0; i < k; ++i) b[static_cast<std::size_t>(idx[i])] = x[i];
  return b;
}

// Owns everything that g5vslv is given by pointer, so the results can be examined after the call.
struct Solved {
  Error_handler errh;
  test::Assembled as;
  Array2<i64> eqterm;
  Array1<double> termss, b, w;
  Array1<i64> ranks, sizes, flags, classes;
  double sigma2 = 0.0;
  i64 code = 0, nu = 0, status = -1, rounds = 0;
  // Messages come back in the order they were reported. Several tests rely on this to find the
  // announcement first and the final figures last.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (i64 i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
    return out;
  }
  // Looks for the text anywhere in a message, so a test can check one part of a longer line.
  bool has(std::string_view text) const {
    for (const std::string& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

void solve(Solved& r, const Model& m, i64 code, i64 nu) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  const i64 nterm = static_cast<i64>(m.sizes.size()) - 1;
  r.as = test::assemble(m.c, m.neqd);
  r.eqterm = Array2<i64>::sized(2, n);
  for (i64 e = 1; e <= n; ++e) r.eqterm(1, e) = m.term[static_cast<std::size_t>(e)];
  // The term arrays have at least one element, even for a model without terms.
  r.termss = Array1<double>::sized(std::max<i64>(nterm, 1));
  // Starting from 7 shows that the 0 expected for a singular equation is written by the solver and
  // is not left over from the start.
  r.b = Array1<double>::sized(n, 7.0);
  r.w = Array1<double>::sized(n);
  r.ranks = Array1<i64>::sized(std::max<i64>(nterm, 1));
  r.sizes = Array1<i64>::sized(std::max<i64>(nterm, 1));
  r.flags = Array1<i64>::sized(std::max<i64>(nterm, 1));
  r.classes = Array1<i64>::sized(std::max<i64>(nterm, 1));
  for (i64 t = 1; t <= nterm; ++t) {
    r.sizes(t) = m.sizes[static_cast<std::size_t>(t)];
    r.classes(t) = m.classes[static_cast<std::size_t>(t)];
  }
  // Both go in and come back changed: the code as the plain method and nu less the ranks of the
  // fixed terms. Tests therefore compare with the values they passed, not with these.
  r.code = code;
  r.nu = nu;
  g5vslv(r.errh, G5vslv_args{.xsmd = &r.as.xsmd, .store = &r.as.store, .NEQD = m.neqd, .NEQ = n, .nterm = nterm,
                             .term_sizes = &r.sizes, .eqterm = &r.eqterm, .termss = &r.termss, .ranks = &r.ranks,
                             .b = &r.b, .w = &r.w, .sigma2 = &r.sigma2, .solve_code = &r.code, .nu = &r.nu,
                             .term_flags = &r.flags, .term_classes = &r.classes, .special_class = 0,
                             .status = &r.status, .rounds = &r.rounds});
}

// Solutions, per-term sums, y'Py and sigma2 against the Gaussian solve.
void expect_solution(const Solved& r, const Model& m, const std::vector<char>& singular, double tol) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  // The reference leaves out the equations marked singular, so the caller must mark the ones the
  // solver dropped. Another choice among aliased equations gives other solutions.
  const std::vector<double> ref = gauss(m.c, singular);
  double bmax = 0.0;
  for (double v : ref) bmax = std::max(bmax, std::abs(v));
  // The error is measured against the largest solution, because a solution close to 0 has no
  // useful relative accuracy.
  for (i64 e = 2; e <= n; ++e) EXPECT_NEAR(r.b(e), ref[static_cast<std::size_t>(e)], tol * bmax) << "equation " << e;
  std::vector<double> termss(m.sizes.size(), 0.0);
  double ypy = m.c[1][1];
  for (i64 e = 2; e <= n; ++e) {
    if (singular[static_cast<std::size_t>(e)]) continue;
    const double q = ref[static_cast<std::size_t>(e)] * m.c[e][1];
    ypy -= q;
    termss[static_cast<std::size_t>(m.term[static_cast<std::size_t>(e)])] += q;
  }
  for (std::size_t t = 1; t < m.sizes.size(); ++t)
    EXPECT_NEAR(r.termss(static_cast<i64>(t)), termss[t], tol * m.c[1][1]) << "term " << t;
  // Multiplying by the solver's own nu gives back y'R^-1y - b'r, so this line tests sigma2 and
  // leaves the check of nu to the callers.
  EXPECT_NEAR(r.sigma2 * static_cast<double>(r.nu), ypy, tol * m.c[1][1]);
}

TEST(G5vslv, MethodsGiveTheGaussianSolution) {
  struct Case {
    const char* name;
    i64 code;
    i64 method;
    const char* announcement;
    double tol;  // Gauss-Seidel stops on the change of a round, not on the error
  };
  // A code can carry a round limit as well as a method. 2004 must come back as method 4, while the
  // limit of 2004 rounds is not reached here.
  const Case cases[] = {
      {"Gauss-Seidel", 0, 0, "solving mixed model equations by Gauss Seidel iteration", 1e-4},
      {"relaxed Gauss-Seidel", 2, 2,
       "solving mixed model equations by Gauss Seidel iteration, with relaxation factor  1.2", 1e-4},
      {"conjugate gradients", 4, 4, "solving mixed model equations by PCG iteration method", 1e-4},
      {"conjugate gradients with a round limit", 2004, 4, "solving mixed model equations by PCG iteration method",
       1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(41);
    const Model m = mixed_model(gen, 400, {3, 2}, {25, 40}, 4.0);
    Solved r;
    solve(r, m, c.code, m.records);
    ASSERT_FALSE(r.errh.terminate) << testing::PrintToString(r.messages());
    EXPECT_EQ(r.code, c.method);
    EXPECT_EQ(r.status, g5vslv_converged);
    ASSERT_GE(r.errh.count, 1);
    EXPECT_EQ(r.errh.message(1).message, c.announcement);
    // Fixed terms 3 + 2 levels and the covariate: one level of the second
    // factor is aliased with the first factor's sum, so the dense start
    // finds it singular.
    const std::vector<char> singular = [&] {
      // Takes the dropped equation from the solver itself, which sets its term to 0. The test
      // therefore does not depend on which level was found aliased.
      std::vector<char> s(m.c.size(), 0);
      for (i64 e = 2; e <= m.neqd; ++e) s[static_cast<std::size_t>(e)] = r.eqterm(1, e) == 0;
      return s;
    }();
    EXPECT_EQ(std::count(singular.begin(), singular.end(), 1), 1);
    // The fixed equations number 3 + 2 + 1 = 6, of which one is aliased, so 5 degrees of freedom
    // are used and 395 remain.
    EXPECT_EQ(r.nu, m.records - 5);
    expect_solution(r, m, singular, c.tol);
  }
}

TEST(G5vslv, AllDenseSystemIsSolvedDirectly) {
  std::mt19937_64 gen(3);
  // With no random factors neqd equals the number of equations, so nothing is left to iterate on.
  // The solve code 4 then has no visible effect.
  Model m = mixed_model(gen, 60, {4}, {}, 0.0);
  Solved r;
  solve(r, m, 4, m.records);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.errh.count, 0) << "no announcement without sparse equations";
  EXPECT_EQ(r.rounds, 0);
  EXPECT_EQ(r.nu, m.records - 5);
  // A direct solve has no stopping rule, so the tolerance can be far tighter than for the
  // iterative methods.
  expect_solution(r, m, std::vector<char>(m.c.size(), 0), 1e-11);
}

TEST(G5vslv, SingularDenseEquationLeavesItsTerm) {
  std::mt19937_64 gen(5);
  Model m = mixed_model(gen, 200, {3}, {30}, 2.0);
  // Equation 3 (second level of the fixed factor) holds almost nothing.
  const i64 e = 3;
  // Starting at column 1 clears the right-hand side too. The tiny diagonal set afterwards is then
  // all that is left of the equation.
  for (i64 j = 1; j < static_cast<i64>(m.c.size()); ++j) m.c[e][j] = m.c[j][e] = 0.0;
  m.c[e][e] = 1e-10;
  for (const i64 code : {i64{0}, i64{4}}) {
    SCOPED_TRACE(code);
    Solved r;
    solve(r, m, code, m.records);
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(r.eqterm(1, e), 0);
    // One of the three levels is gone, so the term has rank 2. With the covariate that takes 3
    // degrees of freedom.
    EXPECT_EQ(r.ranks(1), 2);
    EXPECT_EQ(r.b(e), 0.0);
    EXPECT_EQ(r.nu, m.records - 3);
    std::vector<char> singular(m.c.size(), 0);
    singular[e] = 1;
    expect_solution(r, m, singular, 1e-5);
  }
}

// A chain of random effects coupled to their neighbours: slow to converge.
Model chain(i64 n, double diag, double off) {
  Model m;
  // Equation 2 is the one dense equation and has no coupling to the chain, which fills equations
  // 3..n + 2.
  m.neqd = 2;
  m.term = {0, 0, 1};
  m.sizes = {0, 1};
  m.classes = {0, 0};
  m.records = 10 * n;
  m.c = test::dense_zero(n + 2);
  m.c[1][1] = 1e4;
  m.c[2][2] = 10.0 * static_cast<double>(n);
  m.c[2][1] = m.c[1][2] = 5.0;
  m.sizes.push_back(n);
  m.classes.push_back(1);
  for (i64 k = 3; k <= n + 2; ++k) {
    m.term.push_back(2);
    // With off = -1 the eigenvalues of the chain lie between diag - 2 and diag + 2. A diagonal
    // just above 2 is therefore nearly singular, and one below 2 makes a long chain indefinite.
    m.c[k][k] = diag;
    m.c[k][1] = m.c[1][k] = std::sin(static_cast<double>(k));
    // Equation 3 opens the chain and has no neighbour before it.
    if (k > 3) m.c[k][k - 1] = m.c[k - 1][k] = off;
  }
  return m;
}

TEST(G5vslv, RoundLimitIsAWarningWithItsFigures) {
  // The smallest eigenvalue is about 0.0001 and the largest about 4, a ratio near 40,000, so about
  // a hundred rounds are too few.
  const Model m = chain(3000, 2.0001, -1.0);
  for (const i64 code : {i64{101}, i64{104}}) {
    SCOPED_TRACE(code);
    Solved r;
    solve(r, m, code, m.records);
    EXPECT_FALSE(r.errh.terminate);
    EXPECT_EQ(r.status, g5vslv_round_limit);
    // The code is itself the limit: 101 stops after 101 rounds and 104 after 104.
    EXPECT_EQ(r.rounds, code);
    EXPECT_TRUE(r.has("iterative solution stopped at the round limit " + std::to_string(code) +
                      " before convergence: convergence measure "))
        << testing::PrintToString(r.messages());
    EXPECT_TRUE(r.has(", relative residual "));
    EXPECT_EQ(r.errh.message(r.errh.count).etype, etype_warning);
  }
}

TEST(G5vslv, RoundLinesFollowTheMethodsSchedule) {
  const Model m = chain(400, 2.05, -1.0);
  Solved gs;
  solve(gs, m, 0, m.records);
  ASSERT_FALSE(gs.errh.terminate);
  ASSERT_EQ(gs.status, g5vslv_converged);
  // Lines at 10, 20, ... below 100, then the stopping round.
  std::vector<std::string> lines;
  // Keeps only messages that begin with the word, so the announcement is left out.
  for (const std::string& s : gs.messages())
    if (s.rfind("Round ", 0) == 0) lines.push_back(s);
  ASSERT_GE(lines.size(), 2u);
  // The round number is right-aligned in six places after the word and its space, which makes the
  // first 12 characters. A final round of 57 would have four spaces before it.
  EXPECT_EQ(lines[0].substr(0, 12), "Round     10");
  EXPECT_EQ(lines.back().substr(0, 12), "Round " + std::string(6 - std::to_string(gs.rounds).size(), ' ') +
                                            std::to_string(gs.rounds));
  EXPECT_EQ(lines[0].size(), 22u);
  Solved cg;
  solve(cg, m, 4, m.records);
  ASSERT_EQ(cg.status, g5vslv_converged);
  lines.clear();
  for (const std::string& s : cg.messages())
    if (s.rfind("Round ", 0) == 0) lines.push_back(s);
  ASSERT_GE(lines.size(), 8u);
  // Conjugate gradients report each of the early rounds from 2 on, so the eighth line belongs to
  // round 9.
  EXPECT_EQ(lines[0].substr(0, 12), "Round      2");
  EXPECT_EQ(lines[7].substr(0, 12), "Round      9");
  EXPECT_LT(cg.rounds, gs.rounds);
}

// Indefinite equations: [[1, 3], [3, 1]] in the sparse part.
Model indefinite() {
  Model m;
  m.neqd = 1;
  m.term = {0, 0, 1, 1};
  m.sizes = {0, 2};
  m.classes = {0, 1};
  m.records = 10;
  m.c = test::dense_zero(3);
  m.c[1][1] = 10.0;
  m.c[2][1] = m.c[1][2] = 1.0;
  m.c[3][1] = m.c[1][3] = 2.0;
  m.c[2][2] = m.c[3][3] = 1.0;
  // The coupling of 3 exceeds the diagonals of 1, which gives eigenvalues 4 and -2. Each plain
  // Gauss-Seidel round multiplies the error by (-3)(-3) = 9.
  m.c[3][2] = m.c[2][3] = 3.0;
  return m;
}

TEST(G5vslv, DivergenceIsAnErrorWithItsFigures) {
  const Model m = indefinite();
  Solved gs;
  solve(gs, m, 0, m.records);
  // Divergence is reported through the status and messages and does not set terminate, so a caller
  // has to look at the status.
  EXPECT_FALSE(gs.errh.terminate);
  EXPECT_EQ(gs.status, g5vslv_diverged);
  EXPECT_GT(gs.rounds, 6);
  EXPECT_LT(gs.rounds, 1000);
  // The failure comes second to last, because the line with the figures of the final round follows
  // it.
  EXPECT_EQ(gs.messages()[gs.messages().size() - 2], "convergence failure");
  EXPECT_EQ(gs.messages().back().substr(0, 6), "Round ");
  Solved relaxed;
  solve(relaxed, m, 3, m.records);
  EXPECT_TRUE(relaxed.has("convergence failure, try reducing the acceleration factor"));
  // A long indefinite chain: the residual of the conjugate gradients grows
  // for ten rounds in a row long before the round limit.
  const Model chained = chain(800, 1.98, -1.0);
  Solved cg;
  solve(cg, chained, 4, chained.records);
  EXPECT_FALSE(cg.errh.terminate);
  EXPECT_EQ(cg.status, g5vslv_diverged);
  EXPECT_LT(cg.rounds, 100);
  EXPECT_TRUE(cg.has("convergence failure, the residual of the PCG iteration grew in 10 successive rounds"))
      << testing::PrintToString(cg.messages());
  // The number of digits varies with the round, so the length of the compared prefix is computed.
  // The word is in lower case here, unlike in the Gauss-Seidel lines.
  EXPECT_EQ(cg.messages().back().substr(0, 6 + std::to_string(cg.rounds).size()),
            "round " + std::to_string(cg.rounds));
  EXPECT_NE(cg.messages().back().find(", residual sum of squares "), std::string::npos);
}

TEST(G5vslv, ZeroSparseDiagonalIsAnErrorForGaussSeidel) {
  std::mt19937_64 gen(9);
  Model m = mixed_model(gen, 100, {2}, {10}, 1.0);
  // c.size() is one more than the number of equations, so this is the last equation but one, a
  // level of the random factor in the sparse part. Gauss-Seidel divides by this diagonal.
  const i64 e = static_cast<i64>(m.c.size()) - 2;
  m.c[e][e] = 0.0;
  Solved gs;
  solve(gs, m, 0, m.records);
  EXPECT_TRUE(gs.errh.terminate);
  EXPECT_TRUE(gs.has("equation " + std::to_string(e) +
                     " has a zero diagonal, so the equations cannot be solved by Gauss Seidel iteration"));
}

TEST(G5vslv, NoDegreesOfFreedomLeftIsAnError) {
  std::mt19937_64 gen(11);
  const Model m = mixed_model(gen, 50, {2}, {5}, 1.0);
  Solved r;
  // The two fixed levels and the covariate use up the 3 degrees of freedom exactly, so nu ends at
  // 0 and the solver stops before its first round.
  solve(r, m, 0, 3);
  EXPECT_TRUE(r.errh.terminate);
  EXPECT_EQ(r.nu, 0);
  EXPECT_EQ(r.rounds, 0);
  EXPECT_TRUE(r.has("no residual degrees of freedom are left for the iterative solution (0)"));
}

TEST(G5vslv, StopMarkerEndsGaussSeidelAfterTheRound) {
  // The marker is looked for in the current directory, which belongs to the whole process. The
  // test therefore moves to a directory named after its process id and goes back before it checks
  // anything.
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("g5vslv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  // The temporary stream closes at the end of this statement, so the marker is complete before the
  // solver starts.
  std::ofstream("ABORTTVQ.NOW") << "stop\n";
  const Model m = chain(400, 2.05, -1.0);
  Solved r;
  solve(r, m, 0, m.records);
  // Must be read before the directory is left and removed, since afterwards the file would be
  // missing in any case.
  const bool marker_left = std::filesystem::exists("ABORTTVQ.NOW");
  std::filesystem::current_path(here);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.status, g5vslv_user_stop);
  EXPECT_EQ(r.rounds, 1);
  EXPECT_FALSE(marker_left);
  EXPECT_EQ(r.errh.count, 1) << "the announcement only";
  // The results come from the solutions of that round.
  double ypy = m.c[1][1];
  // One round is far from the solution, but sigma2 is defined by the current b. The identity
  // therefore holds closely even without convergence.
  for (i64 e = 2; e < static_cast<i64>(m.c.size()); ++e) ypy -= r.b(e) * m.c[e][1];
  EXPECT_NEAR(r.sigma2 * static_cast<double>(r.nu), ypy, 1e-9 * m.c[1][1]);
}

TEST(G5vslv, FoldedOutEquationsTakeNoPart) {
  using namespace xfa_test;
  for (const xfa_test::Case& c : {cases()[0], cases()[1]}) {
    SCOPED_TRACE(c.name);
    const xfa_test::Model m = make_model(c);
    System sys;
    build(c, m, sys);
    ASSERT_FALSE(sys.errh.terminate);
    const Reference ref = reference(m, parameters(sys, m));
    for (const i64 code : {i64{0}, i64{4}}) {
      SCOPED_TRACE(code);
      Error_handler errh;
      // Fresh copies for each solve code, because the element added below must not build up in the
      // shared system.
      Array1<double> xsmd = sys.assembled_xsmd;
      // A later equation that shares records with a removed one (a term
      // after this one) keeps its element in the removed equation's column,
      // which the fold has already carried to the factors.
      Sparse_mtx_llist store = sys.assembled_store;
      i64 cursor = 0;
      // Places an element between the last equation and the first removed one. If the solver took
      // it into account, the solutions would move away from the reference.
      eqs_add(errh, xsmd, store, m.neqd, m.neq, sys.folds[0].removed.front().equation, 5.0, cursor);
      ASSERT_FALSE(errh.terminate);
      Array2<i64> eqterm = Array2<i64>::sized(2, m.neq, 0);
      // Equations up to m.off belong to the fixed term and the rest to the factor-analytic term.
      // The response keeps 0.
      for (i64 e = 2; e <= m.neq; ++e) eqterm(1, e) = e <= m.off ? 1 : 2;
      const Array1<i64> sizes = Array1<i64>::from({m.n, m.N * m.L});
      const Array1<i64> flags = Array1<i64>::from({0, 0});
      const Array1<i64> classes = Array1<i64>::from({0, 20001});
      Array1<double> termss = Array1<double>::sized(2, 0.0), b = Array1<double>::sized(m.neq, 0.0),
                     w = Array1<double>::sized(m.neq, 0.0), py;
      Array1<i64> ranks = Array1<i64>::sized(2, 0);
      double sigma2 = 0.0;
      i64 solve_code = code, nu = static_cast<i64>(m.rows.size());
      g5vslv(errh, G5vslv_args{.xsmd = &xsmd, .store = &store, .NEQD = m.neqd, .NEQ = m.neq,
                               .nterm = 2, .term_sizes = &sizes, .eqterm = &eqterm, .termss = &termss,
                               .ranks = &ranks, .b = &b, .w = &w, .sigma2 = &sigma2, .solve_code = &solve_code,
                               .nu = &nu, .term_flags = &flags, .term_classes = &classes});
      ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
      // Has to follow the solve, since the solutions of the removed equations are derived from
      // those just found. Only then can the loop below compare the whole term.
      g5vwve(errh, sys.folds, sys.t.gammas, b, m.neq, py);
      ASSERT_FALSE(errh.terminate);
      double scale = 0.0;
      for (i64 e = 1; e <= m.N * m.L; ++e) scale = std::max(scale, std::abs(ref.blup(e, 1)));
      // The solvers stop on the size of a round's change, not on the error.
      for (i64 e = m.off + 1; e <= m.neq; ++e)
        EXPECT_NEAR(b(e), ref.blup(e - m.off, 1), 5e-3 * scale) << "equation " << e;
      EXPECT_NEAR(sigma2 * static_cast<double>(nu), ref.r.yPy, 1e-3 * ref.r.yPy);
    }
  }
}

}  // namespace
}  // namespace tarvex
