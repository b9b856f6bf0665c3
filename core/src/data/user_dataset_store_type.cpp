// The host's datasets: adding them with the size check, finding variables by
// name, serving their values, and the debug dumps.
#include "user_dataset_store_type.hpp"
#include "string_utilities.hpp"

#include <algorithm>
#include <cassert>

#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numeric_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// A name of blanks counts as no name. udst_find_var asks this before it dereferences the optional
// name for a message.
bool has_name(const User_dataset& d) { return d.info.name && !without_trailing_blanks(*d.info.name).empty(); }

// Width of the observation number in a dumped row, from ceil(log2 n).
std::int32_t observation_width(std::int64_t n) {
  // The loop finds the smallest bits with 2^bits >= n, and the bound of 63 keeps the shift inside
  // the signed range. For n = 1000 it stops at 10, so the width is 5. The limits match the digits
  // needed: 2^16 = 65536 has five, 2^30 = 1073741824 has ten.
  std::int64_t bits = 0;
  while (bits < 63 && (std::int64_t{1} << bits) < n) ++bits;
  if (bits <= 16) return 5;
  if (bits <= 30) return 10;
  return 20;
}

// The dataset and column of a variable, with the uniqueness check.
const User_dataset* locate(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                           const Udst_get_args& args, std::int64_t& column) {
  std::int64_t d = 0;
  bool found = false;
  // Uniqueness is checked whatever the caller asked, and an unset report_unknown becomes true. An
  // unknown name is then a terminating error raised by udst_find_var, not here.
  udst_find_var(store, errh, name, d, column,
                {.report_unknown = args.report_unknown.value_or(true), .found = &found, .check_uniqueness = true});
  // Passed on before the early return, so the caller learns of a miss as well as of a hit.
  if (args.found != nullptr) *args.found = found;
  if (!found) return nullptr;
  // The pointer leads into the store's vector, so it holds only until a dataset is added or the
  // store is reset. The getters use it at once and do not keep it.
  return &udst_dataset(store, d);
}

}  // namespace

// ---- one dataset ----

double udt_value(const User_dataset& dataset, std::int64_t i, std::int64_t j) {
  assert(dataset.data != nullptr);
  assert(i >= 1 && i <= dataset.info.number_of_observations);
  assert(j >= 1 && j <= dataset.info.number_of_variables);
  // Column order: row i, column j. Row order: row j, column i. udst_add has
  // checked that the matrix holds these rows and columns.
  const std::int64_t row = dataset.info.storage_order == so_row_major ? j : i;
  // The swap mirrors the one for the row. In row order, observation 2 of variable 1 is read from
  // row 1, column 2.
  const std::int64_t col = dataset.info.storage_order == so_row_major ? i : j;
  assert(row <= dataset.nrow && col <= dataset.ncol);
  // The matrix lies column by column, so the stride is the host's full nrow and not the described
  // number of rows. With nrow = 3, row 1 of column 2 is at offset (2 - 1) * 3 + 0 = 3.
  return dataset.data[(col - 1) * dataset.nrow + (row - 1)];
}

// Only the reference is dropped. The matrix belongs to the host and must not be freed here.
void udt_reset(User_dataset& dataset) {
  udit_reset(dataset.info);
  dataset.data = nullptr;
  dataset.nrow = 0;
  dataset.ncol = 0;
}

