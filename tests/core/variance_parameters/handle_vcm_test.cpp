// Variance-component models on hand-made parameter vectors: the scale
// vector without a model, columns that are plain proportions turned into
// ties, a model that stays (its description and the least-squares start
// against a closed form), the sort of the entries, each input error with
// its text, and the residual-check lines.
#include "variance_parameters/handle_vcm.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Ten parameters: 1 a fixed term (0), 2..3 term-level, 4 the residual, 5..10
// structure parameters; parameter i has value 0.5 + 0.25 i and label "p<i>".
struct Vcm_fit {
  Error_handler errh;
  Variance_structure_tables t;
  Array1<std::string> labels = Array1<std::string>::sized(10);
  Json_context json;
  Json_tree root;
  std::map<std::int32_t, std::string> texts;
  Text_output out = capture_text_output(texts);

  explicit Vcm_fit(const std::string& job) {
    t.ngamma = 10;
    l_reallocate_gamma_stuff(errh, t);
    for (i64 i = 1; i <= 10; ++i) {
      t.gammas(i) = i == 1 ? 0.0 : 0.5 + 0.25 * static_cast<double>(i);
      t.gcon(i) = gcon_positive;
      t.glink(i) = 0;
      labels(i) = "p" + std::to_string(i);
    }
    root = json_parse(json, job);
  }
  // The starting value, recomputed because run() may overwrite t.gammas. It does not hold for
  // parameter 1, which starts at 0.
  double value(i64 i) const { return 0.5 + 0.25 * static_cast<double>(i); }
  // Parameter 2 as the first and ngamma = 10 as the last give the range [2, 10] quoted in the
  // errors about IDs.
  void run(bool with_res = false) {
    handle_vcm(errh, t,
               {.json = json, .job_root = root.get(), .first_parameter = 2, .labels = labels,
                .res = with_res ? &out : nullptr});
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (i64 i = 1; i <= errh.count; ++i) m.push_back(errh.message(i).message);
    return m;
  }
};

TEST(HandleVcm, WithoutEntriesTheScalesFollowTheLinks) {
  for (const char* job : {R"({})", R"({"initial_values": [{"term": "p3", "value": 2.0}]})", R"({"vcm_values": []})"}) {
    SCOPED_TRACE(job);
    Vcm_fit f(job);
    // Parameters 5 and 6 form a set headed by 5; these two alone must come out with scale 1, in a
    // vector of exactly ten with nothing behind the scales.
    f.t.glink(6) = 5;
    f.t.glink(5) = 5;
    f.run();
    EXPECT_FALSE(f.errh.terminate);
    ASSERT_EQ(f.t.gmcon.size(), 10);
    for (i64 i = 1; i <= 10; ++i) EXPECT_EQ(f.t.gmcon(i), (i == 5 || i == 6) ? 1.0 : 0.0) << i;
  }
}

TEST(HandleVcm, OneColumnBecomesATieToTheLowestParameter) {
  struct Case {
    const char* name;
    const char* job;
    double scale8;
  };
  // The scale is the coefficient of 8 over that of 7: 1/2 = 0.5, 2/1 = 2 and -3/-1 = 3. In the
  // last case 8 is entered first, yet 7 still heads the set.
  const Case cases[] = {
      // Parameter 8 is half of parameter 7.
      {"2 and 1", R"({"vcm_values": [{"term_id": 7, "vcm": [2]}, {"term_id": 8, "vcm": [1]}]})", 0.5},
      // Parameter 8 is twice parameter 7: the first parameter keeps scale 1.
      {"1 and 2", R"({"vcm_values": [{"term_id": 7, "vcm": [1]}, {"term_id": 8, "vcm": [2]}]})", 2.0},
      {"by label, given in reverse", R"({"initial_values": [{"term": "p8", "vcm": [-3]}, {"term": "p7", "vcm": [-1]}]})",
       3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vcm_fit f(c.job);
    f.run();
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.t.glink(7), 7);
    EXPECT_EQ(f.t.glink(8), 7);
    EXPECT_DOUBLE_EQ(f.t.gmcon(7), 1.0);
    EXPECT_DOUBLE_EQ(f.t.gmcon(8), c.scale8);
    // Parameter 7 keeps its value 2.25 and 8 takes the scale times that, 1.125, 4.5 and 6.75 in
    // the three cases, so its own starting value 2.5 is lost.
    EXPECT_DOUBLE_EQ(f.t.gammas(7), f.value(7));
    EXPECT_DOUBLE_EQ(f.t.gammas(8), c.scale8 * f.value(7));
    // No model is left for the update.
    EXPECT_EQ(f.t.gmcon(11), 2.0);
  }
}

