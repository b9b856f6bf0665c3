// The residual pass's blocks of records on an inverse against a dense
// reference: C-inverse is a random symmetric matrix whose sparse rows omit
// some elements (read as 0), with a dense block of the first equations.
// Every record's column 3 must be diag - scale * w'Mw over the dense matrix
// as stored, and equal to the bit the sum in record order over
// Cinv_view::at gives: the blocks visit records by their highest equation,
// which must not change a value. Blocks are kept small so that records and
// rows spread over several of them; the cases cover records with no entry,
// one entry, only dense equations, and rows too long for their few reads to
// be spread out (read by search).
#include "iteration/g5vrie_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "numerics/packed_storage.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// C-inverse of `neq` equations, the first `neqd` dense, the rest in sparse
// rows; `stored(i, j)` says whether row i holds column j (the diagonal
// always). Dense element (i, j) of M is 0 where not stored.
struct Inverse {
  i64 neq = 0, neqd = 0;
  std::vector<std::vector<double>> M;  // 1-based
  Array1<double> xsmd;
  Sparse_mtx_llist rows;
  Array1<i64> last;
  Cinv_view view() const { return Cinv_view{.xsmd = &xsmd, .rows = &rows, .last = &last, .NEQD = neqd, .NEQ = neq}; }
};

