// The sizing rules of a derived function factor that the text and the JSON
// model paths share. Row `nf` of the factor tables is the new factor, `base`
// the factor it is made from; the caller has already written the defaults
// (FLEVEL and the code row = code, NLEV = NLEV(base)). Each rule reads and writes
// the tables only; messages, argument reading and the path's own extras stay
// with the caller.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model_description/factor_tables.hpp"

namespace tarvex::function_factor {

inline void copy_column(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.inter(inter_column, nf) = t.inter(inter_column, base);
}

// lin() and dev(): one column placed just before the base; a function base
// passes on its code and column.
inline void lin(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = 1;
  t.inter(inter_column, nf) = base - 1;
  if (t.inter(inter_code, base) < 1) {
    t.inter(inter_code, nf) = t.inter(inter_code, base);
    copy_column(t, nf, base);
  }
}

// con() and hel(): one column fewer than the base has levels.
inline void contrast(Factor_tables& t, std::int64_t nf, std::int64_t base, std::int64_t code) {
  const std::int64_t fl = t.flevel(base);
  t.flevel(nf) = fl - 1;
  t.nlev(nf) = 1;
  t.inter(inter_code, nf) = fl - 1;
  copy_column(t, nf, base);
  t.inter(inter_argument, nf) = code;
}

// xfa(): the base's levels (or the levels it carries for a -7 base) plus k
// factor rows; the base's links are copied.
inline void xfa(Factor_tables& t, std::int64_t nf, std::int64_t base, std::int64_t k_asked) {
  const std::int64_t k = std::max<std::int64_t>(k_asked, 1);
  const std::int64_t fl = t.flevel(base);
  t.flevel(nf) = (fl == -7 ? t.inter(inter_argument, base) : fl) + k;
  for (std::int64_t r = 1; r <= inter_rows; ++r) t.inter(r, nf) = t.inter(r, base);
  t.faconst(nf) = static_cast<double>(k);
  if (t.inter(inter_code, nf) >= 1) {
    t.inter(inter_argument, nf) = k;
    if (t.nlev(base) == 0) t.inter(inter_column, nf) = 0;
  }
}

// and(): a pointer to the base, no columns of its own.
inline void and_term(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = t.flevel(base);
  t.nlev(nf) = 0;
  t.inter(inter_base, nf) = base;
}

// The comparison functions (codes -16 … -23): one column per variable of
// the base. Returns whether the base makes the definition doubtful (neither
// the trait factor nor a single variable), which the caller reports.
inline bool comparison(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = std::max<std::int64_t>(t.nlev(base), 1);
  copy_column(t, nf, base);
  t.inter(inter_argument, nf) = 0;
  return t.inter(inter_code, base) != fcode_trait && t.nlev(nf) != 1;
}

// qtl(): one column pointing at the base.
inline void qtl(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = 1;
  t.nlev(nf) = 1;
  t.inter(inter_base, nf) = base;
  copy_column(t, nf, base);
}

// pow(): the power prepared in FACONST is kept in thousandths; without one
// the factor becomes the -21 comparison on the base's levels.
inline void pow(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = t.nlev(base);
  copy_column(t, nf, base);
  if (t.faconst(nf) != 0.0) {
    t.inter(inter_argument, nf) = static_cast<std::int64_t>(t.faconst(nf) * 1000.0);
  } else {
    t.inter(inter_code, nf) = -21;
    t.inter(inter_link, nf) = t.flevel(base);
  }
}

// abs(): the base's levels when it is a plain variable set, else one column.
inline void abs_term(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = t.nlev(base) == t.flevel(base) ? t.flevel(base) : 1;
  copy_column(t, nf, base);
}

// grr() and snp(): one column.
inline void single_column(Factor_tables& t, std::int64_t nf, std::int64_t base) {
  t.flevel(nf) = 1;
  copy_column(t, nf, base);
}

}  // namespace tarvex::function_factor
