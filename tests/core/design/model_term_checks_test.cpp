// Model-term checks: main effects added for variables seen only inside
// interactions and basis terms, and() size conformity, and the gindex
// coefficient count.
#include <gtest/gtest.h>

#include "design_fixture.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;

// B is reached only as the right part of A.B and x only through pol(x,2), so both need a main
// effect. A is already a term and must not be added a second time, which leaves five terms from
// the original three.
TEST(CheckForInteractionNoMain, AddsMissingMainEffects) {
  Fixture fx;
  const std::int64_t a = fx.variable("A", 3);
  const std::int64_t b = fx.variable("B", 4);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t ab = fx.factor("A.B", 12, 0, a, b, 3, 4);
  // The factor row stores x - 1, not x. The check has to add the one back, as the expectation that
  // term 5 equals x shows.
  const std::int64_t px = fx.factor("pol(x,2)", 2, 1, -7, 0, x - 1, 2);
  fx.terms({a, ab, px});
  check_for_interaction_no_main(fx.errh, fx.core);
  ASSERT_FALSE(fx.errh.terminate);
  const Term_table& t = fx.core.terms;
  ASSERT_EQ(t.nfactp, 5);
  // Missing main effects go after the terms already present, in the order in which the terms
  // needing them appear: B for A.B at position 4, then x for pol(x,2) at position 5.
  EXPECT_EQ(t.neword(4), b);
  EXPECT_EQ(t.neword(5), x);
  // The per-term arrays have to grow along with the term list. An added term gets submodel 1 and a
  // starting gamma of 0, and the zero message count shows that the addition is silent.
  EXPECT_EQ(fx.core.fit_job.term_submodels(4), 1);
  EXPECT_EQ(fx.core.fit_job.term_submodels(5), 1);
  EXPECT_EQ(t.gammas(4), 0.0);
  EXPECT_EQ(fx.errh.count, 0);

  // Already complete: nothing changes; a basis term with argument row 0 adds nothing.
  Fixture fy;
  const std::int64_t a2 = fy.variable("A", 3);
  const std::int64_t b2 = fy.variable("B", 4);
  const std::int64_t y2 = fy.variable("y", 1);
  const std::int64_t ab2 = fy.factor("A.B", 12, 0, a2, b2, 3, 4);
  const std::int64_t p0 = fy.factor("pol(y,0)", 1, 1, -7, 0, y2 - 1, 0);
  fy.terms({a2, b2, ab2, p0});
  check_for_interaction_no_main(fy.errh, fy.core);
  EXPECT_EQ(fy.core.terms.nfactp, 4);
}

TEST(CheckAndConformity, SizesOfLinkedFactors) {
  {
    Fixture fx;
    const std::int64_t a = fx.variable("A", 4);
    const std::int64_t b = fx.variable("B", 4);
    const std::int64_t link = fx.factor("and(B)", 4, 0, -12, b, 1, 0);
    fx.terms({a, link});
    // The and() term is compared with the term before it, here A, and not with its own argument B,
    // which is not in the term list. Equal sizes of 4 give just the notice that the level order is
    // assumed to match.
    check_and_conformity(fx.errh, fx.core);
    EXPECT_TRUE(fx.has_message("it is assumed that A and and(B) have the same levels in the same order", etype_notice))
        << fx.messages();
    EXPECT_FALSE(fx.has_message(" have different sizes ["));
  }
  {
    Fixture fx;
    const std::int64_t a = fx.variable("A", 4);
    const std::int64_t b = fx.variable("B", 6);
    const std::int64_t c = fx.variable("C", 5);
    const std::int64_t link = fx.factor("and(B)", 6, 0, -12, b, 1, 0);
    const std::int64_t ac = fx.factor("A.C", 20, 0, a, c, 4, 5);
    fx.terms({a, link, ac});
    check_and_conformity(fx.errh, fx.core);
    // A has 4 levels and and(B) has 6, so both take the larger size. A warning and its
    // continuation report this, and the job goes on.
    EXPECT_TRUE(fx.has_message("A and and(B) have different sizes [4 and 6]", etype_warning)) << fx.messages();
    EXPECT_TRUE(fx.has_message(
        "they should be the same size with levels in the same order, both have been reset to 6", etype_continuation));
    EXPECT_FALSE(fx.has_message("it is assumed that "));
    EXPECT_EQ(fx.core.factors.flevel(a), 6);
    EXPECT_EQ(fx.core.factors.flevel(link), 6);
    // Resizing A has to reach the interactions built on it. The left level count of A.C goes from
    // 4 to 6, so its size goes from 4 * 5 = 20 to 6 * 5 = 30.
    EXPECT_EQ(fx.core.factors.inter(inter_left_levels, ac), 6);
    EXPECT_EQ(fx.core.factors.flevel(ac), 30);
    EXPECT_FALSE(fx.errh.terminate);
  }
  {
    // A reference term of size 0 gives way to the nearest earlier term.
    Fixture fx;
    const std::int64_t a = fx.variable("A", 5);
    const std::int64_t z = fx.factor("Z", 0, 0, 1, 0, 0, 0);
    const std::int64_t link = fx.factor("and(A)", 5, 0, -12, a, 1, 0);
    fx.terms({a, z, link});
    check_and_conformity(fx.errh, fx.core);
    EXPECT_TRUE(fx.has_message("it is assumed that A and and(A)")) << fx.messages();
  }
}