template <class Stored>
Inverse make_inverse(i64 neq, i64 neqd, std::mt19937_64& gen, Stored stored) {
  std::uniform_real_distribution<double> ud(-1.0, 1.0);
  Inverse inv;
  inv.neq = neq;
  inv.neqd = neqd;
  inv.M.assign(static_cast<std::size_t>(neq + 1), std::vector<double>(static_cast<std::size_t>(neq + 1), 0.0));
  auto& M = inv.M;
  for (i64 i = 1; i <= neq; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const bool kept = i <= neqd || i == j || stored(i, j);
      const double v = kept ? (i == j ? 2.0 + ud(gen) : ud(gen)) : 0.0;
      M[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = v;
      M[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = v;
    }
  inv.xsmd = Array1<double>::sized(std::max<i64>(packed_size(neqd), 1), 0.0);
  for (i64 i = 1; i <= neqd; ++i)
    for (i64 j = 1; j <= i; ++j) inv.xsmd(packed_lower(i, j)) = M[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  // Row i at last(i-1)+1 .. last(i): the diagonal first, the columns falling.
  std::vector<std::pair<i64, double>> slots;
  EXPECT_TRUE(inv.last.try_allocate(0, neq, 0));
  for (i64 i = neqd + 1; i <= neq; ++i) {
    for (i64 j = i; j >= 1; --j)
      if (i == j || stored(i, j)) slots.emplace_back(j, M[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
    inv.last(i) = static_cast<i64>(slots.size());
  }
  for (i64 i = 1; i <= neqd; ++i) inv.last(i) = 0;
  const i64 n = std::max<i64>(static_cast<i64>(slots.size()), 1);
  inv.rows.IX = Array2<Spmt_index>::sized(2, n, 0);
  inv.rows.X = Array1<double>::sized(n, 0.0);
  for (i64 p = 1; p <= static_cast<i64>(slots.size()); ++p) {
    inv.rows.IX(1, p) = slots[static_cast<std::size_t>(p - 1)].first;
    inv.rows.X(p) = slots[static_cast<std::size_t>(p - 1)].second;
  }
  inv.rows.kind = sm_compressed_reverse;
  inv.rows.LX = inv.rows.SIZE = static_cast<i64>(slots.size());
  return inv;
}

struct Record {
  std::vector<i64> eqs;  // gather order
  std::vector<double> w;
  double diag = 0.0, scale = 1.0;
};

// The sum as the pass took it before records waited in blocks: in record
// order, each record's pairs in its gather order, through the view.
double ordered_quad(const Cinv_view& c, const Record& r) {
  double quad = 0.0;
  for (std::size_t x = 0; x < r.eqs.size(); ++x) {
    double cross = 0.0;
    for (std::size_t y = 0; y < x; ++y) cross += r.w[y] * c.at(r.eqs[x], r.eqs[y]);
    quad += r.w[x] * (r.w[x] * c.at(r.eqs[x], r.eqs[x]) + 2.0 * cross);
  }
  return quad;
}

double dense_quad(const Inverse& inv, const Record& r) {
  double quad = 0.0;
  for (std::size_t x = 0; x < r.eqs.size(); ++x)
    for (std::size_t y = 0; y < r.eqs.size(); ++y)
      quad += r.w[x] * r.w[y] * inv.M[static_cast<std::size_t>(r.eqs[x])][static_cast<std::size_t>(r.eqs[y])];
  return quad;
}

// Runs the records through blocks of at most `limit` records and checks
// column 3 of every record (rows 1..n; row n+1 must stay untouched).
void expect_records(const Inverse& inv, const std::vector<Record>& records, i64 limit, i64 entry_limit) {
  const i64 n = static_cast<i64>(records.size());
  Array2<double> rec = Array2<double>::sized(n + 1, 3, -7.0);
  rie::Record_quads q;
  q.record_limit = limit;
  q.entry_limit = entry_limit;
  ASSERT_TRUE(q.reserve(n, 4 * n));
  const Cinv_view view = inv.view();
  Array1<double> u = Array1<double>::sized(inv.neq, 0.0);
  i64 blocks = 0;
  for (i64 j = 1; j <= n; ++j) {
    const Record& r = records[static_cast<std::size_t>(j - 1)];
    for (std::size_t x = 0; x < r.eqs.size(); ++x) u(r.eqs[x]) = r.w[x];
    ASSERT_TRUE(q.add(r.eqs, u, j, r.diag, r.scale));
    for (const i64 e : r.eqs) u(e) = 0.0;
    if (q.full()) {
      ASSERT_TRUE(q.finish(view, rec));
      EXPECT_EQ(q.records(), 0);
      ++blocks;
    }
  }
  ASSERT_TRUE(q.finish(view, rec));
  if (limit < n) {
    EXPECT_GE(blocks, 2);
  }
  for (i64 j = 1; j <= n; ++j) {
    const Record& r = records[static_cast<std::size_t>(j - 1)];
    const double ref = r.diag - r.scale * dense_quad(inv, r);
    EXPECT_NEAR(rec(j, 3), ref, 1e-12 * std::max(1.0, std::abs(ref))) << "record " << j;
    EXPECT_EQ(rec(j, 3), r.diag - r.scale * ordered_quad(view, r)) << "record " << j;
    EXPECT_EQ(rec(j, 2), -7.0);
  }
  EXPECT_EQ(rec(n + 1, 3), -7.0);
}

// Records of 2..5 distinct equations from 2..neq in a random order.
std::vector<Record> random_records(i64 n, i64 neq, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> ud(-1.0, 1.0);
  std::uniform_int_distribution<i64> size(2, 5), eq(2, neq);
  std::vector<Record> out;
  for (i64 j = 0; j < n; ++j) {
    Record r;
    const i64 t = size(gen);
    while (static_cast<i64>(r.eqs.size()) < t) {
      const i64 e = eq(gen);
      if (std::find(r.eqs.begin(), r.eqs.end(), e) == r.eqs.end()) r.eqs.push_back(e);
    }
    for (i64 x = 0; x < t; ++x) r.w.push_back(ud(gen));
    r.diag = 1.0 + ud(gen);
    r.scale = j % 3 == 0 ? 1.0 : 1.7;
    out.push_back(r);
  }
  return out;
}

TEST(G5vrieBlocks, RecordsEqualTheDenseQuadraticFormInAnyVisitingOrder) {
  std::mt19937_64 gen(75);
  struct Case {
    const char* name;
    i64 neq, neqd, records, limit, entry_limit;
    bool filled;  // every element stored but the response's, else about a third left out
  };
  const std::vector<Case> cases{
      {"filled rows, blocks of 7 records", 30, 3, 60, 7, 1 << 20, true},
      {"rows with gaps, blocks of 11 records", 30, 3, 80, 11, 1 << 20, false},
      {"blocks ended by their entries", 24, 2, 50, 1 << 20, 9, false},
      {"one block", 24, 4, 40, 1 << 20, 1 << 20, false},
      {"no dense block beyond the response", 20, 1, 30, 6, 1 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Inverse inv = make_inverse(c.neq, c.neqd, gen, [&](i64 i, i64 j) {
      return c.filled ? j > 1 : (i * 7 + j * 3) % 3 != 0;
    });
    std::vector<Record> records = random_records(c.records, c.neq, gen);
    // No entry; one entry; only equations of the dense block.
    records[3] = Record{.eqs = {}, .w = {}, .diag = 0.5, .scale = 2.0};
    records[5] = Record{.eqs = {c.neq}, .w = {0.3}, .diag = 1.5, .scale = 1.0};
    if (c.neqd >= 3) records[6] = Record{.eqs = {3, 2}, .w = {0.4, -0.9}, .diag = 1.2, .scale = 1.0};
    expect_records(inv, records, c.limit, c.entry_limit);
  }
}

// A long row read by one record of two entries is searched, not spread
// out; its neighbours read by many records are spread. Both must agree
// with the dense form.
TEST(G5vrieBlocks, LongRowsReadByFewRecordsAreSearched) {
  std::mt19937_64 gen(76);
  const i64 neq = 120;
  const Inverse inv = make_inverse(neq, 2, gen, [](i64 i, i64 j) { return (i + 2 * j) % 5 != 0; });
  std::vector<Record> records{Record{.eqs = {5, neq}, .w = {0.7, -0.2}, .diag = 1.0, .scale = 1.0},
                              Record{.eqs = {neq - 1, 2, 40}, .w = {0.1, 0.5, 0.25}, .diag = 2.0, .scale = 0.5}};
  const std::vector<Record> many = random_records(200, neq - 2, gen);
  records.insert(records.end(), many.begin(), many.end());
  expect_records(inv, records, 1 << 20, 1 << 20);
}

}  // namespace
}  // namespace tarvex