void udt_dump(const User_dataset& dataset, const Udt_dump_args& args) {
  // Used for the rows and the truncation line; the titles and the description are dumped without
  // it.
  const std::int32_t unit = args.unit.value_or(fu_stdout_unit);
  dump_title(args.title, {.framed = true});
  udit_dump(dataset.info, 1);
  const std::int64_t limit = args.row_limit.value_or(10);
  if (limit > 0) {
    if (dataset.data == nullptr) {
      pp_dump_character_scalar_noalloc("DAT", "<not associated>", 1);
    } else {
      const std::int64_t n = dataset.info.number_of_observations;
      const std::int64_t nv = dataset.info.number_of_variables;
      // A negative column limit is raised to 0, which leaves just the observation number in each
      // row. A limit of nv or more shows all variables.
      const std::int64_t shown =
          args.column_limit && *args.column_limit < nv ? std::max<std::int64_t>(0, *args.column_limit) : nv;
      // By Fortran's format rules the group of ten is used again when more values follow, so an
      // eleventh variable starts a new line without an observation number.
      const std::string format = "(I" + std::to_string(observation_width(n)) + ",10(1X,E11.4))";
      auto write_row = [&](std::int64_t i) {
        std::vector<Fortran_value> items;
        items.reserve(static_cast<std::size_t>(shown + 1));
        items.emplace_back(i);
        for (std::int64_t j = 1; j <= shown; ++j) items.emplace_back(udt_value(dataset, i, j));
        fu_write_formatted(unit, format, items);
      };
      if (n <= limit) {
        for (std::int64_t i = 1; i <= n; ++i) write_row(i);
      } else {
        // The halves cannot overlap, because n > limit >= 2 * half. With limit 10 and n = 25, rows
        // 1 to 5 and 21 to 25 are written. An odd limit loses one row: 7 gives three and three,
        // and 1 gives the truncation line alone.
        const std::int64_t half = limit / 2;
        for (std::int64_t i = 1; i <= half; ++i) write_row(i);
        fu_write_text(unit, " ... <truncated> ...");
        for (std::int64_t i = n - half + 1; i <= n; ++i) write_row(i);
      }
    }
  }
  dump_title(args.title, {.framed = true, .closing = true});
}

// ---- the store ----

void udst_add(User_dataset_store& store, Error_handler& errh, std::string_view description, const double* data,
              std::int64_t nrow, std::int64_t ncol, std::int64_t* count) {
  Frame frame(errh, "UDST_ADD");
  // Set before anything can fail, so that each early return leaves the caller with the unchanged
  // number of datasets.
  if (count != nullptr) *count = udst_size(store);
  User_dataset dataset;
  udit_from_jstr(dataset.info, errh, description);
  if (errh.terminate) return;

  const User_dataset_info& info = dataset.info;
  const bool by_rows = info.storage_order == so_row_major;
  // Any order other than so_row_major, so_unknown included, is taken as column order. 100
  // observations of 3 variables need at least 3 x 100 by rows and 100 x 3 otherwise.
  const std::int64_t r = by_rows ? info.number_of_variables : info.number_of_observations;
  const std::int64_t c = by_rows ? info.number_of_observations : info.number_of_variables;
  // A larger matrix is accepted, since udt_value steps by the real nrow and reads just the
  // described part.
  if (nrow < r || ncol < c) {
    eht_add_code(errh, ehc_too_small,
                 "supplied data is too small, it is (" + to_string_integer_i8b(nrow) + " x " +
                     to_string_integer_i8b(ncol) + "), was expecting at least (" + to_string_integer_i8b(r) + " x " +
                     to_string_integer_i8b(c) + ")");
    return;
  }
  if (data == nullptr) {
    eht_add_code(errh, ehc_invalid_input, "no data values were supplied with the dataset description");
    return;
  }
  // The reference and the real dimensions are attached only after every check has passed. The
  // dataset is a local until then, so a failed add has nothing to undo in the store.
  dataset.data = data;
  dataset.nrow = nrow;
  dataset.ncol = ncol;
  // Growing the vector may move the datasets, so references obtained earlier from udst_dataset
  // must not be used after an add.
  store.datasets.push_back(std::move(dataset));
  if (count != nullptr) *count = udst_size(store);
}

std::int64_t udst_size(const User_dataset_store& store) { return static_cast<std::int64_t>(store.datasets.size()); }

const User_dataset& udst_dataset(const User_dataset_store& store, std::int64_t i) {
  assert(i >= 1 && i <= udst_size(store));
  return store.datasets[static_cast<std::size_t>(i - 1)];
}

