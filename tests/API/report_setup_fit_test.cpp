// Whole fits through the C interface for the set-up tables and the listing
// part of the report: the design matrix as TABLE_DESIGN_MTX and as the .des
// file against the rows built here from the data; the brief listing of a
// fit that writes files against the fit's own solutions table and, for the
// t-value of a difference between levels, the dense GLS covariance; the
// selection index (.sli) against the BLUPs and prediction-error covariances
// of the dense mixed-model equations at the reported components; the
// variance-matrix file (.vrb) against the dense GLS solutions and
// covariance of the fixed effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::filesystem::path fresh_folder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Groups with a random effect, a three-level fixed factor in unequal
// numbers and a covariate around `x_mean`.
struct Trial {
  int groups = 8, per_group = 6;
  std::vector<double> y, x, a, g;
};

Trial trial(std::uint64_t seed, double x_mean) {
  test::Portable_random r{seed};
  Trial d;
  for (int j = 1; j <= d.groups; ++j) {
    const double u = 1.5 * r.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const int level = (k * k + j) % 3 + 1;
      const double x = x_mean + 3.0 * r.normal();
      d.a.push_back(level);
      d.x.push_back(x);
      d.g.push_back(j);
      d.y.push_back(10.0 + 0.5 * (x - x_mean) + (level == 2 ? 1.0 : level == 3 ? 2.5 : 0.0) + u + r.normal());
    }
  }
  return d;
}

// The design rows of mu + A + x + g as the data give them: column 1 the
// response, then mu, the three levels of A, x and the groups.
std::vector<std::vector<double>> design_rows(const Trial& d) {
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    std::vector<double> r(static_cast<std::size_t>(7 + d.groups), 0.0);
    r[1] = d.y[i];
    r[2] = 1.0;
    r[static_cast<std::size_t>(2 + d.a[i])] = 1.0;
    r[6] = d.x[i];
    r[static_cast<std::size_t>(6 + d.g[i])] = 1.0;
    rows.push_back(r);
  }
  return rows;
}

const char* const trial_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "A", "x"]}, "random": {"terms": ["g"]}})";

