// The host's datasets of a model-fit object: each a description and a
// reference to the host's real matrix, in the order they were added. The
// matrix is never copied: the host keeps it valid and unchanged until the
// object is cleaned up. Datasets stay across process calls.
//
// A dataset is kept only when its description was read and the matrix is at
// least as large as described; a failed add leaves no entry, so every dataset
// a lookup can reach has its data. Values are read only from the described
// part of the matrix (observations 1..n, variables 1..number_of_variables),
// however much larger the matrix is.
//
// The store serves the typed JSON getters: a text where a value is expected
// may name a dataset variable, whose values are then used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "lbound_array.hpp"
#include "user_dataset_info_type.hpp"

namespace tarvex {

struct User_dataset {
  User_dataset_info info;
  const double* data = nullptr;  // the host's matrix, nrow x ncol, column by column; not owned
  std::int64_t nrow = 0;
  std::int64_t ncol = 0;
};

// The value of variable j in observation i (1 <= i <= observations,
// 1 <= j <= variables), wherever the storage order puts it.
double udt_value(const User_dataset& dataset, std::int64_t i, std::int64_t j);

void udt_reset(User_dataset& dataset);

struct Udt_dump_args {
  std::optional<std::int32_t> unit;        // where the rows go; default 6
  std::optional<std::string_view> title;
  std::optional<std::int64_t> row_limit;   // default 10; 0 or less: no rows
  std::optional<std::int64_t> column_limit;  // default all variables
};
// The description and, with a positive row limit, the observations: all of
// them up to the limit, else the first and last half of the limit around a
// truncation line.
void udt_dump(const User_dataset& dataset, const Udt_dump_args& args = {});

class User_dataset_store : public Dataset_variable_source {
 public:
  std::vector<User_dataset> datasets;  // positions 1..n in adding order

  void get_value_logical(Error_handler& errh, std::string_view name, bool& value) const override;
  void get_value_integer(Error_handler& errh, std::string_view name, std::int64_t& value) const override;
  void get_value_real_wp(Error_handler& errh, std::string_view name, double& value) const override;
  void get_value_integer_1d(Error_handler& errh, std::string_view name, Array1<std::int64_t>& values) const override;
  void get_value_real_wp_1d(Error_handler& errh, std::string_view name, Array1<double>& values) const override;
  void get_value_real_wp_2d(Error_handler& errh, std::string_view name, Array2<double>& values) const override;
};

// Frame "UDST_ADD". Reads the description and, when the matrix is at least
// as large as described (rows x columns: observations x variables in column
// order, variables x observations in row order), appends the dataset with a
// reference to the matrix. On any failure nothing is appended. `count`
// receives the number of datasets, also when the call fails.
void udst_add(User_dataset_store& store, Error_handler& errh, std::string_view description, const double* data,
              std::int64_t nrow, std::int64_t ncol, std::int64_t* count = nullptr);
std::int64_t udst_size(const User_dataset_store& store);
// Dataset i, counted from 1 (1 <= i <= udst_size).
const User_dataset& udst_dataset(const User_dataset_store& store, std::int64_t i);
// Releases every dataset (the host's matrices are not touched).
void udst_reset(User_dataset_store& store);

struct Udst_find_args {
  std::optional<bool> report_unknown;     // default true: an unknown name is a terminating error
  bool* found = nullptr;                  // out
  std::optional<bool> check_uniqueness;   // default true: warn when a second dataset has the name
};
// Frame "UDST_FIND_VAR". The first dataset holding the variable gives its
// position and the variable's column (both 0 when none does).
void udst_find_var(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                   std::int64_t& dataset, std::int64_t& column, const Udst_find_args& args = {});

struct Udst_get_args {
  bool* found = nullptr;                // out
  std::optional<bool> report_unknown;   // default true
};
// The getters of a named variable (found with the uniqueness check). When the
// name is not found the value is left unchanged. Vectors and matrices are
// created by the getter: given an output that is already allocated, or when
// the memory cannot be had, they report code -999 with the size asked for.
//
// Observation 1's value; rounded to the nearest integer (halves away from
// zero) within the 4-byte range.
void udst_get_value_real_wp(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                            double& value, const Udst_get_args& args = {});
void udst_get_value_integer(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                            std::int64_t& value, const Udst_get_args& args = {});
// The number_of_observations values, as they are or rounded.
void udst_get_value_real_wp_1d(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                               Array1<double>& values, const Udst_get_args& args = {});
void udst_get_value_integer_1d(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                               Array1<std::int64_t>& values, const Udst_get_args& args = {});
// Observations by variables j..number_of_variables, j the named variable.
void udst_get_value_real_wp_2d(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                               Array2<double>& values, const Udst_get_args& args = {});
// A variable cannot stand for a logical: false and a terminating error (code 4).
void udst_get_value_logical(const User_dataset_store& store, Error_handler& errh, std::string_view name,
                            bool& value, const Udst_get_args& args = {});

struct Udst_dump_args {
  std::optional<std::int32_t> unit;
  std::optional<std::string_view> title;
  std::optional<std::int64_t> row_limit;
  std::optional<std::int64_t> column_limit;
};
void udst_dump(const User_dataset_store& store, const Udst_dump_args& args = {});

}  // namespace tarvex
