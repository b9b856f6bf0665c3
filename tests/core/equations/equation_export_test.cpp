// The export files read back by readers written here (text lines, and
// sequential records framed by 4-byte lengths) against the equations they
// came from: the assembled C and right-hand sides (cwrite, text and
// unformatted, with untouched equations and a row split over three
// records), C in elimination order and the order (cpwrite, ceowrite, driven
// by the absorption), the absorbed equations against a dense elimination in
// the same order (cawrite), the "cmat.rcv" switch, first iteration only,
// file names under the job's file root, open failures and the term table.
#include "equations/equation_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"
#include "file_units.hpp"
#include "mme_test_support.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::Dense;
using test::i64;

// A private folder for one test's files.
struct Folder {
  fs::path path;
  Folder() {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    path = fs::temp_directory_path() /
           ("export_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run under the same name would upset the exact lists that files() is
    // compared with.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  // The root is a file prefix inside the folder, not a folder itself: some exports append to it
  // (job_CPMAT.bin), others only use its directory (CMAT.RCV).
  std::string root() const { return (path / "job").string(); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorted names can be compared with a literal list,
    // upper case before lower case.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sequential unformatted records: 4-byte length, payload, 4-byte length.
std::vector<std::vector<std::uint8_t>> read_records(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << file;
  std::vector<std::vector<std::uint8_t>> out;
  std::int32_t head = 0;
  // The loop ends when no further 4-byte length can be read, which is the normal end of the file.
  while (in.read(reinterpret_cast<char*>(&head), 4)) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(head));
    in.read(reinterpret_cast<char*>(p.data()), head);
    // Starts at zero so that a record cut off before its closing length shows up as a mismatch.
    std::int32_t tail = 0;
    in.read(reinterpret_cast<char*>(&tail), 4);
    EXPECT_EQ(head, tail);
    out.push_back(std::move(p));
  }
  return out;
}

// Reads one record value by value. It keeps a reference to the bytes, so the record must outlive
// it.
struct Cursor {
  const std::vector<std::uint8_t>& p;
  std::size_t at = 0;
  template <class T>
  T get() {
    T v{};
    EXPECT_LE(at + sizeof(T), p.size());
    // A read past the end fails the test and returns zero instead of touching foreign memory. The
    // position still moves on, so done() is false afterwards. The copy also avoids any alignment
    // demand on the payload.
    if (at + sizeof(T) <= p.size()) std::memcpy(&v, p.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
  bool done() const { return at == p.size(); }
};

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Fortran writes exponents with D, which std::stod does not take as an exponent: "1.5D+01" has to
// become "1.5E+01" to give 15. Leading blanks need no trimming, since stod skips them.
double real_of(std::string text) {
  for (char& c : text)
    if (c == 'D' || c == 'd') c = 'E';
  return std::stod(text);
}

// Lower triangle of equations 1..n: a dense block of neqd equations, sparse
// random couplings, untouched equations (rows of zeros) and one row with
// `wide` off-diagonal elements.
Dense equations(i64 n, i64 neqd, const std::vector<i64>& untouched, i64 wide_row, i64 wide) {
  // The fixed seed gives the same matrix for the same arguments in each run.
  std::mt19937_64 gen(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense c = test::dense_zero(n);
  std::vector<char> off(static_cast<std::size_t>(n + 1), 0);
  for (i64 e : untouched) off[static_cast<std::size_t>(e)] = 1;
  c[1][1] = 50.0;
  for (i64 i = 2; i <= n; ++i) {
    if (off[static_cast<std::size_t>(i)]) continue;
    c[i][1] = u(gen);
    c[i][i] = 20.0 + u(gen);
    // Dense columns are filled in each touched row, while other couplings appear with a chance of
    // 1 in 41. The wide row is kept out of that draw so that its element count can be worked out
    // exactly.
    for (i64 j = 2; j < i; ++j)
      if (!off[static_cast<std::size_t>(j)] &&
          (j <= neqd || (i != wide_row && std::uniform_int_distribution<int>(0, 40)(gen) == 0)))
        c[i][j] = u(gen);
  }
  // Fills the `wide` columns just before the diagonal, skipping untouched equations, whose columns
  // must stay zero.
  if (wide_row > 0)
    for (i64 j = wide_row - wide; j < wide_row; ++j)
      if (!off[static_cast<std::size_t>(j)] && c[wide_row][j] == 0.0) c[wide_row][j] = 0.5;
  // Only the lower triangle was drawn; the mirror makes c usable with its indices in either order.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j < i; ++j) c[j][i] = c[i][j];
  return c;
}

TEST(EquationExport, AssembledEquationsReadBackFromTextAndRecords) {
  const i64 n = 2522, neqd = 3;
  // Three untouched equations lie inside the system and must still appear as rows, three lie at
  // its end and must be cut off.
  const std::vector<i64> untouched = {7, 8, 100, n - 2, n - 1, n};
  const i64 wide_row = n - 4;
  // Columns 20 to 2517 less the untouched 100 give 2497 elements; the dense columns 2 and 3 and
  // the diagonal bring the row to 2500.
  Dense c = equations(n, neqd, untouched, wide_row, wide_row - 20);
  const test::Assembled as = test::assemble(c, neqd);
  // The wide row: 2500 elements after its head, the diagonal included.
  i64 elements = 0;
  for (i64 j = 2; j <= wide_row; ++j) elements += c[wide_row][j] != 0.0;
  ASSERT_EQ(elements, 2500);
  // The last touched equation, 2519 here; the exports stop at it.
  const i64 F = n - 3;
  ASSERT_EQ(export_last_equation(as.store, neqd, n), F);
  Folder dir;
  Error_handler errh;

  // Text form.
  cwrite(errh, as.xsmd, as.store, neqd, n, -1, dir.root());
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> mat = read_lines(dir.path / "CMAT.RCV");
  const std::vector<std::string> rhs = read_lines(dir.path / "RHS.TXT");
  ASSERT_FALSE(mat.empty());
  {
    std::istringstream h(mat[0]);
    i64 a = 0, b = 0, nz = 0, m1 = 0;
    h >> a >> b >> nz >> m1;
    EXPECT_EQ(a, F - 1);
    EXPECT_EQ(b, F - 1);
    // The dense block counts without its response column: for neqd = 3 the packed triangle has 6
    // elements, 3 of them in that column.
    EXPECT_EQ(nz, as.store.LX + packed_size(neqd) - neqd);
    EXPECT_EQ(m1, -1);
  }
  Dense back = test::dense_zero(n);
  i64 previous_row = 0, previous_col = 0;
  for (std::size_t k = 1; k < mat.size(); ++k) {
    ASSERT_EQ(mat[k].size(), 48u) << mat[k];
    // The files number equations without the response, so row 1 in the file is equation 2 here.
    const i64 i = std::stoll(mat[k].substr(0, 8)) + 1;
    const i64 j = std::stoll(mat[k].substr(8, 8)) + 1;
    // Strict ascent also rules out an element written twice.
    ASSERT_TRUE(i > previous_row || (i == previous_row && j > previous_col)) << "rows ascend, columns within rows";
    previous_row = i;
    previous_col = j;
    back[i][j] = real_of(mat[k].substr(16));
  }
  // 16 significant digits in the text.
  const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-15 * std::abs(b); };
  // Walks the whole triangle, not just what was read: `back` starts at zero, so a lost element and
  // a stray one both fail. Against zero, `near` accepts only an exact zero.
  for (i64 i = 2; i <= n; ++i)
    for (i64 j = 2; j <= i; ++j) ASSERT_TRUE(near(back[i][j], i <= F ? c[i][j] : 0.0)) << i << "," << j;
  // One line per equation up to F, the first being the response's own diagonal.
  ASSERT_EQ(static_cast<i64>(rhs.size()), F);
  EXPECT_TRUE(near(real_of(rhs[0]), c[1][1]));
  for (i64 i = 2; i <= F; ++i) EXPECT_TRUE(near(real_of(rhs[static_cast<std::size_t>(i - 1)]), c[i][1])) << i;

  // Unformatted form; the option's tens give the file names.
  for (const i64 option : {i64{35}, i64{7}}) {
    SCOPED_TRACE(option);
    cwrite(errh, as.xsmd, as.store, neqd, n, option, dir.root());
    ASSERT_FALSE(errh.terminate);
    // Integer division: 35 gives CMAT_3.bin and 7 gives CMAT_0.bin.
    const std::string tag = std::to_string(option / 10);
    const auto recs = read_records(dir.path / ("CMAT_" + tag + ".bin"));
    ASSERT_GE(recs.size(), 1u);
    Cursor h{recs[0]};
    EXPECT_EQ(h.get<i64>(), neqd - 1);
    EXPECT_EQ(h.get<i64>(), F - 1);
    EXPECT_EQ(h.get<i64>(), as.store.LX + packed_size(neqd) - neqd);
    Dense got = test::dense_zero(n);
    // Record 0 is the header, so the equations start at 1; r then runs on through the dense and
    // the sparse rows.
    std::size_t r = 1;
    // A dense row is one record without a count: its number, then column and value pairs up to the
    // diagonal.
    for (i64 i = 2; i <= neqd; ++i, ++r) {
      Cursor d{recs[r]};
      EXPECT_EQ(d.get<i64>(), i - 1);
      for (i64 j = 2; j <= i; ++j) {
        EXPECT_EQ(d.get<i64>(), j - 1);
        got[i][j] = d.get<double>();
      }
      EXPECT_TRUE(d.done());
    }
    std::vector<i64> wide_records;
    // A sparse equation may take several records and carries no total, so reading goes on until
    // its diagonal has been seen.
    for (i64 i = neqd + 1; i <= F; ++i) {
      bool diagonal = false;
      while (!diagonal) {
        ASSERT_LT(r, recs.size()) << "equation " << i;
        Cursor d{recs[r++]};
        // The length alone tells the two kinds apart: an ordinary record has 8 + 16 * count bytes,
        // that is 24, 40 and so on, never 20. r has already moved on, hence r - 1.
        if (recs[r - 1].size() == 20) {  // an untouched equation: 4-byte count 1, its diagonal 0
          EXPECT_EQ(d.get<std::int32_t>(), 1);
          EXPECT_EQ(d.get<i64>(), i - 1);
          EXPECT_EQ(d.get<double>(), 0.0);
          diagonal = true;
          continue;
        }
        const i64 count = d.get<i64>();
        if (i == wide_row) wide_records.push_back(count);
        for (i64 k = 0; k < count; ++k) {
          const i64 j = d.get<i64>() + 1;
          got[i][j] = d.get<double>();
          // Overwritten by each element, so the last one in the record decides whether the
          // equation is complete.
          diagonal = j == i;
        }
        EXPECT_TRUE(d.done());
      }
    }
    // Nothing may follow the last equation's diagonal.
    EXPECT_EQ(r, recs.size());
    EXPECT_EQ(wide_records, (std::vector<i64>{1000, 1000, 500}));
    // Binary values are copied, not rounded, so they must match exactly, unlike those of the text
    // form.
    for (i64 i = 2; i <= n; ++i)
      for (i64 j = 2; j <= i; ++j) ASSERT_EQ(got[i][j], i <= F ? c[i][j] : 0.0) << i << "," << j;
    const auto xy = read_records(dir.path / ("CXY_" + tag + ".bin"));
    // One record for the response's diagonal, then blocks of up to 1000 right-hand sides: 2518 of
    // them need 3 blocks, 4 records in all.
    ASSERT_EQ(xy.size(), 1u + static_cast<std::size_t>((F - 1 + 999) / 1000));
    EXPECT_EQ(Cursor{xy[0]}.get<double>(), c[1][1]);
    // Counts on across the blocks, so the check after the loop proves that no right-hand side is
    // missing or surplus.
    i64 e = 2;
    for (std::size_t k = 1; k < xy.size(); ++k) {
      Cursor d{xy[k]};
      while (!d.done()) {
        EXPECT_EQ(d.get<double>(), c[e][1]) << e;
        ++e;
      }
    }
    EXPECT_EQ(e, F + 1);
  }
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"CMAT.RCV", "CMAT_0.bin", "CMAT_3.bin", "CXY_0.bin", "CXY_3.bin",
                                                   "RHS.TXT"}));
}

// The absorption with the export switches on, in a fill-reducing order.
struct Absorbed {
  Error_handler errh;
  test::Assembled as;
  Sparse_mtx_llist factor;
  Absorption_symbolic symbolic;
  Array1<i64> coltop, termss_df;
  Array2<i64> eqorder;
  Array1<double> dpiv, termss, sol;
  Array1<i64> termdf;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0;
};

void absorb(Absorbed& r, const Dense& c, i64 neqd, i64 iteration, Equation_exports& ex) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  r.as = test::assemble(c, neqd);
  r.eqorder = Array2<i64>::sized(2, n);
  // The ordering gets an assembly of its own, so nothing it does to the store can reach the one
  // that is absorbed and exported.
  test::Assembled copy = test::assemble(c, neqd);
  g5veorb(r.errh, copy.store, r.eqorder, G5veorb_args{.NEQD = neqd, .n = n, .ISORT = 2});
  ASSERT_FALSE(r.errh.terminate);
  // Row 2 keeps the order just found; row 1 is set to 1 throughout before the absorption, whatever
  // the ordering left there.
  for (i64 e = 1; e <= n; ++e) r.eqorder(1, e) = 1;
  r.coltop = Array1<i64>::sized(n, 0);
  r.dpiv = Array1<double>::sized(n, 0.0);
  r.sol = Array1<double>::sized(n, 0.0);
  r.termss = Array1<double>::sized(1, 0.0);
  r.termdf = Array1<i64>::sized(1, 0);
  // The export switches go in by address, and ex.cmat itself points to the caller's variable, so a
  // test can see a switch that was changed during the call.
  g5vxxail(r.errh, G5vxxail_args{.NEQD = neqd, .NEQ = n, .nterm = 1, .iteration = iteration, .xsmd = &r.as.xsmd,
                                 .store = &r.as.store, .factor = &r.factor, .symbolic = &r.symbolic,
                                 .eqorder = &r.eqorder, .coltop = &r.coltop,
                                 .dpiv = &r.dpiv, .AIOPT40 = &r.aiopt40, .nlagr = &r.nlagr, .logdet = &r.logdet,
                                 .termss = &r.termss, .termdf = &r.termdf, .nsing = &r.nsing, .sol = &r.sol,
                                 .status = &r.status, .exports = &ex});
}

