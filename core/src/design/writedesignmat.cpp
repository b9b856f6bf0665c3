// writedesignmat: the design rows written densely to "<base>.des", one line
// per row with every column, zeros included: "(F13.7)" fields, or "(G14.5)"
// fields for a row holding a value that F13.7 cannot show (|x| of 1e5 or
// more, or a non-zero |x| below 1e-7). The file is the job's own result: an
// earlier one of the same name is replaced. A note names the file.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void writedesignmat(Error_handler& errh, const Design_rows& rows, std::string_view base_name) {
  Frame frame(errh, "WRITEDESIGNMAT");
  const Design_mtx& d = rows.rows;
  const std::int64_t n = rows.n_columns;
  if (!d.is_setup || n < 1) return;
  const std::string file = std::string(base_name) + ".des";
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .action = "write"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open the design matrix file " + file, .etype = etype_error,
                   .terminate = true});
    return;
  }
  std::vector<double> dense(static_cast<std::size_t>(n), 0.0);
  std::vector<Fortran_value> items(static_cast<std::size_t>(n));
  const std::string fixed = concat({"(", std::to_string(n), "F13.7)"});
  const std::string general = concat({"(", std::to_string(n), "G14.5)"});
  bool failed = false;
  for (std::int64_t r = 1; r <= rows.n_rows && !failed; ++r) {
    std::fill(dense.begin(), dense.end(), 0.0);
    const std::int64_t end = r < rows.n_rows ? d.row_start(r + 1) : d.nentries;
    for (std::int64_t i = d.row_start(r) + 1; i <= end; ++i) {
      const std::int64_t c = d.columns(i);
      if (c >= 1 && c <= n) dense[static_cast<std::size_t>(c - 1)] += d.values(i);
    }
    bool fits = true;
    for (std::int64_t j = 0; j < n; ++j) {
      const double x = std::abs(dense[static_cast<std::size_t>(j)]);
      if (x >= 1e5 || (x != 0.0 && x < 1e-7)) fits = false;
      items[static_cast<std::size_t>(j)] = dense[static_cast<std::size_t>(j)];
    }
    failed = fu_write_formatted(unit, fits ? fixed : general, items) != fu_ok;
  }
  fu_close(unit);
  if (failed) {
    eht_add(errh, {.message = "unable to write the design matrix file " + file, .etype = etype_error,
                   .terminate = true});
    return;
  }
  eht_add(errh, {.message = "design matrix written to " + file, .etype = etype_note});
}

}  // namespace tarvex