TEST(HandleVcm, IndependentColumnsStayWithTheLeastSquaresStart) {
  Vcm_fit f(R"({"vcm_values": [{"term": "p6", "vcm": [1, 0]}, {"term": "p7", "vcm": [0, 1]},
                                {"term": "p8", "vcm": [1, 1]}]})");
  f.run(true);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  // All rows of the model carry minus the lowest modelled parameter, which tells them apart from
  // the positive link of a tie.
  for (i64 p : {6, 7, 8}) EXPECT_EQ(f.t.glink(p), -6);
  // With a = 2, b = 2.25 and c = 2.5 this gives n1 = (9 - 4.75) / 3 = 1.4167 and n2 = (9.5 - 4.5)
  // / 3 = 1.6667; row 8 is (1, 1) and gets their sum, 3.0833.
  const double a = f.value(6), b = f.value(7), c = f.value(8);
  // (M'M)^-1 = [[2, -1], [-1, 2]] / 3 and sigma_n = (M'M)^-1 M' sigma_m.
  const double n1 = (2.0 * (a + c) - (b + c)) / 3.0, n2 = (2.0 * (b + c) - (a + c)) / 3.0;
  EXPECT_NEAR(f.t.gammas(6), n1, 1e-14);
  EXPECT_NEAR(f.t.gammas(7), n2, 1e-14);
  EXPECT_NEAR(f.t.gammas(8), n1 + n2, 1e-14);
  // Ten scales, then the size 1000 * 2 + 3 (columns, rows) in 11, the 3 x 2 matrix M in 12 to 17,
  // the matrix MG in 18 to 23 and the end mark in 24.
  ASSERT_EQ(f.t.gmcon.size(), 10 + 2 * (6 + 1));
  EXPECT_EQ(f.t.gmcon(11), 2003.0);
  const std::vector<double> M = {1, 0, 0, 1, 1, 1};
  // M (M'M)^-1, stored row by row like M; for example the row (1, 1) gives ((2 - 1) / 3, (-1 + 2)
  // / 3) = (1/3, 1/3).
  const std::vector<double> MG = {2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3, 1.0 / 3, 1.0 / 3};
  for (i64 x = 0; x < 6; ++x) {
    EXPECT_EQ(f.t.gmcon(12 + x), M[static_cast<std::size_t>(x)]) << x;
    EXPECT_NEAR(f.t.gmcon(18 + x), MG[static_cast<std::size_t>(x)], 1e-14) << x;
  }
  EXPECT_EQ(f.t.gmcon(24), gmcon_tail);
  for (i64 p : {6, 7, 8}) EXPECT_EQ(f.t.gmcon(p), 0.0);
  const std::string& res = f.texts[unit_res];
  EXPECT_EQ(res.substr(0, res.find('\n')), " Gamma Constraint model matrix                    3  x                    2");
  // The 2.000 is the value parameter 6 had before the least-squares start, not the 1.4167 it holds
  // now.
  EXPECT_NE(res.find("   6   2.000       1.000       0.000    \n"), std::string::npos) << res;
  EXPECT_NE(res.find("    0.666667   -0.333333\n"), std::string::npos) << res;
}