TEST(ReportSetupFit, DesignMatrixTableHoldsTheRowsOfTheData) {
  const Trial d = trial(5150, 0.0);
  Api_fit fit({{"y", d.y}, {"A", d.a, 3}, {"x", d.x}, {"g", d.g, d.groups}});
  const std::string o = test::fit_options(30, "design_table");
  fit.process(trial_model, o.substr(0, o.size() - 1) + R"(, "design": true})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> values = fit.real_output("TABLE_DESIGN_MTX:VALUES");
  int n = 0, st = -1;
  const std::string row_id = "TABLE_DESIGN_MTX:ROWID", col_id = "TABLE_DESIGN_MTX:COLID";
  ctvq_output_integer(&st, &fit.h, row_id.c_str(), static_cast<int>(row_id.size()), nullptr, &n);
  std::vector<int> rows(static_cast<std::size_t>(std::max(n, 0))), cols(rows.size());
  ctvq_output_integer(&st, &fit.h, row_id.c_str(), static_cast<int>(row_id.size()), rows.data(), &n);
  ASSERT_EQ(st, 0);
  ctvq_output_integer(&st, &fit.h, col_id.c_str(), static_cast<int>(col_id.size()), cols.data(), &n);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(values.size(), rows.size());
  // Every record stores y, mu, its level of A, x and its group: 5 entries.
  ASSERT_EQ(values.size(), 5 * d.y.size());
  const std::vector<std::vector<double>> expected = design_rows(d);
  std::vector<std::vector<double>> got(d.y.size(), std::vector<double>(expected[0].size(), 0.0));
  int previous_row = 1;
  for (std::size_t e = 0; e < values.size(); ++e) {
    SCOPED_TRACE("entry " + std::to_string(e + 1));
    ASSERT_GE(rows[e], previous_row);  // row order
    previous_row = rows[e];
    ASSERT_GE(rows[e], 1);
    ASSERT_LE(rows[e], static_cast<int>(d.y.size()));
    ASSERT_GE(cols[e], 1);
    ASSERT_LT(cols[e], static_cast<int>(expected[0].size()));
    got[static_cast<std::size_t>(rows[e] - 1)][static_cast<std::size_t>(cols[e])] += values[e];
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    for (std::size_t c = 1; c < expected[i].size(); ++c) EXPECT_DOUBLE_EQ(got[i][c], expected[i][c]) << c;
  }
  // The model description the fit was set up with, as the host gave it: a
  // JSON scalar, whose text goes out as a JSON string.
  std::string info = fit.json("INFO_RESPONSE");
  for (std::size_t at = info.find("\\\""); at != std::string::npos; at = info.find("\\\"", at)) info.erase(at, 1);
  EXPECT_NE(info.find(R"("model":{"response":"y","fixed":{"terms":["mu","A","x"]},"random":{"terms":["g"]}})"),
            std::string::npos)
      << info;
}

// In the directive flavour the design goes to "<root>.des" instead, one
// line per record with the columns after the response in 16 characters
// each, and the job ends after the design rows.
TEST(ReportSetupFit, DesignFileHoldsTheRowsOfTheData) {
  const Trial d = trial(5151, 0.0);
  Api_fit fit({{"y", d.y}, {"A", d.a, 3}, {"x", d.x}, {"g", d.g, d.groups}});
  Tvq_object* obj = fit.object();
  ASSERT_NE(obj, nullptr);
  obj->communication.sa_like = true;
  const std::filesystem::path dir = fresh_folder("design_file");
  fit.process(trial_model, R"({"maxiterations": 30, "design": true, "tmp_file_root": ")" + dir.string() + "/\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.messages().find("design matrix written to " + (dir / ".des").string()), std::string::npos)
      << fit.messages();
  const std::vector<std::string> lines = lines_of(read_text(dir / ".des"));
  const std::vector<std::vector<double>> expected = design_rows(d);
  ASSERT_EQ(lines.size(), expected.size());
  const std::size_t fields = expected[0].size() - 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const std::string& l = lines[i];
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], ' ');
    // Columns 2 .. c in fields of 16 after the leading blank; the last
    // field loses its trailing blanks.
    ASSERT_GT(l.size(), 1 + 16 * (fields - 1));
    for (std::size_t k = 0; k < fields; ++k) {
      const std::string text = trimmed(l.substr(1 + 16 * k, 16));
      const double want = expected[i][k + 2];
      if (want == 0.0 || want == 1.0) {
        EXPECT_EQ(text, want == 0.0 ? "0." : "1.") << k;
      }
      EXPECT_NEAR(std::stod(text), want, 1e-7 * std::max(1.0, std::fabs(want))) << k;
    }
  }
}

