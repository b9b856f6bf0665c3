// OWN structures with a test program built by the suite playing the user's
// program (own_program.cpp, behaviour chosen by TARVEX_OWN_BEHAVIOUR): the
// exchange file names, a file root with blanks and shell characters passed
// as one argument (no shell runs), the next stem's letter from the answer,
// the failures (program status, missing answer, control value out of range,
// header, mode and cell errors, a short matrix) with their messages, and the
// evaluation of every storage mode against a dense first-order
// autoregression (inverse and log-determinant by LAPACK).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "variance_structures/own_models.hpp"
#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;
namespace fs = std::filesystem;

// A folder of its own under the temporary folder, with blanks and shell
// characters in its name, removed at the end.
struct Folder {
  fs::path path;
  explicit Folder(const std::string& tail) {
    std::string templ = (fs::temp_directory_path() / "tarvex_own_XXXXXX").string();
    const char* made = mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    path = fs::path(templ) / tail;
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};

const std::string risky = "my dir; touch tarvex_own_injected $(touch tarvex_own_injected2) 'q' \"d\" &|<>";

struct Exchange {
  Error_handler errh;
  Array1<double> params = Array1<double>::from(std::vector<double>{2.0, 0.5});
  Array1<double> values;
  i64 control = 0, kind = 0, mode = 0;
  void run(const std::string& root, const char* behaviour, i64 n = 4) {
    setenv("TARVEX_OWN_BEHAVIOUR", behaviour, 1);
    aidown(errh, Aidown_args{.params = params, .npar = 2, .control = control, .n = n, .values = values,
                             .kind = kind, .mode = mode, .file_root = root, .program = TARVEX_OWN_PROGRAM});
  }
  std::string last() const { return errh.count > 0 ? errh.message(errh.count).message : std::string(); }
  bool any(const std::string& start) const {
    for (i64 i = 1; i <= errh.count; ++i)
      if (errh.message(i).message.rfind(start, 0) == 0) return true;
    return false;
  }
};

TEST(OwnStructures, StemAndExchangeFiles) {
  EXPECT_EQ(own_stem("trial.tvq                         ", 0), "trialA");
  EXPECT_EQ(own_stem("trial.tvq", 2), "trialC");
  EXPECT_EQ(own_stem("my trial", 0), "my trialA");  // taken whole, no cut at the blank
  Folder dir(risky);
  const std::string root = (dir.path / "trial.tvq").string();
  Exchange x;
  x.run(root + "   ", "full");
  ASSERT_FALSE(x.errh.terminate) << x.last();
  EXPECT_TRUE(fs::exists(dir.path / "trialA.own"));
  EXPECT_TRUE(fs::exists(dir.path / "trialA.gdg"));
  std::ifstream own(dir.path / "trialA.own");
  std::string line;
  std::getline(own, line);
  EXPECT_EQ(line, "    4    2    0");
  std::getline(own, line);
  EXPECT_EQ(line, " 0.2000000D+01 0.5000000D+00");
  std::getline(own, line);
  EXPECT_EQ(line, "");
  std::getline(own, line);
  EXPECT_NE(line.find("reading by your program " TARVEX_OWN_PROGRAM), std::string::npos);
  // Nothing of the folder name ran as a command.
  for (const char* f : {"tarvex_own_injected", "tarvex_own_injected2"}) {
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(fs::exists(dir.path.parent_path() / f));
  }
  EXPECT_EQ(x.kind, 9);
  EXPECT_EQ(x.mode, 0);
  // An answer with control value 1 moves the next exchange to letter B, then C.
  x.run(root, "nextletter");
  ASSERT_FALSE(x.errh.terminate) << x.last();
  EXPECT_EQ(x.control, 1);
  x.run(root, "nextletter");
  EXPECT_EQ(x.control, 2);
  EXPECT_TRUE(fs::exists(dir.path / "trialB.gdg"));
}

TEST(OwnStructures, StaleAnswerIsNotRead) {
  Folder dir("stale");
  const std::string root = (dir.path / "job").string();
  Exchange x;
  x.run(root, "full");
  ASSERT_FALSE(x.errh.terminate);
  // A program that writes nothing: the earlier answer is gone, not read again.
  Exchange y;
  y.run(root, "nofile");
  EXPECT_TRUE(y.errh.terminate);
  EXPECT_EQ(y.last(), "unable to read / write data file " + root + "A.gdg need to run " TARVEX_OWN_PROGRAM);
}

TEST(OwnStructures, Failures) {
  struct Case {
    const char* behaviour;
    std::string message;  // the start of an error the exchange must give
    i64 control = 0;
    const char* root = nullptr;
  };
  Folder dir("failures dir");
  const std::string root = (dir.path / "job.tvq").string();
  const std::string gdg = root.substr(0, root.size() - 4) + "A.gdg";
  const std::vector<Case> cases{
      {"fail", "the OWN program " TARVEX_OWN_PROGRAM " failed with exit status 3"},
      {"nofile", "unable to read / write data file " + gdg + " need to run " TARVEX_OWN_PROGRAM},
      {"badcontrol", "the control value 26 given back by the OWN program is outside 0 to 25"},
      {"full", "the control value 26 of the OWN structure is outside 0 to 25", 26},
      {"full", "the control value -1 of the OWN structure is outside 0 to 25", -1},
      {"badheader", "failed reading the first line of " + gdg + " which should look like [4 2 0]"},
      {"badmode", "invalid 4th field retrieving OWN matrices 7"},
      {"badcell", "invalid matrix cell numbers 5 1     1.5000 reading OWN matrix in SPARSE form 0"},
      {"shortmatrix", "failed reading the third section of " + gdg + " which should contain the G matrix, 10 values"},
      {"full", "unable to read / write data file <blank> need to run " TARVEX_OWN_PROGRAM, 0, "   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour + std::string(" ") + c.message);
    Exchange x;
    x.control = c.control;
    x.run(c.root ? std::string(c.root) : root, c.behaviour);
    EXPECT_TRUE(x.errh.terminate);
    EXPECT_TRUE(x.any(c.message)) << x.last();
    EXPECT_EQ(x.kind, 0);  // nothing is taken from a failed exchange
  }
  Exchange x;
  x.run(root, "badmode");
  EXPECT_TRUE(x.any("permitted values: 0 1 -1  -4"));
  Exchange y;
  y.run(root, "shortmatrix");
  EXPECT_TRUE(y.any("failed to read the first matrix from your GDG file, Check FORMAT is 6D14.7"));
  EXPECT_TRUE(y.any("check the format of your GDG file"));
  Exchange z;
  setenv("TARVEX_OWN_BEHAVIOUR", "full", 1);
  aidown(z.errh, Aidown_args{.params = z.params, .npar = 2, .control = z.control, .n = 4, .values = z.values,
                             .kind = z.kind, .mode = z.mode, .file_root = root,
                             .program = "/nonexistent folder/no program"});
  EXPECT_TRUE(z.errh.terminate);
  EXPECT_TRUE(z.any("unable to run the OWN program /nonexistent folder/no program"));
}

// V = s r^|i-j| (or diag(s (1 + r i))) and its derivatives, densely.
Full own_matrix(bool diag, i64 n, double s, double r, int m) {
  Full v(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      if (diag) {
        if (i != j) continue;
        const double di = static_cast<double>(i);
        v(i, j) = m == 0 ? s * (1 + r * di) : m == 1 ? 1 + r * di : s * di;
        continue;
      }
      const i64 k = std::llabs(i - j);
      const double dk = static_cast<double>(k);
      v(i, j) = m == 0 ? s * std::pow(r, dk) : m == 1 ? std::pow(r, dk) : (k == 0 ? 0.0 : s * dk * std::pow(r, dk - 1));
    }
  return v;
}

double max_rel_diff(const Full& a, const Full& b) {
  double m = 0.0;
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)) / (1.0 + std::fabs(b(i, j))));
  return m;
}

