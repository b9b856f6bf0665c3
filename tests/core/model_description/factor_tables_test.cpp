// Factor tables: growth keeping entries (the lengths of the drifted-apart
// case worked by hand), the name fill, reset and increment, function codes,
// resetlevel against a known matrix, get_trbase_nv and groupfac.
#include "model_description/factor_tables.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

// Builds tables whose arrays all run from 1 to n, except NLEV, which takes its own length so that
// a case can start with arrays that have drifted apart. Names start as blanks of the full width,
// so a fill written later can be told from the starting text.
Factor_tables tables_of_length(std::int64_t n, std::int64_t nlev_length, std::int64_t width = factor_name_width) {
  Factor_tables t;
  t.facnam.width = width;
  t.flevel.allocate(1, n);
  t.nlev.allocate(1, nlev_length);
  t.facnam.a.allocate(1, n, std::string(static_cast<std::size_t>(width), ' '));
  t.inter.allocate(1, inter_rows, 1, n);
  t.faconst.allocate(1, n);
  t.facflg.allocate(1, n);
  return t;
}

struct Lengths {
  std::int64_t flevel, facnam, nlev, inter, faconst, facflg;
};

// An array that is not allocated counts as 0 here. INTER is measured by its columns, since it
// holds one column per factor.
Lengths lengths(const Factor_tables& t) {
  return {t.flevel.size(), t.facnam.a.size(), t.nlev.size(), t.inter.columns(), t.faconst.size(), t.facflg.size()};
}

// The row count of INTER is checked each time as well, because growth may add columns but must
// leave four rows, even when the array is first created by the call.
void expect_lengths(const Factor_tables& t, const Lengths& want) {
  const Lengths got = lengths(t);
  EXPECT_EQ(got.flevel, want.flevel);
  EXPECT_EQ(got.facnam, want.facnam);
  EXPECT_EQ(got.nlev, want.nlev);
  EXPECT_EQ(got.inter, want.inter);
  EXPECT_EQ(got.faconst, want.faconst);
  EXPECT_EQ(got.facflg, want.facflg);
  EXPECT_EQ(t.inter.rows(), 4);
}

// The expected lengths fit one rule: an array shorter than its target grows to the larger of the
// target and twice its old length, and one that already reaches it is left alone. The target is
// the larger of n and the longest length, but FACFLG is held against n alone.
TEST(ReallocateFactorInformation, GrowthRule) {
  Error_handler errh;
  {
    SCOPED_TRACE("all 10, n = 4: unchanged");
    Factor_tables t = tables_of_length(10, 10);
    reallocate_factor_information(errh, 4, t);
    expect_lengths(t, {10, 10, 10, 10, 10, 10});
  }
  {
    SCOPED_TRACE("all 10, n = 11: doubled");
    Factor_tables t = tables_of_length(10, 10);
    // Twice 10 is 20, which already covers the 11 asked for.
    reallocate_factor_information(errh, 11, t);
    expect_lengths(t, {20, 20, 20, 20, 20, 20});
  }
  {
    SCOPED_TRACE("NLEV 12, others 10, n = 5: brought to the longest");
    Factor_tables t = tables_of_length(10, 12);
    // The target is max(5, 12) = 12, so arrays of 10 become max(12, 20) = 20 while NLEV stays at
    // 12. FACFLG keeps its 10 entries because they already cover n = 5.
    reallocate_factor_information(errh, 5, t);
    expect_lengths(t, {20, 20, 12, 20, 20, 10});
  }
  {
    SCOPED_TRACE("nothing allocated: exactly the request");
    Factor_tables t;
    // Twice a length of 0 is still 0, so the request of 3 decides.
    reallocate_factor_information(errh, 3, t);
    expect_lengths(t, {3, 3, 3, 3, 3, 3});
  }
  {
    SCOPED_TRACE("optional arrays left out do not take part");
    Factor_tables t = tables_of_length(10, 10);
    t.faconst.deallocate();
    // FACONST is switched off in the options, so it must stay unallocated rather than be created
    // by the call.
    reallocate_factor_information(errh, 4, t, {.faconst = false, .facflg = true});
    expect_lengths(t, {10, 10, 10, 10, 0, 10});
    EXPECT_FALSE(t.faconst.allocated());
  }
  {
    SCOPED_TRACE("an optional array passed but not allocated counts as length 0");
    Factor_tables t = tables_of_length(10, 10);
    t.facflg.deallocate();
    // FACFLG starts from 0 and gets just the 4 requested, not the 10 that the other arrays have.
    reallocate_factor_information(errh, 4, t);
    expect_lengths(t, {10, 10, 10, 10, 10, 4});  // target max(4, 10): the others already fit
  }
  EXPECT_FALSE(errh.terminate);
}

