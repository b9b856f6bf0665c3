// Writers of relationship-matrix files in the layouts the library reads,
// and the dense helpers the tests of those files share: the numerator
// relationship matrix of a pedigree, the inverse by Gauss-Jordan
// elimination, the float-rounded matrix, log det by Cholesky and the dense
// REML maximum of a genomic BLUP.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "reml_reference.hpp"

namespace tarvex::test {

// The numerator relationship matrix of a pedigree (parents 0: unknown) by
// the tabular method; parents come before their offspring.
Mat tabular_relationship(const std::vector<int>& sire, const std::vector<int>& dam);

// G^-1 by a plain Gauss-Jordan elimination (G is positive definite).
Mat inverse(const Mat& G);

std::string full(double x);

// Text layouts: dense lower triangle row by row, or (row, column, value)
// triplets; `header` goes first.
void write_text_dense(const std::string& file, const Mat& A, const std::string& header = "");
void write_text_sparse(const std::string& file, const Mat& A, const std::string& header = "");

// Unformatted sequential records: a 4-byte little-endian length before and
// after each payload.
void put_record(std::ofstream& out, const std::vector<unsigned char>& payload);
template <class T>
inline void put(std::vector<unsigned char>& p, T x) {
  const std::size_t at = p.size();
  p.resize(at + sizeof(T));
  std::memcpy(p.data() + at, &x, sizeof(T));
}
// Binary lower triangle, one record per row; with a header record (element
// (1,1), log-determinant, groups) when `ldet` is given.
template <class Real>
inline void write_binary(const std::string& file, const Mat& A, const double* ldet) {
  std::ofstream out(file, std::ios::binary);
  i64 first = 1;
  if (ldet != nullptr) {
    std::vector<unsigned char> p;
    put(p, static_cast<Real>(A(1, 1)));
    put(p, static_cast<Real>(*ldet));
    put(p, std::int64_t{0});
    put_record(out, p);
    first = 2;
  }
  for (i64 i = first; i <= A.rows; ++i) {
    std::vector<unsigned char> p;
    for (i64 j = 1; j <= i; ++j) put(p, static_cast<Real>(A(i, j)));
    put_record(out, p);
  }
}
// Direct access, single precision: the order, then the lower triangle.
void write_rgrm(const std::string& file, const Mat& A);

Mat rounded_to_float(const Mat& A);

double log_det(const Mat& A);

// The dense REML maximum of y = mu + Z g + e with var(g) = sigma_g^2 G and
// var(e) = sigma_e^2 I; id holds each record's genotype, 1 to ids.
struct Gblup_reference {
  std::vector<double> theta;  // sigma_g^2, sigma_e^2
  double loglik = 0.0;
  std::vector<double> blup;  // per genotype
};

// The GBLUP model y = mu + Z u + e, u ~ N(0, th[0] G), e ~ N(0, th[1] I),
// genotype id[i] (1..ids) of record i.
Reml_model gblup_model(const std::vector<double>& y, const std::vector<double>& id, i64 ids, const Mat& G,
                       const std::vector<double>& th);

Gblup_reference gblup_dense_reml(const std::vector<double>& y, const std::vector<double>& id, i64 ids, const Mat& G,
                                 std::vector<double> start = {1.0, 1.0});

}  // namespace tarvex::test
