// Trace parts of the residual scores against the dense REML engine: the
// equations are absorbed and inverted by the library, the records' design
// rows and residual sections are described by hand, and g5vscr's U(p) must
// equal the engine's score less its quadratic part ½ (Py)'Ṙ(Py). Sections:
// two identity sections with their own scales, a section weighted by a
// diagonal known matrix, and a section whose structure has a parameter
// (rows of R⁻¹ and of its derivative from the row server); fixed parameters
// left out. A multivariate residual of two traits with missing responses
// (three missing-value patterns) against the engine on the observed records.
#include "iteration/scores/g5vscr.hpp"
#include "iteration/scores/g5vscr_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <set>

#include "../../equations/absorbed_support.hpp"
#include "../../equations/eqasm_support.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vwva.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/g5vvrw.hpp"

namespace tarvex {
namespace {

using eqasm_test::Structures;
using test::Mat;
using test::Reml_model;
using test::Reml_result;
using vs_reference::Full;
using i64 = std::int64_t;

Full to_full(const Mat& m) {
  Full f(m.rows);
  for (i64 i = 1; i <= m.rows; ++i)
    for (i64 j = 1; j <= m.rows; ++j) f(i, j) = m(i, j);
  return f;
}

enum class Kind { two_identities, weights, structure };

struct Residual_case {
  Reml_model model;
  Structures s{2};
  Array2<i64> nrsect = Array2<i64>::sized(3, 2);
  std::vector<double> gammas, tau;
  std::vector<i64> codes;
  Design_mtx design;
};

// 24 records: intercept and covariate, a group term of 4 levels (parameter
// 1, G = 0.5 I); section 1 the first 10 records, section 2 the other 14.
Residual_case make_case(Kind kind, std::mt19937_64& gen) {
  Residual_case st;
  std::normal_distribution<double> nd(0.0, 1.0);
  const i64 n = 24, n1 = 10, n2 = 14, g = 4;
  Reml_model& m = st.model;
  m.X = Mat(n, 2);
  Mat Z(n, g);
  std::vector<std::vector<double>> rows;
  for (i64 r = 1; r <= n; ++r) {
    const double x = nd(gen);
    m.y.push_back(3.0 + 0.5 * x + 1.2 * nd(gen));
    m.X(r, 1) = 1.0;
    m.X(r, 2) = x;
    Z(r, 1 + (r * 7) % g) = 1.0;
  }
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row{m.y[static_cast<std::size_t>(r - 1)], m.X(r, 1), m.X(r, 2)};
    for (i64 k = 1; k <= g; ++k) row.push_back(Z(r, k));
    rows.push_back(row);
  }
  st.design = eqasm_test::design_from(rows);
  m.random.push_back({.Z = Z, .G = 0.5 * Mat::identity(g), .dG = {Mat::identity(g)}});
  st.gammas = {0.5, 0.7, 1.6};
  st.tau = {static_cast<double>(g) / 0.5, 0.0, 0.0};
  st.codes = {0, 0, 0};
  st.nrsect(1, 1) = n1;
  st.nrsect(2, 1) = 2;
  st.nrsect(3, 1) = 1;
  st.nrsect(1, 2) = n2;
  st.nrsect(2, 2) = 3;
  st.nrsect(3, 2) = 2;
  st.s.identity(1, n1);
  st.s.identity(2, n2);
  m.R = Mat(n, n);
  Mat d1(n, n), d2(n, n);
  for (i64 r = 1; r <= n1; ++r) {
    m.R(r, r) = 0.7;
    d1(r, r) = 1.0;
  }
  std::vector<double> wts;
  for (i64 r = n1 + 1; r <= n; ++r) {
    const double wt = kind == Kind::weights ? 0.5 + 0.1 * static_cast<double>(r % 5) : 1.0;
    wts.push_back(wt);
    m.R(r, r) = 1.6 / wt;
    d2(r, r) = 1.0 / wt;
  }
  m.dR = {d1, d2};
  if (kind == Kind::weights) {
    const i64 p = amtxs_get_free_pos(st.s.errh, st.s.known);
    st.s.known.m(p).storage_type = storage_diagonal;
    st.s.known.m(p).nrow = n2;
    st.s.known.m(p).ainv = Array1<double>::from(wts);
    st.s.struc(struc_class, 2) = -p;
  }
  if (kind == Kind::structure) {
    // Section 1: R = 0.7 V(theta), V = (1 - theta) I + theta J, theta = 0.3 (parameter 4).
    const double th = 0.3;
    Mat V(n1, n1), dV(n1, n1);
    for (i64 i = 1; i <= n1; ++i)
      for (i64 j = 1; j <= n1; ++j) {
        V(i, j) = (i == j ? 1.0 - th : 0.0) + th;
        dV(i, j) = (i == j ? -1.0 : 0.0) + 1.0;
      }
    const Mat Vi = test::symmetric_pinv(V);
    st.s.dense(1, to_full(Vi));
    st.s.struc(struc_class, 1) = 11;
    st.s.struc(struc_nparam, 1) = 1;
    st.s.struc(struc_first, 1) = 4;
    st.s.struc(struc_nonscale, 1) = 1;
    st.s.gamdsc = Array2<i64>::sized(6, 4, 0);
    st.s.gamdsc(4, 4) = rowcode_dense;
    st.s.gamdsc(6, 4) = st.s.put(vs_reference::packed(to_full(Vi * dV * Vi)));
    st.gammas.push_back(th);
    st.tau.push_back(test::trace(Vi * dV));
    st.codes.push_back(0);
    for (i64 i = 1; i <= n1; ++i)
      for (i64 j = 1; j <= n1; ++j) {
        m.R(i, j) = 0.7 * V(i, j);
        m.dR[0](i, j) = V(i, j);
      }
    Mat dth(n, n);
    for (i64 i = 1; i <= n1; ++i)
      for (i64 j = 1; j <= n1; ++j) dth(i, j) = 0.7 * dV(i, j);
    m.dR.push_back(dth);
  }
  return st;
}

// The kinds of residual section of make_case, named.
std::vector<std::pair<const char*, Kind>> residual_kinds() {
  return {{"two identity sections", Kind::two_identities},
          {"a section weighted by a diagonal known matrix", Kind::weights},
          {"a section structure with a parameter", Kind::structure}};
}

struct Inverse {
  test::Absorbed_system sys;
  Sparse_mtx_llist cinv;
  Array1<i64> last;
  Cinv_view view;
};

void invert(const Reml_result& r, const Reml_model& m, Inverse& v) {
  const i64 n = r.C.rows + 1;
  const test::Dense c = test::with_response(r, test::response_quadratic(m));
  test::absorb_system(v.sys, c, 3, test::natural_order(n), 1);
  g5vwva(v.sys.errh, G5vwva_args{.NEQD = 3, .NEQ = n, .eqorder = &v.sys.eqorder, .coltop = &v.sys.coltop,
                                 .inverse_only = 1, .xsmd = &v.sys.as.xsmd, .factor = &v.sys.factor,
                                 .dpiv = &v.sys.dpiv, .cinv = &v.cinv, .cinv_last = &v.last});
  ASSERT_FALSE(v.sys.errh.terminate);
  v.view = Cinv_view{.xsmd = &v.sys.as.xsmd, .rows = &v.cinv, .last = &v.last, .NEQD = 3, .NEQ = n};
}

// Runs body(kind, st, r, v) on a case of every residual kind drawn in turn
// from one generator seeded with `seed`, with its dense REML evaluation r
// and the C-inverse v formed from it.
template <class Body>
void for_each_inverted_case(std::uint64_t seed, Body body) {
  std::mt19937_64 gen(seed);
  for (const auto& [name, kind] : residual_kinds()) {
    SCOPED_TRACE(name);
    Residual_case st = make_case(kind, gen);
    const Reml_result r = test::reml_evaluate(st.model);
    Inverse v;
    invert(r, st.model, v);
    body(kind, st, r, v);
  }
}

// The case's parameters as g5vscr reads them, each mapped to itself, and
// its structures' rows.
struct Score_inputs {
  i64 ngamma;
  Array2<i64> map;
  Array1<double> gammas, tau;
  Array1<i64> codes;
  Structure_rows_source src;

