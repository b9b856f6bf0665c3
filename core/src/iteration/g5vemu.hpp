// EM and parameter-expanded EM (PXEM) updates of unstructured (US) variance
// blocks, offered to the parameter update (g5vupd) as its EM fall-back and
// its US block check. A block's EM keeps it positive definite by
// construction: Sigma := Sigma0 + Sigma0 S2 Sigma0 / q from the scores, then
// EM cycles over the levels of the partner structure from the solutions and
// the C-inverse blocks of the term. Small packed matrix helpers (g5vemp,
// g5vemm, g5vemb, g5vems) are the cycles' arithmetic. A block the step
// leaves indefinite, which no EM repairs, is moved to the nearest positive
// definite block in the metric of its information and held there while the
// other parameters are re-solved. Nothing is kept
// between calls; allocation failures add code -999 and set the terminate
// flag. Frames "G5VEMU" and "L_RGMSTR_10".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "iteration/g5vupd.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Q := A B A, packed symmetric p x p (Q need not be allocated).
void g5vemp(Error_handler& errh, Array1<double>& Q, const Array1<double>& A, const Array1<double>& B, std::int64_t p);
// S := L S L', L full p x p, S packed symmetric.
void g5vemm(const Array2<double>& L, Array1<double>& S, std::int64_t p);
// Solves A y = x in place, A packed symmetric of order p: elimination from
// the last row up (a pivot <= 1e-8 eliminates nothing and gives 0 for its
// unknown), then forward substitution.
void g5vemb(Array1<double>& x, const Array1<double>& A, std::int64_t p);
// out := A v, A packed symmetric.
void g5vems(const Array1<double>& A, const Array1<double>& v, Array1<double>& out, std::int64_t p);

// What the EM update reads from the iteration besides the update's view.
struct Us_em_context {
  const Cinv_view* cinv = nullptr;            // C-inverse rows of this iteration
  const Array1<double>* solutions = nullptr;  // 1..NEQ
  double sigma2 = 1.0;                        // residual scale
  const Array2<std::int64_t>* struc = nullptr;
  std::int64_t nstruc = 0;
  const Array1<std::int64_t>* TYFACT = nullptr;
  const Array1<std::int64_t>* RLEVEL = nullptr;  // equations of each term
  std::int64_t NFACT = 0;
};

struct G5vemu_args {
  std::int64_t variant = 0;     // units of the EM flag
  std::int64_t& count;          // in/out: EM steps made (one per score step and cycle)
  std::int64_t candidate = 0;   // parameter whose block is updated (0: every block)
  // Score mode: the first structures of the listed terms (score steps only).
  const Array1<std::int64_t>* score_terms = nullptr;
};

// Frame "G5VEMU". Writes the updated block into view.start_values (E),
// marks PSpace and adjusts the other positions' scores.
void g5vemu(Error_handler& errh, const Us_em_context& ctx, G5vupd_us_view& view, const G5vemu_args& a);

// The two services of the parameter update for unstructured blocks, reading
// `ctx` when they run (it must outlive the update).
G5vupd_us_services us_em_services(const Us_em_context& ctx);

}  // namespace tarvex
