// The spatial entry of one spatial structure: see power_structures.hpp.
// The points are 1..order, the coordinates of a factor made by `fac` that
// already has its own spatial entry, or the data columns of the records of
// the structure's section; repeated records are reduced to the distinct
// points. With a subsection column every point carries the pair (its
// subsection level, the first point of its run): after a reduction the
// level of a point is that of its first record, and the runs are counted
// over the points, which is what the blocks of the evaluation are.
#include <cmath>
#include <vector>

#include "data/data_store_type.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 two_column_limit = 1000;
constexpr double response_missing = -1e-37;

void failed(Error_handler& errh) {
  eht_add(errh, Eht_add_args{.message = "failed while setting up the power model", .etype = etype_error,
                             .terminate = true});
}

bool is_fac_factor(const Factor_tables& f, i64 x) {
  return x >= 1 && x <= f.nfact && x <= f.inter.columns() && f.inter(inter_code, x) == fac_factor_type;
}

// The spatial entry of factor x, or 0.
i64 factor_entry(const Setup_power_structures_args& a, i64 x) {
  if (!a.factor_entries || x < a.factor_entries->lbound() || x > a.factor_entries->ubound()) return 0;
  const i64 p = (*a.factor_entries)(x);
  return p >= 1 && p <= a.known.mused ? p : 0;
}

}  // namespace