TEST(ReallocateFactorInformation, KeepsEntriesAndFillsNewOnes) {
  Error_handler errh;
  Factor_tables t = tables_of_length(2, 2, 10);
  t.flevel(2) = 7;
  t.nlev(1) = 3;
  t.facnam.a.set(1, "site      ");
  t.inter(inter_code, 2) = -15;
  t.inter(inter_argument, 2) = 2;
  t.faconst(2) = 0.5;
  t.facflg(1) = 4;
  // Going from 2 entries to a request of 3 doubles the arrays to 4, so entries 3 and 4 are both
  // new and the checks below may read index 4.
  reallocate_factor_information(errh, 3, t);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.flevel(2), 7);
  EXPECT_EQ(t.nlev(1), 3);
  EXPECT_EQ(t.facnam.a(1), "site      ");
  EXPECT_EQ(t.inter(inter_code, 2), -15);
  EXPECT_EQ(t.inter(inter_argument, 2), 2);
  EXPECT_EQ(t.faconst(2), 0.5);
  EXPECT_EQ(t.facflg(1), 4);
  // New entries: zeros and the name fill cut to the width.
  EXPECT_EQ(t.flevel(4), 0);
  EXPECT_EQ(t.inter(inter_column, 4), 0);
  EXPECT_EQ(t.faconst(4), 0.0);
  EXPECT_EQ(t.facnam.a(3), "NA NA NA N");
}

TEST(ReallocateFactorInformation, NameFillAtWideWidth) {
  Error_handler errh;
  Factor_tables t;
  t.facnam.width = 60;
  reallocate_factor_information(errh, 1, t);
  ASSERT_FALSE(errh.terminate);
  // At width 60 the fill text is used whole and 12 blanks make up the rest, so a stored name has
  // the full width whether the fill is cut or padded.
  EXPECT_EQ(t.facnam.a(1), std::string(factor_name_fill) + std::string(12, ' '));
  EXPECT_EQ(t.facnam.a(1).size(), 60u);
}

TEST(ReallocateFactorInformation, AllocationFailureIsReported) {
  Error_handler errh;
  Factor_tables t;
  // A request for 2 to the power 60 entries cannot be met. The failure has to arrive through the
  // error handler as a terminate code, not as an exception leaving the call.
  reallocate_factor_information(errh, std::int64_t{1} << 60, t);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.terminate_code, ehc_alloc_fail);
}

TEST(ResetFactorInformation, ClearsAfterNfactOnly) {
  Error_handler errh;
  Factor_tables t = tables_of_length(4, 4, 6);
  for (std::int64_t i = 1; i <= 4; ++i) {
    t.flevel(i) = i;
    t.nlev(i) = 10 + i;
    t.facnam.a.set(i, "f" + std::to_string(i) + "    ");
    // Each cell holds 100 times its column plus its row, so a value names its own place: 204 is
    // row 4 of factor 2.
    for (std::int64_t k = 1; k <= inter_rows; ++k) t.inter(k, i) = 100 * i + k;
    t.faconst(i) = 0.25 * static_cast<double>(i);
    t.facflg(i) = 1;
  }
  // With NFACT at 2 of 4 entries, factors 1 and 2 must survive and 3 and 4 must be cleared. Names
  // are cleared to blanks of the full width, not to the fill that growth writes.
  t.nfact = 2;
  reset_factor_information(errh, t);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.flevel(2), 2);
  EXPECT_EQ(t.facnam.a(2), "f2    ");
  EXPECT_EQ(t.inter(inter_argument, 2), 204);
  for (std::int64_t i = 3; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.flevel(i), 0);
    EXPECT_EQ(t.nlev(i), 0);
    EXPECT_EQ(t.facnam.a(i), "      ");
    for (std::int64_t k = 1; k <= inter_rows; ++k) EXPECT_EQ(t.inter(k, i), 0);
    EXPECT_EQ(t.faconst(i), 0.0);
    EXPECT_EQ(t.facflg(i), 0);
  }

  // With no factors in use the reset starts at entry 1, so the entries kept by the first reset go
  // too.
  t.nfact = 0;
  reset_factor_information(errh, t);
  EXPECT_EQ(t.flevel(1), 0);
  EXPECT_EQ(t.facnam.a(1), "      ");
  EXPECT_EQ(t.inter(inter_code, 1), 0);
}

TEST(LIncrementNfact, AddsOneFactorWithConstraintCodeOne) {
  Error_handler errh;
  Factor_tables t;
  // A false last argument turns the call into a no-op: the count stays put and no array is
  // allocated.
  l_increment_nfact(errh, t, false);
  EXPECT_EQ(t.nfact, 0);
  EXPECT_FALSE(t.flevel.allocated());

  t.nfact = 0;
  l_increment_nfact(errh, t);
  l_increment_nfact(errh, t);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.nfact, 2);
  EXPECT_GE(t.flevel.size(), 2);
  // Growth leaves zeros in new entries, so the 1 found here is written by the increment itself.
  // The name is left as the fill until a caller sets it.
  EXPECT_EQ(t.facflg(2), 1);
  EXPECT_EQ(t.facnam.a(2).substr(0, 6), "NA NA ");
}