TEST(CheckSelindex, CoefficientCount) {
  Fixture fx;
  const std::int64_t tr = fx.factor("Trait", 3, 0, -8, 0, 0, 0);
  const std::int64_t g = fx.variable("G", 100);
  const std::int64_t tg = fx.factor("Trait.G", 300, 0, tr, g, 3, 100);
  fx.terms({tr, g, tg});
  // The index holds the coefficient count first and the factor number second. Trait has 3 levels,
  // so 12 coefficients pass while 10 leave a remainder of 1 and stop the job.
  check_selindex(fx.errh, Array1<double>::from({12.0, double(tg)}), fx.core.factors, fx.core.terms);
  EXPECT_EQ(fx.errh.count, 0);
  check_selindex(fx.errh, Array1<double>::from({10.0, double(tg)}), fx.core.factors, fx.core.terms);
  EXPECT_TRUE(fx.has_message("the gindex coefficients (10) for Trait.G must be a multiple of 3", etype_error));
  EXPECT_TRUE(fx.errh.terminate);

  Fixture fy;
  const std::int64_t g2 = fy.variable("G", 100);
  fy.terms({g2});
  // Here the index names a plain variable with no trait part. The outcome is a notice and the job
  // continues, unlike the error for a wrong coefficient count.
  check_selindex(fy.errh, Array1<double>::from({4.0, double(g2)}), fy.core.factors, fy.core.terms);
  EXPECT_TRUE(fy.has_message("gindex ignored as G is not in the model.", etype_notice));
  EXPECT_FALSE(fy.errh.terminate);
  // An index with no factor number, and one whose number 99 lies beyond the factor table, are both
  // passed over silently. The message count therefore stays at the 1 left by the call above.
  check_selindex(fy.errh, Array1<double>::from({4.0}), fy.core.factors, fy.core.terms);
  check_selindex(fy.errh, Array1<double>::from({4.0, 99.0}), fy.core.factors, fy.core.terms);
  EXPECT_EQ(fy.errh.count, 1);

  // The fit-job stage reads the job's selection index; a job without one passes.
  check_selindex(fy.errh, fy.core);
  EXPECT_EQ(fy.errh.count, 1);
  // The overload taking the whole core reads this field. The same contents as in the direct call
  // give the same notice once more, raising the count from 1 to 2.
  fy.core.design_rows.gindex = Array1<double>::from({4.0, double(g2)});
  check_selindex(fy.errh, fy.core);
  EXPECT_EQ(fy.errh.count, 2);

  // A name kept from the option (no factor made of it then) is looked up
  // among the model's factors: found, its coefficients are checked; not
  // found, the index is ignored under the name as written.
  Fixture fz;
  const std::int64_t t3 = fz.factor("Trait", 3, 0, -8, 0, 0, 0);
  const std::int64_t g3 = fz.variable("G", 100);
  const std::int64_t t3g = fz.factor("Trait:G", 300, 0, t3, g3, 3, 100);
  fz.terms({t3, g3, t3g});
  // A zero in the second place means that no factor number was resolved, so the name in
  // gindex_term decides which factor is meant.
  fz.core.design_rows.gindex = Array1<double>::from({10.0, 0.0});
  fz.core.design_rows.gindex_term = "Trait:G";
  check_selindex(fz.errh, fz.core);
  EXPECT_TRUE(fz.has_message("the gindex coefficients (10) for Trait:G must be a multiple of 3", etype_error));
  Fixture fw;
  fw.terms({fw.variable("G", 100)});
  fw.core.design_rows.gindex = Array1<double>::from({4.0, 0.0});
  fw.core.design_rows.gindex_term = "A:B";
  check_selindex(fw.errh, fw.core);
  EXPECT_TRUE(fw.has_message("gindex ignored as A:B is not in the model.", etype_notice)) << fw.messages();
  EXPECT_FALSE(fw.errh.terminate);
}

}  // namespace
}  // namespace tarvex
