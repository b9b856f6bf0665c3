// Typed access to JSON values: every reader of the job JSON fetches its
// logicals, texts, integers, reals, vectors and matrices through these
// getters, on a node or by key below a parent.
//
// The same rules hold everywhere: a scalar may be given as an array (its
// first element counts); the string "NoValueSupplied" stands for a value the
// user left out; numbers may come as numeric strings; and, when the caller
// passes the host's dataset store, a string names a dataset variable whose
// values are used. A value that does not fit is reported through
// report_json_error (code 1003, terminating) with the member's location; an
// integer outside the range of the requested integer kind is such a value.
// Every getter enters its frame and ends with parse_any_json_errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "string_array_type.hpp"

namespace tarvex {

// What the getters need of the host's dataset store: the values of a named
// variable. Each reports an unknown name as a terminating error and leaves
// the value unchanged; integers come rounded (halves away from zero) within
// the 4-byte range; vectors and matrices are created by the call.
class Dataset_variable_source {
 public:
  virtual ~Dataset_variable_source() = default;
  virtual void get_value_logical(Error_handler& errh, std::string_view name, bool& value) const = 0;
  virtual void get_value_integer(Error_handler& errh, std::string_view name, std::int64_t& value) const = 0;
  virtual void get_value_real_wp(Error_handler& errh, std::string_view name, double& value) const = 0;
  virtual void get_value_integer_1d(Error_handler& errh, std::string_view name,
                                    Array1<std::int64_t>& values) const = 0;
  virtual void get_value_real_wp_1d(Error_handler& errh, std::string_view name, Array1<double>& values) const = 0;
  virtual void get_value_real_wp_2d(Error_handler& errh, std::string_view name, Array2<double>& values) const = 0;
};

inline constexpr std::string_view no_value_supplied = "NoValueSupplied";

// Optional arguments of the on-node scalar getters. The logical getter reads
// only `store`; the string getter only `replacement` and `replaced`.
template <class T>
struct Jptr_scalar_args {
  std::optional<T> replacement;  // used for "NoValueSupplied"
  bool* replaced = nullptr;      // out: the replacement was used
  std::optional<std::int32_t> id;
  const Dataset_variable_source* store = nullptr;
  std::optional<bool> exact_kind;  // integers: only an integer node is accepted
};

// Optional arguments of the by-key scalar getters (no id).
template <class T>
struct Jptr_scalar_by_key_args {
  std::optional<T> replacement;
  std::optional<T> default_value;  // the output takes it first
  bool* found = nullptr;           // out: the key was present
  bool* replaced = nullptr;
  std::optional<std::int64_t> index;  // element of an array parent to search, default 1
  Json_value** child = nullptr;       // out: the member read, or nullptr
  const Dataset_variable_source* store = nullptr;
  std::optional<bool> exact_kind;
};

struct Jptr_array_args {
  std::optional<std::int64_t> exact_size;
  std::optional<std::int64_t> maximum_size;  // only when no exact size is given
  const Dataset_variable_source* store = nullptr;
  std::optional<bool> exact_kind;  // integer arrays: default true
};

template <class A>
struct Jptr_array_by_key_args {
  const A* default_array = nullptr;  // copied to the output when the key is absent
  bool* found = nullptr;
  std::optional<std::int64_t> exact_size;
  std::optional<std::int64_t> index;
  Json_value** child = nullptr;
  const Dataset_variable_source* store = nullptr;
  std::optional<bool> exact_kind;
};

struct Jptr_matrix_by_key_args {
  bool* found = nullptr;
  std::optional<std::int64_t> index;
  Json_value** child = nullptr;
  const Dataset_variable_source* store = nullptr;
};

// The node to search below a parent: the parent itself, or element `index`
// (default 1) of an array parent; nullptr for an empty array. An index
// outside 1..n is an internal error (type 999). Frame
// "ALLOW_FOR_SEARCHING_ARRAY_NODE".
void allow_for_searching_array_node(Error_handler& errh, Json_context& json, const Json_value* node,
                                    const Json_value*& picked, std::optional<std::int64_t> index = std::nullopt);

// ---- scalars on a node ----

void get_value_from_jptr_logical(Error_handler& errh, Json_context& json, const Json_value* node, bool& value,
                                 const Jptr_scalar_args<bool>& args = {});
void get_value_from_jptr_string(Error_handler& errh, Json_context& json, const Json_value* node,
                                std::string& value, const Jptr_scalar_args<std::string>& args = {});
void get_value_from_jptr_integer_i4b(Error_handler& errh, Json_context& json, const Json_value* node,
                                     std::int32_t& value, const Jptr_scalar_args<std::int32_t>& args = {});
void get_value_from_jptr_integer_i8b(Error_handler& errh, Json_context& json, const Json_value* node,
                                     std::int64_t& value, const Jptr_scalar_args<std::int64_t>& args = {});
void get_value_from_jptr_real_wp(Error_handler& errh, Json_context& json, const Json_value* node, double& value,
                                 const Jptr_scalar_args<double>& args = {});

// ---- scalars by key ----

void get_value_from_jptr_logical_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                        std::string_view key, bool& value,
                                        const Jptr_scalar_by_key_args<bool>& args = {});
void get_value_from_jptr_string_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                       std::string_view key, std::string& value,
                                       const Jptr_scalar_by_key_args<std::string>& args = {});
void get_value_from_jptr_integer_i4b_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                            std::string_view key, std::int32_t& value,
                                            const Jptr_scalar_by_key_args<std::int32_t>& args = {});
void get_value_from_jptr_integer_i8b_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                            std::string_view key, std::int64_t& value,
                                            const Jptr_scalar_by_key_args<std::int64_t>& args = {});
void get_value_from_jptr_real_wp_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                        std::string_view key, double& value,
                                        const Jptr_scalar_by_key_args<double>& args = {});

// ---- arrays and the matrix on a node ----

void get_value_from_jptr_string_1d(Error_handler& errh, Json_context& json, const Json_value* node,
                                   String_array& value, const Jptr_array_args& args = {});
void get_value_from_jptr_integer_1d(Error_handler& errh, Json_context& json, const Json_value* node,
                                    Array1<std::int64_t>& value, const Jptr_array_args& args = {});
void get_value_from_jptr_real_wp_1d(Error_handler& errh, Json_context& json, const Json_value* node,
                                    Array1<double>& value, const Jptr_array_args& args = {});
// Only a dataset variable named by a string, with a store, is read.
void get_value_from_jptr_real_wp_2d(Error_handler& errh, Json_context& json, const Json_value* node,
                                    Array2<double>& value, const Dataset_variable_source* store = nullptr);

// ---- arrays and the matrix by key ----

void get_value_from_jptr_string_1d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                          std::string_view key, String_array& value,
                                          const Jptr_array_by_key_args<String_array>& args = {});
void get_value_from_jptr_integer_1d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                           std::string_view key, Array1<std::int64_t>& value,
                                           const Jptr_array_by_key_args<Array1<std::int64_t>>& args = {});
void get_value_from_jptr_real_wp_1d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                           std::string_view key, Array1<double>& value,
                                           const Jptr_array_by_key_args<Array1<double>>& args = {});
void get_value_from_jptr_real_wp_2d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                           std::string_view key, Array2<double>& value,
                                           const Jptr_matrix_by_key_args& args = {});

}  // namespace tarvex