// The brief listing of a fit that writes files: mu, A and x lie in the
// leading equations and get the solution table, the groups a summary line.
// With x far from zero the fit centres it: the listing's standard error of
// mu is still that of the model as given.
TEST(ReportSetupFit, BriefListingMatchesTheSolutionsAndTheDenseGls) {
  for (const double x_mean : {0.0, 500.0}) {
    SCOPED_TRACE("x around " + std::to_string(x_mean));
    const Trial d = trial(5152, x_mean);
    const std::string labels = R"(, "factor_labels": ["lo", "mid", "hi"])";
    Api_fit fit({{"y", d.y}, {"A", d.a, 3, 1, labels}, {"x", d.x}, {"g", d.g, d.groups}});
    ASSERT_TRUE(fit.output_to_files());
    const std::filesystem::path dir = fresh_folder("brief_listing");
    fit.process(trial_model,
                R"({"maxiterations": 40, "extra": 3, "screen": 1, "tmp_file_root": ")" + dir.string() + "/\"}");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u);
    const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
    const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
    const std::vector<std::string> sln_labels = fit.strings("TABLE_SLN:LABEL");
    const std::vector<std::string> lines = lines_of(read_text(dir / ".tvq"));
    const std::string heading = std::string(21, ' ') + "Solution       Standard Error    T-value     T-prev";
    const auto head = std::find(lines.begin(), lines.end(), heading);
    ASSERT_NE(head, lines.end()) << read_text(dir / ".tvq");
    ASSERT_TRUE(head[-1].empty());
    // The listing's order: the messages so far (once; they stay on the
    // handler for the host), the Wald table, the brief listing, the
    // regression screen.
    auto line_with = [&](const std::string& text) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const auto note = line_with("Note: forming"), wald = line_with("Wald F statistics"), screen = line_with("SUM OF SQUARES");
    ASSERT_NE(wald, lines.end());
    ASSERT_NE(screen, lines.end());
    EXPECT_LT(note, wald);
    EXPECT_LT(wald, head);
    EXPECT_LT(head, screen);
    EXPECT_EQ(std::find_if(note + 1, lines.end(),
                           [](const std::string& l) { return l.find("Note: forming") != std::string::npos; }),
              lines.end());
    EXPECT_NE(fit.messages().find("forming"), std::string::npos) << fit.messages();
    // The residual-check file: the report's trace line, then the checks.
    const std::string res = read_text(dir / ".res");
    const std::size_t trace = res.find("Trace of W(W'R^W+G^)^W'"), plot = res.find(" Plot of Residuals [");
    ASSERT_NE(trace, std::string::npos) << res;
    ASSERT_NE(plot, std::string::npos) << res;
    EXPECT_LT(trace, plot);

    // The dense GLS covariance of (mu, A2, A3, x) with A1 as the baseline.
    const i64 n = static_cast<i64>(d.y.size());
    Mat Z(n, d.groups), X(n, 4);
    for (i64 i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      Z(i, static_cast<i64>(d.g[k])) = 1.0;
      X(i, 1) = 1.0;
      if (d.a[k] == 2.0) X(i, 2) = 1.0;
      if (d.a[k] == 3.0) X(i, 3) = 1.0;
      X(i, 4) = d.x[k];
    }
    const Mat V = sigma[0] * (Z * test::transpose(Z)) + sigma[1] * Mat::identity(n);
    const Mat cov = test::symmetric_pinv(test::transpose(X) * test::symmetric_pinv(V) * X);
    const double var_mu = cov(1, 1), var_diff = cov(2, 2) + cov(3, 3) - 2.0 * cov(2, 3);

    // Each level line: label or position, solution, SE, t and T-prev, by
    // the SLN row of the same effect.
    struct Line {
      std::string level;
      double sol = 0.0, se = 0.0, t = 0.0;
      std::optional<double> tprev;
    };
    std::vector<std::pair<std::string, std::vector<Line>>> terms;
    std::size_t summary_at = 0;
    for (auto it = head + 1; it != lines.end(); ++it) {
      const std::string& l = *it;
      if (l.size() >= 5 && l.find("effects fitted") != std::string::npos) {
        summary_at = static_cast<std::size_t>(it - lines.begin());
        break;
      }
      if (l.size() <= 35) {
        terms.push_back({trimmed(l.substr(5)), {}});
        continue;
      }
      ASSERT_FALSE(terms.empty()) << l;
      Line x{trimmed(l.substr(0, 21)), std::stod(l.substr(21, 15)), std::stod(l.substr(36, 15)),
             std::stod(l.substr(51, 10)), std::nullopt};
      if (l.size() > 61) x.tprev = std::stod(l.substr(61, 10));
      terms.back().second.push_back(x);
    }
    ASSERT_GT(summary_at, 0u);
    EXPECT_EQ(trimmed(lines[summary_at].substr(5, 31)), "g");
    EXPECT_EQ(lines[summary_at].substr(36), "       8 effects fitted");
    ASSERT_EQ(terms.size(), 3u);
    for (const auto& [name, levels] : terms) {
      SCOPED_TRACE(name);
      for (const Line& x : levels) {
        // The SLN row of the effect: the term's label alone, or with its level.
        const std::string label = name == "A" ? "A_" + x.level : name;
        const auto row = std::find(sln_labels.begin(), sln_labels.end(), label);
        ASSERT_NE(row, sln_labels.end()) << label;
        const std::size_t k = static_cast<std::size_t>(row - sln_labels.begin());
        EXPECT_NEAR(x.sol, effect[k], 1e-5 * std::max(1.0, std::fabs(effect[k]))) << label;
        EXPECT_NEAR(x.se, se[k], 1e-5 * se[k]) << label;
        EXPECT_NEAR(x.t, effect[k] / se[k], 0.0051) << label;
        if (name == "mu") {
          EXPECT_NEAR(x.se, std::sqrt(var_mu), 1e-5 * x.se);
        }
      }
      if (name == "A") {
        // A1 is aliased with mu: no line, and A2 has no T-prev; A3 has.
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_EQ(levels[0].level, "mid");
        EXPECT_EQ(levels[1].level, "hi");
        EXPECT_FALSE(levels[0].tprev.has_value());
        ASSERT_TRUE(levels[1].tprev.has_value());
        EXPECT_NEAR(*levels[1].tprev, (levels[1].sol - levels[0].sol) / std::sqrt(var_diff), 0.0051);
      }
    }
  }
}