TEST(EquationExport, OrderedAndAbsorbedEquationsReadBack) {
  const i64 n = 160, neqd = 4;
  // Equation 20 is an empty one inside the system, n an empty one at the end; no wide row is asked
  // for.
  const Dense c = equations(n, neqd, {20, n}, 0, 0);
  Folder dir;
  const std::string root = dir.root();
  i64 cmat = 0;
  Equation_exports ex{.cmat = &cmat, .cpmat = 1, .camat = 1, .file_root = root};
  Absorbed r;
  absorb(r, c, neqd, 1, ex);
  ASSERT_FALSE(r.errh.terminate);
  // With equations moved by the absorption, eqorder would no longer be the order the files are
  // checked against.
  ASSERT_EQ(r.nlagr, 0);
  EXPECT_EQ(cmat, 0);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"CaEqnOrder.bin", "CaMAT.bin", "job_CPMAT.bin", "job_CPXY.bin",
                                                   "job_CaEqnOrder.bin"}));
  // Maps a position to the equation eliminated there; everything below compares by position.
  auto eq = [&](i64 p) { return r.eqorder(2, p); };
  const i64 F = n - 1;

  // The order, twice.
  for (const char* name : {"job_CaEqnOrder.bin", "CaEqnOrder.bin"}) {
    const auto recs = read_records(dir.path / name);
    ASSERT_EQ(recs.size(), 1u);
    Cursor d{recs[0]};
    // The record leaves out position 1, the response, and numbers the other equations from 1.
    for (i64 p = 2; p <= n; ++p) EXPECT_EQ(d.get<i64>(), eq(p) - 1);
    EXPECT_TRUE(d.done());
  }

  // C in elimination order: every stored entry is C's, and every non-zero of
  // C among positions up to F is stored.
  {
    const auto recs = read_records(dir.path / "job_CPMAT.bin");
    Cursor h{recs[0]};
    EXPECT_EQ(h.get<i64>(), neqd - 1);
    EXPECT_EQ(h.get<i64>(), F - 1);
    // A map, not a zero-filled matrix, so that an element absent from the file can be told from
    // one stored as zero.
    std::map<std::pair<i64, i64>, double> got;
    std::size_t k = 1;
    for (i64 i = 2; i <= neqd; ++i, ++k) {
      Cursor d{recs[k]};
      EXPECT_EQ(d.get<i64>(), i - 1);
      for (i64 j = 2; j <= i; ++j) {
        EXPECT_EQ(d.get<i64>(), j - 1);
        got[{i, j}] = d.get<double>();
      }
    }
    for (i64 p = neqd + 1; p <= F; ++p) {
      // A column with fewer than two slots has no record; reading one for it would consume the
      // next column's.
      if (r.symbolic.colstart(p) - r.symbolic.colstart(p - 1) < 2) continue;
      bool diagonal = false;
      while (!diagonal) {
        ASSERT_LT(k, recs.size());
        Cursor d{recs[k++]};
        const i64 count = d.get<i64>();
        for (i64 q = 0; q < count; ++q) {
          const i64 row = d.get<i64>() + 1;
          got[{p, row}] = d.get<double>();
          // As in the unordered file, a column may span records and is complete once its diagonal
          // has come last.
          diagonal = row == p;
        }
      }
    }
    EXPECT_EQ(k, recs.size());
    for (i64 p = 2; p <= F; ++p)
      for (i64 q = 2; q <= p; ++q) {
        // Since c is symmetric, it does not matter which of the two equations has the higher
        // number.
        const double v = c[eq(p)][eq(q)];
        const auto it = got.find({p, q});
        if (it == got.end()) {
          EXPECT_EQ(v, 0.0) << p << "," << q;
        } else {
          EXPECT_EQ(it->second, v) << p << "," << q;
        }
      }
    const auto xy = read_records(dir.path / "job_CPXY.bin");
    // The response's diagonal, then all 158 right-hand sides in a single record, in elimination
    // order.
    ASSERT_EQ(xy.size(), 2u);
    EXPECT_EQ(Cursor{xy[0]}.get<double>(), c[1][1]);
    Cursor d{xy[1]};
    for (i64 p = 2; p <= F; ++p) EXPECT_EQ(d.get<double>(), c[eq(p)][1]) << p;
  }

  // After absorption: each column's values as the dense elimination in the
  // same order has them when the position is pivoted.
  {
    Dense a = test::dense_zero(n);
    for (i64 p = 1; p <= n; ++p)
      for (i64 q = 1; q <= n; ++q) a[p][q] = c[eq(p)][eq(q)];
    Dense at_pivot = test::dense_zero(n);
    // Eliminates from the last position down to 2, so row p must be saved before its own pivot is
    // used: by then it holds the effect of the positions above p and of no other. For the matrix
    // 3, 1; 1, 2 the step at p = 2 leaves 3 - 1 * 1 / 2 = 2.5.
    for (i64 p = n; p >= 2; --p) {
      for (i64 q = 1; q <= p; ++q) at_pivot[p][q] = a[p][q];
      // An empty equation has nothing to eliminate, and dividing by its pivot would spoil the rest
      // of the matrix.
      if (a[p][p] == 0.0) continue;
      for (i64 i = 1; i < p; ++i)
        for (i64 j = 1; j < p; ++j) a[i][j] -= a[i][p] * a[j][p] / a[p][p];
    }
    const auto recs = read_records(dir.path / "CaMAT.bin");
    // Header plus one record for each position from 2 to n. This file does not stop at F, so the
    // record of position p has index p - 1.
    ASSERT_EQ(static_cast<i64>(recs.size()), n);
    Cursor h{recs[0]};
    EXPECT_EQ(h.get<i64>(), neqd - 1);
    EXPECT_EQ(h.get<i64>(), n - 1);
    for (i64 p = 2; p <= n; ++p) {
      Cursor d{recs[static_cast<std::size_t>(p - 1)]};
      EXPECT_EQ(d.get<i64>(), p - 1);
      const i64 count = d.get<i64>();
      i64 last = 0;
      for (i64 q = 0; q < count; ++q) {
        const i64 row = d.get<i64>() + 1;
        const double v = d.get<double>();
        EXPECT_GT(row, last) << "rows ascend";
        last = row;
        // The tolerance is needed because the two eliminations may round differently; it is
        // relative for large values and absolute near zero.
        EXPECT_NEAR(v, at_pivot[p][row], 1e-9 * (1.0 + std::abs(at_pivot[p][row]))) << p << "," << row;
      }
      EXPECT_TRUE(d.done());
      // The empty equations are exempt, as their columns need not hold a diagonal.
      if (c[eq(p)][eq(p)] != 0.0) {
        EXPECT_EQ(last, p) << "the diagonal ends the column";
      }
    }
  }
}

