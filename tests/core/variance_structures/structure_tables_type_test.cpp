// Structure tables: column growth keeps the table and zeroes new columns;
// inserting a parameter moves every vector and renumbers every stored
// position that points at or after it (rows 4 and 13, section row 2, GLINK
// of either sign) and the scale vector with its model description.
#include "variance_structures/structure_tables_type.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

TEST(StructureTables, GrowthKeepsContents) {
  Error_handler errh;
  Variance_structure_tables t;
  vst_grow_struc(errh, t, 2);
  t.struc(1, 2) = 7;
  vst_grow_struc(errh, t, 5);
  ASSERT_FALSE(errh.terminate);
  EXPECT_GE(t.struc.columns(), 5);
  EXPECT_EQ(t.struc(1, 2), 7);
  EXPECT_EQ(t.struc(16, 5), 0);
  t.ngamma = 3;
  l_reallocate_gamma_stuff(errh, t);
  EXPECT_EQ(t.gammas.size(), 4);
  EXPECT_EQ(t.glink.size(), 4);
  EXPECT_EQ(t.gcon.size(), 3);
  t.gammas(2) = 0.5;
  vst_grow_parameters(errh, t, 2);
  EXPECT_EQ(t.gammas.size(), 6);
  EXPECT_EQ(t.gammas(2), 0.5);
  EXPECT_EQ(t.ngamma, 3);
}

TEST(StructureTables, InsertingAParameterRenumbersEveryStoredPosition) {
  Error_handler errh;
  Variance_structure_tables t;
  t.nstruc = 3;
  t.nsect = 1;
  vst_grow_struc(errh, t, 3);
  t.nrsect = Array2<i64>::sized(3, 1);
  t.ngamma = 6;
  l_reallocate_gamma_stuff(errh, t);
  for (i64 i = 1; i <= 6; ++i) {
    t.gammas(i) = 10.0 * i;
    t.gcon(i) = i;
  }
  t.nrsect(nrsect_variance, 1) = 2;
  // Structure 1: parameter 3; structure 2: 4..5 with common variance 5; structure 3: 6.
  t.struc(struc_first, 1) = 3;
  t.struc(struc_nparam, 1) = 1;
  t.struc(struc_first, 2) = 4;
  t.struc(struc_nparam, 2) = 2;
  t.struc(struc_common_variance, 2) = 5;
  t.struc(struc_first, 3) = 6;
  t.struc(struc_nparam, 3) = 1;
  t.glink(6) = 4;
  t.glink(5) = 3;
  vst_insert_parameter(errh, t, 4);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.ngamma, 7);
  EXPECT_EQ(t.gammas(3), 30.0);
  EXPECT_EQ(t.gammas(4), 0.0);
  EXPECT_EQ(t.gammas(5), 40.0);
  EXPECT_EQ(t.gcon(7), 6);
  EXPECT_EQ(t.struc(struc_first, 1), 3);
  EXPECT_EQ(t.struc(struc_first, 2), 5);
  EXPECT_EQ(t.struc(struc_common_variance, 2), 6);
  EXPECT_EQ(t.struc(struc_first, 3), 7);
  EXPECT_EQ(t.nrsect(nrsect_variance, 1), 2);
  EXPECT_EQ(t.glink(7), 5);
  EXPECT_EQ(t.glink(6), 3);
  EXPECT_EQ(vst_after_removal(9, 4, 2), 7);
  EXPECT_EQ(vst_after_removal(3, 4, 2), 3);
}

TEST(StructureTables, InsertMovesTheScalesAndTheModelLinks) {
  Error_handler errh;
  Variance_structure_tables t;
  t.ngamma = 4;
  l_reallocate_gamma_stuff(errh, t);
  // Parameters 3 and 4 form a variance-component model (links -3); 2 is
  // tied to 1 at half. GMCON: four scales, then the model's description.
  t.glink(1) = 1;
  t.glink(2) = 1;
  t.glink(3) = -3;
  t.glink(4) = -3;
  t.gmcon = Array1<double>::from({1.0, 0.5, 0.0, 0.0, 1002.0, 1.0, 2.0, 0.2, 0.4});
  vst_insert_parameter(errh, t, 3);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.ngamma, 5);
  EXPECT_EQ(t.glink(2), 1);
  EXPECT_EQ(t.glink(4), -4);
  EXPECT_EQ(t.glink(5), -4);
  EXPECT_EQ(t.glink(3), 0);
  const std::vector<double> moved = {1.0, 0.5, 0.0, 0.0, 0.0, 1002.0, 1.0, 2.0, 0.2, 0.4};
  ASSERT_EQ(t.gmcon.size(), 10);
  for (i64 i = 1; i <= 10; ++i) EXPECT_EQ(t.gmcon(i), moved[static_cast<std::size_t>(i - 1)]) << i;
}

}  // namespace
}  // namespace tarvex