void udst_reset(User_dataset_store& store) {
  // The element resets drop the host references first; clear and shrink_to_fit then give up the
  // entries and ask for their memory back.
  for (User_dataset& d : store.datasets) udt_reset(d);
  store.datasets.clear();
  store.datasets.shrink_to_fit();
}

void udst_find_var(const User_dataset_store& store, Error_handler& errh, std::string_view name, std::int64_t& dataset,
                   std::int64_t& column, const Udst_find_args& args) {
  Frame frame(errh, "UDST_FIND_VAR");
  const bool unique = args.check_uniqueness.value_or(true);
  // Both outputs are cleared first, because the loop uses dataset == 0 to mean that no holder has
  // been found yet.
  dataset = 0;
  column = 0;
  for (std::int64_t d = 1; d <= udst_size(store); ++d) {
    const User_dataset& here = udst_dataset(store, d);
    // A result of 1 may also mean that the name is the dataset's own, so a dataset name stands for
    // its first variable and can clash with a variable elsewhere.
    const std::int64_t j = udit_find_var(here.info, name);
    if (j == 0) continue;
    if (dataset == 0) {
      dataset = d;
      column = j;
      if (!unique) break;
      // With the uniqueness check on, the search goes on just to learn whether a second dataset
      // has the name.
      continue;
    }
    // A second dataset has the name: warn once and keep the first.
    const User_dataset& first = udst_dataset(store, dataset);
    eht_add(errh, "the variable " + std::string(without_trailing_blanks(name)) + " is not unique", etype_warning);
    if (has_name(first) && has_name(here)) {
      eht_add(errh,
              "it appears in datasets " + std::string(without_trailing_blanks(*first.info.name)) + " and " +
                  std::string(without_trailing_blanks(*here.info.name)),
              etype_continuation);
    }
    // This line needs the first name alone, so it can appear even when the line naming both
    // datasets was left out.
    if (has_name(first)) {
      eht_add(errh, "the variable from " + std::string(without_trailing_blanks(*first.info.name)) + " will be used",
              etype_continuation);
    }
    // Stopping at the second holder gives at most one warning per lookup, however many datasets
    // share the name.
    break;
  }
  if (args.found != nullptr) *args.found = dataset > 0;
  // With report_unknown false a miss is silent, and the caller must look at found or at the zero
  // positions.
  if (dataset == 0 && args.report_unknown.value_or(true)) {
    eht_add(errh, {.message = "the variable " + std::string(without_trailing_blanks(name)) + " is unknown",
                   .etype = etype_error,
                   .terminate = true});
  }
}

void udst_get_value_real_wp(const User_dataset_store& store, Error_handler& errh, std::string_view name, double& value,
                            const Udst_get_args& args) {
  Frame frame(errh, "UDST_GET_VALUE_REAL_WP");
  std::int64_t j = 0;
  const User_dataset* d = locate(store, errh, name, args, j);
  // A scalar takes observation 1 of the column, however many observations the dataset has.
  if (d != nullptr) value = udt_value(*d, 1, j);
}

void udst_get_value_integer(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                            std::int64_t& value, const Udst_get_args& args) {
  Frame frame(errh, "UDST_GET_VALUE_INTEGER");
  std::int64_t j = 0;
  const User_dataset* d = locate(store, errh, name, args, j);
  if (d != nullptr) value = to_nint(udt_value(*d, 1, j));
}