// "brief": 1 leaves the brief listing out of the listing.
TEST(ReportSetupFit, BriefLevelOneLeavesTheBriefListingOut) {
  const Trial d = trial(5153, 0.0);
  Api_fit fit({{"y", d.y}, {"A", d.a, 3}, {"x", d.x}, {"g", d.g, d.groups}});
  ASSERT_TRUE(fit.output_to_files());
  const std::filesystem::path dir = fresh_folder("brief_one");
  fit.process(trial_model, R"({"maxiterations": 40, "brief": 1, "tmp_file_root": ")" + dir.string() + "/\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::string listing = read_text(dir / ".tvq");
  EXPECT_NE(listing.find("Wald F statistics"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Standard Error    T-value"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("effects fitted"), std::string::npos) << listing;
}

// A selection index over two traits: index k of group b is
// sum_j c_kj u(trait j, b) and its standard error sqrt(c' C c) over the two
// BLUPs of the group, C the dense prediction-error covariance.
TEST(ReportSetupFit, SelectionIndexMatchesTheDenseMixedModelEquations) {
  test::Portable_random r{6161};
  const int groups = 10, per_group = 5, n = groups * per_group;
  std::vector<double> y1, y2, g;
  for (int j = 1; j <= groups; ++j) {
    const double a1 = 1.2 * r.normal(), a2 = 0.6 * a1 + 0.7 * r.normal();
    for (int k = 0; k < per_group; ++k) {
      const double e1 = r.normal(), e2 = 0.4 * e1 + 0.8 * r.normal();
      y1.push_back(2.0 + a1 + e1);
      y2.push_back(5.0 + a2 + e2);
      g.push_back(j);
    }
  }
  // Coefficients of one sign: the two BLUPs of a group are positively
  // correlated, and a difference would magnify the rounding level at which
  // the reported components and those of the last equations agree.
  const std::vector<double> coef = {1.0, 0.5, 0.5, 1.0};
  // The index term named by its factor number (the factors are y1, y2, g,
  // trait, us(trait) and us(trait):g, as the listing's summary shows) and
  // by its name as the model writes it.
  const struct {
    const char* folder;
    const char* gindex;
  } namings[] = {{"selection_index_number", "!GIN 6 1 0.5 0.5 1"},
                 {"selection_index_name", "!GIN us(trait):g 1 0.5 0.5 1"}};
  for (const auto& naming : namings) {
    SCOPED_TRACE(naming.gindex);
    Api_fit fit({{"y1", y1}, {"y2", y2}, {"g", g, groups}});
    ASSERT_TRUE(fit.output_to_files());
    const std::filesystem::path dir = fresh_folder(naming.folder);
    fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "random": "us(trait):g", )J"
                R"J("residual": "units:us(trait)"})J",
                R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + dir.string() + "/\"}",
                std::string(R"(, "gindex": ")") + naming.gindex + "\"");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 7u);

    // The dense model at the reported components, the BLUPs ordered trait
    // by trait (the group fastest), as the interaction's equations are.
    const i64 rows = 2 * n;
    Mat X(rows, 2), Z(rows, 2 * groups), R(rows, rows), G0(2, 2), R0(2, 2);
    R0(1, 1) = sigma[1], R0(2, 1) = R0(1, 2) = sigma[2], R0(2, 2) = sigma[3];
    G0(1, 1) = sigma[4], G0(2, 1) = G0(1, 2) = sigma[5], G0(2, 2) = sigma[6];
    test::Reml_model m;
    for (i64 i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      m.y.push_back(y1[k]);
      m.y.push_back(y2[k]);
      for (i64 t = 1; t <= 2; ++t) {
        const i64 row = 2 * (i - 1) + t;
        X(row, t) = 1.0;
        Z(row, (t - 1) * groups + static_cast<i64>(g[k])) = 1.0;
        for (i64 u = 1; u <= 2; ++u) R(row, 2 * (i - 1) + u) = R0(t, u);
      }
    }
    m.X = X;
    m.random.push_back({.Z = Z, .G = test::kron(G0, Mat::identity(groups)), .dG = {}});
    m.R = R;
    const test::Reml_result ref = test::reml_evaluate(m);

    const std::vector<std::string> lines = lines_of(read_text(dir / ".sli"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + groups)) << fit.messages() << read_text(dir / ".tvq");
    EXPECT_EQ(trimmed(lines[0].substr(0, 32)), "g");
    EXPECT_EQ(lines[0].substr(32), "   Index 1        SE   Index 2        SE");
    for (int b = 1; b <= groups; ++b) {
      SCOPED_TRACE("group " + std::to_string(b));
      const std::string& l = lines[static_cast<std::size_t>(b)];
      ASSERT_EQ(l.size(), 32u + 40u);
      const i64 e1 = 2 + b, e2 = 2 + groups + b;
      for (int k = 0; k < 2; ++k) {
        const double c1 = coef[static_cast<std::size_t>(2 * k)], c2 = coef[static_cast<std::size_t>(2 * k + 1)];
        const double value = c1 * ref.solution(e1, 1) + c2 * ref.solution(e2, 1);
        const double var = c1 * c1 * ref.Cinv(e1, e1) + 2.0 * c1 * c2 * ref.Cinv(e1, e2) + c2 * c2 * ref.Cinv(e2, e2);
        EXPECT_NEAR(std::stod(l.substr(32 + 20 * static_cast<std::size_t>(k), 10)), value, 2e-4) << k;
        EXPECT_NEAR(std::stod(l.substr(42 + 20 * static_cast<std::size_t>(k), 10)), std::sqrt(var), 2e-4) << k;
      }
    }
    const std::string listing = read_text(dir / ".tvq");
    EXPECT_NE(listing.find(" Coefficients for indexes written to " + (dir / ".sli").string()), std::string::npos);
    EXPECT_EQ(fit.messages().find("gindex ignored"), std::string::npos) << fit.messages();
    EXPECT_EQ(listing.find("gindex ignored"), std::string::npos);
  }
}

