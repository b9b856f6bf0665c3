// Inputs at fault, through the C interface: each is refused with an error
// (status 4) that says what is wrong and where, never an internal error and
// never a fit reported as a success. Structures beyond what the row codes of
// their derivatives can serve, values whose squares overflow, relationship
// and marker files that do not hold what they claim, data lines the reader
// cannot take, and factor fields that are not levels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;

std::string folder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("input_refusals_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}

std::string options(const std::string& name) {
  return R"({"maxiterations": 20, "tmp_file_root": ")" + folder("root_" + name) + "fit\"}";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The messages hold the line, the status is a terminating error and no
// internal error was raised.
void expect_refused(Api_fit& fit, const std::string& line) {
  const std::string messages = fit.messages();
  EXPECT_EQ(fit.status, 4) << messages;
  EXPECT_TRUE(has_line(messages, line)) << messages;
  EXPECT_EQ(fit.errors().find("\"type\":999"), std::string::npos) << fit.errors();
}

// Records of env x gen with a response: `envs` levels of env, two genotypes.
struct Env_gen {
  std::vector<double> y, env, gen;
};

Env_gen env_gen(int envs, int gens) {
  test::Portable_random r{4711};
  Env_gen d;
  for (int e = 1; e <= envs; ++e)
    for (int g = 1; g <= gens; ++g) {
      d.env.push_back(e);
      d.gen.push_back(g);
      d.y.push_back(5.0 + 0.1 * e + r.normal());
    }
  return d;
}

// The rows of a factor-analytic structure's derivatives carry the level or
// the loading in a row code of bounded range; beyond it the structure is
// refused with its limit (it was an internal "undefined structure").
TEST(InputRefusals, FactorAnalyticOrderBeyondTheRowCodes) {
  struct Case {
    const char* name;
    const char* term;
    int envs;
    std::string message;
  };
  const Case cases[] = {
      {"fa over 900 levels", "fa(env, 1):gen", 900,
       "the factor-analytic structure fa(env,1) has 900 levels; at most 899 levels are supported"},
      {"facv over 89 levels", "facv(env, 1):gen", 89,
       "the factor-analytic structure facv(env,1) has 89 levels; at most 88 levels are supported"},
      {"fa of 3 factors over 700 levels", "fa(env, 3):gen", 700,
       "the factor-analytic structure fa(env,3) has 700 levels and 3 factors, 2800 parameters; at most 2500 "
       "parameters (levels times one more than the factors) are supported"},
      {"facv of 40 factors over 80 levels", "facv(env, 40):gen", 80,
       "the factor-analytic structure facv(env,40) has 80 levels and 40 factors, 3200 loadings; at most 2000 "
       "loadings (levels times factors) are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env_gen d = env_gen(c.envs, 2);
    Api_fit fit({{"y", d.y}, {"env", d.env, c.envs}, {"gen", d.gen, 2}});
    fit.process(std::string(R"({"response": "y", "fixed": "mu", "random": ")") + c.term + "\"}", options("fa"));
    expect_refused(fit, c.message);
  }
}

// A value whose square overflows turns sums of squares into Inf and the fit
// into NaN: it is refused with its record as an infinite value is.
TEST(InputRefusals, ValuesWhoseSquaresOverflow) {
  struct Case {
    const char* name;
    const char* variable;
    double value;
    std::string model;
    std::string options;
    std::string message;
  };
  const std::string too_large = " is too large: its square overflows; values up to 1.340780793e+154 in magnitude "
                                "are accepted (rescale the variable)";
  const Case cases[] = {
      {"response of 1e160 under varscale", "y", 1e160,
       R"j({"response": "y", "fixed": "mu", "random": "g", "residual": "idv(units)"})j", R"(, "varscale": 1)",
       "the value 1e+160 of y in record 3 (data field 1)" + too_large},
      {"response of 1e160", "y", 1e160, R"({"response": "y", "fixed": "mu", "random": "g"})", "",
       "the value 1e+160 of y in record 3 (data field 1)" + too_large},
      {"covariate of 1e308", "x", 1e308, R"({"response": "y", "fixed": "mu + x", "random": "g"})", "",
       "the value 1e+308 of x in record 3 (data field 2)" + too_large},
      {"spline variable of 1e200", "x", 1e200, R"j({"response": "y", "fixed": "mu + x", "random": "spl(x)"})j", "",
       "the value 1e+200 of x in record 3 (data field 2)" + too_large},
      {"negative covariate of -1e155", "x", -1e155, R"({"response": "y", "fixed": "mu + x", "random": "g"})", "",
       "the value -1e+155 of x in record 3 (data field 2)" + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Portable_random r{99};
    std::vector<double> y, x, g;
    for (int i = 0; i < 24; ++i) {
      x.push_back(i + 0.5 * r.uniform());
      g.push_back(1 + i % 6);
      y.push_back(3.0 + 0.2 * x.back() + r.normal());
    }
    (std::string(c.variable) == "y" ? y : x)[2] = c.value;
    Api_fit fit({{"y", y}, {"x", x}, {"g", g, 6}});
    const std::string o = options("squares");
    fit.process(c.model, o.substr(0, o.size() - 1) + c.options + "}");
    expect_refused(fit, c.message);
  }
}

// The files of a relationship entry: one value that is no number, and a
// sparse inverse that skips rows.
TEST(InputRefusals, RelationshipFilesThatDoNotHoldTheirMatrix) {
  const std::string dir = folder("giv");
  // 4 genotypes, 3 records each.
  test::Portable_random r{5};
  std::vector<double> y, id;
  for (int k = 1; k <= 4; ++k)
    for (int j = 0; j < 3; ++j) {
      id.push_back(k);
      y.push_back(1.0 + 0.3 * k + r.normal());
    }
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string entry;
    std::string message;
  };
  const Case cases[] = {
      {"NaN on a later line of a sparse giv", "nan_later.giv", "1 1 2.0\n2 2 2.0\n3 3 NaN\n4 4 2.0\n", "",
       "the value NaN on line 3 of the file " + dir + "nan_later.giv is not a finite number"},
      {"NaN on the first line of a sparse giv", "nan_first.giv", "1 1 NaN\n2 2 2.0\n3 3 2.0\n4 4 2.0\n", "",
       "the value NaN on line 1 of the file " + dir + "nan_first.giv is not a finite number"},
      {"nan in a dense grm", "nan.grm", "1.0\n0.1 1.0\n0.1 nan 1.0\n0.1 0.1 0.1 1.0\n", R"(, "dense": -1)",
       "the value nan on line 3 of the file " + dir + "nan.grm is not a finite number"},
      {"Inf in a sparse grm", "inf.grm", "1 1 1.0\n2 1 0.1\n2 2 Inf\n3 3 1.0\n4 4 1.0\n", "",
       "the value Inf on line 3 of the file " + dir + "inf.grm is not a finite number"},
      {"giv row 9 of 4 genotypes", "rows.giv", "1 1 1.0\n2 2 1.0\n3 3 1.0\n4 4 1.0\n9 9 1.0\n", "",
       "the GIV read from " + dir + "rows.giv names row 9 but holds 4 values before it and none for rows 5 to 8 "
       "(every row needs its diagonal)"},
      {"giv that skips row 3", "skip.giv", "1 1 1.0\n2 2 1.0\n4 4 1.0\n", "",
       "the GIV read from " + dir + "skip.giv names row 4 but holds 2 values before it and none for row 3 (every "
       "row needs its diagonal)"},
      {"grm cell given twice", "twice.grm", "1 1 1.0\n2 1 0.2\n2 2 1.0\n2 1 0.3\n3 3 1.0\n4 4 1.0\n", "",
       "the GRM read from " + dir + "twice.grm gives row 2, column 1 twice, as 0.20000 and as 0.30000 (the 4th "
       "entry); give each cell once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir + c.file, c.text);
    Api_fit fit({{"y", y}, {"id", id, 4}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                options("giv"), R"(, "grm_file": {"name": ")" + dir + c.file + "\"" + c.entry + "}");
    expect_refused(fit, c.message);
  }
}

// A GRM with a negative eigenvalue: the notes said to use !ADD or !ND, and
// the fit went on with it; now the job stops unless it says how to proceed.
TEST(InputRefusals, GrmThatIsNotPositiveDefinite) {
  const std::string dir = folder("grm_npd");
  test::Portable_random r{6};
  std::vector<double> y, id;
  for (int k = 1; k <= 4; ++k)
    for (int j = 0; j < 3; ++j) {
      id.push_back(k);
      y.push_back(1.0 + 0.3 * k + r.normal());
    }
  // Eigenvalues of [[1, .9, .9], [.9, 1, -.9], ...]: the 3 x 3 block has
  // 1 + .9 + .9 - ... < 0 for the vector (1, -1, 1).
  write_file(dir + "npd.grm", "1.0\n0.9 1.0\n0.9 -0.9 1.0\n0.0 0.0 0.0 1.0\n");
  struct Case {
    const char* name;
    std::string entry;
    std::string message;  // empty: the job goes on
  };
  const Case cases[] = {
      {"default inverter", R"(, "dense": -1)",
       "the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix, !ND to proceed with "
       "the default inverter or !NSD to invoke the alternate inverter"},
      {"psd declared", R"(, "dense": -1, "psd": true)",
       "fault declared because matrix has negative roots but !PSD is declared"},
      {"nd declared goes on", R"(, "dense": -1, "nd": true)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", y}, {"id", id, 4}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                options("grm_npd"), R"(, "grm_file": {"name": ")" + dir + "npd.grm\"" + c.entry + "}");
    if (c.message.empty()) {
      EXPECT_LT(fit.status, 4) << fit.messages();
    } else {
      expect_refused(fit, c.message);
    }
  }
}

// Marker files whose rows do not match their header, or whose codes are not
// codes of the coding: refused with the record (40 markers were fitted from
// rows of 50 codes; 1e308 was "coded 0"; 1.5 was rounded silently).
TEST(InputRefusals, MarkerFilesThatDoNotMatchTheirHeaderOrCoding) {
  const std::string dir = folder("markers");
  constexpr int ids = 12, markers = 40;
  test::Portable_random r{77};
  std::vector<std::vector<int>> codes(ids, std::vector<int>(markers));
  for (auto& row : codes)
    for (int& c : row) c = static_cast<int>(std::floor(3.0 * r.uniform()));
  std::vector<double> y, id;
  for (int k = 1; k <= ids; ++k)
    for (int j = 0; j < 2; ++j) {
      id.push_back(k);
      y.push_back(r.normal());
    }
  // `row` replaces genotype record 5 (the codes after its key).
  const auto file = [&](const std::string& name, const std::string& row) {
    std::string text = "ID";
    for (int k = 1; k <= markers; ++k) text += " snp" + std::to_string(k);
    text += "\n";
    for (int i = 1; i <= ids; ++i) {
      text += "G" + std::to_string(i);
      if (i == 5 && !row.empty()) {
        text += row + "\n";
        continue;
      }
      for (const int c : codes[static_cast<std::size_t>(i - 1)]) text += " " + std::to_string(c);
      text += "\n";
    }
    write_file(dir + name, text);
    return dir + name;
  };
  const auto codes_with = [&](int count, const std::string& at_7) {
    std::string row;
    for (int k = 1; k <= count; ++k) row += " " + (k == 7 && !at_7.empty() ? at_7 : std::to_string(k % 3));
    return row;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string message;  // empty: the fit goes on
  };
  const Case cases[] = {
      {"50 codes under 40 names", file("wide.mkr", codes_with(50, "")),
       "genotype record 5 of " + dir + "wide.mkr has 50 marker values where the header line names 40 markers"},
      {"a code of 1e308", file("huge.mkr", codes_with(40, "1e308")),
       "the marker value 1e+308 of marker 7 in genotype record 5 of " + dir +
           "huge.mkr is not a code of the coding 0 to 2 in steps of 0.01 (whole codes outside it are read as missing; "
           "use !RANGE min max to change it)"},
      {"a code between the hundredths", file("between.mkr", codes_with(40, "1.234")),
       "the marker value 1.234 of marker 7 in genotype record 5 of " + dir +
           "between.mkr is not a code of the coding 0 to 2 in steps of 0.01 (whole codes outside it are read as "
           "missing; use !RANGE min max to change it)"},
      {"a dosage of 1.5 is a code", file("half.mkr", codes_with(40, "1.5")), ""},
      {"a whole code of 9 is missing", file("nine.mkr", codes_with(40, "9")), ""},
      {"the file as its header says", file("plain.mkr", ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", y}, {"id", id, ids}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                options("markers"), R"(, "marker_file": {"name": ")" + c.file + R"(", "fbboffset": 100})");
    if (c.message.empty()) {
      EXPECT_LT(fit.status, 4) << fit.messages();
    } else {
      expect_refused(fit, c.message);
    }
  }
}

// Data files: a "$" in a data line (macros are not expanded), and factor
// fields that are not levels of an integer-coded factor.
TEST(InputRefusals, DataLinesAndFactorFields) {
  const std::string dir = folder("data");
  test::Portable_random r{8};
  // y, g (an integer-coded factor of labels 11..16), 24 records; `line`
  // replaces data line 5 of the file (record 4, after the heading).
  const auto file = [&](const std::string& name, const std::string& line) {
    std::string text = "y g\n";
    for (int i = 0; i < 24; ++i) {
      if (i == 3 && !line.empty()) {
        text += line + "\n";
        continue;
      }
      text += std::to_string(2.0 + r.normal()) + " " + std::to_string(11 + i % 6) + "\n";
    }
    write_file(dir + name, text);
    return dir + name;
  };
  const auto not_a_level = [](const std::string& text) {
    return "the text [" + text + "] of field 2 (g) is not a level of an integer-coded factor: its levels are whole "
           "numbers written in digits, from -9223372036854775808 to 9223372036854775807; give the factor a string "
           "field_type for other labels";
  };
  struct Case {
    const char* name;
    std::string file;
    std::string message;  // empty: the record is read and the fit goes on
  };
  // Integer labels are 8-byte: 2^32 was refused with the advice to declare
  // more levels while 99999999999 was a label; all are labels now.
  const Case cases[] = {
      {"a $ in a data line", file("dollar.dat", "2.5 $12"),
       "line 5 holds the character $, which is accepted only in a !FOR loop line (macros are not expanded)"},
      {"a word for an integer level", file("word.dat", "2.5 abc"), not_a_level("abc")},
      {"a fraction for an integer level", file("half.dat", "2.5 2.5"), not_a_level("2.5")},
      {"an exponent for an integer level", file("exp.dat", "2.5 1e3"), not_a_level("1e3")},
      {"beyond 8 bytes", file("wide64.dat", "2.5 9223372036854775808"), not_a_level("9223372036854775808")},
      {"2^32 as a level", file("wide32.dat", "2.5 4294967296"), ""},
      {"2^32 + 4 as a level", file("wide36.dat", "2.5 4294967300"), ""},
      {"99999999999 as a level", file("eleven.dat", "2.5 99999999999"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit(Api_fit::No_dataset{});
    fit.process(R"({"response": "y", "fixed": "mu", "random": "g"})", options("data"),
                R"(, "dataset": {"name": "d", "variables": [{"name": "y"}, {"name": "g", "field_type": )"
                R"("vt_integer_factor"}]}, "data_file": {"name": ")" + c.file + R"(", "skip": 1})");
    if (c.message.empty()) {
      EXPECT_LT(fit.status, 4) << fit.messages();
      EXPECT_EQ(fit.messages().find("increase the number of levels"), std::string::npos) << fit.messages();
    } else {
      expect_refused(fit, c.message);
    }
  }
}

// at(env) forms a term for each declared level of env when the model is
// read, before the data: 10,000 declared levels on 9 records took 30 s,
// 4.6 GB and a message per level. A count far above the data's is refused
// for it, naming the count to give; a factor-analytic structure over such a
// factor is laid out for the data's levels and fits as the declared-as-used
// fit does.
TEST(InputRefusals, DeclaredLevelsFarBeyondTheData) {
  test::Portable_random r{31};
  std::vector<double> y, env, gen;
  for (int e = 1; e <= 3; ++e)
    for (int g = 1; g <= 4; ++g) {
      env.push_back(e);
      gen.push_back(g);
      y.push_back(10.0 + e + 0.8 * r.normal() * e + r.normal());
    }
  {
    // (The model is read before the data: its at() terms, made per declared
    // level, still cost time that grows with the declared count.)
    Api_fit fit({{"y", y}, {"env", env, 3000}, {"gen", gen, 4}});
    fit.process(R"j({"response": "y", "fixed": "mu + env", "random": "at(env):gen"})j", options("at"));
    expect_refused(fit,
                   "env declares 3000 levels but its data use levels 1 to 3, and at(env) forms a term for each "
                   "declared level; give env number_of_levels 3 or list the levels in the term, at(env, [1, 2, ...])");
    EXPECT_LT(fit.messages().size(), 4000u) << fit.messages().substr(0, 2000);
  }
  {
    // Ten million declared levels: laid out as terms, they would take hours
    // and gigabytes before the data were read; the count is refused first.
    Api_fit fit({{"y", y}, {"env", env, 10000000}, {"gen", gen, 4}});
    fit.process(R"j({"response": "y", "fixed": "mu + env", "random": "at(env):gen"})j", options("at_huge"));
    expect_refused(fit,
                   "when processing at(env), env declares 10000000 levels, and at(env) forms a term for each declared level, at most 10000; "
                   "give env the number of levels its data use or list the levels in the term, at(env, [1, 2, ...])");
    EXPECT_LT(fit.messages().size(), 4000u) << fit.messages().substr(0, 2000);
  }
  const std::string model = R"j({"response": "y", "fixed": "mu + env", "random": "diag(env):gen"})j";
  Api_fit used({{"y", y}, {"env", env, 3}, {"gen", gen, 4}});
  used.process(model, options("diag_used"));
  ASSERT_LT(used.status, 4) << used.messages();
  Api_fit declared({{"y", y}, {"env", env, 10000}, {"gen", gen, 4}});
  declared.process(model, options("diag_declared"));
  ASSERT_LT(declared.status, 4) << declared.messages();
  EXPECT_TRUE(has_line(declared.messages(),
                       "env declares 10000 levels but its data use levels 1 to 3; it is fitted with 3 levels"))
      << declared.messages();
  EXPECT_NEAR(declared.real_scalar("SCALAR_LOGLIK"), used.real_scalar("SCALAR_LOGLIK"), 1e-8);
  EXPECT_EQ(declared.real_output("TABLE_VARCOMP:SIGMA"), used.real_output("TABLE_VARCOMP:SIGMA"));
}

// The notice of singular equations names the term they are in: a covariate
// aliased with another (x2 = 2 x) holds one.
TEST(InputRefusals, SingularityNoticeNamesTheTerm) {
  test::Portable_random r{12};
  std::vector<double> y, x, x2, g;
  for (int i = 0; i < 24; ++i) {
    x.push_back(i + r.uniform());
    x2.push_back(2.0 * x.back());
    g.push_back(1 + i % 6);
    y.push_back(1.0 + 0.3 * x.back() + r.normal());
  }
  Api_fit fit({{"y", y}, {"x", x}, {"x2", x2}, {"g", g, 6}});
  fit.process(R"({"response": "y", "fixed": "mu + x + x2", "random": "g"})", options("singular"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::string messages = fit.messages();
  EXPECT_NE(messages.find("1 singularities detected in design matrix\nsingular equations by term: x2 (1)\n"),
            std::string::npos)
      << messages;
}

}  // namespace
}  // namespace tarvex