TEST(HandleVcm, ProportionalColumnsLeaveAndTheRestIsRebuilt) {
  // Column 1 ties 6 to 5 at half; columns 2 and 3 share rows 7 and 8 and stay.
  Vcm_fit f(R"({"vcm_values": [{"term_id": 5, "vcm": [1, 0, 0]}, {"term_id": 6, "vcm": [0.5, 0, 0]},
                                {"term_id": 7, "vcm": [0, 1, 1]}, {"term_id": 8, "vcm": [0, 1, 2]}]})");
  f.run();
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.t.glink(5), 5);
  EXPECT_EQ(f.t.glink(6), 5);
  EXPECT_DOUBLE_EQ(f.t.gmcon(6), 0.5);
  EXPECT_DOUBLE_EQ(f.t.gammas(6), 0.5 * f.value(5));
  EXPECT_EQ(f.t.glink(7), -7);
  EXPECT_EQ(f.t.glink(8), -7);
  EXPECT_EQ(f.t.gmcon(11), 2002.0);
  // Rows 7 and 8 without column 1, which is gone along with rows 5 and 6; the size cell above
  // reads 2 columns and 2 rows.
  const std::vector<double> M = {1, 1, 1, 2};
  for (i64 x = 0; x < 4; ++x) EXPECT_EQ(f.t.gmcon(12 + x), M[static_cast<std::size_t>(x)]);
  // A square invertible model reproduces the values exactly.
  EXPECT_NEAR(f.t.gammas(7), f.value(7), 1e-14);
  EXPECT_NEAR(f.t.gammas(8), f.value(8), 1e-14);
  // A lone plain row leaves the model altogether.
  Vcm_fit g(R"({"vcm_values": [{"term_id": 5, "vcm": [1, 0]}, {"term_id": 6, "vcm": [0, 1]}]})");
  g.run();
  ASSERT_FALSE(g.errh.terminate);
  // Each column has one non-zero entry, so neither parameter depends on another and both end up
  // unlinked. The size cell keeps the two rows with no columns: 1000 * 0 + 2 = 2.
  EXPECT_EQ(g.t.glink(5), 0);
  EXPECT_EQ(g.t.glink(6), 0);
  EXPECT_EQ(g.t.gmcon(11), 2.0);
}