// A selection index on an interaction named as the model writes it without
// brackets (env:gen): index k of genotype b is sum_j c_kj u(env j, gen b),
// with its standard error from the dense prediction-error covariances.
TEST(ReportSetupFit, SelectionIndexOfAnInteractionNamedWithoutBrackets) {
  test::Portable_random r{6162};
  const int envs = 3, gens = 8, reps = 2;
  std::vector<double> y, env, gen;
  std::vector<double> u(static_cast<std::size_t>(envs * gens));
  for (double& v : u) v = 0.9 * r.normal();
  for (int j = 1; j <= envs; ++j)
    for (int b = 1; b <= gens; ++b)
      for (int k = 0; k < reps; ++k) {
        env.push_back(j);
        gen.push_back(b);
        y.push_back(3.0 * j + u[static_cast<std::size_t>((j - 1) * gens + b - 1)] + r.normal());
      }
  const std::vector<double> coef = {1.0, 0.5, 0.25, 0.5, 1.0, 0.5};
  Api_fit fit({{"y", y}, {"env", env, envs}, {"gen", gen, gens}});
  ASSERT_TRUE(fit.output_to_files());
  const std::filesystem::path dir = fresh_folder("selection_index_plain_name");
  fit.process(R"({"response": "y", "fixed": "mu + env", "random": "env:gen"})",
              R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + dir.string() + "/\"}",
              R"(, "gindex": "!GIN env:gen 1 0.5 0.25 0.5 1 0.5")");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(fit.messages().find("gindex ignored"), std::string::npos) << fit.messages();
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u);

  const i64 n = static_cast<i64>(y.size()), q = envs * gens;
  Mat X(n, envs), Z(n, q);
  test::Reml_model m;
  m.y = y;
  for (i64 i = 1; i <= n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    X(i, static_cast<i64>(env[k])) = 1.0;
    Z(i, (static_cast<i64>(env[k]) - 1) * gens + static_cast<i64>(gen[k])) = 1.0;
  }
  m.X = X;
  m.random.push_back({.Z = Z, .G = sigma[0] * Mat::identity(q), .dG = {}});
  m.R = sigma[1] * Mat::identity(n);
  const test::Reml_result ref = test::reml_evaluate(m);

  const std::vector<std::string> lines = lines_of(read_text(dir / ".sli"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + gens)) << fit.messages() << read_text(dir / ".tvq");
  EXPECT_EQ(trimmed(lines[0].substr(0, 32)), "gen");
  for (int b = 1; b <= gens; ++b) {
    SCOPED_TRACE("genotype " + std::to_string(b));
    const std::string& l = lines[static_cast<std::size_t>(b)];
    ASSERT_EQ(l.size(), 32u + 40u);
    for (int k = 0; k < 2; ++k) {
      double value = 0.0, var = 0.0;
      for (int j = 1; j <= envs; ++j) {
        const double cj = coef[static_cast<std::size_t>(envs * k + j - 1)];
        const i64 ej = envs + (j - 1) * gens + b;
        value += cj * ref.solution(ej, 1);
        for (int h = 1; h <= envs; ++h)
          var += cj * coef[static_cast<std::size_t>(envs * k + h - 1)] * ref.Cinv(ej, envs + (h - 1) * gens + b);
      }
      EXPECT_NEAR(std::stod(l.substr(32 + 20 * static_cast<std::size_t>(k), 10)), value, 2e-4) << k;
      EXPECT_NEAR(std::stod(l.substr(42 + 20 * static_cast<std::size_t>(k), 10)), std::sqrt(var), 2e-4) << k;
    }
  }
}

