// Fits with the Cholesky and antedependence models of a random term's
// trait matrix, through the real fit job: on two traits a full-rank model
// of either kind is the unstructured matrix in other parameters, so the
// fitted L D L' (Cholesky) or (U Delta U')^-1 (antedependence) must equal
// the unstructured REML estimates of R's nlme on the same records (drawn
// with the portable generator; the call is the one in aiwork_test.cpp's
// two-trait test: lme(y ~ 0 + tr, random = list(grp = pdSymm(~ 0 + tr)),
// correlation = corSymm(form = ~ trait | grp/unit), weights = varIdent(form =
// ~ 1 | tr), method = "REML")): G = (1.911300979960, 0.5146023218259,
// 1.301681255995), R = (0.8411180477114, 0.2577152452744, 0.8449649991535).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../../portable_random.hpp"
#include "fit_fixture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

TEST(LdlFit, TwoTraitRandomMatrixEqualsTheUnstructuredFit) {
  test::Portable_random g{23};
  std::vector<double> y1, y2, grp;
  for (int i = 0; i < 20; ++i) {
    const double u1 = 1.2 * g.normal(), u2 = 0.5 * u1 + 0.8 * g.normal();
    for (int r = 0; r < 4; ++r) {
      const double e1 = g.normal(), e2 = 0.4 * e1 + 0.9 * g.normal();
      y1.push_back(10 + u1 + e1);
      y2.push_back(5 + u2 + e2);
      grp.push_back(i + 1);
    }
  }
  for (const char* model : {"chol", "ante"}) {
    SCOPED_TRACE(model);
    test::Fit_fixture f(true);
    f.run({{"y1", y1}, {"y2", y2}, {"g", grp, 20}},
          std::string(R"({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "random": {"terms": [{"interaction": [{"name": ")") +
              model + R"(", "arguments": ["trait", 1]}, "g"]}]}})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
    const Variance_structure_tables& vs = f.core.vstructs;
    i64 j = 0;
    for (i64 k = 1; k <= vs.nstruc; ++k)
      if (vs.struc(struc_class, k) == (model[0] == 'c' ? vclass_chol : vclass_ante)) j = k;
    ASSERT_GE(j, 1);
    const i64 q = vs.struc(struc_first, j);
    const double p1 = vs.gammas(q), p21 = vs.gammas(q + 1), p2 = vs.gammas(q + 2);
    double g11, g21, g22;
    if (model[0] == 'c') {
      // L D L' with L = (1, 0; l21, 1).
      g11 = p1;
      g21 = p21 * p1;
      g22 = p2 + p21 * p21 * p1;
    } else {
      // (U Delta U')^-1 with U = (1, u12; 0, 1): invert the 2 x 2 information matrix.
      const double a = p1 + p21 * p21 * p2, b = p21 * p2, c = p2, det = a * c - b * b;
      g11 = c / det;
      g21 = -b / det;
      g22 = a / det;
    }
    const double want[3] = {1.911300979960, 0.5146023218259, 1.301681255995};
    const double got[3] = {g11, g21, g22};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-4 * want[k]) << k;
    const double r[3] = {0.8411180477114, 0.2577152452744, 0.8449649991535};
    const i64 rq = vs.nrsect(nrsect_variance, 1) + 1;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(vs.gammas(rq + k), r[k], 1e-4 * r[k]) << k;
  }
}

}  // namespace
}  // namespace tarvex
