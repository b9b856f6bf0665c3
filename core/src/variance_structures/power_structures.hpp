// Spatial and power correlation structures (class 6): the set-up of a
// structure's spatial entry in the known-matrix store (its points'
// coordinates, read from data columns or 1..order, reduced to distinct
// points), the two correlation kernels on those coordinates (exponential
// type, and finite range), and the per-iteration evaluation of the
// structure's correlation matrix, inverse, derivatives, log-determinant and
// trace terms into the evaluation's work store. Kernels write packed lower
// triangles by rows. Failures: user errors (type 4) and internal errors
// through the handler; an inversion failure also comes back as a status.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/sortrcov.hpp"
#include "variance_structures/structure_models.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Model codes of a spatial entry (header element 1, STRUC row 6).
inline constexpr std::int64_t power_exp = 1;
inline constexpr std::int64_t power_gau = 2;
inline constexpr std::int64_t power_euc = 3;
inline constexpr std::int64_t power_sph = 4;
inline constexpr std::int64_t power_cir = 5;
inline constexpr std::int64_t power_lin = 6;
inline constexpr std::int64_t power_lvr = 7;
inline constexpr std::int64_t power_mat = 9;

// Header of a spatial entry (its integer array): model code, coordinates per
// point, subsection column (later -U), number of subsections, then one pair
// (subsection level, first point of its run) per point when there is a
// subsection column.
inline constexpr std::int64_t power_header_model = 1;
inline constexpr std::int64_t power_header_ncoord = 2;
inline constexpr std::int64_t power_header_subsection = 3;
inline constexpr std::int64_t power_header_nsub = 4;
inline constexpr std::int64_t power_header_length = 4;

// The range of the correlations the exponential-type kernels evaluate: a
// parameter outside it is used as the nearer limit.
inline constexpr double power_theta_low = 1e-7;
inline constexpr double power_theta_high = 0.999;

// Two records closer than this (distance part) sit on the same point.
inline constexpr double power_same_point = 1e-12;

// Type code (factor table row 1) of a factor made by `fac`: one or two
// coordinate columns read as one factor of distinct points.
inline constexpr std::int64_t fac_factor_type = -5;

struct Setup_power_structures_args {
  std::int64_t id = 0;                     // position of the spatial entry in the store
  Ainv_mtxs& known;
  const Factor_tables& factors;  // code and column rows
  // Store position of the spatial entry of each factor made by `fac` (type
  // -5); absent or 0 when a factor has none.
  const Array1<std::int64_t>* factor_entries = nullptr;
  std::int64_t n_data_values = 0;          // the repeat check's record count
  std::int64_t n_data_columns = 0;
  // The records: where the data columns are read, and each record's
  // response (trait 1), which decides whether the record is used.
  const Record_source* records = nullptr;
  const Array2<double>* responses = nullptr;  // (trait, record)
  bool keep_missing = false;
};

// The type codes of the parameters of spatial structure j (column of
// `struc`), from its model code and parameter count: the codes decide the
// letters of the parameters' labels, so the labels made at the set-up (by
// which initial values are found) are those the results report.
void set_power_parameter_types(Variance_structure_tables& t, std::int64_t j);

// Fills the header and coordinates of spatial entry `id` for its structure
// (column kind - 6000), and the type codes of its parameters.
// Frame "SETUP_POWER_STRUCTURES".
void setup_power_structures(Error_handler& errh, Variance_structure_tables& t, const Setup_power_structures_args& a);

// Reduces `coords` (n points of d coordinates) to its r distinct points in
// order of first appearance; each must be repeated n div r times, either
// record by record or list by list. `first_record`, when given, receives
// for each distinct point the record (1..n) where it first appears.
// Frame "AIDPOW".
void aidpow(Error_handler& errh, Array1<double>& coords, std::int64_t d, std::int64_t r, std::int64_t n,
            std::int64_t insertion, Array1<std::int64_t>* first_record = nullptr);

// Correlation theta1^a theta2^u of m points (a, u from the metric code) as
// exp(-phi1 a - phi2 u), with its derivatives in theta1 (and theta2 when
// k >= 2; dr2 may be null otherwise). Pairs on the same point are reported
// once ("Repeated point in spatial layout"); with two coordinates the later
// point is moved and the pair left unwritten.
struct Powexp_args {
  double* coords = nullptr;  // m points of d coordinates (in/out)
  std::int64_t d = 1;
  std::int64_t m = 0;
  std::int64_t metric = 1;
  std::int64_t k = 1;
  double phi1 = 0.0, phi2 = 0.0, theta1 = 0.0, theta2 = 0.0;
  double* r = nullptr;
  double* dr1 = nullptr;
  double* dr2 = nullptr;
};
void powexp(Error_handler& errh, const Powexp_args& a);

// Finite-range correlations (spherical, circular, linear with a slope,
// linear with a range) of m points, their derivative in the range (or
// slope) and, when k >= 2, in the multiplier w. The smallest and largest
// distances over the pairs are kept in the in/out arguments.
struct Powisp_args {
  const double* coords = nullptr;
  std::int64_t d = 1;
  std::int64_t m = 0;
  std::int64_t model = power_sph;
  std::int64_t k = 1;
  double cutoff = 0.0;
  double& smallest;
  double& largest;
  double theta = 0.0;
  double w = 1.0;
  double* r = nullptr;
  double* dr1 = nullptr;
  double* dr2 = nullptr;
};
void powisp(const Powisp_args& a);

// The error code of a spatial correlation matrix that does not factor at
// the parameters it was given (numerically not positive definite): an
// iteration may step back from such parameters rather than end the fit.
inline constexpr std::int64_t ehc_spatial_not_factored = 1006;

// Evaluates the spatial structure m.j on spatial entry `entry` (its store
// position): R, dR/dtheta, R^-1 and R^-1 dR R^-1 into the work store, the
// descriptors, log|R| and the trace terms. Returns 0 on success, the order
// of the leading minor at which the inversion failed, or -1 when the entry
// does not describe the structure. The bound of a finite-range model goes
// to m.a.parameter_bounds when given.
std::int64_t g5vvdg(Error_handler& errh, Model_context& m, std::int64_t entry);

// Class 6 of the evaluation: g5vvdg on the first spatial entry of the
// structure (kind 6000 + j, order n) that it accepts; status 130, or 160
// when none does.
std::int64_t l_spatial(Error_handler& errh, Model_context& m);

// The block of point r of a spatial entry with subsections: its first
// point, size and packed offset; false when the entry has no blocks.
struct Power_block {
  std::int64_t first = 1;
  std::int64_t size = 0;
  std::int64_t offset = 0;
};
bool power_block_of(const Ainv_mtx& entry, std::int64_t r, Power_block& b);

// Lays out the block table of a spatial entry with subsections for order n
// (the first point of each point's block, and each block's size and packed
// offset) once, before the fit's first evaluation: the evaluation reads it,
// and the rows of the evaluated matrices are served block by block through
// it. An entry without subsections, or laid out already, is left as it is.
// False on an allocation failure (reported to the handler).
bool form_power_layout(Error_handler& errh, Ainv_mtx& entry, std::int64_t n);

}  // namespace tarvex
