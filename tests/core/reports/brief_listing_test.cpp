// The brief listing and the selection index on small hand-made inputs: the
// listing lines as texts written out by hand, the quadratic form of an
// index against c' C c of a dense matrix, and the index file's values
// against sums of the solutions formed here; the variance-matrix file's
// scale rules and layout.
#include "reports/brief_listing.hpp"
#include "reports/variance_matrix_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

std::string pad(std::string s, std::size_t n) {
  s.resize(std::max(n, s.size()), ' ');
  return s;
}
std::string right(const std::string& s, std::size_t n) { return std::string(n > s.size() ? n - s.size() : 0, ' ') + s; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A symmetric matrix of equations 1..n (the response first), with a
// tridiagonal-plus pattern so that off-diagonal elements matter.
std::vector<std::vector<double>> dense_c(i64 n) {
  std::vector<std::vector<double>> c(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1), 0.0));
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j)
      c[i][j] = i == j ? 2.0 + 0.1 * static_cast<double>(i) : 0.3 / static_cast<double>(1 + std::abs(i - j));
  return c;
}

TEST(Getcii, QuadraticFormOfTheIndexEquations) {
  const auto c = dense_c(12);
  const Cinv_element element = [&](i64 i, i64 j) { return c[i][j]; };
  struct Case {
    const char* name;
    std::vector<double> coef;
    i64 v, b, f;
    std::vector<i64> equations;
  };
  for (const Case& k : {Case{"stride 1, second level", {1.0, -0.5, 2.0}, 2, 1, 2, {5, 6, 7}},
                        Case{"stride 3, level 2", {0.7, 1.3}, 2, 3, 3, {4, 7}},
                        Case{"a zero coefficient", {0.0, 1.0, 1.0}, 1, 2, 2, {2, 4, 6}},
                        Case{"all coefficients zero", {0.0, 0.0}, 1, 1, 2, {2, 3}}}) {
    SCOPED_TRACE(k.name);
    double expected = 0.0;
    for (std::size_t p = 0; p < k.coef.size(); ++p)
      for (std::size_t q = 0; q < k.coef.size(); ++q)
        expected += k.coef[p] * k.coef[q] * c[k.equations[p]][k.equations[q]];
    const double got = getcii(k.coef, static_cast<i64>(k.coef.size()), k.v, k.b, element, k.f, 1.7);
    EXPECT_NEAR(got, 1.7 * expected, 1e-13);
  }
}

struct Listing {
  std::vector<Brief_term> terms;
  Array1<double> sol, singular, cinv;
  std::map<std::int32_t, std::string> texts;
  Text_output out = capture_text_output(texts);
  Error_handler errh;

  void add(Brief_term t, const std::vector<double>& s, const std::vector<double>& marks) {
    terms.push_back(std::move(t));
    values.insert(values.end(), s.begin(), s.end());
    markers.insert(markers.end(), marks.begin(), marks.end());
  }
  std::vector<std::string> run(i64 D, const std::vector<double>& packed, Brief_listing_args extra = {}) {
    sol = Array1<double>::sized(static_cast<i64>(values.size()), 0.0);
    singular = sol;
    for (std::size_t i = 0; i < values.size(); ++i) {
      sol(static_cast<i64>(i) + 1) = values[i];
      singular(static_cast<i64>(i) + 1) = markers[i];
    }
    cinv = Array1<double>::sized(std::max<i64>(static_cast<i64>(packed.size()), 1), 0.0);
    for (std::size_t i = 0; i < packed.size(); ++i) cinv(static_cast<i64>(i) + 1) = packed[i];
    extra.terms = terms;
    extra.solutions = &sol;
    extra.singular = &singular;
    extra.cinv = &cinv;
    extra.D = D;
    extra.out = &out;
    l_aidrpt_brief_dump(errh, extra);
    return split_lines(texts[unit_listing]);
  }
  bool warned() const {
    for (i64 i = 1; i <= errh.count; ++i)
      if (errh.message(i).etype == etype_warning &&
          errh.message(i).message.starts_with("standard errors of fixed effects appear too large"))
        return true;
    return false;
  }
  std::vector<double> values, markers;
};

