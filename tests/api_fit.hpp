// One model-fit object of the exported C interface with one dataset, for
// tests that drive whole fits: the job, the outputs as JSON and scalars, the
// message texts, and (from the object behind the handle, as the C interface
// has no solution table yet) the solutions and variance parameters by term.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fit_job/iteration_model.hpp"
#include "handle_type.hpp"
#include "tarvex_api.h"
#include "tvq_object_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex::test {

using i64 = std::int64_t;

// One model-fit object of the C interface, with one dataset.
struct Api_fit {
  void* h = nullptr;
  int status = -1;
  std::vector<double> matrix;  // the host keeps its dataset while the object lives

  // A column with levels is a factor of that many levels (codes 1..levels).
  // A variable of g > 1 columns (a "group") gives its g columns one after
  // the other in `values`; `extra` adds keys to the variable's description
  // (a variable with no values only describes).
  struct Column {
    std::string name;
    std::vector<double> values;
    int levels = 0;
    int group = 1;
    std::string extra;
  };
  explicit Api_fit(const std::vector<Column>& columns) {
    ctvq_initialise(&status, &h, "TVQ", 3);
    EXPECT_EQ(status, 0);
    const int n = static_cast<int>(columns.front().values.size()) / std::max(columns.front().group, 1);
    std::string vars;
    int width = 0;
    for (const Column& c : columns) {
      matrix.insert(matrix.end(), c.values.begin(), c.values.end());
      width += n > 0 ? static_cast<int>(c.values.size()) / n : 0;
      vars += std::string(vars.empty() ? "" : ", ") + R"({"name": ")" + c.name + "\"" +
              (c.levels > 0 ? R"(, "number_of_levels": )" + std::to_string(c.levels) : std::string()) +
              (c.group > 1 ? R"(, "group": )" + std::to_string(c.group) : std::string()) + c.extra + "}";
    }
    const std::string description = R"({"dataset": {"name": "sim", "storage_order": "so_column_major", )"
                                    R"("number_of_observations": )" +
                                    std::to_string(n) + R"(, "variables": [)" + vars + "]}}";
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), matrix.data(), n, width);
    EXPECT_EQ(status, 0) << errors();
  }
  // An object without a host dataset: the job describes its variables and
  // names a data file.
  struct No_dataset {};
  explicit Api_fit(No_dataset) {
    ctvq_initialise(&status, &h, "TVQ", 3);
    EXPECT_EQ(status, 0);
  }
  ~Api_fit() { ctvq_cleanup(&h); }

  // `extra` adds top-level members to the job (with a leading comma).
  void process(const std::string& model, const std::string& options, const std::string& extra = "") {
    const std::string job = R"({"model": )" + model + R"(, "options": )" + options + extra + "}";
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
  }

  // An output as JSON.
  std::string json(const std::string& name) {
    std::string buf(1 << 20, '\0');
    int len = static_cast<int>(buf.size());
    int st = -1;
    ctvq_output_json(&st, &h, name.c_str(), static_cast<int>(name.size()), buf.data(), &len);
    buf.resize(static_cast<std::size_t>(std::max(len, 0)));
    return buf;
  }

  std::string errors() { return json("ERROR_INFORMATION"); }

  // The string values of a table column.
  std::vector<std::string> strings(const std::string& id) {
    const std::string j = json(id);
    std::vector<std::string> out;
    const std::size_t open = j.find('[');
    const std::size_t close = j.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return out;
    for (std::size_t at = j.find('"', open); at != std::string::npos && at < close; at = j.find('"', at + 1)) {
      const std::size_t end = j.find('"', at + 1);
      out.push_back(j.substr(at + 1, end - at - 1));
      at = end;
    }
    return out;
  }

  // The texts of the messages, one a line.
  std::string messages() {
    const std::string all = errors();
    std::string out;
    const std::string key = R"("message":")";
    for (std::size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      out += all.substr(start, all.find('"', start) - start) + "\n";
    }
    return out;
  }

  // A table column (or other real output) as a vector.
  std::vector<double> real_output(const std::string& id) {
    int n = 0, st = -1;
    ctvq_output_real(&st, &h, id.c_str(), static_cast<int>(id.size()), nullptr, &n);
    std::vector<double> v(static_cast<std::size_t>(std::max(n, 0)));
    ctvq_output_real(&st, &h, id.c_str(), static_cast<int>(id.size()), v.data(), &n);
    EXPECT_EQ(st, 0) << id;
    return v;
  }

  double real_scalar(const char* name) {
    double v = 0.0;
    int st = -1;
    ctvq_output_real_scalar(&st, &h, name, static_cast<int>(std::strlen(name)), &v);
    EXPECT_EQ(st, 0) << name;
    return v;
  }

  // The solution of the named term's first equation, from the object behind
  // the handle (the C interface has no solution table yet).
  double solution(std::string_view term) { return solution(term, 1); }
  // The solution of equation k of the named term.
  double solution(std::string_view term, i64 k) {
    const Core_data* core = object_core();
    if (core == nullptr) return 0.0;
    const Array1<std::string> names = model_term_names(*core);
    i64 e = 1;
    for (i64 t = 1; t <= core->terms.nfactp; ++t) {
      if (names(t) == term) return core->fit_state.sol(e + k);
      e += core->layout.term_sizes(t);
    }
    ADD_FAILURE() << "no term " << term;
    return 0.0;
  }

  // The variance parameter of the named random term.
  double term_gamma(std::string_view term) {
    const Core_data* core = object_core();
    if (core == nullptr) return 0.0;
    const Array1<std::string> names = model_term_names(*core);
    for (i64 t = 1; t <= core->terms.nfactp; ++t)
      if (names(t) == term) return core->vstructs.gammas(core->vstructs.tyfact(t));
    ADD_FAILURE() << "no term " << term;
    return 0.0;
  }

  // The object behind the handle (a failure of the test when there is none).
  Tvq_object* object() {
    Error_handler errh;
    i64 code = 0;
    Tvq_object* obj = nullptr;
    handle_to_object(errh, h, code, &obj);
    if (obj == nullptr) ADD_FAILURE() << "no object";
    return obj;
  }

  const Core_data* object_core() {
    Tvq_object* obj = object();
    return obj == nullptr ? nullptr : &obj->core_data;
  }

  // Turns on the listing and result files through the API option, stored
  // with the object's inputs so that every later process call writes them.
  bool output_to_files() {
    const std::string text = R"({"api_options": {"output_to_file": true}})";
    int st = -1;
    ctvq_input_info(&st, &h, text.c_str(), static_cast<int>(text.size()));
    EXPECT_EQ(st, 0) << errors();
    return st == 0;
  }
};

// The first parameter of the fit's variance structure of class `vclass` and
// order `order` (the correlation of an ar1 over a factor of that many
// levels), 0 when the fit has none.
double structure_first_parameter(const Core_data& core, i64 vclass, i64 order);

// The options of a fit job: its iteration limit and a file root of its own
// under the test's temporary folder.
std::string fit_options(int maxiterations, const std::string& root);

bool has_line(const std::string& lines, const std::string& line);

}  // namespace tarvex::test
