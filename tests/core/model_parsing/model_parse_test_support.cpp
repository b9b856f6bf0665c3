// Bodies of the helpers declared in model_parse_test_support.hpp.
#include "model_parse_test_support.hpp"

namespace tarvex::test {

// Builds factor tables by hand for the model-parse tests and checks what a parse appended to them.
// data_variables fills the leading rows, numbered from 1, and keeps a running column offset;
// expect_rows later reads rows back through row_of, starting at whatever factor the test names.
// The remaining helpers turn a handler's messages into plain strings and set up the two host
// settings.
Factor_tables data_variables(const std::vector<Data_variable>& vars) {
  Error_handler errh;
  Factor_tables t;
  reallocate_factor_information(errh, static_cast<std::int64_t>(vars.size()), t);
  std::int64_t offset = 0;
  for (const Data_variable& v : vars) {
    const std::int64_t f = ++t.nfact;
    std::string name = v.name;
    // The name column has a fixed width, so the name is padded with blanks, or cut if longer;
    // row_of strips the padding again.
    name.resize(static_cast<std::size_t>(t.facnam.width), ' ');
    t.facnam.a.set(f, name);
    t.nlev(f) = v.columns;
    if (v.levels < 0) {
      t.flevel(f) = -1;
      t.inter(inter_code, f) = -1;
      t.inter(inter_link, f) = -1;
      t.inter(inter_argument, f) = 1;
    } else {
      // A variate counts as one level per column: 0 levels over 91 columns gives 91.
      t.flevel(f) = (v.levels == 0 ? 1 : v.levels) * v.columns;
      t.inter(inter_code, f) = v.levels;
    }
    t.inter(inter_column, f) = offset;
    t.facflg(f) = 1;
    offset += v.columns;
  }
  return t;
}

Factor_row row_of(const Factor_tables& t, std::int64_t f) {
  return {std::string(without_trailing_blanks(t.facnam.a(f))), t.flevel(f), t.nlev(f), inter_row(t, f)};
}

void expect_rows(const Factor_tables& t, std::int64_t first, const std::vector<Factor_row>& rows) {
  // Stops before the loop could read rows past nfact; surplus rows are left to the next check.
  ASSERT_GE(t.nfact, first - 1 + static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(t.nfact, first - 1 + static_cast<std::int64_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t f = first + static_cast<std::int64_t>(i);
    SCOPED_TRACE("factor " + std::to_string(f));
    const Factor_row got = row_of(t, f);
    EXPECT_EQ(got.name, rows[i].name);
    EXPECT_EQ(got.flevel, rows[i].flevel);
    EXPECT_EQ(got.nlev, rows[i].nlev);
    EXPECT_EQ(got.inter, rows[i].inter);
  }
}

std::vector<std::string> texts(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

Communication host_flavour() {
  Communication c;
  ct_reset(c, false);
  return c;
}

Communication standalone_flavour() {
  Communication c;
  ct_reset(c, true);
  return c;
}

}  // namespace tarvex::test
