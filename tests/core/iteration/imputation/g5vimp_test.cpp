// Imputation rounds: the examples of the rounds worked by hand (packed values
// with sigma^2 first, damping, the round-1 reset, averaged solutions and
// their variances), the summary table, the block preparation, and the .aiv
// monitor file written round by round and read back into the convergence
// plot. Files go to a temporary folder.
#include "iteration/imputation/g5vimp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "../../../shared_utilities/file_test_support.hpp"
#include "../../equations/eqasm_support.hpp"
#include "equations/g5vemv.hpp"
#include "file_units.hpp"
#include "output_tables/output_tables.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Lines come back without their terminators, and a final newline adds no empty element, so a
// file's size in lines can be compared directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Reading stops at the first token that is not a number, so this suits lines made up only of
// blank-separated figures.
std::vector<double> numbers_of(const std::string& line) {
  std::vector<double> out;
  std::istringstream in(line);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// The state of a run over NGAMMA parameters and N equations.
struct Rounds {
  i64 N = 3, NG = 2;
  // Two columns of N values laid end to end: the solution of equation i is s(i), its second-column
  // value s(N + i).
  Array1<double> s = Array1<double>::sized(2 * N, 0.0);
  // Four blocks of N. The tests read the sum of solutions from N + i, the sum of squares from 2N +
  // i and the summed sigma^2 x D from 3N + i.
  Array1<double> A = Array1<double>::sized(4 * N, 0.0);
  Array1<double> D = Array1<double>::sized(N, 0.1);
  // Three blocks of NG: sums over retained rounds, sums of squares, then the packed values of the
  // current round.
  Array1<double> P = Array1<double>::sized(3 * NG, 0.0);
  Array1<double> gammas = Array1<double>::sized(NG, 0.0);
  Array1<double> previous = Array1<double>::sized(NG, 0.0);
  i64 n_retained = 0;
  std::int32_t bui = 0, aiv = 0;

  // R is the round number, b the burn-in length and J the damping percentage. Sums, gammas and the
  // retained count live in the struct, so successive calls on one object behave as one run, and a
  // fresh object is needed for independent figures.
  i64 round(i64 R, i64 b, double sigma2, bool print = false, i64 J = 0) {
    return g5vimps(G5vimps_args{.print = print, .R = R, .N = N, .s = s, .A = A, .D = D, .bui_unit = bui,
                                .aiv_unit = aiv, .b = b, .J = J, .n_retained = n_retained, .previous = previous,
                                .GAMMAS = gammas, .P = P, .sigma2 = sigma2, .NGAMMA = NG});
  }
};

// A gamma is a ratio to sigma^2, so it is packed as gamma x sigma^2: 0.5 x 2 = 1. Position 1 takes
// sigma^2 itself, whatever gammas(1) holds, which is why 2 and its square 4 appear there although
// the gamma is zero.
TEST(G5vimps, PackedValuesStartWithSigma2AndAccumulateAfterTheBurnIn) {
  Rounds r;
  r.gammas(1) = 0.0;
  r.gammas(2) = 0.5;
  EXPECT_EQ(r.round(3, 1, 2.0), 0);
  EXPECT_EQ(r.P(1), 2.0);              // sigma^2 in position 1
  EXPECT_EQ(r.P(2), 1.0);              // 0.5 x 2
  EXPECT_EQ(r.P(r.NG + 1), 4.0);
  EXPECT_EQ(r.P(r.NG + 2), 1.0);
  EXPECT_EQ(r.P(2 * r.NG + 1), 2.0);   // the round's packed values (2, 1)
  EXPECT_EQ(r.P(2 * r.NG + 2), 1.0);
  EXPECT_EQ(r.n_retained, 1);
  // In the burn-in nothing is accumulated or counted.
  Rounds burn;
  burn.gammas(2) = 0.5;
  // Round 2 with a burn-in of 2 is the boundary: a round is retained only when R is greater than
  // b.
  burn.round(2, 2, 2.0);
  EXPECT_EQ(burn.P(1), 0.0);
  EXPECT_EQ(burn.P(2), 0.0);
  EXPECT_EQ(burn.n_retained, 0);
}

TEST(G5vimps, DampingMovesTheParameterTowardsItsPreviousValue) {
  Rounds r;
  r.gammas(1) = 0.3;
  r.gammas(2) = 2.0;
  r.previous(2) = 1.0;
  // With J = 50 the new value lies halfway between the current 2.0 and the previous 1.0, giving
  // 1.5. Accumulation comes before damping, so the sums keep the undamped 2.0.
  r.round(5, 2, 1.0, false, 50);
  EXPECT_DOUBLE_EQ(r.gammas(2), 1.5);
  EXPECT_DOUBLE_EQ(r.P(2), 2.0);  // the round's value before the damping
  // Not damped during the burn-in.
  Rounds b;
  b.gammas(2) = 2.0;
  b.previous(2) = 1.0;
  // The same values as above, but R = b, so the gamma must stay at 2.0 despite J = 50.
  b.round(2, 2, 1.0, false, 50);
  EXPECT_EQ(b.gammas(2), 2.0);
}

TEST(G5vimps, ThreeRetainedRoundsAverageToTheHandWorkedSolutionAndVariance) {
  Rounds r;
  r.gammas(2) = 0.5;
  for (i64 R = 1; R <= 4; ++R) {
    // The solution is set again before each call. The retained values 1, 2, 3 give a sum of 6 and
    // a sum of squares of 1 + 4 + 9 = 14.
    r.s(2) = static_cast<double>(R - 1);  // rounds 2..4 give 1, 2, 3; round 1 is burn-in
    r.round(R, 1, 1.0);
  }
  EXPECT_EQ(r.n_retained, 3);
  EXPECT_DOUBLE_EQ(r.A(r.N + 2), 6.0);
  EXPECT_DOUBLE_EQ(r.A(2 * r.N + 2), 14.0);
  // Each retained round adds sigma^2 x D = 1 x 0.1, so three rounds give 0.3 up to rounding.
  EXPECT_NEAR(r.A(3 * r.N + 2), 0.3, 1e-15);
  Output_table t;
  Array1<double> avg = Array1<double>::sized(r.N, 0.0), var = Array1<double>::sized(r.N, 0.0);
  double sigma2 = 1.0;
  Error_handler errh;
  g5vimpt(errh, G5vimpt_args{.table = t, .averages = avg, .variances = var, .A = r.A, .sigma2 = sigma2, .N = r.N,
                             .n_retained = r.n_retained, .GAMMAS = r.gammas, .P = r.P, .NGAMMA = r.NG});
  ASSERT_FALSE(errh.terminate);
  EXPECT_DOUBLE_EQ(avg(2), 2.0);
  // The variance adds two parts: the spread between rounds, (14 - 6 x 2) / (3 - 1) = 1, and the
  // mean sampling variance, 0.3 / 3 = 0.1.
  EXPECT_NEAR(var(2), (14.0 - 12.0) / 2.0 + 0.3 / 3.0, 1e-14);  // 1.1
  EXPECT_EQ(avg(3), 0.0);  // never non-zero: no average
}

TEST(G5vimps, RoundOneResetsTheSumsAndWritesTheCountLine) {
  test::Temp_dir dir;
  Rounds r;
  ASSERT_EQ(fu_open_new_unit(r.aiv, {.file = dir.file("x.aiv"), .status = "replace"}), fu_ok);
  ASSERT_EQ(fu_open_new_unit(r.bui, {.file = dir.file("x.bui"), .status = "replace"}), fu_ok);
  r.gammas(1) = 0.0;
  r.gammas(2) = 0.5;
  r.s(r.N + 2) = 0.25;  // second column, written to .bui
  EXPECT_EQ(r.round(1, 0, 2.0, true), 0);
  // Even with no burn-in, round 1 leaves all three blocks of P at zero, including the packed
  // values of the round itself. The zeros in its monitor line follow from this.
  for (i64 k = 1; k <= 3 * r.NG; ++k) EXPECT_EQ(r.P(k), 0.0);
  EXPECT_EQ(r.round(2, 0, 2.0, true), 0);
  // Both units are closed before the files are read, so that buffered output has reached the disk.
  fu_close(r.aiv);
  fu_close(r.bui);
  const std::vector<std::string> aiv = lines_of(test::read_file(dir.file("x.aiv")));
  // Three lines are one header holding the number of parameters, written by round 1 only, and one
  // line for each of the two rounds.
  ASSERT_EQ(aiv.size(), 3u);
  EXPECT_EQ(aiv[0], "     2");
  EXPECT_EQ(numbers_of(aiv[1]), (std::vector<double>{1.0, 0.0, 0.0}));  // round 1: zeros
  EXPECT_EQ(aiv[2].substr(0, 6), "     2");
  // A monitor line holds the round number in six characters, then the packed values: sigma^2 = 2
  // and 0.5 x 2 = 1.
  EXPECT_EQ(numbers_of(aiv[2]), (std::vector<double>{2.0, 2.0, 1.0}));
  const std::vector<std::string> bui = lines_of(test::read_file(dir.file("x.bui")));
  // One line for each round: equations 1 and 3 have a zero second column and give none. The fields
  // are round, equation and value.
  ASSERT_EQ(bui.size(), 2u);
  EXPECT_EQ(bui[0].substr(0, 10), "   1     2");
  EXPECT_EQ(numbers_of(bui[1]), (std::vector<double>{2.0, 2.0, 0.25}));
}

TEST(G5vimpt, TableOfMeansAndStandardDeviations) {
  Rounds r;
  const std::vector<std::pair<double, double>> rounds{{2.0, 1.0}, {4.0, 1.5}, {3.0, 2.0}};  // sigma^2, value
  // Rounds are numbered from 2 so that, with a burn-in of 1, all three are retained and none
  // triggers the reset of round 1.
  i64 R = 2;
  for (const auto& [s2, v] : rounds) {
    // Dividing by sigma^2 here is undone by the packing, so the accumulated values are exactly the
    // listed 1, 1.5 and 2.
    r.gammas(2) = v / s2;
    r.round(R++, 1, s2);
  }
  Output_table t;
  Array1<double> avg = Array1<double>::sized(r.N, 0.0), var = Array1<double>::sized(r.N, 0.0);
  double sigma2 = 3.0;
  Error_handler errh;
  g5vimpt(errh, G5vimpt_args{.table = t, .averages = avg, .variances = var, .A = r.A, .sigma2 = sigma2, .N = r.N,
                             .n_retained = r.n_retained, .GAMMAS = r.gammas, .P = r.P, .NGAMMA = r.NG});
  ASSERT_FALSE(errh.terminate);
  EXPECT_DOUBLE_EQ(sigma2, 3.0);       // mean of 2, 4, 3
  // The averaged parameter is turned back into a ratio using the averaged sigma^2: 4.5 / 3 = 1.5,
  // then 1.5 / 3 = 0.5.
  EXPECT_DOUBLE_EQ(r.gammas(2), 0.5);  // mean 1.5 over sigma^2
  EXPECT_EQ(t.name, "TABLE_VPARSUM");
  // Sigma^2 in position 1 gets no row, so the single row belongs to parameter 2, whose number is
  // in the integer column. The real columns are the mean and then the standard deviation.
  ASSERT_EQ(t.nrows, 1);
  EXPECT_EQ(ott_integer_entry(t, 1, 1), 2);
  EXPECT_DOUBLE_EQ(ott_real_entry(t, 1, 1), 1.5);
  EXPECT_NEAR(ott_real_entry(t, 2, 1), 0.5, 1e-14);  // sqrt(((1 + 2.25 + 4) - 4.5 x 1.5) / 2)
  ASSERT_EQ(t.ntitles, 1);
  EXPECT_EQ(t.titles(1).text, "Variance parameter summary from 3 iterations");
  ASSERT_EQ(t.nfootnotes, 1);
  EXPECT_EQ(t.footnotes(1).text,
            "reported solutions are averages of 3 rounds of imputation with SE based on sampling variance");
  EXPECT_EQ(t.cinfo.columns(cit_find_column(t.cinfo, "MEAN")).name, "Mean");
  EXPECT_EQ(t.cinfo.columns(cit_find_column(t.cinfo, "SD")).name, "StndDevn");
  // One retained round gives no standard deviation: refused.
  Rounds one;
  one.gammas(2) = 1.0;
  // With a count of 1 the divisor n - 1 of the standard deviation would be zero, so the call must
  // end in a terminating error.
  one.round(2, 1, 1.0);
  Error_handler e1;
  g5vimpt(e1, G5vimpt_args{.table = t, .averages = avg, .variances = var, .A = one.A, .sigma2 = sigma2,
                           .N = one.N, .n_retained = one.n_retained, .GAMMAS = one.gammas, .P = one.P,
                           .NGAMMA = one.NG});
  EXPECT_TRUE(e1.terminate);
}

TEST(G5vimpaccum, WorkingBlockSumsAndClearedCurrentSolutions) {
  const i64 N = 4;
  Array1<double> A = Array1<double>::sized(4 * N, 0.0);
  // Two columns of four: current solutions 9, 1, 2, 9 and second-column values 0, 0.5, 0.5, 0. The
  // nines lie outside equations 2 to 3 and show whether the call strays beyond its block.
  Array1<double> V = Array1<double>::from(std::vector<double>{9, 1, 2, 9, 0, 0.5, 0.5, 0});
  const Array1<double> D = Array1<double>::from(std::vector<double>{0, 0.2, 0.4, 0});
  // The first pass forms 1 + 0.5 = 1.5 and clears V(2) without adding to the sums. The second then
  // finds 0 + 0.5, so A(2) is overwritten with 0.5 and the sum stays 0.
  for (bool retained : {false, true})
    g5vimpaccum({.lo = 2, .hi = 3, .A = A, .V = V, .D = D, .N = N, .sigma2 = 2.0, .retained = retained});
  // The second call sees the cleared block.
  EXPECT_EQ(A(2), 0.5);
  EXPECT_EQ(A(N + 2), 0.0);
  Array1<double> V2 = Array1<double>::from(std::vector<double>{9, 1, 2, 9, 0, 0.5, 0.5, 0});
  Array1<double> A2 = Array1<double>::sized(4 * N, 0.0);
  g5vimpaccum({.lo = 2, .hi = 3, .A = A2, .V = V2, .D = D, .N = N, .sigma2 = 2.0, .retained = true});
  EXPECT_EQ(A2(2), 1.5);
  EXPECT_EQ(A2(3), 2.5);
  // The sums take the current solution 2 alone, with square 4, and not the 2.5 that includes the
  // second column.
  EXPECT_EQ(A2(N + 3), 2.0);
  EXPECT_EQ(A2(2 * N + 3), 4.0);
  // The variance part is scaled by sigma^2: 2 x 0.2 = 0.4.
  EXPECT_DOUBLE_EQ(A2(3 * N + 2), 0.4);
  EXPECT_EQ(V2(2), 0.0);
  EXPECT_EQ(V2(3), 0.0);
  EXPECT_EQ(V2(1), 9.0);
  EXPECT_EQ(V2(4), 9.0);
}

TEST(G5vimpy, BlockSolutionsLeftOutOfTheWorkingResponseAndCopiesLoaded) {
  // Records: response, then equations 2 (mu), 3..4 (block 2), 5..6 (block 3).
  const std::vector<std::vector<double>> rows{
      {5.0, 1.0, 1.0, 0.0, 2.0, 0.0}, {emv_missing, 1.0, 0.0, 1.0, 0.0, 1.0}, {7.0, 1.0, 0.0, 1.0, 0.0, 1.0}};
  const Design_mtx d = eqasm_test::design_from(rows);
  Array2<i64> blocks = Array2<i64>::sized(2, 3);
  // Each column of the table holds the first and last equation of one block.
  blocks(1, 1) = 2, blocks(2, 1) = 2, blocks(1, 2) = 3, blocks(2, 2) = 4, blocks(1, 3) = 5, blocks(2, 3) = 6;
  const Array1<double> y = Array1<double>::from(std::vector<double>{5.0, emv_missing, 7.0});
  Array1<double> work = Array1<double>::sized(3, -1.0);
  const Array1<i64> positions = Array1<i64>::from(std::vector<i64>{1, 2, 3});
  Array1<double> sol = Array1<double>::from(std::vector<double>{0.0, 1.0, 0.5, -0.5, 0.25, 0.75});
  Array2<double> copies = Array2<double>::sized(2, 3, 0.0);
  Array1<double> copy = Array1<double>::from(std::vector<double>{8.0, 9.0});
  Error_handler errh;
  auto call = [&](i64 j, bool init) {
    g5vimpy(errh, G5vimpy_args{.block = j, .blocks = blocks, .design = d, .n_records = 3, .y = y,
                               .working_response = work, .positions = positions, .solutions = sol, .NEQ = 6,
                               .K = 3, .copies = copies, .working_copy = copy, .initialise = init, .m = 2});
  };
  // Block 1 is only equation 2. Its solution is cleared first, so the response is adjusted for the
  // other two blocks: 5 - (0.5 + 2 x 0.25) = 4 for record 1 and 7 - 0.25 = 6.75 for record 3.
  call(1, true);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(sol(2), 0.0);
  EXPECT_DOUBLE_EQ(work(1), 5.0 - (0.5 + 2.0 * 0.25));
  EXPECT_EQ(work(2), -1.0);  // missing response: untouched
  EXPECT_DOUBLE_EQ(work(3), 7.0 - (-0.5 + 0.75));
  // Initialising at block 1 spreads the working copy (8, 9) over the stored copies of all three
  // blocks.
  for (i64 k = 1; k <= 3; ++k) EXPECT_EQ(copies(2, k), 9.0);
  // Marks stored copy 2 so that the next call shows two things: the copy is loaded for block 2,
  // and the initialise flag does not overwrite the stored copies at a later block.
  copies(1, 2) = 3.0;
  call(2, true);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(sol(3), 0.0);
  EXPECT_EQ(sol(4), 0.0);
  // Equation 2 is still zero from the first call, so only block 3 is subtracted: 5 - 2 x 0.25 =
  // 4.5.
  EXPECT_DOUBLE_EQ(work(1), 5.0 - 2.0 * 0.25);
  EXPECT_EQ(copy(1), 3.0);  // loaded from stored copy 2
  // There are three blocks, so block 4 is out of range and must terminate.
  call(4, false);
  EXPECT_TRUE(errh.terminate);
}

// 30 rounds with a burn-in of 10: a parameter that moves is plotted, a
// constant one is not. The plot: 24 rows of 80 characters with the block
// symbols, the mean row of "-" and the burn-in marker.
TEST(G5vimplt, MonitorFileReadBackIntoTheConvergencePlot) {
  test::Temp_dir dir;
  const std::string root = dir.file("job");
  Rounds r;
  ASSERT_EQ(fu_open_new_unit(r.aiv, {.file = root + ".aiv", .status = "replace"}), fu_ok);
  const i64 rounds = 30, b = 10;
  for (i64 R = 1; R <= rounds; ++R) {
    r.gammas(1) = 0.5;
    // Parameter 2 swings around 1.0 by at most 0.1. Position 1 of the file is sigma^2, held at
    // 1.0, so it is the constant one that gets no plot.
    r.gammas(2) = 1.0 + 0.1 * std::sin(static_cast<double>(R));
    r.round(R, b, 1.0, true);
  }
  fu_close(r.aiv);
  std::int32_t out = 0;
  ASSERT_EQ(fu_open_new_unit(out, {.file = dir.file("job.res"), .status = "replace"}), fu_ok);
  Error_handler errh;
  // The root ends at its first blank: the text after it must be dropped, or the monitor file would
  // not be found.
  g5vimplt(errh, {.G = 2, .rounds = rounds, .file_root = root + "  trailing", .unit = out});
  fu_close(out);
  ASSERT_EQ(errh.count, 0);
  const std::vector<std::string> res = lines_of(test::read_file(dir.file("job.res")));
  // Two heading lines, one line naming the parameter and its range, and 24 plot rows. A second
  // plotted parameter would make the file longer.
  ASSERT_EQ(res.size(), 2u + 1u + 24u);
  EXPECT_EQ(res[0], "Monitoring convergence of parameters under RBGIBBS");
  EXPECT_EQ(res[1], "with BURNIN of 10. Each column shows Min, Mean, Max of 5 rounds.");
  EXPECT_EQ(res[2].substr(0, 13), "Parameter 2 [");
  double lo = 1e9, hi = -1e9, mean = 0.0;
  // The expected figures cover rounds 11 to 30 only, so the zeros written in round 1 cannot pull
  // the minimum down.
  for (i64 R = b + 1; R <= rounds; ++R) {
    const double v = 1.0 + 0.1 * std::sin(static_cast<double>(R));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    mean += v / static_cast<double>(rounds - b);
  }
  // The 13 characters up to the opening bracket and the closing bracket are cut off, since
  // numbers_of would stop at either.
  const std::vector<double> shown = numbers_of(res[2].substr(13, res[2].size() - 14));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NEAR(shown[0], lo, 1e-5);
  EXPECT_NEAR(shown[1], mean, 1e-5);
  EXPECT_NEAR(shown[2], hi, 1e-5);
  i64 dash_rows = 0, bars = 0, mins = 0, maxs = 0, means = 0;
  for (std::size_t k = 3; k < res.size(); ++k) {
    EXPECT_EQ(res[k].size(), 80u);
    if (res[k].find(' ') == std::string::npos) ++dash_rows;  // the mean row has no blank
    for (char ch : res[k]) {
      // The symbols are the burn-in marker '|', the minimum '_', the maximum '^' and the mean '+'.
      bars += ch == '|';
      mins += ch == '_';
      maxs += ch == '^';
      means += ch == '+';
    }
  }
  EXPECT_EQ(dash_rows, 1);
  EXPECT_EQ(bars, 24);  // the burn-in marker through every row
  // Six blocks of five rounds; symbols of one block may share a cell.
  EXPECT_GE(mins + maxs + means, 6);
  // The 30 rounds make six blocks of five, each with one mean symbol at most, fewer where another
  // symbol takes its cell.
  EXPECT_LE(means, 6);
  EXPECT_GE(means, 1);
  // A missing file is reported.
  Error_handler missing;
  g5vimplt(missing, {.G = 2, .rounds = rounds, .file_root = dir.file("none"), .unit = out});
  ASSERT_EQ(missing.count, 1);
  EXPECT_EQ(missing.message(1).message, "unable to open file " + dir.file("none") + ".aiv");
}

}  // namespace
}  // namespace tarvex
