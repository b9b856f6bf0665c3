// The relationship-file stage's readers, inverters and writers, one known
// matrix at a time: every GRM layout read and inverted gives the inverse and
// log|G| of a plain Gauss-Jordan inverse and Cholesky factor computed here;
// every G-inverse layout is stored as written; every saved layout reads back
// to the same matrix and log-determinant. Files are written here byte by
// byte, not by the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "genomic/getgiv.hpp"
#include "json_value.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "relationship_file_writers.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;
using test::full;
using test::inverse;
using test::log_det;
using test::put;
using test::put_record;
using test::rounded_to_float;
using test::write_binary;
using test::write_rgrm;
using test::write_text_dense;
using test::write_text_sparse;
using test::Portable_random;

Mat relationship(std::uint64_t seed, int n, int markers) {
  Portable_random r{seed};
  Mat M(n, markers);
  for (int k = 1; k <= markers; ++k) {
    const double p = 0.15 + 0.7 * r.uniform();
    double mean = 0.0;
    for (int i = 1; i <= n; ++i) {
      M(i, k) = (r.uniform() < p ? 1.0 : 0.0) + (r.uniform() < p ? 1.0 : 0.0);
      mean += M(i, k);
    }
    mean /= n;
    for (int i = 1; i <= n; ++i) M(i, k) -= mean;
  }
  Mat G(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = 0.0;
      for (int k = 1; k <= markers; ++k) s += M(i, k) * M(j, k);
      G(i, j) = s / markers + (i == j ? 0.1 : 0.0);
    }
  return G;
}



std::string dir() {
  const std::string d = testing::TempDir() + "getgiv_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(d);
  return d;
}

struct Loaded {
  Error_handler errh;
  Ainv_mtx entry;
  std::string texts;
};

void load(Loaded& out, const std::string& file, const std::string& keys = "", const std::string& write_to = "") {
  Json_context json;
  Json_tree node = json_parse(json, R"({"name": ")" + file + "\"" + keys + "}");
  i64 g = 1, r = 2;
  getgiv(out.errh, json, {.node = node.get(), .grm_number = g, .entry = out.entry, .relationship_count = r,
                          .write_folder = write_to.empty() ? dir() : write_to});
  for (i64 i = 1; i <= out.errh.count; ++i) out.texts += out.errh.message(i).message + "\n";
}

// The entry as a full matrix (dense packed, sparse or diagonal storage).
Mat as_matrix(const Ainv_mtx& e) {
  const i64 n = e.nrow;
  Mat A(n, n);
  if (e.storage_type == storage_dense) {
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) A(i, j) = A(j, i) = e.ainv(packed_lower(i, j));
  } else if (e.storage_type == storage_diagonal) {
    for (i64 i = 1; i <= n; ++i) A(i, i) = e.ainv(i);
  } else if (e.storage_type == storage_sparse) {
    for (i64 i = 1; i <= n; ++i) {
      const i64 end = i < n ? e.lainv(i + 1) : e.nnz;
      for (i64 k = e.lainv(i) + 1; k <= end; ++k) {
        const i64 j = e.lainv(n + k);
        A(i, j) = A(j, i) = e.ainv(k);
      }
    }
  }
  return A;
}

void expect_matrix(const Ainv_mtx& e, const Mat& want, double tol) {
  ASSERT_EQ(e.nrow, want.rows);
  const Mat got = as_matrix(e);
  double worst = 0.0;
  for (i64 i = 1; i <= want.rows; ++i)
    for (i64 j = 1; j <= want.rows; ++j) worst = std::max(worst, std::fabs(got(i, j) - want(i, j)));
  EXPECT_LT(worst, tol);
}