TEST(BriefListing, SolutionTableAndSummaryLines) {
  Listing l;
  l.add({.size = 1, .fitted = 1, .number = 1, .label = "mu"}, {4.0}, {1.0});
  // A factor with text labels; its first level is singular (C-inverse 0).
  l.add({.size = 3, .fitted = 2, .number = 2, .label = "A", .factor_code = 1,
         .level = [](i64 k) { return Brief_level{.label = "a" + std::to_string(k)}; }},
        {0.0, 1.5, 2.5}, {0.0, 1.0, 1.0});
  // Terms beyond the leading equations.
  l.add({.size = 4, .fitted = 3, .number = 5, .label = "g"}, {0.0, 0.3, 0.0, -0.2}, {1.0, 1.0, 0.0, 1.0});
  l.add({.size = 3, .fitted = 3, .number = 6, .label = "h"}, {0.0, 0.3, 0.1}, {1.0, 1.0, 1.0});
  l.add({.size = 2, .fitted = 2, .number = 7, .label = "k"}, {0.4, 0.1}, {1.0, 1.0});
  l.add({.size = 2, .fitted = 0, .number = 8, .label = "gone"}, {0.0, 0.0}, {0.0, 0.0});
  // Packed C-inverse of the 4 leading effects: mu 0.25; A1 0; A2, A3 0.25
  // with covariance 0.0625.
  const std::vector<double> packed = {0.25, 0.0, 0.0, 0.0, 0.0, 0.25, 0.0, 0.0, 0.0625, 0.25};
  const std::vector<std::string> lines = l.run(4, packed, {.scale = 1.0});
  // T-prev of A3: (2.5 - 1.5) / sqrt(0.25 + 0.25 - 2 * 0.0625) = 1.63.
  const std::vector<std::string> expected = {
      "",
      std::string(21, ' ') + "Solution       Standard Error    T-value     T-prev",
      "   1 " + pad("mu", 30),
      right("1", 21) + "    4.00000       0.500000          8.00",
      "   2 " + pad("A", 30),
      " " + pad("a2", 20) + "    1.50000       0.500000          3.00",
      " " + pad("a3", 20) + "    2.50000       0.500000          5.00      1.63",
      "   5 " + pad("g", 31) + "       3 effects fitted (+       1 singular)",
      "   6 " + pad("h", 31) + "       3 effects fitted (       1 are zero)",
      "   7 " + pad("k", 31) + "       2 effects fitted",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(l.warned());
}

// How a level is shown: its text label, its integer code, or its position;
// labels of mbf/zzz/qtl/grm terms are never looked up, and an `at` term's
// levels are looked up moved on by its fourth factor-table entry less one.
TEST(BriefListing, LevelsShownByLabelCodeOrPosition) {
  struct Case {
    const char* name;
    i64 factor_code, function_code, argument;
    bool label;  // the factor has text labels (else integer codes)
    std::string level_field;
  };
  for (const Case& c : {Case{"text label", 1, 0, 0, true, " " + pad("L2", 20)},
                        Case{"integer code", 1, 0, 0, false, right("102", 21)},
                        Case{"not a data factor", 0, 0, 0, true, right("2", 21)},
                        Case{"mbf term", 1, -25, 0, true, right("2", 21)},
                        Case{"grm term", 1, -27, 0, true, right("2", 21)},
                        Case{"at term", 1, -15, 4, true, " " + pad("L5", 20)}}) {
    SCOPED_TRACE(c.name);
    Listing l;
    const bool label = c.label;
    l.add({.size = 2,
           .fitted = 2,
           .number = 3,
           .label = "T",
           .factor_code = c.factor_code,
           .function_code = c.function_code,
           .argument = c.argument,
           .level =
               [label](i64 k) {
                 return label ? Brief_level{.label = "L" + std::to_string(k)} : Brief_level{.code = 100 + k};
               }},
          {1.0, 1.5}, {1.0, 1.0});
    const std::vector<std::string> lines = l.run(2, {0.25, 0.0, 0.25}, {.scale = 1.0});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(0, 21), c.level_field);
    // Level 2 after level 1: T-prev (1.5 - 1) / sqrt(0.5) = 0.71.
    EXPECT_EQ(lines[4].substr(21), "    1.50000       0.500000          3.00      0.71");
  }
}