TEST(OwnStructures, EvaluationOfEveryStorageMode) {
  Folder dir("eval");
  const std::string root = (dir.path / "job").string();
  const double s = 2.0, r = 0.5;
  const i64 n = 4;
  for (const char* how : {"full", "sparse", "inverse", "toeplitz", "diag", "diaginv"}) {
    SCOPED_TRACE(how);
    const bool diag = std::string(how).rfind("diag", 0) == 0;
    setenv("TARVEX_OWN_BEHAVIOUR", how, 1);
    Evaluation e;
    Variance_structure_tables t = tables({{n, 2, vclass_own, 1}}, {s, r});
    own_exchange(e.errh, Own_exchange_args{.t = t, .known = e.known, .file_root = root, .program = TARVEX_OWN_PROGRAM});
    ASSERT_FALSE(e.errh.terminate) << e.errh.message(e.errh.count).message;
    e.eval(t, {.iteration = 2});
    ASSERT_FALSE(e.errh.terminate) << e.errh.message(e.errh.count).message;
    const Full v = own_matrix(diag, n, s, r, 0);
    const Full vi = lapack_inverse(v);
    // The answer carries eight significant digits (D14.7) in the fixed modes.
    const double tol = 1e-7;
    EXPECT_LT(max_rel_diff(read_matrix(e, t, 1, &e.ev.strdsc(7, 1)), v), tol);
    EXPECT_LT(max_rel_diff(read_matrix(e, t, 1, &e.ev.strdsc(10, 1)), vi), tol);
    EXPECT_NEAR(e.ev.strldt(1), lapack_logdet(v), tol);
    for (int p = 1; p <= 2; ++p) {
      SCOPED_TRACE(p);
      const Full dv = own_matrix(diag, n, s, r, p);
      const Full q = product(product(vi, dv), vi);
      double trace = 0.0;
      for (i64 i = 1; i <= n; ++i)
        for (i64 k = 1; k <= n; ++k) trace += vi(i, k) * dv(k, i);
      EXPECT_LT(max_rel_diff(read_matrix(e, t, 1, &e.ev.gamdsc(1, p)), dv), tol);
      EXPECT_LT(max_rel_diff(read_matrix(e, t, 1, &e.ev.gamdsc(4, p)), q), tol);
      EXPECT_NEAR(e.ev.gamdld(p), trace, tol);
    }
  }
}

TEST(OwnStructures, NoAnswerMeansTheStructureCannotBeEvaluated) {
  Evaluation e;
  Variance_structure_tables t = tables({{3, 2, vclass_own, 1}}, {1.0, 0.2});
  e.eval(t, {.iteration = 2});
  EXPECT_TRUE(e.errh.terminate);
  EXPECT_EQ(e.errh.message(e.errh.count).message, "Variance structure is not positive definite");
}

}  // namespace
}  // namespace tarvex
