// Covariates far from zero are fitted about their mean. A fixed covariate
// whose values lie far from zero against their spread (years, dates in days
// since an epoch, heights above sea level) makes the equations of the
// intercept and the covariate nearly parallel: the covariate's pivot after
// the intercept is a difference of two numbers some 1/cv^2 times larger,
// and it fails the singularity test or keeps few digits. Before the fit,
// centre_offset_covariates subtracts the mean from such a covariate's
// design values, which is the exact reparameterisation x - m * 1 of a model
// that fits the constant column 1 (unit triangular: log|C|, y'Py, the
// variance parameters and every fitted value stay as they are). After the
// fit, restore_offset_covariates puts the original values back and maps the
// solutions back: the intercept (or every level of a factor that makes up
// the constant column in its place) less m times the slope.
// A covariate that cannot be centred so and is found singular while its
// values lie far from zero gets a warning that names it and says to centre it.
// The same holds for a random regression: a term g:x whose covariate lies
// far from zero, beside the intercept term g of the same levels in one
// unstructured block us(k):id(g), makes the block's G nearly singular
// (intercept variance ~ m^2 times the slope variance, correlation ~ -1), and
// its update then stalls at its positive-definiteness guards. g:(x - m) is
// the exact reparameterisation u0 -> u0 + m u1 of the same model: the fit
// runs on it and G, the BLUPs and what is formed from them are mapped back
// by T = I - m e_i e_j' (i the intercept, j the slope in the block).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

// Mean over spread above which a covariate is centred (below it the
// cancellation costs at most 4 of the 16 digits).
inline constexpr double centring_ratio = 100.0;

// The same for the covariate of a random slope: its G nearly singular
// already at a mean of 35 spreads stalled the update (at 18 it did not).
inline constexpr double random_slope_centring_ratio = 10.0;

struct Centred_covariate {
  std::int64_t column = 0;     // the covariate's equation (design column)
  double mean = 0.0;           // subtracted from every row's value
  double spread = 0.0;         // the values' standard deviation
  std::vector<double> values;  // the original values, row by row, put back exactly
};

// What the fit saw of the covariates: the centred ones, those far from
// zero that could not be centred (kept for the warning after the fit), and
// the fixed terms that make up the constant column (one entry 1 in every
// design row: the intercept, or a factor without it), each as the
// equations that its rows use.
// A random slope g:x fitted about the mean of its covariate: the block's
// equations, where its two terms sit in the unstructured matrix, and the
// original values (put back exactly).
struct Centred_random_slope {
  std::int64_t intercept = 0;  // equations intercept + 1 .. + levels: the term g
  std::int64_t slope = 0;      // equations slope + 1 .. + levels: the term g:x
  std::int64_t levels = 0;
  std::int64_t first = 0;      // the unstructured block's first parameter
  std::int64_t order = 0;      // its order
  std::int64_t i = 0, j = 0;   // rows of g and g:x in the block (1-based)
  double mean = 0.0;
  std::vector<double> values;
};

struct Covariate_centring {
  std::vector<Centred_covariate> centred;
  std::vector<Centred_covariate> uncentred;
  std::vector<std::vector<std::int64_t>> constant_terms;
  // The response taken about a constant (see centre_offset_response): the
  // constant (0: not centred), the original values row by row, and the
  // coefficient of the intercept in every prediction column (key, value).
  double response_centre = 0.0;
  std::int64_t response_dense = 0;  // the dense equations of the fit, the last the intercept's
  std::int64_t response_term = 0;   // the intercept's term
  std::vector<double> response_values;
  std::vector<std::pair<std::int64_t, double>> response_predictions;
  // Random slopes fitted about their covariate's mean (centre_random_slopes).
  std::vector<Centred_random_slope> random_slopes;
};

// Centres, in `rows`, every fixed single-column covariate whose mean
// exceeds centring_ratio times its spread, when the fixed terms include one
// that makes up the constant column, every design row holds the covariate
// once, and the fit is no imputation. No message.
Covariate_centring centre_offset_covariates(const Core_data& core, Design_rows& rows);

// A response far from zero against its spread loses the digits of y'Py to
// the cancellation of y'R^-1 y against the intercept's part. When the
// fixed part has the intercept (1 in every row) as the last equation of
// the dense block, the fit is of one normal response with the identity link, without
// offset, missing responses, imputation or the regression screen, and the
// mean exceeds centring_ratio times the spread, the response enters the
// equations about its mean c: y - c 1 is the same REML problem (P 1 = 0),
// and only the intercept's solution moves, by -c. No message.
void centre_offset_response(const Core_data& core, bool normal_identity, std::int64_t dense_equations,
                            Design_rows& rows,
                            Covariate_centring& centring);

// Centres the covariate of a random slope g:x (see above) when it lies far
// from zero: the fit is of one normal response, the slope sits with the
// intercept g of the same levels in one free unstructured block crossed
// with an identity (str(g + g:x, us(2):id(g))), every row holding g holds
// g:x at the same level and the other way round, and no imputation or
// outlier statistics are asked for. The block's starting values are taken
// as those of the centred slope. No message.
void centre_random_slopes(const Core_data& core, bool normal_identity, Design_rows& rows,
                          Covariate_centring& centring);

// The map back of a random slope's centring for the block's parameters:
// G := T G T' on the packed unstructured values at `first` of `values`
// (T = I - m e_i e_j'); with -m it is the inverse map.
void random_slope_to_given(const Centred_random_slope& v, double m, Array1<double>& values);

// The same for every centred random slope, on a vector of all the
// parameters (the values saved while the fit runs are those of the model
// as given).
void random_slopes_to_given(const Covariate_centring& centring, Array1<double>& gammas);

// Puts the original design values back and turns the solutions of the fit
// (core.fit_state) into those of the model as given; then warns about every
// covariate far from zero that was not centred and was found singular.
// Call it after every fit that centre_offset_covariates prepared, also a
// failed one.
void restore_offset_covariates(Error_handler& errh, Core_data& core, Covariate_centring& centring);

}  // namespace tarvex
