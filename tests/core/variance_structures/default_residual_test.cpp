// Default residual: one and several traits, the fixed identity trait
// structure, weights, section variances estimated from each section's own
// records, the size check made before any read, and the listing lines.
#include "variance_structures/default_residual.hpp"

#include <gtest/gtest.h>

#include "file_units.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/smtext.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The fixture owns the handler, the tables and the start values that one call works on, so each
// case builds a fresh one. args() gives back an argument set by value; a test changes the fields
// it cares about there and then reads the results from t, errh and next.
struct Residual {
  Error_handler errh;
  Variance_structure_tables t;
  Array1<double> v = Array1<double>::from({2.0, 0.5, 3.0, -0.000919191});
  i64 next = 0;
  Residual(i64 ntrt, i64 nsect) {
    t.ntrt = ntrt;
    t.nsect = nsect;
    // Several traits make the section two-dimensional, units by traits, and therefore give two
    // structures; one trait leaves the units alone.
    t.nspat = ntrt > 1 ? 2 : 1;
  }
  Not_autoar_args args(i64 ndata) {
    // next_column is tied to the member next, which is how a caller sees the column written back.
    // The fixture must therefore outlive the arguments.
    return Not_autoar_args{.n_data_values = ndata, .v = v, .residual_variance = 0.7, .structure_capacity = 8,
                           .next_column = next};
  }
};

TEST(NotAutoar, OneTraitOneSection) {
  Residual r(1, 1);
  not_autoar(r.errh, r.t, r.args(40));
  ASSERT_FALSE(r.errh.terminate);
  // next starts at 0, so the 2 can only have been written by the call.
  EXPECT_EQ(r.next, 2);
  EXPECT_EQ(r.t.ngamma, 1);
  EXPECT_EQ(r.t.struc(struc_order, 1), 40);
  EXPECT_EQ(r.t.struc(struc_class, 1), vclass_identity);
  EXPECT_EQ(r.t.struc(struc_factor, 1), 1);
  EXPECT_EQ(r.t.nrsect(nrsect_size, 1), 40);
  EXPECT_EQ(r.t.nrsect(nrsect_variance, 1), 1);
  EXPECT_EQ(r.t.nrsect(nrsect_first_structure, 1), 1);
  // Without weights the section variance starts at 1.0 and not at the 0.7 passed as residual
  // variance; the weights test below gets the 0.7.
  EXPECT_EQ(r.t.gammas(1), 1.0);
  EXPECT_EQ(r.t.gcon(1), gcon_positive);
  EXPECT_EQ(r.errh.count, 0);
}

TEST(NotAutoar, TwoTraitsAndTheFixedIdentity) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    Residual r(2, 1);
    Not_autoar_args a = r.args(100);
    a.fixed_identity_traits = fixed ? 2 : 0;
    not_autoar(r.errh, r.t, a);
    ASSERT_FALSE(r.errh.terminate);
    // The order counts units, not data values: 100 values over 2 traits leave 50.
    EXPECT_EQ(r.t.struc(struc_order, 1), 50);
    EXPECT_EQ(r.t.struc(struc_order, 2), 2);
    // An unstructured matrix of order 2 has 2 * 3 / 2 = 3 parameters. They follow the section
    // variance in position 1, so they start at 2 and the total is 4.
    EXPECT_EQ(r.t.struc(struc_nparam, 2), 3);
    EXPECT_EQ(r.t.struc(struc_class, 2), vclass_us);
    EXPECT_EQ(r.t.struc(struc_first, 2), 2);
    EXPECT_EQ(r.t.ngamma, 4);
    for (i64 q = 1; q <= 3; ++q) {
      if (fixed) {
        // Positions 2, 3 and 4 hold the lower triangle (1,1), (2,1), (2,2). Only q == 2 is off the
        // diagonal, which gives the identity 1, 0, 1.
        EXPECT_EQ(r.t.gammas(1 + q), q == 2 ? 0.0 : 1.0);
        EXPECT_EQ(r.t.gcon(1 + q), gcon_fixed);
      } else {
        // The factor is a single-precision 0.33 widened to double. A plain 0.33 differs from it by
        // about 1e-8, which EXPECT_DOUBLE_EQ would reject.
        EXPECT_DOUBLE_EQ(r.t.gammas(1 + q), double(0.33f) * r.v(q));
      }
    }
    // Start values taken from v leave one message that does not terminate; the fixed identity
    // leaves none.
    EXPECT_EQ(r.errh.count, fixed ? 0 : 1);
  }
}

TEST(NotAutoar, WeightsFixTheSectionVariance) {
  Residual r(1, 1);
  Not_autoar_args a = r.args(10);
  a.weight_column = 3;
  not_autoar(r.errh, r.t, a);
  EXPECT_EQ(r.t.struc(struc_class, 1), vclass_weights);
  EXPECT_EQ(r.t.gcon(1), gcon_fixed);
  // With weights the given variance is stored as it stands and held fixed.
  EXPECT_EQ(r.t.gammas(1), 0.7);
}