TEST(FactorFunctionCode, PositionsInTheList) {
  struct Case {
    std::string_view prefix;
    std::optional<std::int64_t> code;
  };
  // A code is minus the zero-based position in the list. Trailing blanks are ignored, case
  // matters, and an unknown prefix gives no value, which keeps it apart from "lin" with its code
  // 0.
  for (const Case& c : {Case{"lin", 0}, Case{"con", -1}, Case{"giv", -8}, Case{"xfa", -11}, Case{"sat", -15},
                        Case{"grm", -27}, Case{"fam", -33}, Case{"grr", -38}, Case{"ref", -40},
                        Case{"ref  ", -40}, Case{"ar1", std::nullopt}, Case{"LIN", std::nullopt}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(factor_function_code(c.prefix), c.code);
  }
  // "sat" also stands at position 37, yet its code above is -15: the look-up returns the first
  // match, so -37 is never the answer for that prefix.
  EXPECT_EQ(factor_function_prefixes[37], "sat");
}

TEST(Resetlevel, MapsThroughTheKnownMatrix) {
  Ainv_mtxs known;
  known.mused = 1;
  known.m.allocate(1, 1);
  known.m(1).ainv = Array1<double>::from({3.2, 7.6, 1.0, 5.0});
  known.m(1).nrow = 4;
  known.nainv = 0;
  known.ainv_pos.allocate(1, 1);

  std::int64_t target = 0, offset = 0, first = 0;
  // Confirms that index 1 leads to the first known matrix and that its numbering starts right
  // after the offset, which the level look-ups below rely on.
  amtxs_pos_integer_i8b(known, 1, target, &offset, &first);
  ASSERT_EQ(target, 1);
  ASSERT_EQ(first, offset + 1);

  // -27: the stored value of the level, rounded.
  EXPECT_EQ(resetlevel(2, {-27, 1, 0, 0}, known), 8);
  EXPECT_EQ(resetlevel(1, {-27, 1, 0, 0}, known), 3);
  EXPECT_EQ(resetlevel(5, {-27, 1, 0, 0}, known), -1);  // beyond the values
  // -37: the position among the first inter_argument values that rounds to the level.
  EXPECT_EQ(resetlevel(8, {-37, 1, 0, 4}, known), 2);
  // The values round to 3, 8, 1 and 5, so level 5 is found at position 4. With the limit cut to 3
  // in the next check, the same level is out of reach and gives -1.
  EXPECT_EQ(resetlevel(5, {-37, 1, 0, 4}, known), 4);
  EXPECT_EQ(resetlevel(5, {-37, 1, 0, 3}, known), -1);
  EXPECT_EQ(resetlevel(9, {-37, 1, 0, 4}, known), -1);
  // -33: the fallback; others: the level itself.
  EXPECT_EQ(resetlevel(6, {-33, 0, 0, 0}, known), 1);
  // The fallback is the optional last argument, and it is 1 when left out.
  EXPECT_EQ(resetlevel(6, {-33, 0, 0, 0}, known, 4), 4);
  EXPECT_EQ(resetlevel(6, {-15, 3, 2, 2}, known), 6);
  EXPECT_EQ(resetlevel(6, {4, 0, 0, 0}, known), 6);
}

TEST(GetTrbaseNv, ModuloThousand) {
  const Array1<std::int16_t> codes = Array1<std::int16_t>::from({1005, 2, -1003, 0});
  // The thousands and the sign are both dropped: 1005 gives 5 and -1003 gives 3. A position past
  // the end, or an empty array, gives 0 and is not an error.
  EXPECT_EQ(get_trbase_nv(codes, 1), 5);
  EXPECT_EQ(get_trbase_nv(codes, 2), 2);
  EXPECT_EQ(get_trbase_nv(codes, 3), 3);
  EXPECT_EQ(get_trbase_nv(codes, 5), 0);
  EXPECT_EQ(get_trbase_nv(Array1<std::int16_t>{}, 1), 0);
}

TEST(Groupfac, TruncatesThenRounds) {
  const Array1<double> groups = Array1<double>::from({4.0, 2.5, -1.5});
  const std::int64_t n = 3;
  // The level is truncated to pick the group and the group's value is then rounded: 2.9 picks
  // entry 2, and 3.2 picks entry 3, where -1.5 becomes -2. Levels that truncate to 0 or lie above
  // n give 0.
  EXPECT_EQ(groupfac(2.9, groups, n), 3);  // groups(2) = 2.5, halves away from zero
  EXPECT_EQ(groupfac(1.0, groups, n), 4);
  EXPECT_EQ(groupfac(3.2, groups, n), -2);
  EXPECT_EQ(groupfac(0.5, groups, n), 0);
  EXPECT_EQ(groupfac(4.0, groups, n), 0);
  EXPECT_EQ(groupfac(-1e-37, groups, n), 0);
}

}  // namespace
}  // namespace tarvex