TEST(GetgivFiles, EveryGrmLayoutIsInvertedToTheReferenceInverseAndLogDeterminant) {
  const Mat G = relationship(99, 13, 40);
  const Mat Gf = rounded_to_float(G);
  const std::string d = dir();
  write_text_dense(d + "a.grm", G);
  write_text_sparse(d + "b.grm", G);
  write_binary<double>(d + "c.dgrm", G, nullptr);
  write_binary<float>(d + "d.sgrm", G, nullptr);
  write_binary<float>(d + "e.bgrm", G, nullptr);
  write_rgrm(d + "f.rgrm", G);
  struct Case {
    const char* name;
    std::string file, keys;
    bool single;
  };
  const Case cases[] = {
      {"text dense rows", d + "a.grm", R"(, "dense": -1)", false},
      {"text triplets", d + "b.grm", "", false},
      {"double binary", d + "c.dgrm", "", false},
      {"single binary", d + "d.sgrm", "", true},
      {"single binary bgrm", d + "e.bgrm", "", true},
      {"direct access", d + "f.rgrm", "", true},
      {"singular G inverter", d + "a.grm", R"(, "dense": -1, "psd": true)", false},
      {"singular G inverter by precision", d + "c.dgrm", R"(, "precision": 8)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat& ref = c.single ? Gf : G;
    Loaded l;
    load(l, c.file, c.keys);
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    EXPECT_EQ(l.entry.storage_type, storage_dense) << l.texts;
    expect_matrix(l.entry, inverse(ref), 1e-8);
    EXPECT_NEAR(l.entry.ldet, log_det(ref), 1e-9) << l.texts;
  }
}

TEST(GetgivFiles, GInverseLayoutsAreStoredAsWrittenWithTheLogDeterminantOfG) {
  const Mat G = relationship(7, 11, 30);
  const Mat H = inverse(G);
  const double ldet = log_det(G);
  const std::string d = dir();
  write_text_dense(d + "a.giv", H, " !LDET " + full(ldet) + " !GROUPSDF 0");
  write_text_dense(d + "b.giv", H);
  write_text_sparse(d + "c.giv", H);
  write_binary<double>(d + "d.dgiv", H, &ldet);
  write_binary<double>(d + "e.dgiv", H, nullptr);
  for (const char* f : {"a.giv", "b.giv", "c.giv", "d.dgiv", "e.dgiv"}) {
    SCOPED_TRACE(f);
    Loaded l;
    load(l, d + f);
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    expect_matrix(l.entry, H, 1e-12);
    EXPECT_NEAR(l.entry.ldet, ldet, 1e-8) << l.texts;
  }
}

// The inverse saved in every mode reads back as a G-inverse: the same
// matrix (to the precision of the layout), log-determinant and file name
// in the folder it was given, not beside the GRM.
TEST(GetgivFiles, EverySavedLayoutReadsBackToTheSameMatrixAndLogDeterminant) {
  const Mat G = relationship(5, 9, 25);
  const Mat H = inverse(G);
  const std::string d = dir();
  const std::string out = d + "saved/";
  std::filesystem::create_directories(out);
  write_text_dense(d + "x.grm", G);
  struct Case {
    int mode;
    const char* file;
    double tol;
  };
  for (const Case& c : {Case{1, "x.giv", 1e-7}, Case{2, "x.giv", 1e-7}, Case{-1, "x.giv", 1e-7},
                        Case{3, "x.sgiv", 1e-4}, Case{4, "x.dgiv", 1e-12}, Case{5, "x.bgiv", 1e-4}}) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(out + c.file);
    Loaded l;
    load(l, d + "x.grm", R"(, "dense": -1, "savegiv": )" + std::to_string(c.mode), out);
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    EXPECT_NE(l.texts.find("G Inverse written to " + out + c.file), std::string::npos) << l.texts;
    EXPECT_FALSE(std::filesystem::exists(d + c.file)) << "written beside the GRM";
    Loaded back;
    load(back, out + c.file);
    ASSERT_FALSE(back.errh.terminate) << back.texts;
    expect_matrix(back.entry, H, c.tol * 100);
    EXPECT_NEAR(back.entry.ldet, log_det(G), c.tol * 10) << back.texts;
  }
}