TEST(EquationExport, MarkerFileSwitchesOnTheTextFormInTheFirstIterationOnly) {
  const i64 n = 40, neqd = 2;
  const Dense c = equations(n, neqd, {}, 0, 0);
  Folder dir;
  // The presence of this file beside the job root is what asks for the export; no switch is set in
  // the arguments.
  std::ofstream(dir.path / "cmat.rcv") << "\n";
  const std::string root = dir.root();
  // Iteration 2 goes first: it must leave no files, which could not be seen once iteration 1 had
  // written them to the same folder.
  for (const i64 iteration : {i64{2}, i64{1}}) {
    SCOPED_TRACE(iteration);
    i64 cmat = 0;
    Equation_exports ex{.cmat = &cmat, .cpmat = 0, .camat = 0, .file_root = root};
    Absorbed r;
    absorb(r, c, neqd, iteration, ex);
    ASSERT_FALSE(r.errh.terminate);
    // The marker turns the switch into -1, the same option value that selects the text form in a
    // direct call of cwrite.
    EXPECT_EQ(cmat, iteration == 1 ? -1 : 0);
    EXPECT_EQ(fs::exists(dir.path / "CMAT.RCV"), iteration == 1);
    EXPECT_EQ(fs::exists(dir.path / "RHS.TXT"), iteration == 1);
  }
}