TEST(HandleVcm, InputErrors) {
  struct Case {
    const char* name;
    const char* job;
    std::vector<std::string> messages;
  };
  // In the first case parameter 8 is the gap between 7 and 9. Three columns over two rows have
  // rank 2 at most, so they cannot be independent. The entry given twice names parameter 7 once by
  // label alone and once with its number too.
  const Case cases[] = {
      {"not contiguous", R"({"vcm_values": [{"term_id": 7, "vcm": [1, 0]}, {"term_id": 9, "vcm": [1, 1]}]})",
       {"the variance parameters entered into the VCM matrix must form a contiguous block"}},
      {"dependent columns",
       R"({"vcm_values": [{"term_id": 7, "vcm": [1, 1]}, {"term_id": 8, "vcm": [2, 2]}]})",
       {"VCM Gamma Model not positive definite, the columns of the VCM matrix must be linearly independent"}},
      {"more columns than rows",
       R"({"vcm_values": [{"term_id": 7, "vcm": [1, 1, 2]}, {"term_id": 8, "vcm": [2, 1, 1]}]})",
       {"VCM Gamma Model not positive definite, the columns of the VCM matrix must be linearly independent"}},
      {"label below the first parameter", R"({"vcm_values": [{"term": "p1", "vcm": [1]}]})",
       {"VCM constraint not permitted on variance parameter p1"}},
      {"number below the first parameter", R"({"vcm_values": [{"term_id": 1, "vcm": [1]}]})",
       {"invalid ID supplied for a VCM entry, value = 1, supplied values must be in the range [2, 10]"}},
      {"number beyond the last", R"({"vcm_values": [{"term_id": 11, "vcm": [1]}]})",
       {"invalid ID supplied for a VCM entry, value = 11, supplied values must be in the range [2, 10]"}},
      {"twice", R"({"vcm_values": [{"term": "p7", "vcm": [1]}, {"term_id": 7, "term": "p7", "vcm": [2]}]})",
       {"at least two sets of VCM information has been supplied for p7"}},
      {"lengths differ", R"({"vcm_values": [{"term": "p7", "vcm": [1, 0]}, {"term": "p8", "vcm": [2]}]})",
       {"the same number of values should be supplied for each of the VCM entries",
        "1 values supplied for p8, expected 2 values"}},
      {"no name", R"({"vcm_values": [{"vcm": [1]}]})",
       {"was expecting either a name or ID number in each of the VCM entries"}},
      {"unknown label", R"({"vcm_values": [{"term": "q", "vcm": [1]}]})",
       {"VCM constraint was supplied for the term q, but it is not in the model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vcm_fit f(c.job);
    f.run();
    EXPECT_TRUE(f.errh.terminate);
    // The full list is compared, so a fault may not set off follow-up messages; the scale vector
    // has to exist even after an error.
    EXPECT_EQ(f.messages(), c.messages);
    EXPECT_TRUE(f.t.gmcon.allocated());
    EXPECT_GE(f.t.gmcon.size(), 10);
  }
  // Every undefined modelled parameter is named before the work stops.
  Vcm_fit f(R"({"vcm_values": [{"term_id": 6, "vcm": [1]}, {"term": "p7", "vcm": [1]}, {"term_id": 8, "vcm": [1]}]})");
  // Both 0 and gamma_missing count as undefined. Parameter 8 has a value and stays unnamed, and
  // each message uses the number or the label, as the entry did.
  f.t.gammas(6) = 0.0;
  f.t.gammas(7) = gamma_missing;
  f.run();
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"VCM constraint not permitted on variance parameter 6",
                                                    "VCM constraint not permitted on variance parameter p7"}));
}

// The update reads the model's size from 1000 k + r, so a thousand modelled
// parameters cannot be described.
TEST(HandleVcm, AThousandRowsAreRefused) {
  std::string job = R"({"vcm_values": [)";
  // Numbers 2 to 1001 make 1000 rows. With two columns the size would be 1000 * 2 + 1000 = 3000,
  // which reads back as three columns and no rows.
  for (i64 g = 2; g <= 1001; ++g)
    job += (g > 2 ? ", " : "") + std::string(R"({"term_id": )") + std::to_string(g) + R"(, "vcm": [1, 0]})";
  Vcm_fit f(job + "]}");
  // Makes room for the extra parameters and gives each a defined value, so that only the row count
  // is at fault. labels keeps its ten elements, which is enough because the entries go by number.
  f.t.ngamma = 1001;
  l_reallocate_gamma_stuff(f.errh, f.t);
  for (i64 i = 11; i <= 1001; ++i) f.t.gammas(i) = 1.0;
  f.run();
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_EQ(f.messages(),
            (std::vector<std::string>{"a VCM matrix may model at most 999 variance parameters, 1000 were supplied"}));
}

TEST(HandleVcm, SetupKeepsAnExistingVector) {
  Variance_structure_tables t;
  Error_handler errh;
  t.ngamma = 3;
  l_reallocate_gamma_stuff(errh, t);
  t.glink(2) = 1;
  l_setup_gmcon(errh, 3, t.glink, t.gmcon, 7);
  ASSERT_EQ(t.gmcon.size(), 7);
  EXPECT_EQ(t.gmcon(1), 0.0);
  EXPECT_EQ(t.gmcon(2), 1.0);
  for (i64 i = 4; i <= 7; ++i) EXPECT_EQ(t.gmcon(i), gmcon_tail);
  // A vector already allocated is left as it is, so the larger size 20 has no effect.
  l_setup_gmcon(errh, 3, t.glink, t.gmcon, 20);
  EXPECT_EQ(t.gmcon.size(), 7);
}

}  // namespace
}  // namespace tarvex