// A missing G-inverse beside its GRM: the GRM is inverted, and the inverse
// written under the file root given, not beside the input.
TEST(GetgivFiles, MissingGInverseIsMadeFromItsGrmUnderTheFileRoot) {
  const Mat G = relationship(8, 7, 20);
  const std::string d = dir();
  const std::string out = d + "root/";
  std::filesystem::create_directories(out);
  write_text_sparse(d + "y.grm", G);
  std::filesystem::remove(d + "y.giv");
  Loaded l;
  load(l, d + "y.giv", "", out);
  ASSERT_FALSE(l.errh.terminate) << l.texts;
  expect_matrix(l.entry, inverse(G), 1e-9);
  EXPECT_NEAR(l.entry.ldet, log_det(G), 1e-9);
  EXPECT_TRUE(std::filesystem::exists(out + "y.giv")) << l.texts;
  EXPECT_FALSE(std::filesystem::exists(d + "y.giv"));
}

// A dense G-inverse of order 2000 or more without "ldet" gets its
// log-determinant computed (not left 0, which would shift the LogL).
TEST(GetgivFiles, LargeDenseGInverseGetsItsLogDeterminant) {
  const i64 n = 2100;
  const std::string d = dir();
  // H = I + 0.5 J / n: log|H| = log(1.5), log|G| = -log(1.5).
  {
    std::ofstream f(d + "big.dgiv", std::ios::binary);
    for (i64 i = 1; i <= n; ++i) {
      std::vector<unsigned char> p;
      for (i64 j = 1; j <= i; ++j) put(p, (i == j ? 1.0 : 0.0) + 0.5 / static_cast<double>(n));
      put_record(f, p);
    }
  }
  Loaded l;
  load(l, d + "big.dgiv");
  ASSERT_FALSE(l.errh.terminate) << l.texts;
  EXPECT_EQ(l.entry.nrow, n);
  EXPECT_NEAR(l.entry.ldet, -std::log(1.5), 1e-9);
}


// The inverse of a symmetric matrix by LAPACK's Bunch-Kaufman routines.
Mat lapack_inverse(const Mat& A) {
  const blas_int n = static_cast<blas_int>(A.rows);
  std::vector<double> a(A.v);  // symmetric: row-major is column-major
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  blas_int info = 0, lwork = 64 * n;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsytrf_("L", &n, a.data(), &n, ipiv.data(), work.data(), &lwork, &info, 1);
  EXPECT_EQ(info, 0);
  dsytri_("L", &n, a.data(), &n, ipiv.data(), work.data(), &info, 1);
  EXPECT_EQ(info, 0);
  Mat inv(A.rows, A.rows);
  for (i64 j = 1; j <= A.rows; ++j)
    for (i64 i = j; i <= A.rows; ++i) inv(i, j) = inv(j, i) = a[static_cast<std::size_t>((j - 1) * n + (i - 1))];
  return inv;
}

bool has(const std::string& texts, const std::string& line) { return texts.find(line) != std::string::npos; }