TEST(EquationExport, UnopenableFilesAreTerminatingErrors) {
  const Dense c = equations(20, 2, {}, 0, 0);
  const test::Assembled as = test::assemble(c, 2);
  Folder dir;
  // The folder "missing" is never created, so each attempt to open a file under this root fails.
  const std::string root = (dir.path / "missing" / "job").string();
  struct Case {
    const char* name;
    std::function<void(Error_handler&)> call;
    std::string message;
  };
  // The text form reports the bare file name, the other two the full path.
  const Case cases[] = {
      {"text", [&](Error_handler& e) { cwrite(e, as.xsmd, as.store, 2, 20, -1, root); },
       "unable to open file CMAT.RCV"},
      {"unformatted", [&](Error_handler& e) { cwrite(e, as.xsmd, as.store, 2, 20, 10, root); },
       "unable to open file " + (dir.path / "missing" / "CMAT_1.bin").string()},
      {"order", [&](Error_handler& e) { ceowrite(e, root, test::natural_order(20), 20); },
       "unable to open file " + root + "_CaEqnOrder.bin"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new handler for each case, so that message 1 belongs to that case alone.
    Error_handler errh;
    cs.call(errh);
    EXPECT_TRUE(errh.terminate);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, cs.message);
  }
  // A failed open must not create the missing folder either.
  EXPECT_TRUE(dir.files().empty());
}