// The variance-matrix file of a fit with "vrb": the packed matrix of the
// dense equations (y, then mu, A1..A3 and x) row by row, five numbers to a line in
// E15.6: SCALAR_SIGMA2 at (1, 1), the solutions down column 1 and the
// variances and covariances of the fixed effects in the rest, which for
// the model as given are (X'V^-1 X)^-1 with b = (X'V^-1 X)^-1 X'V^-1 y at
// the reported components (the level of A aliased with mu has a zero row
// and column). With one residual variance the fit's equations are in ratios to it,
// with residual sections they are not; a covariate far from zero is
// fitted centred and reported as given.
TEST(ReportSetupFit, VarianceMatrixFileHoldsTheDenseGlsEstimatesAndTheirCovariance) {
  const struct {
    const char* name;
    double x_mean;
    bool sections;
  } cases[] = {{"one residual variance", 0.0, false},
               {"a covariate far from zero", 500.0, false},
               {"a residual section per level of A", 0.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trial d = trial(5154, c.x_mean);
    Api_fit fit({{"y", d.y}, {"A", d.a, 3}, {"x", d.x}, {"g", d.g, d.groups}});
    ASSERT_TRUE(fit.output_to_files());
    const std::filesystem::path dir = fresh_folder("variance_matrix_file");
    const std::string model =
        c.sections ? R"J({"response": "y", "fixed": {"terms": ["mu", "A", "x"]}, "random": {"terms": ["g"]}, )J"
                     R"J("residual": "dsum(units | A)"})J"
                   : trial_model;
    fit.process(model, R"({"maxiterations": 40, "extra": 3, "vrb": true, "tmp_file_root": ")" + dir.string() + "/\"}");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), c.sections ? 4u : 2u);

    // The dense equations 2..6 are the first five rows of the solutions
    // table, whose labels name their columns of X; the one the fit found
    // aliased (standard error 0) has a zero row and column.
    const std::vector<std::string> sln_labels = fit.strings("TABLE_SLN:LABEL");
    const std::vector<double> sln_se = fit.real_output("TABLE_SLN:SE");
    ASSERT_GE(sln_labels.size(), 5u);
    const i64 n = static_cast<i64>(d.y.size());
    std::vector<i64> equations;  // of the columns kept
    std::vector<std::vector<double>> columns;
    for (std::size_t r = 0; r < 5; ++r) {
      const std::string& label = sln_labels[r];
      std::vector<double> col(static_cast<std::size_t>(n), 0.0);
      for (std::size_t k = 0; k < col.size(); ++k) {
        if (label == "mu") col[k] = 1.0;
        if (label == "x") col[k] = d.x[k];
        if (label.starts_with("A_")) col[k] = d.a[k] == std::stod(label.substr(2)) ? 1.0 : 0.0;
      }
      ASSERT_TRUE(label == "mu" || label == "x" || label.starts_with("A_")) << label;
      if (sln_se[r] == 0.0) continue;
      equations.push_back(static_cast<i64>(r) + 2);
      columns.push_back(col);
    }
    ASSERT_EQ(columns.size(), 4u);
    Mat Z(n, d.groups), X(n, 4), R(n, n), y(n, 1);
    for (i64 i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      Z(i, static_cast<i64>(d.g[k])) = 1.0;
      for (i64 j = 1; j <= 4; ++j) X(i, j) = columns[static_cast<std::size_t>(j - 1)][k];
      R(i, i) = c.sections ? sigma[static_cast<std::size_t>(d.a[k])] : sigma[1];
      y(i, 1) = d.y[k];
    }
    const Mat Vi = test::symmetric_pinv(sigma[0] * (Z * test::transpose(Z)) + R);
    const Mat cov = test::symmetric_pinv(test::transpose(X) * Vi * X);
    const Mat b = cov * (test::transpose(X) * Vi * y);
    std::vector<double> want(21, 0.0);
    want[0] = fit.real_scalar("SCALAR_SIGMA2");
    for (i64 k = 1; k <= 4; ++k) {
      const i64 ek = equations[static_cast<std::size_t>(k - 1)];
      want[static_cast<std::size_t>(packed_lower(ek, 1) - 1)] = b(k, 1);
      for (i64 j = 1; j <= k; ++j)
        want[static_cast<std::size_t>(packed_lower(ek, equations[static_cast<std::size_t>(j - 1)]) - 1)] = cov(k, j);
    }

    const std::vector<std::string> lines = lines_of(read_text(dir / ".vrb"));
    ASSERT_EQ(lines.size(), 5u) << read_text(dir / ".vrb");
    std::vector<double> got;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      SCOPED_TRACE("line " + std::to_string(l + 1));
      ASSERT_EQ(lines[l].size(), l + 1 < lines.size() ? 75u : 15u);
      for (std::size_t f = 0; f < lines[l].size(); f += 15) {
        const std::string field = lines[l].substr(f, 15);
        // 0.ddddddE+ee at the right of the field: six digits after the point.
        ASSERT_EQ(field.find('E'), 11u) << field;
        ASSERT_EQ(field.substr(3, 2), field[3] == '-' ? "-0" : "0.") << field;
        got.push_back(std::stod(field));
      }
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t p = 0; p < want.size(); ++p) {
      SCOPED_TRACE("element " + std::to_string(p + 1));
      // Six significant digits in the file.
      EXPECT_NEAR(got[p], want[p], 6e-6 * std::fabs(want[p]) + 1e-9 * std::fabs(want[0]) + 1e-12);
    }
  }
}

