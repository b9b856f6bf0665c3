// aixspl: the record's row of a stored basis (spline, polynomial, stored
// covariate block, level map or sparse stored rows) as entries of the
// current design row. The basis is found through the covariate-basis
// register (store position, block start, end bound); the store entry's
// integer vector gives each record's basis row (0: none; -1: the caller's
// level). Links outside the register and rows outside the stored values
// code nothing; missing stored values are counted, not entered.
#include "design/design.hpp"

namespace tarvex {

namespace {

constexpr double missing_value = -1e-37;

}  // namespace

void aixspl(Error_handler& errh, Design_mtx& d, const Aixspl_args& a) {
  Frame frame(errh, "AIXSPL");
  std::int64_t& missing = *a.missing_count;
  missing = 0;
  const Array2<std::int64_t>& reg = *a.basis_register;
  if (!reg.allocated() || a.link < 1 || a.link > reg.ubound2() || a.link > a.n_bases) return;
  const std::int64_t p = reg(1, a.link);
  const Ainv_mtxs& store = *a.known_matrices;
  if (p < 1 || p > store.mused || p > store.m.ubound()) return;
  const Ainv_mtx& m = store.m(p);
  const std::int64_t s = reg(2, a.link);
  const auto integer_at = [&](std::int64_t i) {
    return m.lainv.allocated() && i >= m.lainv.lbound() && i <= m.lainv.ubound() ? m.lainv(i) : 0;
  };
  const auto real_at = [&](std::int64_t i, bool& ok) {
    ok = m.ainv.allocated() && i >= m.ainv.lbound() && i <= m.ainv.ubound();
    return ok ? m.ainv(i) : 0.0;
  };
  std::int64_t u = integer_at(a.record);
  if (u == -1) u = a.level;
  bool ok = true;
  switch (a.code) {
    case -3: {
      if (u == 0) return;
      dmt_reserve(errh, d, a.size);
      if (errh.terminate) return;
      for (std::int64_t j = 1; j <= a.size; ++j) {
        const double x = real_at(s + (u - 1) * a.size + j, ok);
        if (ok) dmt_set_column(errh, d, x, j, a.offset);
      }
      return;
    }
    case -5:
      if (u != 0) dmt_set_column(errh, d, 1.0, u, a.offset);
      return;
    case -7:
    case -13:
    case -24: {
      if (a.code == -24 && u == 0) return;
      for (std::int64_t j = 1; j <= a.size; ++j) {
        const double x = real_at(u + j * s, ok);
        if (!ok) continue;
        if (x == missing_value) {
          missing += 1;
        } else if (x != 0.0) {
          dmt_set_column(errh, d, x, j, a.offset);
        }
      }
      return;
    }
    case -34: {
      if (u == 0) return;
      const double wr = real_at(s + 1, ok);
      if (!ok || !(wr >= 0.0 && wr < 9e18)) return;
      const auto w = static_cast<std::int64_t>(wr);
      const std::int64_t first = integer_at(u + w) + 1;
      const std::int64_t last = integer_at(u + w + 1);
      if (last >= first) dmt_reserve(errh, d, last - first + 1);
      if (errh.terminate) return;
      for (std::int64_t i = first; i <= last; ++i) {
        const double x = real_at(i, ok);
        if (!ok) continue;
        if (x == missing_value) missing += 1;
        dmt_set_column(errh, d, x, integer_at(w + i), a.offset);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace tarvex
