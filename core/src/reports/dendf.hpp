// Denominator degrees of freedom of the Wald F tests (the small-sample
// approximation with a scale factor Lambda): the sequential Wald statistics
// of a bordered matrix (g5vkai), the derivative matrices P_i of a test, the
// per-term Lambda and DenDF, the bias-adjusted variance matrix (g5vkpa) and
// the cross-product kernel g5vkaxp. The bordered matrix is the packed
// fixed-effect matrix of the Wald tests (border: scale and estimates). No
// failure stops a fit: a term whose DenDF cannot be formed gets Lambda 1,
// a fallback DenDF and a notice (type 2). Allocation failures add -999.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Sequential (incremental) Wald F statistics of the leading blocks of a
// bordered packed matrix of order n. Frame "G5VKAI".
struct G5vkai_args {
  const Array1<double>* bordered = nullptr;  // packed, order n
  std::int64_t packed_length = 0;
  std::int64_t n = 0;
  Array1<double>* F = nullptr;               // out, one per block (blocks not reached keep their value)
  const Array1<std::int64_t>* NUMDF = nullptr;
  const Array1<std::int64_t>* sizes = nullptr;
  std::int64_t nblocks = 0;
};
void g5vkai(Error_handler& errh, const G5vkai_args& args);

// Rows a+1..a+k of a packed matrix as a packed matrix of order k.
void l_ikenext(const Array1<double>& packed, std::int64_t a, std::int64_t k, Array1<double>& out);

// The derivative matrices of a test, one per listed parameter, each packed
// of order n: algebraic route Phi D_i Phi (D_i column i of DOTD), numerical
// route (M_i - Phi)/(theta_i (1.0001 - 1)) with a zero matrix for a column
// marked missing, and Phi/s for the residual scale parameter.
inline constexpr double dendf_perturbation = 1.0001;
struct Dendf_derivative_args {
  const Array1<double>* phi = nullptr;           // border column cleared
  std::int64_t n = 0;
  const Array2<double>* DOTD = nullptr;          // (packed, 0..q)
  bool algebraic = true;
  const Array1<std::int64_t>* listed = nullptr;  // parameter indices (DOTD columns), in list order
  const Array1<double>* theta = nullptr;         // parameter values by index (numerical route)
  std::int64_t residual_scale = 0;               // its index, 0 when not listed
  double s = 1.0;
  // k > 0 (algebraic route): only rows and columns a+1..a+k of each matrix
  // are formed, the rest left 0 -- a test reads only its term's block, and
  // the block costs n^2 k where the whole product costs n^3.
  std::int64_t a = 0;
  std::int64_t k = 0;
};
std::vector<Array1<double>> dendf_derivative_matrices(const Dendf_derivative_args& args);

// Lambda and DenDF of one term (rows a+1..a+k of Phi) with numerator DF l.
// Where the approximation gives no positive finite value, DenDF is NaN
// (not formed), Lambda 1, with a notice that says so.
struct Term_dendf_args {
  const Array1<double>* phi = nullptr;              // packed, order n, border cleared
  std::int64_t n = 0;
  const std::vector<Array1<double>>* P = nullptr;   // derivative matrices in list order
  const Array1<double>* W = nullptr;                // packed variance of the listed parameters
  std::int64_t a = 0;
  std::int64_t k = 0;
  std::int64_t l = 0;
  double residual_df = 0.0;
  std::string term_name;
  // in/out
  double* dendf = nullptr;          // in: the running value; out: the term's DenDF
  double* largest_dendf = nullptr;  // the largest uncapped DenDF met
  // out
  double* lambda = nullptr;
};
void term_dendf(Error_handler& errh, const Term_dendf_args& args);

// The bias-adjusted variance matrix: output := Phi + 2 L on the rows whose
// diagonal exceeds 1e-12, with L = Phi D_0 Phi - sum_ij W_ij Phi D_i Phi D_j Phi
// over the parameters whose value is not missing (D_0: DOTD column 0, zero
// when the iteration sets no base). Frame "G5VKPA".
struct G5vkpa_args {
  Array2<double>* DOTD = nullptr;           // columns 0..nparam; column 0 is used as the accumulator
  std::int64_t packed_length = 0;
  std::int64_t nparam = 0;
  const Array1<double>* theta = nullptr;    // 1..nparam
  const Array1<double>* bordered = nullptr;
  Array1<double>* output = nullptr;
  std::int64_t n = 0;
  const Array1<double>* W = nullptr;        // packed over the listed parameters, in list order
  double s = 1.0;
  std::int64_t residual_scale = 0;          // its index among 1..nparam, 0 for none
};
void g5vkpa(Error_handler& errh, const G5vkpa_args& args);

// Q(r, c) := sum_{l=1..k} R(r, l) S(c, l) for 2 <= c <= r <= n (0 when k <= 0);
// R and S are n x k, column by column with leading dimension n.
void g5vkaxp(Array1<double>& Q, const Array1<double>& R, const Array1<double>& S, std::int64_t n, std::int64_t k);

}  // namespace tarvex