TEST(EquationExport, TermTable) {
  Folder dir;
  const fs::path file = dir.path / "listing.txt";
  std::int32_t unit = 0;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = file.string(), .status = "replace"}), fu_ok);
  Array1<std::string> names = Array1<std::string>::sized(3);
  names(1) = "mu";
  names(2) = "variety:location ";
  names(3) = "block";
  Array1<i64> sizes = Array1<i64>::sized(3), status = Array1<i64>::sized(3, 0);
  sizes(1) = 1;
  sizes(2) = 12;
  sizes(3) = 4;
  // A non-zero status keeps the term out of the table, but its 12 equations still count: mu takes
  // equation 2, the hidden term 3 to 14 and block 15 to 18.
  status(2) = 11;
  camat(3, sizes, status, names, unit);
  // Closed before the file is read back, so that buffered output has reached it.
  fu_close(unit);
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " Model Term       Size      First:Last");
  // A16 right-justifies a shorter name, as a Fortran runtime does.
  EXPECT_EQ(lines[1], "               mu         1        2        2");
  EXPECT_EQ(lines[2], "            block         4       15       18");
}

TEST(EquationExport, OrderedEquationsAsText) {
  // Four equations, two dense; the permuted matrix holds the sparse columns
  // 3 and 4 with their right-hand sides first.
  Dense c = test::dense_zero(4);
  const double v[5][5] = {{0, 0, 0, 0, 0}, {0, 9.0, 0, 0, 0}, {0, 1.5, 4.0, 0, 0}, {0, -2.5, 0.25, 5.0, 0},
                          {0, 0.125, 0.5, -1.0, 6.0}};
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= i; ++j) c[i][j] = c[j][i] = v[i][j];
  const test::Assembled as = test::assemble(c, 2);
  Sparse_mtx_llist pm;
  pm.IX = Array2<Spmt_index>::sized(2, 7);
  pm.X = Array1<double>::sized(7);
  // Slots 1 to 3 belong to column 3 and slots 4 to 7 to column 4; row 1, the right-hand side,
  // opens each.
  const i64 rows[7] = {1, 2, 3, 1, 2, 3, 4};
  const double vals[7] = {-2.5, 0.25, 5.0, 0.125, 0.5, -1.0, 6.0};
  for (i64 k = 1; k <= 7; ++k) {
    pm.IX(1, k) = rows[k - 1];
    pm.X(k) = vals[k - 1];
  }
  pm.LX = pm.SIZE = 7;
  // Column p occupies the slots from start(p - 1) up to start(p) - 1, so the last entry, 8, is one
  // past the final slot.
  Array1<i64> start(0, 4, 0);
  start(2) = 1;
  start(3) = 4;
  start(4) = 8;
  Folder dir;
  const std::string root = dir.root();
  Error_handler errh;
  cpwrite(errh, Cpwrite_args{.file_root = root, .xsmd = &as.xsmd, .store = &as.store, .permuted = &pm, .NEQD = 2,
                             .NEQ = 4, .colstart = &start, .option = -1});
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> mat = read_lines(dir.path / "CPMAT.RCV");
  const std::vector<std::string> rhs = read_lines(dir.path / "RHSP.TXT");
  // A header and six elements: one of the dense block, two of column 3 and three of column 4. The
  // right-hand sides go to the other file.
  ASSERT_EQ(mat.size(), 7u);
  std::istringstream h(mat[0]);
  i64 a = 0, b = 0, nz = 0, m1 = 0;
  h >> a >> b >> nz >> m1;
  EXPECT_EQ(mat[0].size(), 72u);
  // The header gives the dense and the total order, both without the response: 2 - 1 and 4 - 1.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(m1, -1);
  const std::vector<std::tuple<i64, i64, double>> expected = {{1, 1, 4.0}, {2, 1, 0.25}, {2, 2, 5.0}, {3, 1, 0.5},
                                                              {3, 2, -1.0}, {3, 3, 6.0}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const std::string& line = mat[k + 1];
    EXPECT_EQ(std::stoll(line.substr(0, 8)), std::get<0>(expected[k]));
    EXPECT_EQ(std::stoll(line.substr(8, 8)), std::get<1>(expected[k]));
    // Exact comparison works here because these values are short binary fractions that survive the
    // trip through decimal text.
    EXPECT_EQ(real_of(line.substr(16)), std::get<2>(expected[k]));
  }
  // The response's diagonal comes first, then the right-hand sides by position, dense before
  // sparse.
  ASSERT_EQ(rhs.size(), 4u);
  EXPECT_EQ(real_of(rhs[0]), 9.0);
  EXPECT_EQ(real_of(rhs[1]), 1.5);
  EXPECT_EQ(real_of(rhs[2]), -2.5);
  EXPECT_EQ(real_of(rhs[3]), 0.125);
}

}  // namespace
}  // namespace tarvex