void setup_power_structures(Error_handler& errh, Variance_structure_tables& t, const Setup_power_structures_args& a) {
  Frame frame(errh, "SETUP_POWER_STRUCTURES");
  if (a.id < 1 || a.id > a.known.mused) {
    failed(errh);
    return;
  }
  const i64 j = a.known.m(a.id).storage_type - storage_spatial;
  if (j < 1 || j > t.nstruc) {
    failed(errh);
    return;
  }
  const i64 order = t.struc(struc_order, j);
  const i64 subsection_column = t.struc(struc_subsection, j);
  std::vector<i64> header = {t.struc(struc_argument, j), 1, subsection_column, 0};
  std::vector<double> coords;
  std::vector<i64> levels;  // per point, with a subsection column

  auto one_to_order = [&]() {
    for (i64 i = 1; i <= order; ++i) coords.push_back(static_cast<double>(i));
    t.struc(struc_coord_set, j) = a.id;
  };
  // Takes the coordinates of factor x's own entry: its distinct points,
  // point after point, which the entry holds first (a basis may follow).
  auto share = [&](i64 x, bool two) {
    const i64 p = factor_entry(a, x);
    if (p == 0) return false;
    const Ainv_mtx& src = a.known.m(p);
    const i64 d = two ? 2 : 1;
    if (!src.ainv.allocated() || src.ainv.size() < d * order) return false;
    header[power_header_ncoord - 1] = d;
    for (i64 k = 1; k <= d * order; ++k) coords.push_back(src.ainv(src.ainv.lbound() + k - 1));
    return true;
  };

  const i64 c = t.struc(struc_setup_link, j);
  bool from_data = false;
  i64 cx = 0, cy = 0;
  if (c < 0) {
    const i64 x = -c;
    if (is_fac_factor(a.factors, x)) {
      if (!share(x, a.factors.inter(inter_column, x) > two_column_limit)) {
        failed(errh);
        return;
      }
    } else {
      one_to_order();
    }
  } else if (c == 0) {
    one_to_order();
  } else {
    i64 shared_with = 0;
    for (i64 x = 1; x <= a.factors.nfact && x <= a.factors.inter.columns(); ++x)
      if (is_fac_factor(a.factors, x) && a.factors.inter(inter_column, x) == c - 1 && factor_entry(a, x) != 0) {
        shared_with = x;
        break;
      }
    if (shared_with != 0) {
      if (!share(shared_with, c - 1 > two_column_limit - 1)) {
        failed(errh);
        return;
      }
    } else {
      cx = c / 100;
      cy = c % 100;
      if (cx == cy || std::max(cx, cy) > a.n_data_columns) {
        failed(errh);
        return;
      }
      // One column gives one coordinate, for every model: the Gaussian
      // kernel squares a one-dimensional distance as it does a planar one.
      if (c < 100) {
        cx = cy;
        cy = 0;
      } else {
        header[power_header_ncoord - 1] = 2;
      }
      from_data = true;
    }
  }

  if (from_data) {
    if (!a.records || !a.responses) {
      eht_add(errh, Eht_add_args{.message = "spatial coordinates from data columns need the records",
                                 .etype = etype_internal});
      return;
    }
    const i64 n_all = a.responses->columns();
    i64 first = 1, count = n_all;
    if (t.nsect > 1) {
      i64 before = 0;
      for (i64 k = 1; k <= t.nsect; ++k) {
        if (t.nrsect(nrsect_first_structure, k) == j) {
          first = before + 1;
          count = t.nrsect(nrsect_size, k);
          break;
        }
        before += t.nrsect(nrsect_size, k);
      }
    }
    if (first < 1 || count < 0 || first - 1 + count > n_all) {
      failed(errh);
      return;
    }
    t.struc(struc_subsection, j) = -a.id;
    const i64 width = a.records->width;
    if (subsection_column > width || cx > width || cy > width) {
      failed(errh);
      return;
    }
    std::vector<double> buffer(static_cast<std::size_t>(width + 1), 0.0);
    for (i64 r = first; r < first + count; ++r) {
      dst_read_row(a.records->store, errh, a.records->recode, buffer.data() + 1, r, a.records->nfactor,
                   a.records->factors, a.records->nrecode, width);
      if (errh.terminate) return;
      buffer[0] = 1.0;
      if ((*a.responses)(1, r) == response_missing && !a.keep_missing) continue;
      coords.push_back(buffer[static_cast<std::size_t>(cx)]);
      if (cy > 0) coords.push_back(buffer[static_cast<std::size_t>(cy)]);
      if (subsection_column > 0)
        levels.push_back(static_cast<i64>(std::trunc(buffer[static_cast<std::size_t>(subsection_column)])));
    }
    const i64 d = header[power_header_ncoord - 1];
    const i64 used = static_cast<i64>(coords.size()) / d;
    if (used != order) {
      // The repeat check counts the records read for this structure: the
      // coordinate list holds no more.
      Array1<double> list = Array1<double>::from(coords);
      Array1<i64> first_record;
      aidpow(errh, list, d, order, used, 0, &first_record);
      if (errh.terminate) return;
      coords.assign(list.data(), list.data() + order * d);
      if (!levels.empty()) {
        std::vector<i64> kept;
        for (i64 q = 1; q <= order; ++q) kept.push_back(levels[static_cast<std::size_t>(first_record(q) - 1)]);
        levels = std::move(kept);
      }
    }
  }
  if (subsection_column > 0 && from_data) {
    i64 runs = 0, start = 1;
    for (std::size_t q = 0; q < levels.size(); ++q) {
      if (q == 0 || levels[q] != levels[q - 1]) {
        runs += 1;
        start = static_cast<i64>(q) + 1;
      }
      header.push_back(levels[q]);
      header.push_back(start);
    }
    header[power_header_nsub - 1] = runs;
  }

  Ainv_mtx& e = a.known.m(a.id);
  if (e.ainv.allocated() && e.ainv.size() > 0) {
    eht_add(errh, Eht_add_args{.message = "not expecting AINV to be allocated for ID = " + to_string_integer_i8b(a.id),
                               .etype = etype_internal});
    return;
  }
  e.lainv = Array1<i64>::from(header);
  e.ainv = Array1<double>::from(coords);
  amtx_finish_off(errh, e);
  if (!errh.terminate) set_power_parameter_types(t, j);
}

}  // namespace tarvex