// Equations with a C-inverse diagonal above 1000 and |t| below 0.001 count
// as suspicious whether or not the table is written; more than 10 warn.
TEST(BriefListing, SuspiciousStandardErrorsAndTheTableSwitch) {
  struct Case {
    const char* name;
    i64 D, suspicious, override_level;
    bool heading, warning;
  };
  for (const Case& c : {Case{"11 leading, no table, 11 suspicious", 11, 11, 0, false, true},
                        Case{"10 leading, table, 10 suspicious", 10, 10, 0, true, false},
                        Case{"11 leading forced by -1", 11, 11, -1, true, true},
                        Case{"12 leading, 10 suspicious", 12, 10, 0, false, false}}) {
    SCOPED_TRACE(c.name);
    Listing l;
    std::vector<double> s(static_cast<std::size_t>(c.D), 1.0), marks(s.size(), 1.0);
    std::vector<double> packed(static_cast<std::size_t>(c.D * (c.D + 1) / 2), 0.0);
    for (i64 j = 1; j <= c.D; ++j) {
      packed[static_cast<std::size_t>(j * (j + 1) / 2 - 1)] = j <= c.suspicious ? 2000.0 : 1.0;
      if (j <= c.suspicious) s[static_cast<std::size_t>(j - 1)] = 1e-3;  // t = 1e-3 / sqrt(2000)
    }
    l.add({.size = c.D, .fitted = c.D, .number = 1, .label = "X"}, s, marks);
    const std::vector<std::string> lines = l.run(c.D, packed, {.override_level = c.override_level, .scale = 1.0});
    EXPECT_EQ(lines.size() > 1 && lines[1].find("Standard Error") != std::string::npos, c.heading);
    EXPECT_EQ(lines.size(), c.heading ? static_cast<std::size_t>(c.D + 3) : 0u);
    EXPECT_EQ(l.warned(), c.warning);
  }
}

// An interaction of 2 and 3 levels. With the first factor smaller, index k
// at level b of the second is sum_j c_kj sol((j-1) 3 + b); with the second
// smaller (3 x 2), at level a of the first it is sum_j c_kj sol((a-1) 2 + j).
// Its variance is sigma^2 c' C c over those equations.
TEST(SelectionIndex, IndexFileAndNotices) {
  test::Temp_dir dir;
  const auto c = dense_c(12);
  const std::vector<double> sol = {0.4, -0.3, 1.1, 0.2, 0.9, -0.6};
  struct Case {
    const char* name;
    i64 t1, t2;
    std::vector<double> coefficients;
    i64 indexes;  // 0: the notice and no file
  };
  std::vector<double> many(44);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 0.1 * static_cast<double>(i % 5) - 0.2;
  for (const Case& k : {Case{"two indexes, first factor smaller", 2, 3, {1.0, 0.5, -1.0, 2.0}, 2},
                        Case{"two indexes, second factor smaller", 3, 2, {1.0, 0.5, -1.0, 2.0}, 2},
                        Case{"7 for 2 levels", 2, 3, std::vector<double>(7, 1.0), 0},
                        Case{"44 for 2 levels: 20 indexes", 2, 3, many, 20}}) {
    SCOPED_TRACE(k.name);
    Listing l;
    l.add({.size = 1, .fitted = 1, .number = 1, .label = "mu"}, {1.0}, {1.0});
    l.add({.size = 6, .fitted = 6, .number = 9, .label = "A:B", .factor_code = 0, .t1 = k.t1, .t2 = k.t2,
           .factor_name = [](int which) { return std::string(which == 1 ? "A" : "B"); },
           .factor_level = [](int which, i64 level) {
             return std::string(which == 1 ? "a" : "b") + std::to_string(level);
           }},
          sol, std::vector<double>(6, 1.0));
    std::vector<double> spec = {static_cast<double>(k.coefficients.size()), 9.0};
    spec.insert(spec.end(), k.coefficients.begin(), k.coefficients.end());
    const std::string root = dir.file(std::to_string(k.indexes) + "_" + std::to_string(k.t1));
    const std::vector<std::string> lines =
        l.run(1, {0.25}, {.scale = 2.0, .selection_index = spec, .file_root = root,
                          .element = [&](i64 i, i64 j) { return c[i][j]; }});
    ASSERT_FALSE(l.errh.terminate);
    const std::string summary = "   9 " + pad("A:B", 31) + "       6 effects fitted";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), summary);
    const std::string file = test::read_file(root + ".sli");
    if (k.indexes == 0) {
      EXPECT_TRUE(file.empty());
      ASSERT_GE(l.errh.count, 1);
      EXPECT_EQ(l.errh.message(1).message, "selection Index calculation failed");
      EXPECT_EQ(l.errh.message(1).etype, etype_notice);
      continue;
    }
    const bool first_smaller = k.t1 < k.t2;
    const std::vector<std::string> rows = split_lines(file);
    ASSERT_EQ(rows.size(), 4u);  // the header and the 3 levels of the larger factor
    std::string head = pad(first_smaller ? "B" : "A", 32);
    for (i64 x = 1; x <= k.indexes; ++x) head += right("Index", 8) + right(std::to_string(x), 2) + right("SE", 10);
    EXPECT_EQ(rows[0], head);
    for (i64 b = 1; b <= 3; ++b) {
      const std::string& r = rows[static_cast<std::size_t>(b)];
      EXPECT_EQ(r.substr(0, 32), pad((first_smaller ? "b" : "a") + std::to_string(b), 32));
      ASSERT_EQ(r.size(), 32u + 20u * static_cast<std::size_t>(k.indexes));
      // The term's two solutions of level b (0-based), and their equations
      // (the term starts at equation 3, after the response and mu).
      const i64 s1 = first_smaller ? b - 1 : 2 * (b - 1), s2 = first_smaller ? 3 + b - 1 : 2 * (b - 1) + 1;
      const i64 e1 = 3 + s1, e2 = 3 + s2;
      for (i64 x = 1; x <= k.indexes; ++x) {
        const double c1 = k.coefficients[static_cast<std::size_t>(2 * (x - 1))];
        const double c2 = k.coefficients[static_cast<std::size_t>(2 * x - 1)];
        const double value = c1 * sol[static_cast<std::size_t>(s1)] + c2 * sol[static_cast<std::size_t>(s2)];
        const double se = std::sqrt(2.0 * (c1 * c1 * c[e1][e1] + 2.0 * c1 * c2 * c[e1][e2] + c2 * c2 * c[e2][e2]));
        const std::size_t at = 32 + 20 * static_cast<std::size_t>(x - 1);
        EXPECT_NEAR(std::stod(r.substr(at, 10)), value, 5e-5) << x;
        EXPECT_NEAR(std::stod(r.substr(at + 10, 10)), se, 5e-5) << x;
      }
    }
    // The coefficients in the listing after the heading and the mu table.
    const std::string note = " Coefficients for indexes written to " + root + ".sli";
    auto at = std::find(lines.begin(), lines.end(), note);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(lines.end() - at, k.indexes + 2);
    if (k.indexes == 2) {
      EXPECT_EQ(*(at + 1), right("1", 6) + right("1.0000", 9) + right("0.5000", 9));
      EXPECT_EQ(*(at + 2), right("2", 6) + right("-1.0000", 9) + right("2.0000", 9));
    }
  }
}