// Each inverter agrees with LAPACK: the generalised inverse on a positive
// definite G, the Singular G routine asked for by "psd", and the Cholesky
// inverse on the null-row road (a zero row made non-zero by !ADD with
// !NONULL, which adds 100 x 0.000001 to every diagonal).
TEST(GetgivInverters, EachInverterAgreesWithLapack) {
  const Mat G = relationship(31, 10, 30);
  Mat Z = G;  // row and column 4 empty
  for (i64 k = 1; k <= Z.rows; ++k) Z(4, k) = Z(k, 4) = 0.0;
  Mat Zadd = Z;
  for (i64 k = 1; k <= Z.rows; ++k) Zadd(k, k) += static_cast<double>(100.0F * 0.000001F);
  const std::string d = dir();
  write_text_dense(d + "pd.grm", G);
  write_text_dense(d + "zero.grm", Z);
  struct Case {
    const char* name;
    std::string file, keys;
    const Mat* matrix;
    const char* note;
  };
  const Case cases[] = {
      {"generalised", d + "pd.grm", R"(, "dense": -1)", &G, "inverse G structure of 10 rows obtained by inverting"},
      {"singular G", d + "pd.grm", R"(, "dense": -1, "psd": true)", &G,
       "the GRM is being inverted using a 'Singular G' routine which accommodates  zero rows and singularities"},
      {"cholesky", d + "zero.grm", R"(, "dense": -1, "nonull": 1, "add": 100)", &Zadd,
       "1 singularities and 0 negative pivots found inverting G matrix of order 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, c.file, c.keys);
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    EXPECT_TRUE(has(l.texts, c.note)) << l.texts;
    expect_matrix(l.entry, lapack_inverse(*c.matrix), 1e-7);
    EXPECT_NEAR(l.entry.ldet, log_det(*c.matrix), 1e-8);
  }
}

// A singular G gets the treatment its options ask for, with the advice.
TEST(GetgivInverters, SingularAndIndefiniteGrmsGetTheirTreatmentAndAdvice) {
  const Mat G = relationship(32, 6, 20);
  Mat Z = G;
  for (i64 k = 1; k <= Z.rows; ++k) Z(3, k) = Z(k, 3) = 0.0;
  Mat N = Mat::identity(3);  // the first pivot met (row 1, rows eliminated last to first) is negative
  N(1, 2) = N(2, 1) = 0.9;
  N(2, 2) = 0.5;
  const std::string d = dir();
  write_text_dense(d + "z.grm", Z);
  write_text_dense(d + "n.grm", N);
  struct Case {
    const char* name;
    std::string file, keys;
    bool stops;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"zero row, default: Singular G", d + "z.grm", R"(, "dense": -1)", false,
       {"zero diagonal in row 3", "this " + d + "z.grm matrix contains 1 zero rows",
        "the GRM is being inverted using a 'Singular G' routine which accommodates the 1 zero rows and "
        "singularities by adding Lagrangian rows to the inverse"}},
      {"zero row, nullsing: Cholesky fails", d + "z.grm", R"(, "dense": -1, "nullsing": 1)", true,
       {"the GRM matrix is not positive definite",
        "use the positive semi definite or negative semi definite options to invoke a different inversion routine"}},
      {"zero row, nonull and add", d + "z.grm", R"(, "dense": -1, "nonull": 1, "add": 100)", false,
       {"!ADD 100  with !NONULL has instructed Tarvex to add   0.000100 to all diagonal elements hoping to make "
        "the matrix  positive (semi) definite",
        "3) Use !PSD to &use a different inversion routine which accommodates singularities"}},
      {"negative pivot, default", d + "n.grm", R"(, "dense": -1)", true,
       {"0 singularities and 1 negative pivots found inverting G matrix of order 3",
        "3) Use !ND to force Tarvex to proceed using this Negative definite &matrix",
        "the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix, !ND to proceed "
        "with the default inverter or !NSD to invoke the alternate inverter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, c.file, c.keys + R"(, "savegiv": 2)");
    EXPECT_EQ(l.errh.terminate, c.stops) << l.texts;
    for (const std::string& line : c.lines) EXPECT_TRUE(has(l.texts, line + "\n")) << line << "\n" << l.texts;
    if (c.name == std::string("negative pivot, default")) {
      EXPECT_FALSE(has(l.texts, "G Inverse written to")) << "no file after the advice that ends the road";
    }
  }
}


// The header rules and shapes of the layouts, each on a small file whose
// matrix, log-determinant and groups are known.
TEST(GetgivLayouts, HeadersAndShapesAreReadAsTheLayoutsSay) {
  const std::string d = dir();
  // G-inverse H = [[2, .5, 0], [.5, 2, .5], [0, .5, 2]].
  Mat H(3, 3);
  for (i64 i = 1; i <= 3; ++i) H(i, i) = 2.0;
  H(1, 2) = H(2, 1) = H(2, 3) = H(3, 2) = 0.5;
  { std::ofstream(d + "h1.giv") << " !LDET  -123.4 !GROUPSDF 3\n2\n.5 2\n0 .5 2\n"; }
  { std::ofstream(d + "h2.giv") << "first comment\n!GROUP 2 in a skipped line\n2 9 9 9\n.5, 2\n0 .5\n 2\n"; }
  {
    std::ofstream f(d + "h3.dgiv", std::ios::binary);
    std::vector<unsigned char> p;
    put(p, 2.0);
    put(p, -7.5);
    put(p, std::int64_t{40000});
    put_record(f, p);
    for (i64 i = 2; i <= 3; ++i) {
      std::vector<unsigned char> q;
      for (i64 j = 1; j <= i; ++j) put(q, H(i, j));
      put_record(f, q);
    }
  }
  {
    std::ofstream f(d + "h4.txt", std::ios::binary);
    for (i64 i = 1; i <= 3; ++i) {
      std::vector<unsigned char> q;
      for (i64 j = 1; j <= i; ++j) put(q, static_cast<float>(H(i, j)));
      put_record(f, q);
    }
  }
  struct Case {
    const char* name;
    std::string file, keys;
    double ldet;
    i64 groups;
  };
  const double computed = -log_det(H);
  const Case cases[] = {
      {"text header line", d + "h1.giv", "", -123.4, 3},
      {"skipped lines with groups, trailing numbers", d + "h2.giv", R"(, "skip": 2)", computed, 2},
      {"binary short header (groups out of range)", d + "h3.dgiv", "", -7.5, 0},
      {"dense 3 reads single binary", d + "h4.txt", R"(, "dense": 3)", computed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, c.file, c.keys);
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    EXPECT_EQ(l.entry.storage_type, storage_dense);
    expect_matrix(l.entry, H, 1e-12);
    EXPECT_NEAR(l.entry.ldet, c.ldet, 1e-9) << l.texts;
    EXPECT_EQ(l.entry.size2, c.groups) << l.texts;
  }
}

// Direct-access GRM: the header values before the triangle (order, groups,
// log-determinant) are told by the file's size.
TEST(GetgivLayouts, DirectAccessHeaderIsToldByTheFileSize) {
  const Mat G = relationship(41, 100, 30);
  const std::string d = dir();
  for (const int header : {1, 2}) {
    SCOPED_TRACE(header);
    const std::string file = d + "h" + std::to_string(header) + ".rgrm";
    {
      std::ofstream out(file, std::ios::binary);
      const float head[2] = {100.0F, 4.0F};
      out.write(reinterpret_cast<const char*>(head), 4 * header);
      for (i64 i = 1; i <= 100; ++i)
        for (i64 j = 1; j <= i; ++j) {
          const float x = static_cast<float>(G(i, j));
          out.write(reinterpret_cast<const char*>(&x), 4);
        }
    }
    ASSERT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(4 * (5050 + header)));
    Loaded l;
    load(l, file);
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    EXPECT_EQ(l.entry.nrow, 100);
    EXPECT_EQ(l.entry.size2, header == 2 ? 4 : 0);
    expect_matrix(l.entry, lapack_inverse(rounded_to_float(G)), 1e-6);
  }
}

// A missing G-inverse takes the first GRM found in the order grm, sgrm,
// bgrm, dgrm.
TEST(GetgivLayouts, MissingGInverseOpensTheFirstGrmFound) {
  const Mat G = relationship(43, 5, 12);
  const std::string d = dir() + "alt/";
  std::filesystem::create_directories(d);
  write_binary<float>(d + "a.sgrm", G, nullptr);
  write_binary<double>(d + "a.dgrm", G, nullptr);
  Loaded l;
  load(l, d + "a.giv", "", d + "out/");
  ASSERT_FALSE(l.errh.terminate) << l.texts;
  EXPECT_TRUE(has(l.texts, "reading " + d + "a.sgrm as Single precision binary file")) << l.texts;
  expect_matrix(l.entry, lapack_inverse(rounded_to_float(G)), 1e-6);
}

// Diagonal matrices: a GRM of one value a line is inverted element by
// element (a zero stays 0), "add" reaching the non-zero values only; a
// sparse G-inverse of positive diagonal triplets is stored as a diagonal,
// its log-determinant computed in place of a supplied one that differs.
TEST(GetgivLayouts, DiagonalMatricesAreStoredAsDiagonals) {
  const std::string d = dir();
  { std::ofstream(d + "d.grm") << "2\n4\n0\n8\n0.5\n"; }
  { std::ofstream(d + "d.giv") << "1 1 2\n2 2 4\n3 3 8\n"; }
  Loaded grm;
  load(grm, d + "d.grm", R"(, "add": 5)");
  ASSERT_FALSE(grm.errh.terminate) << grm.texts;
  ASSERT_EQ(grm.entry.storage_type, storage_diagonal);
  const double a = static_cast<double>(5.0F * 0.000001F);
  const double want[] = {1.0 / (2 + a), 1.0 / (4 + a), 0.0, 1.0 / (8 + a), 1.0 / (0.5 + a)};
  for (i64 i = 1; i <= 5; ++i) EXPECT_DOUBLE_EQ(grm.entry.ainv(i), want[i - 1]) << i;
  EXPECT_NEAR(grm.entry.ldet, std::log((2 + a) * (4 + a) * (8 + a) * (0.5 + a)), 1e-12);
  EXPECT_TRUE(has(grm.texts, "values 2.0000, 4.0000, 0.0000, 8.0000,  ... 8.0000, 0.50000\n")) << grm.texts;
  EXPECT_TRUE(has(grm.texts, "this matrix has 0 negative, 0 near zero and 1 zero values on the diagonal\n"));
  EXPECT_TRUE(has(grm.texts, "!ADD 5 has instructed Tarvex to add   0.000005 to non-zero diagonal\n")) << grm.texts;

  Loaded giv;
  load(giv, d + "d.giv", R"(, "ldet": 12.0)");
  ASSERT_FALSE(giv.errh.terminate) << giv.texts;
  ASSERT_EQ(giv.entry.storage_type, storage_diagonal);
  EXPECT_NEAR(giv.entry.ldet, -std::log(64.0), 1e-12);
  EXPECT_TRUE(has(giv.texts, "supplied Log|GRM| (12.00) replaced by calculated value -4.16\n")) << giv.texts;
}

// Zero diagonals of a sparse G-inverse with "nullsing" are null rows,
// counted as genetic groups.
TEST(GetgivLayouts, ZeroDiagonalsOfASparseGInverseBecomeGroupsWithNullsing) {
  const std::string d = dir();
  { std::ofstream(d + "z.giv") << "1 1 2\n2 1 .5\n2 2 2\n3 3 0\n4 3 0.25\n4 4 0\n5 5 3\n"; }
  for (const bool nullsing : {true, false}) {
    SCOPED_TRACE(nullsing);
    Loaded l;
    load(l, d + "z.giv", nullsing ? R"(, "nullsing": 1, "ldet": 1.5)" : R"(, "ldet": 1.5)");
    ASSERT_FALSE(l.errh.terminate) << l.texts;
    EXPECT_EQ(l.entry.storage_type, storage_sparse);
    EXPECT_EQ(l.entry.size2, nullsing ? 2 : 0);
    EXPECT_TRUE(has(l.texts, nullsing ? "2 zero diagonals in inverse assumed to be NULL rows (rows with no "
                                        "corresponding data)\n"
                                      : "2 zero diagonals in inverse assumed to include Lagrangian rows\n"))
        << l.texts;
  }
}

TEST(GetgivFiles, BadFilesStopWithTheirMessage) {
  const std::string d = dir();
  { std::ofstream(d + "bad.giv") << "1 1 2.0\n3 1 0.5\n2 2 1.0\n"; }
  { std::ofstream(d + "short.grm") << "1.0\n0.5 1.0\n"; }
  { std::ofstream(d + "word.giv") << "2.0\n0.5 two\n"; }
  { std::ofstream(d + "far.grm") << "1 1 2.0\n1000000000000 1 0.5\n"; }
  {
    // Row 2 holds one value where two belong.
    std::ofstream f(d + "cut.dgrm", std::ios::binary);
    std::vector<unsigned char> p;
    put(p, 2.0);
    put_record(f, p);
    put_record(f, p);
  }
  struct Case {
    const char* name;
    std::string file, keys, message;
  };
  const Case cases[] = {
      {"no file and no GRM", d + "none.giv", "", "or find a matching grm/sgrm/bgrm/dgrm file"},
      {"rows out of order", d + "bad.giv", "", "sparse format of matrix looks incorrect for the 2nd entry"},
      {"order beyond the file", d + "short.grm", R"(, "dense": 100000)", "cannot hold the 5000050000 values"},
      {"a word among the numbers", d + "word.giv", "", "the value two on line 2 of the file " + d + "word.giv is not a finite number"},
      {"a row far beyond the triplets", d + "far.grm", "", "names row 1000000000000 but holds 2 values"},
      {"a binary row cut short", d + "cut.dgrm", "", "unable to read from the file " + d + "cut.dgrm, attempting to read line 2"},
      {"a negative skip", d + "short.grm", R"(, "skip": -1)", "invalid value for \"skip\" in the grm_file description"},
      {"an unknown extension", d + "short.txt", "", "unable to open file " + d + "short.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, c.file, c.keys);
    EXPECT_TRUE(l.errh.terminate);
    EXPECT_NE(l.texts.find(c.message), std::string::npos) << l.texts;
  }
}

// A dense text read takes the lower triangle row by row (a row may go on
// over lines, and numbers after the first value of the first line are
// passed over when rows follow) or the whole matrix a row a line. Lines
// that fit neither would have had values passed over silently (a file of
// row, column, value lines that does not start with 1 1, one such line
// read as a 1 x 1 matrix, a file cut inside a row): such a read is refused
// with the row and the line.
TEST(GetgivLayouts, DenseTextLinesMustFitADenseLayout) {
  const std::string d = dir();
  Mat H(3, 3);
  for (i64 i = 1; i <= 3; ++i) H(i, i) = 2.0;
  H(1, 2) = H(2, 1) = H(2, 3) = H(3, 2) = 0.5;
  const std::string layouts =
      ": a dense file holds the lower triangle row by row or the whole matrix one row a line, and a file of row, "
      "column, value lines starts with the line 1 1 value";
  struct Case {
    const char* name;
    std::string text, message;  // no message: read as H
  };
  const Case cases[] = {
      {"lower triangle", "2\n.5 2\n0 .5 2\n", ""},
      {"lower triangle, a row over two lines", "2\n.5 2\n0 .5\n2\n", ""},
      {"whole matrix", "2 .5 0\n.5 2 .5\n0 .5 2\n", ""},
      {"first line with trailing numbers", "2 9 9\n.5 2\n0 .5 2\n", ""},
      {"a value after row 2", "2\n.5 2 7\n0 .5 2\n",
       "is read as a dense matrix of order 3 (its first line is not 1 1 and a value), but row 2 ends on line 2 "
       "before 1 more value(s) of that line" + layouts},
      {"one line of one triplet", "2 2 0.5\n",
       "is read as a dense matrix of order 1 (its first line is not 1 1 and a value), but row 1 ends on line 1 "
       "before 2 more value(s) of that line" + layouts},
      {"triplets not starting with 1 1", "2 1 0.5\n1 1 2\n2 2 2\n3 2 0.5\n3 3 2\n",
       "is read as a dense matrix of order 4 (its first line is not 1 1 and a value), but row 2 ends on line 2 "
       "before 1 more value(s) of that line" + layouts},
      {"cut inside row 3", "2\n.5 2\n0 .5\n", "is read as a dense matrix but ends inside row 3, after 2 of its 3 values" +
                                                   layouts},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d + "layout" + std::to_string(++k) + ".giv";
    { std::ofstream(file) << c.text; }
    Loaded l;
    load(l, file, R"(, "ldet": 1.5)");
    const std::string first = c.text.substr(0, c.text.find('\n'));
    EXPECT_NE(l.texts.find("reading DENSE format .GIV file beginning " + first), std::string::npos) << l.texts;
    if (c.message.empty()) {
      ASSERT_FALSE(l.errh.terminate) << l.texts;
      expect_matrix(l.entry, H, 1e-15);
    } else {
      EXPECT_TRUE(l.errh.terminate);
      EXPECT_NE(l.texts.find("the file " + file + " " + c.message), std::string::npos) << l.texts;
    }
  }
}

}  // namespace
}  // namespace tarvex
