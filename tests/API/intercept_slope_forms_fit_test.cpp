// Random intercepts and slopes of subjects in one unstructured 2 x 2 matrix,
// written as the text formula of str() and as its JSON form: one model, so
// one set of labels, one likelihood and one set of components, and those
// components are the dense REML maximum of the same model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;

// 60 subjects on days 0-5; intercept SD 2, slope SD 0.6, correlation 0.3,
// residual SD 1.5.
struct Slopes {
  static constexpr int subjects = 60, days = 6;
  std::vector<double> y, day, subject;
};

Slopes simulated_slopes() {
  Slopes d;
  test::Portable_random r{4711};
  for (int s = 1; s <= Slopes::subjects; ++s) {
    const double z1 = r.normal(), z2 = r.normal();
    const double a = 2.0 * z1, b = 0.6 * (0.3 * z1 + std::sqrt(1.0 - 0.09) * z2);
    for (int t = 0; t < Slopes::days; ++t) {
      d.y.push_back(10.0 + a + (1.0 + b) * t + 1.5 * r.normal());
      d.day.push_back(t);
      d.subject.push_back(s);
    }
  }
  return d;
}

TEST(InterceptSlopeForms, TextAndJsonFormsGiveOneFitWithTheDenseRemlComponents) {
  const Slopes d = simulated_slopes();
  const int n = Slopes::subjects * Slopes::days, q = Slopes::subjects;

  // Dense reference: X = [1, day]; Z = [intercepts | slopes], G = S (x) I.
  const auto sym = [](double a, double b, double c) {
    Mat m(2, 2);
    m(1, 1) = a;
    m(2, 1) = m(1, 2) = b;
    m(2, 2) = c;
    return m;
  };
  const Mat I_q = Mat::identity(q), I_n = Mat::identity(n);
  const std::vector<Mat> unit = {sym(1, 0, 0), sym(0, 1, 0), sym(0, 0, 1)};
  Mat X(n, 2), Z(n, 2 * q);
  for (int i = 1; i <= n; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    const int s = static_cast<int>(d.subject[k]);
    X(i, 1) = 1.0;
    X(i, 2) = d.day[k];
    Z(i, s) = 1.0;
    Z(i, q + s) = d.day[k];
  }
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = d.y;
    m.X = X;
    m.random.push_back({.Z = Z, .G = test::kron(sym(th[0], th[1], th[2]), I_q),
                        .dG = {test::kron(unit[0], I_q), test::kron(unit[1], I_q), test::kron(unit[2], I_q)}});
    m.R = th[3] * I_n;
    m.dR = {I_n};
    return m;
  };
  const std::vector<double> theta = test::reml_maximum(build, {3.0, 0.3, 0.4, 2.0}, [](const std::vector<double>& t) {
    return t[0] > 0.0 && t[2] > 0.0 && t[0] * t[2] > t[1] * t[1] && t[3] > 0.0;
  });
  const double ref_logl = test::reml_evaluate(build(theta)).loglik;

  struct Form {
    const char* name;
    std::string random;
  };
  const std::vector<Form> forms = {
      {"text", R"J("str(subject + subject:day, us(2):id(subject))")J"},
      {"json", R"J({"terms": [{"linked": ["subject", {"interaction": ["subject", "day"]},)J"
               R"J( {"interaction": [{"name": "us", "arguments": [2]}, {"name": "id", "arguments": ["subject"]}]}]}]})J"},
  };
  const std::vector<std::string> labels = {"Residual!SCA_V", "us(2):id(subject)!2_1_1!US_G",
                                           "us(2):id(subject)!2_2_1!US_C", "us(2):id(subject)!2_2_2!US_G"};
  // Table rows: the residual, then (1,1), (2,1), (2,2).
  const std::size_t from_theta[] = {3, 0, 1, 2};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    Api_fit fit({{"y", d.y}, {"day", d.day}, {"subject", d.subject, Slopes::subjects}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "day"]}, "random": )" + f.random + "}",
                R"({"maxiterations": 40})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
    EXPECT_EQ(fit.strings("TABLE_VARCOMP:LABEL"), labels);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref_logl, 1e-5);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
      const double want = theta[from_theta[r]];
      EXPECT_NEAR(sigma[r], want, 1e-4 * (0.1 + std::fabs(want))) << "row " << r + 1;
    }
  }
}

}  // namespace
}  // namespace tarvex