// The elements of the variance-matrix file by the scale rules, on a packed
// matrix of order 3 holding 1..6 (and four more positions for a shifted
// copy): column 1 never changes; (k, j), j >= 2, is scaled with the switch
// and is the value s - 1 positions on when the mark s is 2.
TEST(VarianceMatrixFile, ElementsFollowTheScaleRules) {
  const struct {
    const char* name;
    std::int64_t shift;
    bool scaled;
    std::vector<double> want;
  } cases[] = {
      {"no mark, no switch", 0, false, {1, 2, 3, 4, 5, 6}},
      {"no mark, scaled", 0, true, {1, 2, 30, 4, 50, 60}},
      {"mark 1, scaled", 1, true, {1, 2, 30, 4, 50, 60}},
      {"mark 1, not scaled", 1, false, {1, 2, 3, 4, 5, 6}},
      {"mark 2, scaled", 2, true, {1, 2, 40, 4, 60, 70}},
      {"mark 2, not scaled", 2, false, {1, 2, 4, 4, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Array1<double> m = Array1<double>::sized(10, 0.0);
    for (i64 p = 1; p <= 10; ++p) m(p) = static_cast<double>(p);
    prepare_variance_matrix(m, 3, c.shift, c.scaled, 10.0);
    for (i64 p = 1; p <= 6; ++p) EXPECT_EQ(m(p), c.want[static_cast<std::size_t>(p - 1)]) << p;
  }
}

// The file: the first m elements, five to a line in E15.6; a name that
// cannot be opened is a terminating error that names it.
TEST(VarianceMatrixFile, FiveElementsToALine) {
  const test::Temp_dir dir;
  const std::string file = dir.file("variance_matrix_file.vrb");
  Array1<double> m = Array1<double>::sized(6, 0.0);
  for (i64 p = 1; p <= 6; ++p) m(p) = -1.5 * static_cast<double>(p);
  Error_handler errh;
  write_variance_matrix_file(errh, {.matrix = m, .n = 3, .count = 6, .file = file});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(test::read_file(file),
            "  -0.150000E+01  -0.300000E+01  -0.450000E+01  -0.600000E+01  -0.750000E+01\n"
            "  -0.900000E+01\n");
  Error_handler refused;
  write_variance_matrix_file(refused, {.matrix = m, .n = 3, .count = 6, .file = dir.file("no_such_folder/x.vrb")});
  EXPECT_TRUE(refused.terminate);
  ASSERT_GE(refused.count, 1);
  EXPECT_EQ(refused.message(1).message, "unable to open file " + dir.file("no_such_folder/x.vrb"));
}

}  // namespace
}  // namespace tarvex