  explicit Score_inputs(Residual_case& st)
      : ngamma(static_cast<i64>(st.gammas.size())),
        map(Array2<i64>::sized(2, ngamma)),
        gammas(Array1<double>::from(st.gammas)),
        tau(Array1<double>::from(st.tau)),
        codes(Array1<i64>::from(st.codes)),
        src{.struc = &st.s.struc, .strdsc = &st.s.strdsc, .gamdsc = &st.s.gamdsc, .work = &st.s.work,
            .known = &st.s.known} {
    for (i64 p = 1; p <= ngamma; ++p) map(1, p) = map(2, p) = p;
  }
};

void run(Residual_case& st, const Inverse& v, Array1<double>& U, Error_handler& errh,
         std::vector<G5vscr_positions>* positions = nullptr, const Cinv_view* view = nullptr,
         const Array2<i64>* eqorder = nullptr, G5vscr_work* work = nullptr, i64 threads = 1,
         const Design_rows_snapshot* assembled = nullptr, bool assembled_current = false) {
  const Score_inputs in(st);
  U = Array1<double>(1, in.ngamma, 0.0);
  g5vscr(errh, view != nullptr ? *view : v.view, in.src,
         G5vscr_args{.design = &st.design, .NSECT = 2, .NRSECT = &st.nrsect, .m = 1, .param_map = &in.map,
                     .eqorder = eqorder != nullptr ? eqorder : &v.sys.eqorder, .GAMMAS = &in.gammas,
                     .codes = &in.codes, .tau = &in.tau, .NGAMMA = in.ngamma, .threads = threads, .team_pairs = 1,
                     .scores = &U,
                     .positions = positions, .work = work, .assembled_rows = assembled,
                     .assembled_rows_current = assembled_current});
}

// What a call on a single section varies.
struct One_section {
  i64 m = 1;
  i64 weights_position = 0;
  bool pair_path = true;
  Array1<double>* scores = nullptr;
};

// g5vscr on the case's one section, its parameters mapped to themselves.
void score_one_section(Residual_case& st, const Inverse& v, const One_section& call, Error_handler& errh) {
  const Score_inputs in(st);
  g5vscr(errh, v.view, in.src,
         G5vscr_args{.design = &st.design, .NSECT = 1, .NRSECT = &st.nrsect, .m = call.m, .param_map = &in.map,
                     .eqorder = &v.sys.eqorder, .GAMMAS = &in.gammas, .codes = &in.codes, .tau = &in.tau,
                     .NGAMMA = in.ngamma,
                     .record_weights =
                         call.weights_position > 0 ? &st.s.known.m(call.weights_position).ainv : nullptr,
                     .pair_path = call.pair_path,
                     .scores = call.scores});
}

// C-inverse's sparse rows with one more stored element, a zero at the first
// (row, column) of the sparse rows (column >= 2) that is not stored: the
// inverse is the same, but every later position moves by one. False when
// every element is stored.
bool with_stored_zero(const Inverse& v, Sparse_mtx_llist& rows, Array1<i64>& last) {
  const Sparse_mtx_llist& from = v.cinv;
  const Array1<i64>& ends = v.last;
  i64 row = 0, column = 0;
  for (i64 i = v.view.NEQD + 1; i <= v.view.NEQ && row == 0; ++i)
    for (i64 k = i - 1; k >= 2 && row == 0; --k)
      if (v.view.position(i, k) == 0) {
        row = i;
        column = k;
      }
  if (row == 0) return false;
  const i64 n = from.LX + 1;
  rows = from;
  rows.IX = Array2<Spmt_index>::sized(2, n);
  rows.X = Array1<double>::sized(n, 0.0);
  rows.LX = rows.SIZE = n;
  last = ends;
  i64 to = 0;
  for (i64 i = ends.lbound() + 1; i <= ends.ubound(); ++i) {
    bool placed = i != row;
    for (i64 q = ends(i - 1) + 1; q <= ends(i); ++q) {
      if (!placed && from.IX(1, q) < column) {
        ++to;
        rows.IX(1, to) = column;
        placed = true;
      }
      ++to;
      rows.IX(1, to) = from.IX(1, q);
      rows.X(to) = from.X(q);
    }
    if (!placed) {
      ++to;
      rows.IX(1, to) = column;
    }
    last(i) = to;
  }
  return true;
}

// The positions kept for the fit give the scores bit for bit as formed
// afresh, and are formed again when the equations that take part or the
// pattern of C-inverse change; the work arrays kept across all these calls
// carry nothing from one to the next.
TEST(G5vscr, KeptPositionsGiveTheFreshScoresAndFollowTheirKey) {
  for_each_inverted_case(37, [&](Kind kind, Residual_case& st, const Reml_result&, Inverse& v) {
    Error_handler errh;
    Array1<double> fresh, formed, kept;
    std::vector<G5vscr_positions> positions;
    G5vscr_work work;
    run(st, v, fresh, errh);
    run(st, v, formed, errh, &positions, nullptr, nullptr, &work);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_FALSE(positions[1].start.empty()) << "the second section's positions are kept";
    run(st, v, kept, errh, &positions, nullptr, nullptr, &work);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(formed, fresh);
    EXPECT_EQ(kept, fresh);
    // A team passes the kept pairs (grouped by position once, then kept)
    // with the same sums in the same order: the same bits on any team. The
    // records are those of the last pass, whose T would be taken as kept:
    // it is let go, so that the team passes them.
    for (const i64 threads : {3, 4}) {
      Array1<double> team;
      for (G5vscr_positions& pos : positions) pos.kept_traces = G5vscr_positions::Kept_traces{};
      run(st, v, team, errh, &positions, nullptr, nullptr, &work, threads);
      ASSERT_FALSE(errh.terminate);
      EXPECT_EQ(team, fresh) << threads << " threads";
    }
    EXPECT_FALSE(positions[1].group_start.empty()) << "a team passed the second section";
    // Positions formed by a team (its searches shared out): the pairs, the
    // targets and the unstored couplings of the one-thread forming.
    std::vector<G5vscr_positions> team_formed;
    G5vscr_work team_work;
    Array1<double> team_fresh;
    run(st, v, team_fresh, errh, &team_formed, nullptr, nullptr, &team_work, 4);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(team_fresh, fresh);
    ASSERT_EQ(team_formed.size(), positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
      EXPECT_EQ(team_formed[k].start, positions[k].start) << k;
      EXPECT_EQ(team_formed[k].pair, positions[k].pair) << k;
      EXPECT_EQ(team_formed[k].targets, positions[k].targets) << k;
      EXPECT_EQ(team_formed[k].unstored, positions[k].unstored) << k;
    }

    // Equation 5 (a group level) left out of the equations.
    Array2<i64> order = v.sys.eqorder;
    order(1, 5) = -1;
    Array1<double> without, without_kept;
    run(st, v, without, errh, nullptr, nullptr, &order);
    run(st, v, without_kept, errh, &positions, nullptr, &order, &work);
    ASSERT_FALSE(errh.terminate);
    EXPECT_NE(without, fresh);
    EXPECT_EQ(without_kept, without);

    // A stored zero where nothing was stored: the same scores as at first,
    // though every later position has moved. With a structure every
    // element is stored already.
    Sparse_mtx_llist rows;
    Array1<i64> last;
    if (!with_stored_zero(v, rows, last)) {
      EXPECT_EQ(kind, Kind::structure);
      return;
    }
    ASSERT_EQ(last(last.ubound()), v.last(v.last.ubound()) + 1);
    const Cinv_view moved{.xsmd = v.view.xsmd, .rows = &rows, .last = &last, .NEQD = 3, .NEQ = v.view.NEQ};
    Array1<double> moved_fresh, moved_kept;
    run(st, v, moved_fresh, errh, nullptr, &moved);
    run(st, v, moved_kept, errh, &positions, &moved, nullptr, &work);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(moved_fresh, fresh);
    EXPECT_EQ(moved_kept, fresh);
  });
}

// T kept from the last pass over the kept pairs gives the scores formed
// afresh on any C-inverse of the same pattern (the fit's next iteration:
// other values, the same stored elements), and is passed again from the
// records where what they give has changed: a covariate changed within the
// design's own storage, other record weights. A call on the same records
// reads the kept T (a T altered by hand shows in its scores).
TEST(G5vscr, KeptTracesGiveTheFreshScoresUntilTheRecordsChange) {
  for_each_inverted_case(41, [&](Kind kind, Residual_case& st, const Reml_result&, Inverse& v) {
    Error_handler errh;
    std::vector<G5vscr_positions> positions;
    G5vscr_work work;
    auto fresh_and_kept = [&](const char* step, const Cinv_view* view) {
      SCOPED_TRACE(step);
      Array1<double> fresh, kept;
      run(st, v, fresh, errh, nullptr, view);
      run(st, v, kept, errh, &positions, view, nullptr, &work);
      ASSERT_FALSE(errh.terminate);
      EXPECT_EQ(kept, fresh);
      ASSERT_EQ(positions.size(), 2u);
      EXPECT_TRUE(positions[1].kept_traces.held) << "the second section's T is kept";
    };
    fresh_and_kept("first call", nullptr);
    // The same pattern with other values: sparse rows scaled by 1.25.
    Sparse_mtx_llist rows = v.cinv;
    for (i64 q = 1; q <= rows.LX; ++q) rows.X(q) *= 1.25;
    const Cinv_view scaled{.xsmd = v.view.xsmd, .rows = &rows, .last = &v.last, .NEQD = 3, .NEQ = v.view.NEQ};
    fresh_and_kept("another inverse of the same pattern", &scaled);
    // Record 20's covariate (entry 3 of its row) changed in place.
    const i64 e = st.design.row_start(20) + 3;
    ASSERT_EQ(st.design.columns(e), 3);
    st.design.values(e) += 0.75;
    fresh_and_kept("a covariate changed in place", &scaled);
    if (kind == Kind::weights) {
      Array1<double>& wts = st.s.known.m(-st.s.struc(struc_class, 2)).ainv;
      wts(3) *= 2.0;
      fresh_and_kept("other record weights", &scaled);
    }
    // The same records again read the kept T.
    Array1<double> fresh, poked;
    run(st, v, fresh, errh, nullptr, &scaled);
    ASSERT_FALSE(positions[1].kept_traces.tc.empty());
    for (double& t : positions[1].kept_traces.tc) t += 1.0;
    run(st, v, poked, errh, &positions, &scaled, nullptr, &work);
    ASSERT_FALSE(errh.terminate);
    EXPECT_NE(poked, fresh);
  });
}

// A kept T that shares the assembly's copy of its section's rows is taken
// without comparing the rows only while the assembly vouches that the copy
// holds the design's rows as they are: once the design has changed and the
// copy is no longer vouched for, the records are passed again, and the
// scores are those formed afresh.
TEST(G5vscr, KeptTracesOnTheAssemblysCopyFollowTheDesignOnceItIsNotCurrent) {
  for_each_inverted_case(43, [&](Kind, Residual_case& st, const Reml_result&, Inverse& v) {
    Error_handler errh;
    std::vector<G5vscr_positions> positions;
    G5vscr_work work;
    const i64 first = st.nrsect(1, 1) + 1, n = st.nrsect(1, 2);
    Design_rows_snapshot assembled;
    ASSERT_TRUE(dmt_snapshot_rows(st.design, first, n, assembled));
    auto fresh_and_kept = [&](const char* step, bool current) {
      SCOPED_TRACE(step);
      Array1<double> fresh, kept;
      run(st, v, fresh, errh);
      run(st, v, kept, errh, &positions, nullptr, nullptr, &work, 1, &assembled, current);
      ASSERT_FALSE(errh.terminate);
      EXPECT_EQ(kept, fresh);
      ASSERT_EQ(positions.size(), 2u);
      ASSERT_TRUE(positions[1].kept_traces.held) << "the second section's T is kept";
    };
    fresh_and_kept("first call", true);
    EXPECT_EQ(positions[1].kept_traces.design.rows, assembled.rows) << "T shares the assembly's copy";
    fresh_and_kept("the same rows", true);
    // A covariate of the second section changed in place; the assembly's
    // copy still holds the rows as they were.
    const i64 e = st.design.row_start(first + 2) + 3;
    ASSERT_EQ(st.design.columns(e), 3);
    st.design.values(e) -= 1.5;
    fresh_and_kept("the design changed, the copy not current", false);
    EXPECT_NE(positions[1].kept_traces.design.rows, assembled.rows) << "T holds the changed rows";
    // The assembly's copy of the changed rows, vouched for: the kept T, of
    // the same rows, still gives the fresh scores.
    ASSERT_TRUE(dmt_snapshot_rows(st.design, first, n, assembled));
    fresh_and_kept("the assembly's copy of the changed rows", true);
  });
}

// C-inverse's sparse rows with the smallest stored column of the first
// sparse row that stores column 2 replaced by column 1: every row keeps its
// length and every other element its position, but a coupling the records
// meet (a level with the intercept) is no longer stored. False when no row
// stores column 2.
bool with_coupling_dropped(const Inverse& v, Sparse_mtx_llist& rows, Array1<i64>& last) {
  rows = v.cinv;
  last = v.last;
  for (i64 i = v.view.NEQD + 1; i <= v.view.NEQ; ++i) {
    const i64 q = v.view.position(i, 2);
    if (q == 0 || q != last(i)) continue;
    rows.IX(1, q) = 1;
    rows.X(q) = 0.0;
    return true;
  }
  return false;
}

// Positions formed on one pattern of C-inverse and then used on another give
// the scores formed afresh on the second, whether the rows keep their ends
// (a coupling dropped or taken back: same row ends, the same positions for
// every other element) or every later position moves; a section of two
// records keeps its positions though C-inverse stores more elements than its
// design rows hold.
TEST(G5vscr, KeptPositionsFollowEveryChangeOfThePattern) {
  std::mt19937_64 gen(41);
  Residual_case st = make_case(Kind::two_identities, gen);
  const Reml_result r = test::reml_evaluate(st.model);
  Inverse v;
  invert(r, st.model, v);
  // Sections of 2 and 22 records.
  st.nrsect(1, 1) = 2;
  st.nrsect(1, 2) = 22;
  st.s.identity(1, 2);
  st.s.identity(2, 22);
  Sparse_mtx_llist dropped_rows, moved_rows;
  Array1<i64> dropped_last, moved_last;
  ASSERT_TRUE(with_coupling_dropped(v, dropped_rows, dropped_last));
  ASSERT_TRUE(with_stored_zero(v, moved_rows, moved_last));
  const Cinv_view dropped{.xsmd = v.view.xsmd, .rows = &dropped_rows, .last = &dropped_last, .NEQD = 3,
                          .NEQ = v.view.NEQ};
  const Cinv_view moved{.xsmd = v.view.xsmd, .rows = &moved_rows, .last = &moved_last, .NEQD = 3,
                        .NEQ = v.view.NEQ};
  const i64 n_stored = v.last(v.last.ubound());
  const i64 first_section_entries = st.design.row_start(3) - st.design.row_start(1);
  ASSERT_GT(n_stored, first_section_entries);

  struct Change {
    const char* name;
    const Cinv_view* from;
    const Cinv_view* to;
    bool other_scores;  // the scores on the two patterns differ
  };
  const std::vector<Change> changes{{"a coupling dropped", &v.view, &dropped, true},
                                    {"a coupling taken back", &dropped, &v.view, true},
                                    {"every later position moved", &v.view, &moved, false},
                                    {"the same pattern", &v.view, &v.view, false}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Array1<double> fresh_from, fresh_to, formed, kept;
    std::vector<G5vscr_positions> positions;
    G5vscr_work work;
    run(st, v, fresh_from, errh, nullptr, c.from);
    run(st, v, fresh_to, errh, nullptr, c.to);
    run(st, v, formed, errh, &positions, c.from, nullptr, &work);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_FALSE(positions[0].start.empty()) << "the two records' positions are kept";
    run(st, v, kept, errh, &positions, c.to, nullptr, &work);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(formed, fresh_from);
    EXPECT_EQ(kept, fresh_to);
    if (c.other_scores) {
      EXPECT_NE(fresh_to, fresh_from);
    }
  }
}

// C-inverse's sparse rows with row `row` storing only its columns from
// `lowest` up (nothing past its diagonal): every later position moves back.
void with_row_cut(const Inverse& v, i64 row, i64 lowest, Sparse_mtx_llist& rows, Array1<i64>& last) {
  const Sparse_mtx_llist& from = v.cinv;
  const Array1<i64>& ends = v.last;
  const i64 n = std::max<i64>(from.LX, 1);
  rows = from;
  rows.IX = Array2<Spmt_index>::sized(2, n, 0);
  rows.X = Array1<double>::sized(n, 0.0);
  rows.LX = rows.SIZE = n;
  last = ends;
  i64 to = 0;
  for (i64 i = ends.lbound() + 1; i <= ends.ubound(); ++i) {
    for (i64 q = ends(i - 1) + 1; q <= ends(i); ++q) {
      if (i == row && from.IX(1, q) < lowest) continue;
      ++to;
      rows.IX(1, to) = from.IX(1, q);
      rows.X(to) = from.X(q);
    }
    last(i) = to;
  }
}

// Each kept pair names the position of T its coupling (row i of its entry,
// column k of its slot) adds to, as a direct search of C-inverse finds it;
// the key lists every stored position met once, ascending, and every
// coupling met that is not stored once, sorted. On C-inverse as inverted,
// with a coupling of a level with the intercept dropped from its row's end,
// with a row cut short of its couplings with the intercept, and with a row
// that stores nothing.
TEST(G5vscr, KeptPairsNameTheStoredPositionsOfTheirCouplings) {
  std::mt19937_64 gen(47);
  Residual_case st = make_case(Kind::two_identities, gen);
  const Reml_result r = test::reml_evaluate(st.model);
  Inverse v;
  invert(r, st.model, v);
  Sparse_mtx_llist dropped_rows, cut_rows, empty_rows;
  Array1<i64> dropped_last, cut_last, empty_last;
  ASSERT_TRUE(with_coupling_dropped(v, dropped_rows, dropped_last));
  ASSERT_EQ(v.view.position(6, 2), v.last(6)) << "row 6 ends with the intercept";
  with_row_cut(v, 6, 3, cut_rows, cut_last);
  ASSERT_EQ(cut_last(6), cut_last(5) + (v.last(6) - v.last(5)) - 1);
  with_row_cut(v, 5, v.view.NEQ + 1, empty_rows, empty_last);
  ASSERT_EQ(empty_last(5), empty_last(4));
  const Cinv_view dropped{.xsmd = v.view.xsmd, .rows = &dropped_rows, .last = &dropped_last, .NEQD = 3,
                          .NEQ = v.view.NEQ};
  const Cinv_view cut{.xsmd = v.view.xsmd, .rows = &cut_rows, .last = &cut_last, .NEQD = 3, .NEQ = v.view.NEQ};
  const Cinv_view empty{.xsmd = v.view.xsmd, .rows = &empty_rows, .last = &empty_last, .NEQD = 3,
                        .NEQ = v.view.NEQ};
  const std::vector<std::pair<const char*, const Cinv_view*>> patterns{
      {"as inverted", &v.view}, {"a coupling dropped", &dropped}, {"a row cut short", &cut},
      {"a row that stores nothing", &empty}};
  for (const auto& [name, view] : patterns) {
    SCOPED_TRACE(name);
    for (const i64 threads : {1, 4}) {
      SCOPED_TRACE(threads);
      Error_handler errh;
      Array1<double> fresh, kept;
      std::vector<G5vscr_positions> positions;
      G5vscr_work work;
      run(st, v, fresh, errh, nullptr, view);
      run(st, v, kept, errh, &positions, view, nullptr, &work, threads);
      ASSERT_FALSE(errh.terminate);
      EXPECT_EQ(kept, fresh);
      ASSERT_EQ(positions.size(), 2u);
      i64 unstored_met = 0;
      for (const G5vscr_positions& pos : positions) {
        ASSERT_FALSE(pos.start.empty());
        const i64 neq = static_cast<i64>(pos.takes_part.size()) - 1;
        std::set<i64> stored;
        std::set<std::pair<i64, i64>> unstored;
        for (i64 j = 1; j <= pos.n_records; ++j) {
          const i64 rec = pos.first_record + j;
          const i64 first = st.design.row_start(rec) + 1, last = dmt_row_last(st.design, rec);
          std::vector<i64> slots;  // the row's equations that take part, first met first
          for (i64 e = first; e <= last; ++e) {
            const i64 c = st.design.columns(e);
            if (c >= 2 && c <= neq && pos.takes_part[static_cast<std::size_t>(c)] != 0 &&
                std::find(slots.begin(), slots.end(), c) == slots.end())
              slots.push_back(c);
          }
          std::vector<i64> expected;  // the packed pairs with their positions in C-inverse
          for (i64 e = first; e <= last; ++e) {
            const i64 i = st.design.columns(e);
            if (i < 2 || i > neq || pos.takes_part[static_cast<std::size_t>(i)] == 0) continue;
            for (std::size_t l = 0; l < slots.size(); ++l) {
              const i64 k = slots[l];
              if (k > i) continue;
              const i64 q = i <= 3 ? -packed_lower(i, k) : view->position(i, k);
              if (q == 0) {
                unstored.emplace(i, k);
                continue;
              }
              if (q > 0) stored.insert(q);
              expected.push_back(q * (i64{1} << 24) + (e - first) * (i64{1} << 12) + static_cast<i64>(l));
            }
          }
          // The kept pairs name a stored position by its place among the targets.
          std::vector<i64> got;
          for (i64 p = pos.start[static_cast<std::size_t>(j - 1)]; p < pos.start[static_cast<std::size_t>(j)]; ++p) {
            const i64 x = pos.pair[static_cast<std::size_t>(p)];
            const i64 t = x >> 24;
            const i64 q = t > 0 ? pos.targets[static_cast<std::size_t>(t - 1)] : t;
            got.push_back(q * (i64{1} << 24) + (x & ((i64{1} << 24) - 1)));
          }
          EXPECT_EQ(got, expected) << "record " << rec;
        }
        EXPECT_EQ(pos.targets, std::vector<i64>(stored.begin(), stored.end()));
        EXPECT_EQ(pos.unstored, (std::vector<std::pair<i64, i64>>(unstored.begin(), unstored.end())));
        unstored_met += static_cast<i64>(unstored.size());
      }
      if (view != &v.view) {
        EXPECT_GT(unstored_met, 0) << "the records meet couplings that are not stored";
      }
    }
  }
}

// A weighted section one of whose records has no weight adds nothing for
// that record: its kept pairs are passed record by record (on one thread and
// on a team alike) rather than by the slots of a section whose every record
// weighs, and give the scores formed afresh bit for bit; with the weight
// back, the slots' pass gives them too.
TEST(G5vscr, KeptPairsOfARecordOfNoWeightGiveTheFreshScores) {
  std::mt19937_64 gen(43);
  Residual_case st = make_case(Kind::weights, gen);
  const Reml_result r = test::reml_evaluate(st.model);
  Inverse v;
  invert(r, st.model, v);
  Array1<double>& weights = st.s.known.m(-st.s.struc(struc_class, 2)).ainv;
  const double kept_weight = weights(3);
  for (const double w3 : {0.0, kept_weight}) {
    SCOPED_TRACE(w3 == 0.0 ? "a record of no weight" : "every record weighs");
    weights(3) = w3;
    Error_handler errh;
    Array1<double> fresh, formed, kept, team;
    std::vector<G5vscr_positions> positions;
    G5vscr_work work;
    run(st, v, fresh, errh);
    run(st, v, formed, errh, &positions, nullptr, nullptr, &work);
    run(st, v, kept, errh, &positions, nullptr, nullptr, &work);
    run(st, v, team, errh, &positions, nullptr, nullptr, &work, 3);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(formed, fresh);
    EXPECT_EQ(kept, fresh);
    EXPECT_EQ(team, fresh);
    EXPECT_EQ(positions[1].entry_slot.empty(), w3 == 0.0);
  }
  weights(3) = 0.0;
  Error_handler errh;
  Array1<double> without, with_weight;
  run(st, v, without, errh);
  weights(3) = kept_weight;
  run(st, v, with_weight, errh);
  EXPECT_NE(without, with_weight);
}

TEST(G5vscr, TracePartsEqualTheDenseScoresLessTheirQuadraticParts) {
  for_each_inverted_case(31, [&](Kind, Residual_case& st, const Reml_result& r, Inverse& v) {
    Array1<double> U;
    Error_handler errh;
    run(st, v, U, errh);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(U(1), 0.0);  // the random term's parameter is not touched here
    for (std::size_t k = 0; k < st.model.dR.size(); ++k) {
      const i64 p = static_cast<i64>(k) + 2;
      const double quad = 0.5 * test::quadratic(r.Py, st.model.dR[k], r.Py);
      const double ref = r.scores[k + 1] - quad;
      EXPECT_NEAR(U(p), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << "parameter " << p;
    }
  });
}

TEST(G5vscr, FixedParametersAreNotScoredAndMultivariateIsRefused) {
  std::mt19937_64 gen(32);
  Residual_case st = make_case(Kind::structure, gen);
  const Reml_result r = test::reml_evaluate(st.model);
  Inverse v;
  invert(r, st.model, v);
  // Scale of section 1 fixed: no score; the structure's first parameter is
  // scored whatever its code.
  st.codes = {0, 4, 0, 4};
  Array1<double> U;
  Error_handler errh;
  run(st, v, U, errh);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(U(2), 0.0);
  EXPECT_NE(U(3), 0.0);
  const double quad = 0.5 * test::quadratic(r.Py, st.model.dR[2], r.Py);
  EXPECT_NEAR(U(4), r.scores[3] - quad, 1e-8);
}

// One section with one structure that is not the table's first: R = gamma I
// over all 24 records, gamma (parameter 4) the structure's own, the section
// scale (parameter 2) at 1. Structure 1 belongs to another term and its
// parameter (3) sits on a boundary (code 7): that must not stop the
// section's own parameter from being scored, which equals the dense score
// less its quadratic part.
TEST(G5vscr, SingleSectionRuleReadsTheSectionsOwnStructure) {
  std::mt19937_64 gen(33);
  Residual_case st = make_case(Kind::two_identities, gen);
  const i64 n = 24;
  const double gamma = 1.3;
  st.model.R = gamma * Mat::identity(n);
  st.model.dR = {Mat::identity(n)};
  st.gammas = {0.5, 1.0, 0.3, gamma};
  st.tau = {4.0 / 0.5, 0.0, 4.0 / 0.3, static_cast<double>(n) / gamma};
  st.codes = {0, 0, 7, 0};
  st.s.identity(1, 4);
  st.s.struc(struc_nparam, 1) = 1;
  st.s.struc(struc_first, 1) = 3;
  st.s.identity(2, n);
  st.s.struc(struc_nparam, 2) = 1;
  st.s.struc(struc_first, 2) = 4;
  st.nrsect(1, 1) = n;
  st.nrsect(2, 1) = 2;
  st.nrsect(3, 1) = 2;
  const Reml_result r = test::reml_evaluate(st.model);
  Inverse v;
  invert(r, st.model, v);
  Array1<double> U(1, 4, 0.0);
  Error_handler errh;
  score_one_section(st, v, {.scores = &U}, errh);
  ASSERT_FALSE(errh.terminate);
  const double ref = r.scores[1] - 0.5 * test::quadratic(r.Py, st.model.dR[0], r.Py);
  EXPECT_NEAR(U(4), ref, 1e-8 * std::fmax(1.0, std::fabs(ref)));
  EXPECT_EQ(U(3), 0.0);  // the other term's parameter is not touched here
}

// One section of all 24 records with its scale (parameter 2) at 1 and a
// structure of two parameters, V = a I + b N with N(i, j) = 1 for
// neighbouring records (a parameter 3, b parameter 4).
// While a is held (singular, or at a bound) it is not scored, but the scale
// and b keep their trace parts: each equals the dense score less its
// quadratic part. (Dropping the whole section left b with its quadratic part
// alone, and a fit walked b away from its maximum.)
TEST(G5vscr, HeldFirstParameterOfALoneSectionLeavesTheOthersScored) {
  const double a = 1.1, b = 0.3;
  for (const i64 held_code : {gcon_singular, gcon_boundary}) {
    SCOPED_TRACE(held_code);
    std::mt19937_64 gen(34);
    Residual_case st = make_case(Kind::two_identities, gen);
    const i64 n = 24;
    Mat V(n, n), N(n, n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) {
        N(i, j) = std::abs(i - j) == 1 ? 1.0 : 0.0;
        V(i, j) = (i == j ? a : 0.0) + b * N(i, j);
      }
    const Mat I = Mat::identity(n);
    st.model.R = V;
    st.model.dR = {V, I, N};
    const Mat Vi = test::symmetric_pinv(V);
    st.s.identity(1, 4);
    st.s.dense(2, to_full(Vi));
    st.s.struc(struc_class, 2) = 11;
    st.s.struc(struc_nparam, 2) = 2;
    st.s.struc(struc_nonscale, 2) = 2;
    st.s.struc(struc_first, 2) = 3;
    st.s.gamdsc = Array2<i64>::sized(6, 4, 0);
    st.s.gamdsc(4, 3) = st.s.gamdsc(4, 4) = rowcode_dense;
    st.s.gamdsc(6, 3) = st.s.put(vs_reference::packed(to_full(Vi * I * Vi)));
    st.s.gamdsc(6, 4) = st.s.put(vs_reference::packed(to_full(Vi * N * Vi)));
    st.gammas = {0.5, 1.0, a, b};
    st.tau = {4.0 / 0.5, 0.0, test::trace(Vi), test::trace(Vi * N)};
    st.codes = {0, 0, held_code, 0};
    st.nrsect(1, 1) = n;
    st.nrsect(2, 1) = 2;
    st.nrsect(3, 1) = 2;
    const Reml_result r = test::reml_evaluate(st.model);
    Inverse v;
    invert(r, st.model, v);
    Array1<double> U(1, 4, 0.0);
    Error_handler errh;
    score_one_section(st, v, {.scores = &U}, errh);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(U(3), 0.0);
    for (const i64 p : {i64{2}, i64{4}}) {
      const std::size_t k = static_cast<std::size_t>(p - 2);
      const double ref = r.scores[k + 1] - 0.5 * test::quadratic(r.Py, st.model.dR[k], r.Py);
      EXPECT_NEAR(U(p), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << "parameter " << p;
    }
  }
}

// Units of two traits (some responses missing), trait means as fixed
// effects, a scaled identity group term (parameter 1), R = I_u x Sigma with
// Sigma unstructured (parameters 2..4) and the section scale (parameter 5,
// value 1). The engine holds the observed records only.
TEST(G5vscrMult, TraitAndScaleScoresEqualTheDenseScoresLessTheirQuadraticParts) {
  constexpr double M = emv_missing;
  constexpr i64 J = 2, nunits = 7, N = nunits * J, g = 3;
  const std::vector<std::array<double, 2>> y = {{1.0, 2.5}, {M, 0.7}, {1.3, M}, {0.2, -0.4},
                                                {0.5, 1.0}, {2.2, 1.9}, {M, 2.8}};
  Mat sigma(2, 2);
  sigma(1, 1) = 1.4;
  sigma(2, 1) = sigma(1, 2) = 0.5;
  sigma(2, 2) = 0.9;
  const double gam = 0.6;
  // Library tables.
  Structures s(2);
  s.identity(1, nunits);
  s.identity(2, J);
  s.struc(struc_class, 2) = vclass_us;
  s.struc(struc_nparam, 2) = 3;
  s.struc(struc_first, 2) = 2;
  Array1<double> responses = Array1<double>::sized(N);
  Array1<i64> index = Array1<i64>::sized(N);
  for (i64 r = 1; r <= N; ++r) {
    responses(r) = y[static_cast<std::size_t>((r - 1) / J)][static_cast<std::size_t>((r - 1) % J)];
    index(r) = r;
  }
  Array2<i64> sections = Array2<i64>::sized(3, 1);
  sections(1, 1) = N;
  sections(2, 1) = 5;
  sections(3, 1) = 1;
  Array2<i64> patterns;
  Array1<i64> lcode;
  i64 npat = 0;
  Error_handler errh;
  g5vemv(errh, {.responses = responses, .index = index, .n_traits = J, .n_sections = 1, .sections = sections,
                .patterns = patterns, .n_patterns = npat, .lcode = lcode});
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(npat, 3);
  auto pattern_inverse = [&](i64 code) {
    Mat pad(2, 2);
    if (code == 3) return test::symmetric_pinv(sigma);
    const i64 t = code == 2 ? 1 : 2;
    pad(t, t) = 1.0 / sigma(t, t);
    return pad;
  };
  for (i64 q = 1; q <= npat; ++q) {
    patterns(3, q) = rowcode_dense;
    patterns(5, q) = s.put(vs_reference::packed(to_full(pattern_inverse(patterns(1, q)))));
  }
  // Engine on the observed records; design rows of all records for the library.
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> rows;
  Reml_model m;
  std::vector<i64> obs;  // record numbers kept
  for (i64 r = 1; r <= N; ++r) {
    const i64 t = (r - 1) % J + 1, u = (r - 1) / J + 1;
    std::vector<double> row(1 + J + g, 0.0);
    row[0] = responses(r);
    row[static_cast<std::size_t>(t)] = 1.0;
    row[static_cast<std::size_t>(J + 1 + (u % g))] = 1.0;
    rows.push_back(row);
    if (responses(r) != M) obs.push_back(r);
  }
  const i64 n = static_cast<i64>(obs.size());
  m.X = Mat(n, J);
  Mat Z(n, g);
  m.R = Mat(n, n);
  std::vector<Mat> dS(3, Mat(n, n));
  for (i64 i = 1; i <= n; ++i) {
    const i64 r = obs[static_cast<std::size_t>(i - 1)];
    const auto& row = rows[static_cast<std::size_t>(r - 1)];
    m.y.push_back(row[0]);
    for (i64 t = 1; t <= J; ++t) m.X(i, t) = row[static_cast<std::size_t>(t)];
    for (i64 k = 1; k <= g; ++k) Z(i, k) = row[static_cast<std::size_t>(J + k)];
    for (i64 j = 1; j <= n; ++j) {
      const i64 r2 = obs[static_cast<std::size_t>(j - 1)];
      if ((r - 1) / J != (r2 - 1) / J) continue;
      const i64 a = (r - 1) % J + 1, b = (r2 - 1) % J + 1;
      m.R(i, j) = sigma(a, b);
      const i64 l = std::max(a, b) == 1 ? 1 : (std::min(a, b) == 1 ? 2 : 3);
      dS[static_cast<std::size_t>(l - 1)](i, j) = 1.0;
    }
  }
  m.random.push_back({.Z = Z, .G = gam * Mat::identity(g), .dG = {Mat::identity(g)}});
  m.dR = {dS[0], dS[1], dS[2], m.R};
  const Reml_result r = test::reml_evaluate(m);
  Inverse v;
  {
    const i64 neq = r.C.rows + 1;
    const test::Dense c = test::with_response(r, test::response_quadratic(m));
    test::absorb_system(v.sys, c, 1 + J, test::fill_reducing_order(c, 1 + J), 1);
    g5vwva(v.sys.errh, G5vwva_args{.NEQD = 1 + J, .NEQ = neq, .eqorder = &v.sys.eqorder, .coltop = &v.sys.coltop,
                                   .inverse_only = 1, .xsmd = &v.sys.as.xsmd, .factor = &v.sys.factor,
                                   .dpiv = &v.sys.dpiv, .cinv = &v.cinv, .cinv_last = &v.last});
    ASSERT_FALSE(v.sys.errh.terminate);
    v.view = Cinv_view{.xsmd = &v.sys.as.xsmd, .rows = &v.cinv, .last = &v.last, .NEQD = 1 + J, .NEQ = neq};
  }
  // tau of a Sigma parameter: the trace of S_p^-1 E_l summed over the units.
  std::vector<double> tau = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (i64 u = 1; u <= nunits; ++u) {
    const Mat pi = pattern_inverse(patterns(1, lcode(u)));
    tau[1] += pi(1, 1);
    tau[2] += 2.0 * pi(2, 1);
    tau[3] += pi(2, 2);
  }
  Array2<i64> map = Array2<i64>::sized(2, 5);
  for (i64 p = 1; p <= 5; ++p) map(1, p) = map(2, p) = p;
  const Array1<double> gammas = Array1<double>::from({gam, sigma(1, 1), sigma(2, 1), sigma(2, 2), 1.0});
  const Array1<double> tauv = Array1<double>::from(tau);
  const Array1<i64> codes(1, 5, 0);
  const Design_mtx design = eqasm_test::design_from(rows);
  const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc, .work = &s.work,
                                  .known = &s.known};
  Array1<double> U(1, 5, 0.0);
  g5vscr(errh, v.view, src,
         G5vscr_args{.design = &design, .NSECT = 1, .NRSECT = &sections, .m = 2, .param_map = &map,
                     .eqorder = &v.sys.eqorder, .GAMMAS = &gammas, .codes = &codes, .tau = &tauv, .NGAMMA = 5,
                     .NECODE = npat, .NTRT = J, .lcode = &lcode, .patterns = &patterns,
                     .weight_sum = static_cast<double>(n), .scores = &U});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(U(1), 0.0);
  for (i64 p = 2; p <= 5; ++p) {
    const Mat& d = m.dR[static_cast<std::size_t>(p - 2)];
    const double ref = r.scores[static_cast<std::size_t>(p - 1)] - 0.5 * test::quadratic(r.Py, d, r.Py);
    EXPECT_NEAR(U(p), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << "parameter " << p;
  }
}


// One section of 24 records in 6 blocks of 4 consecutive records: R =
// gamma (I_6 x V), V = a I + b N with N(i, j) = 1 for neighbours within the
// block (scale parameter 2 at 0.7, a parameter 3, b parameter 4). Such a
// section is scored from one 4 x 4 matrix per section (the pair path); its
// scores must equal the dense scores less their quadratic parts, and the
// record-by-record path's, for several values of the parameters, also with
// record weights (root weights v: R^-1 becomes D R^-1 D, D = diag(v)).
TEST(G5vscr, PairPathEqualsTheDenseScoresAndTheRecordPath) {
  struct Case {
    const char* name;
    double gamma, a, b;
    bool weighted;
  };
  const Case cases[] = {{"scale 0.7", 0.7, 1.1, 0.3, false},
                        {"scale 1", 1.0, 0.9, -0.2, false},
                        {"scale 2.5", 2.5, 1.6, 0.5, false},
                        {"scale 1.3 with record weights", 1.3, 1.2, 0.4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(35);
    Residual_case st = make_case(Kind::two_identities, gen);
    const i64 n = 24, d1 = 6, d2 = 4;
    Mat V(d2, d2), N(d2, d2);
    for (i64 i = 1; i <= d2; ++i)
      for (i64 j = 1; j <= d2; ++j) {
        N(i, j) = std::abs(i - j) == 1 ? 1.0 : 0.0;
        V(i, j) = (i == j ? c.a : 0.0) + c.b * N(i, j);
      }
    const Mat I = Mat::identity(d2);
    const Mat Vi = test::symmetric_pinv(V);
    // The dense model: block-diagonal R and its derivatives.
    Mat R(n, n), dS(n, n), dA(n, n), dB(n, n);
    for (i64 blk = 0; blk < d1; ++blk)
      for (i64 i = 1; i <= d2; ++i)
        for (i64 j = 1; j <= d2; ++j) {
          const i64 r = blk * d2 + i, s = blk * d2 + j;
          R(r, s) = c.gamma * V(i, j);
          dS(r, s) = V(i, j);
          dA(r, s) = c.gamma * I(i, j);
          dB(r, s) = c.gamma * N(i, j);
        }
    i64 weights_position = 0;
    if (c.weighted) {
      std::vector<double> root;
      Mat Dinv(n, n);
      for (i64 r = 1; r <= n; ++r) {
        root.push_back(std::sqrt(0.5 + 0.25 * static_cast<double>(r % 5)));
        Dinv(r, r) = 1.0 / root.back();
      }
      R = Dinv * R * Dinv;
      dS = Dinv * dS * Dinv;
      dA = Dinv * dA * Dinv;
      dB = Dinv * dB * Dinv;
      weights_position = amtxs_get_free_pos(st.s.errh, st.s.known);
      st.s.known.m(weights_position).storage_type = storage_diagonal;
      st.s.known.m(weights_position).nrow = n;
      st.s.known.m(weights_position).ainv = Array1<double>::from(root);
    }
    st.model.R = R;
    st.model.dR = {dS, dA, dB};
    st.s.identity(1, d1);
    st.s.dense(2, to_full(Vi));
    st.s.struc(struc_class, 2) = 11;
    st.s.struc(struc_nparam, 2) = 2;
    st.s.struc(struc_nonscale, 2) = 2;
    st.s.struc(struc_first, 2) = 3;
    st.s.gamdsc = Array2<i64>::sized(6, 4, 0);
    // First references: the derivatives of V; second: of its inverse.
    st.s.gamdsc(1, 3) = st.s.gamdsc(1, 4) = rowcode_dense;
    st.s.gamdsc(3, 3) = st.s.put(vs_reference::packed(to_full(I)));
    st.s.gamdsc(3, 4) = st.s.put(vs_reference::packed(to_full(N)));
    st.s.gamdsc(4, 3) = st.s.gamdsc(4, 4) = rowcode_dense;
    st.s.gamdsc(6, 3) = st.s.put(vs_reference::packed(to_full(Vi * I * Vi)));
    st.s.gamdsc(6, 4) = st.s.put(vs_reference::packed(to_full(Vi * N * Vi)));
    st.gammas = {0.5, c.gamma, c.a, c.b};
    st.tau = {4.0 / 0.5, 0.0, test::trace(Vi), test::trace(Vi * N)};
    st.codes = {0, 0, 0, 0};
    st.nrsect(1, 1) = n;
    st.nrsect(2, 1) = 2;
    st.nrsect(3, 1) = 1;
    const Reml_result r = test::reml_evaluate(st.model);
    Inverse v;
    invert(r, st.model, v);
    Array1<double> on_pairs(1, 4, 0.0), on_records(1, 4, 0.0);
    for (const bool pairs : {true, false}) {
      Error_handler errh;
      score_one_section(st, v,
                        {.m = 2, .weights_position = weights_position, .pair_path = pairs,
                         .scores = pairs ? &on_pairs : &on_records},
                        errh);
      ASSERT_FALSE(errh.terminate) << pairs;
    }
    EXPECT_EQ(on_pairs(1), 0.0);
    for (i64 p = 2; p <= 4; ++p) {
      const std::size_t k = static_cast<std::size_t>(p - 2);
      const double ref = r.scores[k + 1] - 0.5 * test::quadratic(r.Py, st.model.dR[k], r.Py);
      EXPECT_NEAR(on_pairs(p), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << "parameter " << p;
      EXPECT_NEAR(on_records(p), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << "parameter " << p;
    }
  }
}

// The work sizes of a section in blocks, and the cursor walk that adds to T
// on C-inverse's stored pattern.
TEST(G5vscr, SectionWorkSizesAndTheCursorWalk) {
  // Rows: response, then columns; equation 5 is left out (negative code).
  const Design_mtx design = eqasm_test::design_from({{1.0, 1.0, 0.0, 1.0, 0.0, 1.0},
                                                     {2.0, 0.0, 1.0, 0.0, 1.0, 0.0},
                                                     {3.0, 1.0, 1.0, 1.0, 1.0, 1.0},
                                                     {4.0, 0.0, 0.0, 0.0, 0.0, 1.0}});
  Array2<i64> eqorder = Array2<i64>::sized(2, 6, 0);
  eqorder(1, 5) = -1;
  struct Sizes {
    i64 o, n, k, equation, block;
  };
  // Columns of the records: 1 {2, 4, 6}; 2 {3}; 3 {2, 3, 4, 6}; 4 {6}.
  const Sizes cases[] = {{0, 4, 1, 6, 4}, {0, 4, 2, 6, 5}, {0, 4, 4, 6, 9}, {1, 2, 2, 6, 5}, {3, 1, 1, 6, 1}};
  for (const Sizes& c : cases) {
    const Section_work_sizes s = g5vscr_wrk_sizes_for_sect(c.n, design, eqorder, c.o, c.k);
    EXPECT_EQ(s.largest_equation, c.equation) << c.o << " " << c.n << " " << c.k;
    EXPECT_EQ(s.largest_block, c.block) << c.o << " " << c.n << " " << c.k;
  }

  // The cursor walk over each sparse row of a real C-inverse, columns taken
  // in falling order, lands where the row stores them.
  std::mt19937_64 gen(36);
  Residual_case st = make_case(Kind::two_identities, gen);
  const Reml_result r = test::reml_evaluate(st.model);
  Inverse v;
  invert(r, st.model, v);
  Array1<double> Ts(1, v.cinv.LX, 0.0), want(1, v.cinv.LX, 0.0);
  for (i64 i = 4; i <= v.view.NEQ; ++i) {
    i64 q = v.last(i - 1) + 1;
    for (i64 c = i; c >= 1; --c) {
      const double value = static_cast<double>(100 * i + c);
      g5vscc(Ts, v.cinv, v.last(i), q, c, value);
      const i64 at = v.view.position(i, c);
      if (at > 0) want(at) += value;
    }
  }
  for (i64 q = 1; q <= v.cinv.LX; ++q) EXPECT_EQ(Ts(q), want(q)) << q;
}

}  // namespace
}  // namespace tarvex
