// Trace parts of the REML scores of the residual parameters, added to the
// score vector: per scored parameter T = W'DW over the section's records on
// C-inverse's pattern (D rows of R^-1 or of its derivative; a constant or
// diagonal weight for simple sections), t = ½ tr(C-inverse T); scale:
// U += (t - ½ n_s)/gamma_s; structure: U += t - ½ (n_s + e) tau/d (or
// t/gamma - ½ tau). Multivariate sections (NECODE > 0) use pattern blocks
// B_p(t, t') = sum a_r x_r''C^-1 x_r: trait parameter U += (Q(l) - ½ tau)/
// gamma_s with Q = sum_p S_p^-1 B_p S_p^-1; scale U += ½ (t - s_w -
// NTRT aireal_df_offset)/gamma_s, t = sum_p tr(B_p S_p^-1). Frame "G5VSCR".
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "lbound_array.hpp"
#include "paged_vector.hpp"
#include "numerics/design_mtx_type.hpp"
#include "numerics/design_rows_snapshot.hpp"

namespace tarvex {

// Where the records of a constant or known-weight section add to T, kept
// from one iteration to the next: the positions depend only on the section's
// design columns (fixed for a fit: the fit state is made afresh for each),
// on which equations take part and on the pattern of C-inverse, and are
// formed again whenever one of these differs from what is held here. Pair p
// of record j (start[j-1] <= p < start[j]) adds x(e) w(l) at T's position t
// (> 0 the sparse C-inverse position targets[t-1], < 0 minus a packed
// position of the dense block), packed as pair[p] = t 2^24 + e 2^12 + l with
// e the entry within the record's row and l the slot of w (0-based). The
// sparse part of T is then summed by target, in an array as short as the
// targets rather than as C-inverse. The pattern is checked
// where the pairs meet it, so the key costs no more than the pairs: the row
// ends, the column stored at every sparse position a pair adds to, and the
// (row, column) couplings of the records that C-inverse did not store. Empty:
// not formed.
struct G5vscr_positions {
  // The key.
  const std::int64_t* columns = nullptr;  // the design's column array and its entry count
  std::int64_t n_entries = 0;
  std::vector<std::int64_t> row_ends;     // C-inverse's last positions per row
  std::vector<std::int64_t> targets;      // the sparse positions the pairs add to, ascending
  std::vector<std::int64_t> row_targets;  // 0..NEQ+1: row i's targets at row_targets[i] .. row_targets[i+1]
  std::vector<std::int64_t> target_columns;  // the column stored at each of them
  std::vector<std::pair<std::int64_t, std::int64_t>> unstored;  // (row, column) met but not stored
  std::vector<char> takes_part;           // per equation
  std::int64_t first_record = -1, n_records = 0, neqd = 0;
  // The pairs, and the rows of C-inverse in the order the records first add
  // to their sparse positions.
  std::vector<std::int64_t> start;        // 0..ns
  Paged_vector<std::int64_t> pair;
  std::vector<std::int64_t> touched_order;
  // For a team of threads, formed from the pairs when a team first passes
  // them (empty until then): the slot of w each entry of the section's rows
  // adds to (-1: its equation does not take part) and the pairs grouped by
  // the position of T they add to (group g: by_target[group_start[g] ..
  // group_start[g+1]), pairs ascending, packed position group_target[g]).
  Paged_vector<std::int32_t> entry_slot;
  std::vector<std::int32_t> by_target;
  std::vector<std::int64_t> group_start;
  std::vector<std::int64_t> group_target;
  // T as the last pass over these pairs left it, with everything that pass
  // read from the records (their design rows and their weights) bit for
  // bit: T depends on C-inverse only through
  // the positions the pairs hold, so a pass that would read the same takes
  // it instead of passing over the records again (a fit whose residual
  // weights stay fixed passes its records once). Not held: held false.
  struct Kept_traces {
    bool held = false;
    Design_rows_snapshot design;  // the section's design rows
    double constant = 0.0, known_scale = 0.0;
    std::vector<double> weights;         // the records' weights (empty: the constant alone)
    std::vector<double> td, tc;          // T's dense part, its sparse part by target
    std::vector<std::int64_t> touched_rows;
  } kept_traces;
};

// The work arrays of the residual scores, kept for the fit. Between calls T
// (Td packed over the dense equations, Ts parallel to C-inverse's sparse
// positions) is zero and no equation is marked touched; the stamp only
// grows, so that no stamp left in wstamp matches a record still to come.
struct G5vscr_work {
  Array1<double> Td, Ts, w;
  Array1<double> Tc;  // T's sparse part by target of the kept pairs (zero between calls as well)
  Array1<std::int64_t> wlist, wstamp;
  std::vector<char> touched;
  std::vector<std::int64_t> touched_rows;
  std::int64_t stamp = 0;
  std::vector<double> pair_values;  // the team's pass: each pair's product x(e) w(l)
};

// A table of pairs longer than this is not kept: the scores are then formed
// record by record with the searches each time.
inline constexpr std::int64_t g5vscr_max_pairs = std::int64_t{1} << 22;
// Kept pairs worth a member of the team that passes them (see work_team):
// their products and sums by position are about 10 ms of one thread.
inline constexpr std::int64_t g5vscr_team_pairs = std::int64_t{1} << 20;

struct G5vscr_args {
  // in
  const Design_mtx* design = nullptr;             // records' design rows, column 1 the response
  std::int64_t NSECT = 0;
  const Array2<std::int64_t>* NRSECT = nullptr;   // (1, s) records, (2, s) scale parameter, (3, s) first structure
  std::int64_t m = 1;                             // structures per section
  const Array2<std::int64_t>* param_map = nullptr;  // (1, p): score position of parameter p
  const Array2<std::int64_t>* eqorder = nullptr;  // (1, e): term code of equation e (negative: left out)
  const Array1<double>* GAMMAS = nullptr;
  const Array1<std::int64_t>* codes = nullptr;    // constraint code per parameter (4 fixed)
  const Array1<double>* tau = nullptr;
  std::int64_t NGAMMA = 0;
  std::int64_t NECODE = 0;
  const Array1<double>* record_weights = nullptr; // the records' root weights, over all records (nullptr: none)
  std::int64_t df_adjust = 0;                     // e = aiopt_df_offset
  // multivariate residual only
  std::int64_t NTRT = 1;
  const Array1<std::int64_t>* lcode = nullptr;    // pattern of each unit (over the whole fit)
  const Array2<std::int64_t>* patterns = nullptr; // (5, NECODE): rows 3..5 the pattern inverse's reference
  double weight_sum = 0.0;                        // s_w (0: the count of records is used)
  double AIREAL9 = 0.0;
  // An identity-by-structure section (identity first, larger) is scored from
  // one small matrix per section; false keeps the record-by-record path.
  bool pair_path = true;
  std::int64_t threads = 1;                       // the fit's thread count (aiopt_threads)
  // Kept pairs (and search steps for their positions) worth a member of a team.
  std::int64_t team_pairs = g5vscr_team_pairs;
  // in/out
  Array1<double>* scores = nullptr;
  // in/out: positions kept for the fit, one per section (resized here); null
  // forms them afresh at every call.
  std::vector<G5vscr_positions>* positions = nullptr;
  // in/out: work arrays kept for the fit; null allocates them for the call.
  G5vscr_work* work = nullptr;
  // in: the kept assembly's copy of a section's design rows (null: none);
  // kept T of the same rows shares it.
  const Design_rows_snapshot* assembled_rows = nullptr;
  // in: true when the assembly of this pass compared assembled_rows with
  // the design's rows (or copied them) and the design is unchanged since:
  // a kept T that shares that copy then reads the same rows without
  // comparing them once more.
  bool assembled_rows_current = false;
};

void g5vscr(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a);

}  // namespace tarvex
