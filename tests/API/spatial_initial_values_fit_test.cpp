// Start values of a two-coordinate spatial structure, through the C
// interface, by the two ways a user gives them: "values" on the first
// coordinate of sph(lat, lon), and a top-level "initial_values" element that
// names the parameter by the label the results report (TABLE_VARCOMP). With
// the range held ("F"), both fits keep it at the given value and are the same
// fit; the labels of the start values are those of the results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

struct Field {
  std::vector<double> y, lat, lon;
};

// 36 points of a 6 x 6 grid, two records each.
Field field() {
  test::Portable_random r{77};
  Field d;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 2; ++k) {
        d.lat.push_back(10 + 3 * i);
        d.lon.push_back(20 + 4 * j);
        d.y.push_back(r.normal() + 0.1 * i);
      }
  return d;
}

double spatial_range(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_spatial) return vs.gammas(vs.struc(struc_first, j));
  return 0.0;
}

TEST(SpatialInitialValuesFit, TheRangeIsSetOnTheFirstCoordinateOrByItsReportedLabel) {
  const Field d = field();
  const std::string label = "sph(fac(lat,lon))!fac(lat,lon)!SPH_r";
  struct Route {
    const char* name;
    std::string model;
    std::string extra;
  };
  const std::vector<Route> routes = {
      {"values on the first coordinate",
       R"J({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "sph", "arguments": )J"
       R"J([{"term_name": "lat", "values": [8], "ps_constraints": "F"}, "lon"]}]}})J",
       ""},
      {"initial_values by the reported label", R"J({"response": "y", "fixed": "mu", "random": "sph(lat, lon)"})J",
       R"J(, "initial_values": [{"term": ")J" + label + R"J(", "value": 8, "constraint": "F"}])J"},
  };
  std::vector<double> logl, sigma2;
  for (const Route& c : routes) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"lat", d.lat}, {"lon", d.lon}});
    fit.process(c.model, test::fit_options(40, "spatial_init"), c.extra);
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(spatial_range(*core), 8.0);
    EXPECT_EQ(fit.json("TABLE_INITVALS:LABELS"),
              R"({"LABELS":["Residual!SCA_V",")" + label + R"(","sph(fac(lat,lon))!fac(lat,lon)!SPH_G"]})" +
                  std::string(1, '\0'));
    const std::string varcomp = fit.json("TABLE_VARCOMP:LABEL");
    EXPECT_NE(varcomp.find("\"" + label + "\""), std::string::npos) << varcomp;
    logl.push_back(fit.real_scalar("SCALAR_LOGLIK"));
    sigma2.push_back(core->fit_state.sigma2);
  }
  ASSERT_EQ(logl.size(), 2u);
  EXPECT_EQ(logl[0], logl[1]);
  EXPECT_EQ(sigma2[0], sigma2[1]);
}

}  // namespace
}  // namespace tarvex
