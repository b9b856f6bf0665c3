// Record contributions of the working variates. The AI matrix needs Q'R^-1Q
// and the absorption rows W'R^-1Q, the columns of Q being the working
// variates at the level of the records. A record's working variates are
// gathered into its list of the record pool (g5vwvz pushes the G-pool rows of
// the record's design row; the residual side comes from g5vwvr); g5vwvx then
// multiplies them by R^-1, adds q'R^-1q into the AI matrix and z_e R^-1 q
// into the absorption row of every equation e of the record. g5vwv1 is the
// short path for a scalar R^-1 with the record's entries in a dense vector.
// Design rows are those of the equations: column 1 (the response) is not an
// equation of the row; an equation whose ordering pair is negative receives
// no absorption row.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"

namespace tarvex {

struct G5vwvz_args {
  // in/out
  Wv_pool& record_pool;
  // in
  std::int64_t list;          // the record's list (head node)
  // in/out
  std::int64_t& hint;         // > 0 (normally the head): walks resume from the last touched node
  // in
  const Design_mtx& design;
  std::int64_t record;        // the record's design row
  const Wv_pool& g_pool;
};
// record list += z_e * (G-pool list of e) for every equation e of the record's row.
void g5vwvz(const G5vwvz_args& a);

struct G5vwv1_args {
  // in/out
  Array1<double>& q;                  // nvp: the record's own entries on entry; q + G-side on exit
  // in
  const Design_mtx& design;
  std::int64_t record;
  const Wv_pool& g_pool;
  std::int64_t nvp;
  // in/out
  Array1<double>& ai;                 // packed lower triangle of order nvp
  Wv_pool& abs_pool;
  // in
  double r;                           // the record's scalar R^-1
  const Array2<std::int64_t>& eqorder;
  // work, at least nvp long: the caller keeps it for all its records, so a
  // record costs no allocation; every entry used is overwritten.
  Array1<double>& b;
  // in/out: when given, the absorption rows are summed here instead of into
  // abs_pool's lists (wv_dense_flush moves them there afterwards).
  Wv_dense_rows* dense = nullptr;
};
// Frame "G5VWV1" (entered on the list path; the dense path reports only a
// work vector shorter than nvp, under the same frame).
void g5vwv1(Error_handler& errh, const G5vwv1_args& a);

struct G5vwv1_section_args {
  // in
  const Design_mtx& design;
  std::int64_t first_record;          // design row of the section's first record
  std::int64_t n_records;
  std::int64_t neq;                   // equations of the fitted values
  const Array1<double>& solutions;
  const Wv_pool& g_pool;
  std::int64_t nvp;
  std::int64_t refpos;                // the response's position among the parameters (0: none)
  std::int64_t gpos;                  // the section scale's (0: none)
  double gamma;                       // the section scale: R^-1 = w / gamma
  const Array1<double>* weights;      // w of the section's records from a known diagonal (null: 1)
  bool skip_missing;                  // a record whose response is missing adds nothing
  const Array2<std::int64_t>& eqorder;
  // in/out
  Array1<double>& residuals;          // by design row
  Array1<double>& ai;                 // packed lower triangle of order nvp
  Wv_dense_rows& dense;               // the pass's absorption rows (wv_dense_prepare)
  // work, at least nvp long
  Array1<double>& q;
  Array1<double>& b;
};
// The records of a scalar-R^-1 section, as the record pass gives them to
// g5vwv1 one by one with dense absorption rows: each record's residual
// y - x'b (missing where y is), q with the response at refpos and the
// residual / gamma added at gpos, then g5vwv1's products with r = w / gamma,
// the same sums in the same order. The arrays' shapes are checked once: false,
// with nothing changed, where they do not allow the loop through plain
// storage (the caller then passes the records one by one).
bool g5vwv1_section(const G5vwv1_section_args& a);

struct G5vwvx_args {
  // in
  const Design_mtx& design;
  std::int64_t first_record;          // design row of block record 1
  std::int64_t n_records;             // B, records of the block
  std::int64_t block_offset;          // records of the section before the block
  std::int64_t first_structure;       // the section's structures
  std::int64_t n_structures;
  const Wv_pool& record_pool;         // list i: block record i
  // in/out
  Wv_pool& abs_pool;
  Array1<double>& ai;                 // packed lower triangle of order nvp
  // in
  std::int64_t nvp;
  const Array2<std::int64_t>& struc;
  const Structure_evaluation& ev;
  const Ainv_mtxs& known;
  const Array1<double>& gammas;
  double sigma;                       // the section's scale: R^-1 rows are divided by it
  const Array1<double>* root_weights; // the records' square-root weights scaling served rows (nullptr: none)
  std::int64_t records_before;        // records of earlier sections (offset into the weights)
  const Array2<std::int64_t>& eqorder;
  // in/out, optional: per-record table (records, columns), column 1 the residual
  Array2<double>* record_table;
  std::int64_t table_offset;          // block record i is row table_offset + i
  // in, multivariate sections only (n_traits > 1): units of n_traits
  // consecutive records; the structures are the units' then the traits'
  std::int64_t n_traits = 1;
  const Array1<std::int64_t>* lcode = nullptr;     // missing-value pattern of every unit
  std::int64_t first_unit = 0;                     // units before the block's first
  const Array2<std::int64_t>* patterns = nullptr;  // pattern table; rows 3..5 the inverse rows
};
// Frame "G5VWVX", sub-frame "G5VWVX_UNI" or, for a multivariate section,
// "G5VWVX_MULTI": record (u, t) has R^-1 row s * w_u * Sigma_p^-1(t, .) over
// its unit, s = 1 / (sigma * the units' structure parameter), w_u the unit's
// weight from a known diagonal matrix (1 without one), as the assembly of the
// equations uses it.
void g5vwvx(Error_handler& errh, const G5vwvx_args& a);

}  // namespace tarvex
