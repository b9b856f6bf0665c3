// The variance-structure tables of one fit: the structure table (16 integers
// per structure), the term-to-structure links, the residual section table and
// the variance-parameter vectors that the structures index. The set-up fills
// them once per fit; the evaluation reads them every iteration; the
// initial-value and restart steps change parameter values and codes. All
// positions count from 1. Growth keeps contents and fills with 0; a failed
// growth adds code -999 and sets the terminate flag.
//
// Positions that point into the parameter vectors are held in several places
// (row 4 and row 13 of a structure, row 2 of a section, GLINK values). Every
// routine that inserts or removes a parameter goes through the renumbering
// helpers here, so those positions always follow their parameters.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Rows of a structure's column in STRUC.
inline constexpr std::int64_t struc_rows = 16;
inline constexpr std::int64_t struc_order = 1;
inline constexpr std::int64_t struc_nparam = 2;
inline constexpr std::int64_t struc_class = 3;
inline constexpr std::int64_t struc_first = 4;
inline constexpr std::int64_t struc_nonscale = 5;
inline constexpr std::int64_t struc_argument = 6;
inline constexpr std::int64_t struc_setup_link = 7;
inline constexpr std::int64_t struc_fa_flag = 8;
inline constexpr std::int64_t struc_subsection = 9;
inline constexpr std::int64_t struc_kept = 10;
inline constexpr std::int64_t struc_sharing = 11;
inline constexpr std::int64_t struc_coord_set = 12;
inline constexpr std::int64_t struc_common_variance = 13;
inline constexpr std::int64_t struc_term_factor = 14;
inline constexpr std::int64_t struc_formed = 15;
inline constexpr std::int64_t struc_factor = 16;

// Row 11 states.
inline constexpr std::int64_t struc_repeats_earlier = -1;
inline constexpr std::int64_t struc_initial_values_applied = -2;
// Row 15: order held twice (SING).
inline constexpr std::int64_t struc_sing = 2;

// Rows of a section's column in NRSECT.
inline constexpr std::int64_t nrsect_size = 1;
inline constexpr std::int64_t nrsect_variance = 2;
inline constexpr std::int64_t nrsect_first_structure = 3;

// Variance-class codes (row 3); a known matrix at store position p is -p.
inline constexpr std::int64_t vclass_nrm = -2;
inline constexpr std::int64_t vclass_weights = -1;
inline constexpr std::int64_t vclass_identity = 0;
inline constexpr std::int64_t vclass_ar = 1;
inline constexpr std::int64_t vclass_ma = 2;
inline constexpr std::int64_t vclass_arma = 3;
inline constexpr std::int64_t vclass_unused = 4;
inline constexpr std::int64_t vclass_cor = 5;
inline constexpr std::int64_t vclass_spatial = 6;
inline constexpr std::int64_t vclass_own = 7;
inline constexpr std::int64_t vclass_diag = 8;
inline constexpr std::int64_t vclass_us = 9;
inline constexpr std::int64_t vclass_fa = 10;
inline constexpr std::int64_t vclass_chol = 11;
inline constexpr std::int64_t vclass_ante = 12;
inline constexpr std::int64_t vclass_facv = 13;
inline constexpr std::int64_t vclass_sar = 14;
inline constexpr std::int64_t vclass_xfa = 15;

// Parameter type codes (GTYPE) and their letters, code c at letter c-1.
inline constexpr std::int64_t gtype_variance = 1;
inline constexpr std::int64_t gtype_gamma = 2;
inline constexpr std::int64_t gtype_correlation = 3;
inline constexpr std::int64_t gtype_covariance = 4;
inline constexpr std::int64_t gtype_partial_correlation = 5;
inline constexpr std::int64_t gtype_loading = 6;
inline constexpr std::int64_t gtype_unknown = 7;
inline constexpr char gtype_letters[] = "VGRCPLurpnda";

// The value of an absent parameter.
inline constexpr double gamma_missing = -1e-37;

// TYFACT: a value above 9999 links c = value div 10000 structures from
// column value mod 10000; 1..9999 is a parameter position.
inline constexpr std::int64_t tyfact_structure_unit = 10000;
inline constexpr std::int64_t tyfact_pass_over = -1;
inline constexpr std::int64_t tyfact_below_minus_1000 = -999;

struct Variance_structure_tables {
  std::int64_t nstruc = 0;   // structures in use
  std::int64_t ngamma = 0;   // parameters in use
  std::int64_t nsect = 0;    // residual sections
  std::int64_t nspat = 0;    // dimensions per section
  std::int64_t ntrt = 0;     // traits
  // Position of the record weights in the known-matrix store (0 = none):
  // the structures' set-up makes them for a weighted or generalised model.
  std::int64_t weights_position = 0;
  Array2<std::int64_t> struc;   // STRUC(16, columns)
  Array1<std::int64_t> tyfact;  // one per model term
  Array2<std::int64_t> nrsect;  // NRSECT(3, nsect)
  Array1<double> gammas;        // one spare entry
  Array1<std::int64_t> gtype;
  Array1<std::int64_t> gcon;
  Array1<std::int64_t> glink;   // one spare entry; negative: member of the variance-component model
  Array1<std::int64_t> ggroup;
  // GMCON: one relative scale per parameter, then (with a variance-component
  // model) its description: 1000 k + r, M (r x k) and M G (r x k). Made by
  // the variance-component stage; unallocated before it.
  Array1<double> gmcon;
};

// Makes room for at least `columns` structure columns, keeping the table; new
// columns are all zero.
void vst_grow_struc(Error_handler& errh, Variance_structure_tables& t, std::int64_t columns);

// GAMMAS and GLINK hold at least NGAMMA + 1 entries, GCON, GGROUP and GTYPE
// at least NGAMMA, keeping contents; new entries 0. NGAMMA is not changed.
void l_reallocate_gamma_stuff(Error_handler& errh, Variance_structure_tables& t);

// Makes room for n more parameters (NGAMMA + n, as above); NGAMMA unchanged.
void vst_grow_parameters(Error_handler& errh, Variance_structure_tables& t, std::int64_t n);

// Inserts one parameter at position q (1 <= q <= NGAMMA + 1): entries q..NGAMMA
// of every parameter vector move up by one (GMCON with the description that
// follows its per-parameter part), the new entry is 0, NGAMMA rises by 1,
// and every stored position p >= q (structure rows 4 and 13, section row 2,
// GLINK values of either sign) becomes p + 1.
void vst_insert_parameter(Error_handler& errh, Variance_structure_tables& t, std::int64_t q);

// Every stored position inside from..from+count-1 (structure rows 4 and 13,
// section row 2, GLINK values, TYFACT parameter positions) moves with its
// parameter to to..to+count-1. The vectors themselves are moved by the caller.
void vst_move_positions(Variance_structure_tables& t, std::int64_t from, std::int64_t count, std::int64_t to);

// After w parameters starting at v were removed: every stored position
// p >= v + w becomes p - w (rows 4 and 13, section row 2, GLINK values,
// TYFACT parameter positions).
void vst_close_gap(Variance_structure_tables& t, std::int64_t v, std::int64_t w);

// Stored position p after w parameters starting at v were removed: p - w for
// p >= v + w; positions inside the removed run are left (the caller has
// emptied them).
inline std::int64_t vst_after_removal(std::int64_t p, std::int64_t v, std::int64_t w) {
  return p >= v + w ? p - w : p;
}

}  // namespace tarvex
