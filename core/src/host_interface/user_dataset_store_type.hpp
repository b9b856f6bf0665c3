// The host's datasets of a model-fit object: each a description and a
// reference to the host's real matrix (never a copy; the host keeps the
// matrix valid and unchanged until the object is cleaned up), in the order
// they were added. Datasets stay until the object is cleaned up.
//
// This module holds the store, the adding of a dataset, its size and reset;
// the variable lookups and value getters are added with the getters that
// read dataset variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "user_dataset_info_type.hpp"

namespace tarvex {

struct User_dataset {
  User_dataset_info info;
  const double* data = nullptr;  // the host's matrix, nrow x ncol, column by column; not owned
  std::int64_t nrow = 0;
  std::int64_t ncol = 0;
};

struct User_dataset_store {
  std::vector<User_dataset> datasets;  // positions 1..n in adding order
};

// Frame "UDST_ADD". Appends a dataset read from the description; the matrix
// is referenced only when the description was read. `count` receives the
// number of datasets, also when the call fails.
void udst_add(User_dataset_store& store, Error_handler& errh, std::string_view description, const double* data,
              std::int64_t nrow, std::int64_t ncol, std::int64_t* count = nullptr);
std::int64_t udst_size(const User_dataset_store& store);
// Dataset i, counted from 1 (1 <= i <= udst_size).
const User_dataset& udst_dataset(const User_dataset_store& store, std::int64_t i);
void udst_reset(User_dataset_store& store);

}  // namespace tarvex
