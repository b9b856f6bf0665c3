// A small fit state built by hand for the restart and parameter file tests:
// a response y, a fixed mean mu, a random term g with one parameter, one residual section
// with its variance, and a term us(Site).Variety of two structures (a 2 x 2
// unstructured block of three parameters and an identity), with the job's
// files under a temporary folder; the records of a .veo file read and framed
// without the library's unit layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/stage_views.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_parameters/restart_files.hpp"

namespace tarvex::test {

struct Restart_state_fixture {
  Temp_dir dir;
  Error_handler errh;
  Communication comm;
  Core_data core;

  Restart_state_fixture() {
    ct_reset(comm, false);
    comm.output_to_file = true;
    Factor_tables& f = core.factors;
    f.nfact = 6;
    f.facnam.width = 48;
    f.facnam.a = Array1<std::string>::from({"y", "g", "Site", "Variety", "us(Site).Variety", "mu"});
    f.flevel = Array1<std::int64_t>::from({1, 6, 2, 4, 8, 1});
    core.terms.nfactp = 3;
    core.terms.neword = Array1<std::int64_t>::from({6, 2, 5});
    core.fit_job.nyfac = 1;
    core.fit_job.base_name = dir.file("job");
    core.layout.equation_count = 15;
    core.restart.relationship_flag = 1;
    Variance_structure_tables& vs = core.vstructs;
    vs.nstruc = 3;
    vs.ngamma = 5;
    vs.nsect = 1;
    vs.nspat = 1;
    vs.struc = Array2<std::int64_t>::sized(struc_rows, 3, 0);
    set_structure(1, 24, 0, vclass_identity, 0);
    set_structure(2, 2, 3, vclass_us, 3);
    vs.struc(struc_term_factor, 2) = 5;
    vs.struc(struc_factor, 2) = 3;
    set_structure(3, 4, 0, vclass_identity, 0);
    vs.tyfact = Array1<std::int64_t>::from({0, 1, 2 * tyfact_structure_unit + 2});
    vs.nrsect = Array2<std::int64_t>::sized(3, 1, 0);
    vs.nrsect(nrsect_size, 1) = 24;
    vs.nrsect(nrsect_variance, 1) = 2;
    vs.nrsect(nrsect_first_structure, 1) = 1;
    vs.gammas = Array1<double>::from({0.5, 1.25, 2.0, 0.3, 1.5, 0.0});
    vs.gtype = Array1<std::int64_t>::from({gtype_gamma, gtype_variance, gtype_covariance, gtype_covariance,
                                           gtype_covariance});
    vs.gcon = Array1<std::int64_t>::from({1, 1, 1, 3, 1});
    vs.glink = Array1<std::int64_t>::from({0, 0, 0, 0, 0, 0});
    core.integer_options = Array1<std::int64_t>::sized(n_integer_options, 0);
  }

  ~Restart_state_fixture() {
    for (std::int32_t unit : {unit_rsv, unit_veo_file, unit_parameter_file}) fu_close(unit);
  }

  void set_structure(std::int64_t c, std::int64_t order, std::int64_t n, std::int64_t cls, std::int64_t first) {
    Variance_structure_tables& vs = core.vstructs;
    vs.struc(struc_order, c) = order;
    vs.struc(struc_nparam, c) = n;
    vs.struc(struc_class, c) = cls;
    vs.struc(struc_first, c) = first;
  }

  std::string base() const { return dir.file("job"); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
    return out;
  }

  bool has_message(std::string_view text) const {
    for (std::int64_t i = 1; i <= errh.count; ++i)
      if (errh.message(i).message == text) return true;
    return false;
  }
};

// The records of an unformatted sequential file read straight from its
// 4-byte length markers, as 8-byte integers; false when the framing or a
// length does not fit.
bool veo_records(const std::string& bytes, std::vector<std::vector<std::int64_t>>& out);

// Records of 8-byte integers framed as the writer frames them.
std::string framed(const std::vector<std::vector<std::int64_t>>& records);

}  // namespace tarvex::test