namespace {

// The values of the named variable, one per observation, each converted by
// `convert` (inside the caller's frame).
template <class T, class Convert>
void variable_values(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                     Array1<T>& values, const Udst_get_args& args, Convert convert) {
  std::int64_t j = 0;
  const User_dataset* d = locate(store, errh, name, args, j);
  if (d == nullptr) return;
  const std::int64_t n = d->info.number_of_observations;
  // The test for an allocated output comes first, so an existing array is never reallocated. Both
  // cases are reported as the same allocation failure.
  if (values.allocated() || !values.try_allocate(1, n)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  for (std::int64_t i = 1; i <= n; ++i) values(i) = convert(udt_value(*d, i, j));
}

}  // namespace

void udst_get_value_real_wp_1d(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                               Array1<double>& values, const Udst_get_args& args) {
  Frame frame(errh, "UDST_GET_VALUE_REAL_WP_1D");
  variable_values(store, errh, name, values, args, [](double x) { return x; });
}

void udst_get_value_integer_1d(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                               Array1<std::int64_t>& values, const Udst_get_args& args) {
  Frame frame(errh, "UDST_GET_VALUE_INTEGER_1D");
  variable_values(store, errh, name, values, args, [](double x) { return to_nint(x); });
}

void udst_get_value_real_wp_2d(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                               Array2<double>& values, const Udst_get_args& args) {
  Frame frame(errh, "UDST_GET_VALUE_REAL_WP_2D");
  std::int64_t j = 0;
  const User_dataset* d = locate(store, errh, name, args, j);
  if (d == nullptr) return;
  const std::int64_t n = d->info.number_of_observations;
  // The named variable and all those after it are taken. With 5 variables and j = 3, m is 3 and
  // the result holds variables 3, 4 and 5. The dataset's own name gives j = 1 and so the whole
  // matrix.
  const std::int64_t m = d->info.number_of_variables - j + 1;
  if (values.allocated() || !values.try_allocate(1, n, 1, m)) {
    eht_add_alloc_fail(errh, n * m);
    return;
  }
  for (std::int64_t k = 1; k <= m; ++k)
    for (std::int64_t i = 1; i <= n; ++i) values(i, k) = udt_value(*d, i, j + k - 1);
}

void udst_get_value_logical(const User_dataset_store&, Error_handler& errh, std::string_view, bool& value,
                            const Udst_get_args& args) {
  Frame frame(errh, "UDST_GET_VALUE_LOGICAL");
  // Neither the store nor the name is looked at, and report_unknown does not silence the error.
  value = false;
  if (args.found != nullptr) *args.found = false;
  eht_add_code(errh, ehc_not_implemented);
}

void udst_dump(const User_dataset_store& store, const Udst_dump_args& args) {
  dump_title(args.title, {.framed = true});
  pp_dump_integer_i8b_scalar("Number of dataset", udst_size(store), 1);
  for (std::int64_t i = 1; i <= udst_size(store); ++i) {
    const std::string title = "Dataset " + to_string_integer_i8b(i);
    // Unset options are handed on unset, so udt_dump's own defaults apply to each dataset.
    udt_dump(udst_dataset(store, i),
             {.unit = args.unit, .title = title, .row_limit = args.row_limit, .column_limit = args.column_limit});
  }
  dump_title(args.title, {.framed = true, .closing = true});
}

// ---- the getters' view of the store ----

void User_dataset_store::get_value_logical(Error_handler& errh, std::string_view name, bool& value) const {
  // None of these overrides passes arguments, so a name that is not found ends in a terminating
  // error and a repeated one in a warning.
  udst_get_value_logical(*this, errh, name, value);
}
void User_dataset_store::get_value_integer(Error_handler& errh, std::string_view name, std::int64_t& value) const {
  udst_get_value_integer(*this, errh, name, value);
}
void User_dataset_store::get_value_real_wp(Error_handler& errh, std::string_view name, double& value) const {
  udst_get_value_real_wp(*this, errh, name, value);
}
void User_dataset_store::get_value_integer_1d(Error_handler& errh, std::string_view name,
                                              Array1<std::int64_t>& values) const {
  udst_get_value_integer_1d(*this, errh, name, values);
}
void User_dataset_store::get_value_real_wp_1d(Error_handler& errh, std::string_view name,
                                              Array1<double>& values) const {
  udst_get_value_real_wp_1d(*this, errh, name, values);
}
void User_dataset_store::get_value_real_wp_2d(Error_handler& errh, std::string_view name,
                                              Array2<double>& values) const {
  udst_get_value_real_wp_2d(*this, errh, name, values);
}

}  // namespace tarvex