TEST(NotAutoar, SectionsTakeTheirOwnSizesAndVariances) {
  Residual r(1, 2);
  const Array1<i64> sizes = Array1<i64>::from({3, 4});
  // Records 1 to 3 belong to section 1 and records 4 to 7 to section 2. The zero and the missing
  // value drop out, so section 2 is judged on 5 and 9 alone: mean 7, variance 4, start value 0.4 *
  // 4 = 1.6.
  const Array1<double> y = Array1<double>::from({1.0, 2.0, 6.0, 0.0, 5.0, gamma_missing, 9.0});
  Not_autoar_args a = r.args(7);
  // A missing residual variance is what makes the call estimate one per section from the
  // responses.
  a.residual_variance = gamma_missing;
  a.section_sizes = &sizes;
  a.responses = &y;
  // The overall mean differs from both section means, 3 and 7, so deviations taken from it instead
  // would fail the checks below.
  a.overall_mean = 4.0;
  not_autoar(r.errh, r.t, a);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.t.nrsect(nrsect_size, 1), 3);
  EXPECT_EQ(r.t.nrsect(nrsect_size, 2), 4);
  EXPECT_EQ(r.t.struc(struc_order, 2), 4);
  // Variance (divisor j) of each section's non-zero responses, times 0.4f.
  auto var = [](std::vector<double> x) {
    double m = 0;
    for (double z : x) m += z;
    m /= static_cast<double>(x.size());
    double s = 0;
    for (double z : x) s += (z - m) * (z - m);
    return s / static_cast<double>(x.size());
  };
  // The parameter is found through the section table, so the check does not depend on where the
  // variances are placed.
  EXPECT_NEAR(r.t.gammas(r.t.nrsect(nrsect_variance, 1)), double(0.4f) * var({1, 2, 6}), 1e-12);
  EXPECT_NEAR(r.t.gammas(r.t.nrsect(nrsect_variance, 2)), double(0.4f) * var({5, 9}), 1e-12);

  // Sizes that do not cover the data stop before anything is read.
  Residual w(1, 2);
  const Array1<i64> bad = Array1<i64>::from({3, 3});
  // The residual variance stays at 0.7 and no responses are set; the sizes 3 + 3 = 6 against 7
  // values are the only thing wrong.
  Not_autoar_args b = w.args(7);
  b.section_sizes = &bad;
  not_autoar(w.errh, w.t, b);
  EXPECT_TRUE(w.errh.terminate);
  EXPECT_EQ(w.errh.message(w.errh.count).message,
            "Error structures are the wrong size, they imply 6 data cells, but the data has 7");
  // A section with a single usable response cannot give a variance.
  Residual one(1, 2);
  // Section 1 holds 1, 0, 0 and keeps one value once the zeros are dropped; section 2 keeps all
  // four of its own.
  const Array1<double> y1 = Array1<double>::from({1.0, 0.0, 0.0, 2.0, 3.0, 4.0, 5.0});
  Not_autoar_args c = one.args(7);
  c.residual_variance = gamma_missing;
  c.section_sizes = &sizes;
  c.responses = &y1;
  not_autoar(one.errh, one.t, c);
  EXPECT_TRUE(one.errh.terminate);
  EXPECT_EQ(one.errh.message(one.errh.count).message, "issue when running model checks on R structures");
}

TEST(NotAutoar, ListingLines) {
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.status = "scratch"}), fu_ok);
  Residual r(1, 2);
  const Array1<i64> sizes = Array1<i64>::from({3, 4});
  const Array1<i64> levels = Array1<i64>::from({11, 12});
  Not_autoar_args a = r.args(7);
  a.section_sizes = &sizes;
  a.listing_unit = u;
  a.label_offset = 2;
  a.label_limit = 0;
  // The listing prints these levels, 11 and 12, in place of the section numbers 1 and 2.
  a.section_levels = &levels;
  not_autoar(r.errh, r.t, a);
  ASSERT_FALSE(r.errh.terminate);
  // The unit stands at its end after writing, so it must be rewound before the lines can be read
  // back.
  fu_rewind(u);
  std::string line;
  ASSERT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, "       3 units in section  11; initial variance 0.70000    " + std::string(22, ' '));
  ASSERT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line.substr(0, 29), "       4 units in section  12");
  fu_close(u);
  // The section line of a two-dimensional section.
  ASSERT_EQ(fu_open_new_unit(u, {.status = "scratch"}), fu_ok);
  Residual two(2, 1);
  two.t.gammas = Array1<double>::from({1.5, 0.2, 0.3, 0.4, 0.0});
  // The structure table must have room for both columns before they are filled by hand.
  vst_grow_struc(two.errh, two.t, 2);
  two.t.struc(struc_order, 1) = 50;
  two.t.struc(struc_order, 2) = 2;
  // The class of structure 1 is left as the grown table has it, and the line expected below shows
  // it as ID.
  two.t.struc(struc_class, 2) = vclass_us;
  two.t.struc(struc_nparam, 2) = 3;
  Array1<std::string> names = new_variance_class_names();
  smtext(names, 12);
  prarar(u, two.t, 1, 2, 1, 1, names);
  fu_rewind(u);
  ASSERT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, " Section   1[    50 x   2] ID(  1.0000    ) x US(  1.0000    )  Variance   1.5000    ");
  fu_close(u);
}

}  // namespace
}  // namespace tarvex
