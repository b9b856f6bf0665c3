// The score and AI-matrix files (.sco, .aim) of a fit that writes files,
// against the dense REML model at the components the fit reports: two
// traits with unstructured matrices for the groups and the residual, whose
// parameters are the variances and covariances themselves (the residual's
// scale is fixed at 1). The AI matrix is (1/2) y'P dV_i P dV_j P y; at the
// maximum every score is near 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

TEST(ScoreFilesFit, ScoresAndAiMatrixOfTheLastIterationMatchTheDenseModel) {
  test::Portable_random r{6060};
  const int groups = 12, per_group = 5, n = groups * per_group;
  std::vector<double> y1, y2, g;
  for (int j = 1; j <= groups; ++j) {
    const double a1 = 1.1 * r.normal(), a2 = 0.5 * a1 + 0.8 * r.normal();
    for (int k = 0; k < per_group; ++k) {
      const double e1 = r.normal(), e2 = 0.3 * e1 + 0.6 * r.normal();
      y1.push_back(1.0 + a1 + e1);
      y2.push_back(3.0 + a2 + e2);
      g.push_back(j);
    }
  }
  Api_fit fit({{"y1", y1}, {"y2", y2}, {"g", g, groups}});
  ASSERT_TRUE(fit.output_to_files());
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "score_files";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "random": "us(trait):g", )J"
              R"J("residual": "units:us(trait)"})J",
              R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + dir.string() + "/\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  // The residual's scale (fixed at 1), its matrix (1,1), (2,1), (2,2), then
  // the matrix of g.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 7u);

  // The dense model: theta = (G11, G21, G22, R11, R21, R22), rows by record
  // with the traits inner.
  const i64 rows = 2 * n;
  Mat X(rows, 2), Z(rows, 2 * groups), R(rows, rows), G(2 * groups, 2 * groups);
  std::vector<Mat> dG(3, Mat(2 * groups, 2 * groups)), dR(3, Mat(rows, rows));
  std::vector<double> y;
  const double g0[3] = {sigma[4], sigma[5], sigma[6]}, r0[3] = {sigma[1], sigma[2], sigma[3]};
  // Packed (1,1), (2,1), (2,2) into a 2 x 2 block at (a, a).
  auto put = [](Mat& m, i64 a, const double v[3]) {
    m(a, a) += v[0];
    m(a + 1, a) += v[1];
    m(a, a + 1) += v[1];
    m(a + 1, a + 1) += v[2];
  };
  const double unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (i64 i = 1; i <= n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    y.push_back(y1[k]);
    y.push_back(y2[k]);
    const i64 a = 2 * i - 1, grp = static_cast<i64>(g[k]);
    put(R, a, r0);
    for (int p = 0; p < 3; ++p) put(dR[static_cast<std::size_t>(p)], a, unit[p]);
    X(a, 1) = X(a + 1, 2) = 1.0;
    Z(a, 2 * grp - 1) = Z(a + 1, 2 * grp) = 1.0;
  }
  for (i64 j = 1; j <= groups; ++j) {
    put(G, 2 * j - 1, g0);
    for (int p = 0; p < 3; ++p) put(dG[static_cast<std::size_t>(p)], 2 * j - 1, unit[p]);
  }
  test::Reml_model m;
  m.y = y;
  m.X = X;
  m.random.push_back({.Z = Z, .G = G, .dG = dG});
  m.R = R;
  m.dR = dR;
  const test::Reml_result ref = test::reml_evaluate(m);

  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string sco = read(dir / ".sco"), aim = read(dir / ".aim");
  ASSERT_FALSE(sco.empty()) << fit.messages();
  // One line per free parameter below the heading: its value names it.
  std::istringstream lines(sco);
  std::string line;
  std::getline(lines, line);
  EXPECT_NE(line.find("Gamma    TypeC   ConC    Score    VCcode"), std::string::npos) << line;
  std::vector<int> dense_index;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    i64 i = 0, type = 0, con = 0, vc = 0;
    double gamma = 0.0, score = 0.0;
    ASSERT_TRUE(static_cast<bool>(f >> i >> gamma >> type >> con >> score >> vc)) << line;
    int found = -1;
    // The residual's scale, fixed at 1, keeps its AI position.
    if (gamma == 1.0 && con == 4) {
      dense_index.push_back(-1);
      continue;
    }
    for (int p = 0; p < 3; ++p) {
      if (std::fabs(gamma - g0[p]) < 1e-5 * (1.0 + std::fabs(g0[p]))) found = p;
      if (std::fabs(gamma - r0[p]) < 1e-5 * (1.0 + std::fabs(r0[p]))) found = 3 + p;
    }
    ASSERT_GE(found, 0) << line << "\n" << sco;
    dense_index.push_back(found);
    EXPECT_NE(type, 0) << line;
    EXPECT_EQ(vc, 0) << line;
    // At the maximum the scores vanish (the dense scores there are ~1e-7).
    EXPECT_NEAR(score, ref.scores[static_cast<std::size_t>(found)], 1e-4) << line;
  }
  const std::size_t lines_written = dense_index.size();
  ASSERT_EQ(lines_written - static_cast<std::size_t>(std::count(dense_index.begin(), dense_index.end(), -1)), 6u) << sco;
  // The lower triangle, record j holding row j up to the diagonal.
  std::istringstream values(aim);
  std::vector<double> packed;
  for (double v = 0.0; values >> v;) packed.push_back(v);
  ASSERT_EQ(packed.size(), lines_written * (lines_written + 1) / 2) << aim;
  std::size_t at = 0;
  for (std::size_t j = 0; j < lines_written; ++j)
    for (std::size_t i = 0; i <= j; ++i, ++at) {
      if (dense_index[j] < 0 || dense_index[i] < 0) continue;
      const double expected = ref.ai(dense_index[j] + 1, dense_index[i] + 1);
      EXPECT_NEAR(packed[at], expected, 1e-4 * std::fabs(ref.ai(dense_index[j] + 1, dense_index[j] + 1)))
          << "AI(" << j + 1 << ", " << i + 1 << ")";
    }
}

}  // namespace
}  // namespace tarvex