// Without "vrb" no variance-matrix file is written; a file that cannot be
// opened ends the job with its message.
TEST(ReportSetupFit, VarianceMatrixFileOnlyWhenAskedAndItsOpenFailure) {
  const Trial d = trial(5155, 0.0);
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "the file's name taken by a folder" : "no vrb");
    Api_fit fit({{"y", d.y}, {"A", d.a, 3}, {"x", d.x}, {"g", d.g, d.groups}});
    ASSERT_TRUE(fit.output_to_files());
    const std::filesystem::path dir = fresh_folder("variance_matrix_absent");
    if (blocked) std::filesystem::create_directories(dir / ".vrb");
    fit.process(trial_model, std::string(R"({"maxiterations": 40, )") + (blocked ? R"("vrb": true, )" : "") +
                                 R"("tmp_file_root": ")" + dir.string() + "/\"}");
    if (!blocked) {
      ASSERT_LT(fit.status, 4) << fit.messages();
      EXPECT_FALSE(std::filesystem::exists(dir / ".vrb"));
      EXPECT_TRUE(std::filesystem::exists(dir / ".sln"));
    } else {
      EXPECT_GE(fit.status, 4);
      EXPECT_NE(fit.messages().find("unable to open file " + (dir / ".vrb").string()), std::string::npos)
          << fit.messages();
    }
  }
}

}  // namespace
}  // namespace tarvex
