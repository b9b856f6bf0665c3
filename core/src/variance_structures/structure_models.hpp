// The variance models that the per-iteration evaluation dispatches to, and
// the working state they share with it. Each model reads the structure's
// order, parameters and scale identifiers from the context, reserves its
// named work matrices in the evaluation's work store, writes the descriptors
// of the structure and of its parameters, the structure's log-determinant and
// the trace terms, and returns a model status (idks, g5vvsf.hpp). A model
// may change parameter values and codes (floors, shrinks, repairs); those
// changes are permanent for the fit. Internal to the structure library.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "variance_structures/g5vvsf.hpp"

namespace tarvex {

struct Model_context {
  const Communication& comm;
  Variance_structure_tables& t;
  const Ainv_mtxs& known;
  Structure_evaluation& ev;
  const G5vvsf_args& a;
  std::int64_t vtype = 0;  // variance type code of this iteration (G or V)
  // the structure under evaluation
  std::int64_t j = 0;     // its column
  std::int64_t n = 0;     // its order (halved for a SING structure)
  std::int64_t f = 0;     // its first parameter
  bool sing = false;      // held on the inverse scale
  std::int64_t c = 0;     // its class code as evaluated (a structure without parameters reads as the identity)
  std::int64_t p = 0;     // its parameter count
  double gamma = 1.0;     // its first parameter's value, 1 without one
  int pass = 0;           // 0 on the first pass over the structure
  std::int64_t oscale() const { return ev.strdsc(dsc_scale + strdsc_row_offset, j); }
  std::int64_t oscinv() const { return ev.strdsc(dsc_inverse_scale + strdsc_row_offset, j); }
  std::int64_t nonscale() const { return t.struc(struc_nonscale, j); }
};

// Descriptor of the structure (STRDSC) or of parameter q (GAMDSC: l_stlbri).
void set_strdsc(Model_context& m, const std::array<std::int64_t, 6>& d);
void l_stlbri(Model_context& m, std::int64_t q, const std::array<std::int64_t, 6>& d);

// Windows of one shared storage, in the order given; `at(k)` is the first
// value of window k. The pointers stay valid until the next entry is made.
struct Model_window {
  const char* name = nullptr;  // nullptr: unnamed
  std::int64_t size = 0;
};
struct Model_windows {
  std::array<std::int64_t, 8> id{};
  std::array<std::int64_t, 8> first{};
  std::int64_t pos = 0;
  double* at(Ainv_mtxs& work, std::size_t k) const { return work.m(pos).ainv.data() + first[k] - 1; }
};
// False (terminate flag set) when the store cannot take them.
bool reserve_windows(Error_handler& errh, Ainv_mtxs& work, std::initializer_list<Model_window> windows,
                     const char* label, Model_windows& out);

void model_alloc_failure(Error_handler& errh, std::int64_t size);

// The diagonal and the first three sub-diagonals of a packed symmetric
// matrix of order n, back to back (the band layout of row code 5); with
// width < 3 only the first `width` sub-diagonals.
void l_g5vvp7(const double* packed, std::int64_t n, double* band, std::int64_t width = 3);

// trace(Vi D) and the packed Vi D Vi for the symmetric Toeplitz matrix D of
// first row d; Vi packed of order n. False after an allocation failure.
bool l_g5vvsa(Error_handler& errh, const double* d, const double* vi, std::int64_t n, double& trace,
              Array1<double>& out);

// Error (type 4, terminating) "failed to invert the <what> structure
// (leading minor order=<m>)".
void failed_to_invert(Error_handler& errh, const char* what, std::int64_t minor, std::int64_t etype);

// Autoregressive first rows: R of the Toeplitz correlation matrix of a
// stationary AR(3) (Yule-Walker for lags 0..2, then the recursion) and its
// derivatives dR[m] with respect to phi_{m+1}; each array holds n values.
void ar3_first_row(const double phi[3], std::int64_t n, double* r, double* const dr[3]);

// Second-order autoregression on arrays: first rows (R, dR1, dR2, n values
// each), the inverse band Q/A (3n-3 values, row code 4) and its negated
// derivatives, log|C| and trace(C^-1 dC/dphi_m).
struct Ar2_result {
  double logdet = 0.0;
  double trace[2] = {0.0, 0.0};
};
Ar2_result ar2_values(double phi1, double phi2, bool correlation_form, std::int64_t n, double* r, double* dr1,
                      double* dr2, double* band, double* dband1, double* dband2);

// The models. The first five are the entries of their classes
// (variance_classes.hpp) that choose a model by order or settle its status.
std::int64_t l_identity_or_known(Error_handler& errh, Model_context& m);
std::int64_t l_autoregressive(Error_handler& errh, Model_context& m);
std::int64_t l_moving_average(Error_handler& errh, Model_context& m);
std::int64_t l_simultaneous_autoregressive(Error_handler& errh, Model_context& m);
std::int64_t l_own_structure(Error_handler& errh, Model_context& m);
std::int64_t l_ar2(Error_handler& errh, Model_context& m);
std::int64_t l_ma1(Error_handler& errh, Model_context& m);
std::int64_t l_ma2_or_arma(Error_handler& errh, Model_context& m);
std::int64_t l_sar1(Error_handler& errh, Model_context& m);
std::int64_t l_sar2(Error_handler& errh, Model_context& m);
std::int64_t l_uniform_banded_or_general_correlation(Error_handler& errh, Model_context& m);
std::int64_t l_unstructured_diagonal(Error_handler& errh, Model_context& m);
std::int64_t l_unstructured_multivariate(Error_handler& errh, Model_context& m);

// Inverse of the symmetric tridiagonal Toeplitz matrix with a on the
// diagonal and b next to it, packed lower by rows (n(n+1)/2 values), by the
// three-term recurrence of its elements. False when the recurrence left the
// range of doubles (long series with a small off-diagonal); the caller then
// inverts numerically. b = 0 gives the diagonal 1/a.
bool g5vvma(double a, double b, double* packed, std::int64_t n);

}  // namespace tarvex
