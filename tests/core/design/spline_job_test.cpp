// A smoothing spline in a whole job: the fixed linear part x and the
// random spline spl(x) of a host dataset pass the model parse, the term
// set-up, the design rows and the structure set-up, up to the iteration.
// The spline columns of every design row equal the natural cubic spline
// basis of the data-point knots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fit_job/set_up_only.hpp"
#include "design/spline.hpp"
#include "design_fixture.hpp"
#include "fit_job/fit_job.hpp"
#include "data/user_dataset_store_type.hpp"
#include "json_value.hpp"

namespace tarvex {
namespace {

TEST(SplineJob, RandomSplineWithItsLinearPartReachesTheIteration) {
  const std::vector<double> y{3.1, 2.4, 5.0, 6.2, 4.4, 7.9, 8.1, 6.5};
  const std::vector<double> x{1.0, 2.0, 3.0, 4.0, 5.0, 6.5, 8.0, 9.0};
  std::vector<double> matrix = y;
  matrix.insert(matrix.end(), x.begin(), x.end());
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  std::string root_work = "trial.dat";
  Error_handler setup;
  udst_add(core.datasets, setup,
           R"({"dataset": {"name": "trial", "storage_order": "so_column_major", "number_of_observations": 8,
               "variables": [{"name": "y"}, {"name": "x"}]}})",
           matrix.data(), 8, 2);
  ASSERT_EQ(setup.count, 0);
  ct_reset(comm, false);
  cdt_initialise(core, setup);
  Json_context json;
  Json_tree root = json_parse(json, R"J({"dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "x"}]},
      "model": {"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": [{"name": "spl", "arguments": ["x"]}]}}})J");
  ASSERT_NE(root, nullptr) << json.error_message;
  const Fit_job_stages stages = test::set_up_only();
  aidata_body(errh, comm, json, root.get(), core, store,
              {.job_root = "trial.dat", .header = "XXXX", .version = "1", .job_root_work = &root_work,
               .stages = &stages});
  std::string texts;
  for (std::int64_t i = 1; i <= errh.count; ++i) texts += errh.message(i).message + "\n";
  ASSERT_FALSE(errh.terminate) << texts;

  const Factor_tables& t = core.factors;
  std::int64_t spl = 0;
  for (std::int64_t k = 1; k <= t.nfact; ++k)
    if (without_trailing_blanks(t.facnam.a(k)) == "spl(x)") spl = k;
  ASSERT_NE(spl, 0) << texts;
  // Eight distinct values, all of them knots (fewer than the 50 knots asked
  // for by default): six columns.
  EXPECT_EQ(t.flevel(spl), 6);
  const double scale = 9.0 / 8.0;
  std::vector<double> knots = x;
  for (double& v : knots) v *= scale;
  std::vector<double> basis;
  Error_handler fresh;
  eht_initialise(fresh);
  ASSERT_TRUE(cubic_spline_basis(fresh, knots, knots, basis));
  // The spline's block in the design rows: after the response and the fixed terms.
  const Design_rows& d = core.design_rows;
  ASSERT_EQ(d.n_rows, 8);
  std::int64_t offset = 1;
  for (std::int64_t i = 1; i <= core.terms.nfactp && core.terms.neword(i) != spl; ++i)
    offset += t.flevel(core.terms.neword(i));
  for (std::int64_t r = 1; r <= 8; ++r) {
    std::vector<double> dense(static_cast<std::size_t>(d.n_columns + 1), 0.0);
    const std::int64_t e = r < d.n_rows ? d.rows.row_start(r + 1) : d.rows.nentries;
    for (std::int64_t i = d.rows.row_start(r) + 1; i <= e; ++i)
      dense[static_cast<std::size_t>(d.rows.columns(i))] += d.rows.values(i);
    // Row order may follow the residual sort; identify the record by its response.
    std::size_t rec = 0;
    while (rec < y.size() && y[rec] != dense[1]) ++rec;
    ASSERT_LT(rec, y.size());
    for (std::int64_t j = 1; j <= 6; ++j)
      EXPECT_NEAR(dense[static_cast<std::size_t>(offset + j)], basis[rec * 6 + static_cast<std::size_t>(j - 1)], 1e-12)
          << r << " " << j;
  }
}

}  // namespace
}  // namespace tarvex
