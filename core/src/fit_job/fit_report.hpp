// The end-of-fit report of the solutions and fitted values: "TABLE_SLN"
// (every effect with its label, estimate and standard error) and
// "TABLE_YHT" (per design row the fitted value, residual and hat value),
// with the ".sln" and ".yht" files when the object writes result files.
//
// Two steps. fit_report_inverse reads what the last iteration left of
// C-inverse (the selected inverse on the factor's pattern) while the design
// rows are still those the equations were built from, that is before
// centred covariates are put back: the prediction-error variance of every
// equation, turned to the parameterisation of the model as given, and the
// leverage of every design row. new_aidrpt then builds the tables from the
// solutions, the residuals and those values. A fit that formed no inverse
// in its last iteration reports its solutions with missing standard errors
// and hat values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/covariate_centring.hpp"
#include "iteration/glmm/glm_fit_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

struct Fit_report_inverse {
  bool available = false;
  // By equation (1 the response): the diagonal of C-inverse on the scale of
  // the equations (times the residual variance in the ratio form it is the
  // prediction-error variance); 0 for a singular equation.
  Array1<double> pev;
  // By design row: x' C^-1 x w / r, the diagonal of W C^-1 W' R^-1 (r the
  // residual variance in the equations, w the row's weight); missing where
  // the response is missing or it cannot be formed.
  Array1<double> leverage;
};

Fit_report_inverse fit_report_inverse(const Core_data& core, const Covariate_centring& centring);

// The n x n block of C-inverse (on the scale of the equations) of the
// equations first + 1 .. first + n, 0 where an equation is singular; false
// when the last iteration left no inverse.
bool c_inverse_block(const Core_data& core, std::int64_t first, std::int64_t n, Array2<double>& block);

// Element (i, j) of C-inverse (equations numbered with the response as 1,
// on the scale of the equations; 0 where an equation is singular or the
// element is not stored); an empty function when the last iteration left
// no inverse. It reads the fit state, which must outlive it.
std::function<double(std::int64_t, std::int64_t)> c_inverse_elements(const Core_data& core);

struct Fit_report_args {
  const Fit_report_inverse& inverse;
  double se_scale = 1.0;          // multiplies the square roots of `pev`
  const Glm_fit* glm = nullptr;   // the GLM settings of a generalised fit
  // Set: the variances of the solutions as they stand (not scaled by
  // se_scale), replacing those of `inverse` where they are positive; a
  // quadrature fit's, from the information of its marginal likelihood.
  const Array1<double>* variance = nullptr;
  std::string status;             // the fit's final status text
  std::string file_root;          // the job's file root (folder and base name)
};

// The name of a report file with extension `ext` (no point) in form `form`:
// 0 root.ext; 1 root_ext.txt; 3 root_ext.tex; 2 and above 3 root_ext.csv.
// A root that already ends in "." and the extension loses that ending.
std::string report_file_name(std::string_view root, std::string_view ext, std::int64_t form);

// Frame "AIDRPT". With result files on, TABLE_SLN goes to the ".sln" file
// (form "slnform"; a negative form makes neither table nor file) and
// TABLE_YHT to the ".yht" file (form "yhtform"; a negative form makes the
// table but no file), both under the job's file root, and the trace of the
// hat matrix to the residual file.
void new_aidrpt(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const Fit_report_args& a);

}  // namespace tarvex
