// The results of one host object: named tables and scalars, registered by
// the producers of a job and read by the host afterwards. Identifiers are
// slot numbers from 1 (0: not found); slots never move and nothing is
// removed singly, so an identifier stays valid until the store is reset.
// Each table and scalar lives in its own heap holder, so a reference to one
// stays valid while others are registered.
//
// Names compare exactly (case and leading blanks count, trailing blanks do
// not) and need not be unique: lookups return the first. Lookups never fail;
// registration reports an allocation failure with code -999; the host's
// reads report unknown names and wrong types with code 3.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "output_scalar_type.hpp"
#include "output_table_type.hpp"

namespace tarvex {

// Holder of one owned table; copying copies the table.
struct P_output_table {
  std::unique_ptr<Output_table> table;
  P_output_table() = default;
  P_output_table(const P_output_table& other)
      : table(other.table ? std::make_unique<Output_table>(*other.table) : nullptr) {}
  P_output_table& operator=(const P_output_table& other) {
    if (this != &other) table = other.table ? std::make_unique<Output_table>(*other.table) : nullptr;
    return *this;
  }
  P_output_table(P_output_table&&) noexcept = default;
  P_output_table& operator=(P_output_table&&) noexcept = default;
};

// Holder of one owned scalar; copying copies the scalar.
struct P_output_scalar {
  std::unique_ptr<Output_scalar> scalar;
  P_output_scalar() = default;
  P_output_scalar(const P_output_scalar& other)
      : scalar(other.scalar ? std::make_unique<Output_scalar>(*other.scalar) : nullptr) {}
  P_output_scalar& operator=(const P_output_scalar& other) {
    if (this != &other) scalar = other.scalar ? std::make_unique<Output_scalar>(*other.scalar) : nullptr;
    return *this;
  }
  P_output_scalar(P_output_scalar&&) noexcept = default;
  P_output_scalar& operator=(P_output_scalar&&) noexcept = default;
};

struct Output_table_store {
  std::int64_t ntables = 0;
  Array1<P_output_table> tables;  // exactly ntables slots once used
  std::int64_t nscalars = 0;
  Array1<P_output_scalar> scalars;

  // The table or scalar with identifier id (1 <= id <= count, slot filled).
  Output_table& table(std::int64_t id) { return *tables(id).table; }
  const Output_table& table(std::int64_t id) const { return *tables(id).table; }
  Output_scalar& scalar(std::int64_t id) { return *scalars(id).scalar; }
  const Output_scalar& scalar(std::int64_t id) const { return *scalars(id).scalar; }
};

// ---- registration ----
// With a name, an existing entry of that name is returned as it is;
// otherwise a new, empty entry is appended. id is 0 after a failure.
// Frames "OTST_REGISTER_TABLE", "OTST_REGISTER_SCALAR".
void otst_register_table(Output_table_store& store, Error_handler& errh, std::int64_t& id,
                         std::optional<std::string_view> name = std::nullopt);
void otst_register_scalar(Output_table_store& store, Error_handler& errh, std::int64_t& id,
                          std::optional<std::string_view> name = std::nullopt);

// ---- lookup ----
std::int64_t otst_find_table(const Output_table_store& store, std::string_view name);
std::int64_t otst_find_scalar(const Output_table_store& store, std::string_view name);
// "TABLE" or "TABLE:COLUMN": the table and (for two parts) the column found
// by its tag; 0 and 0 when either is missing or the text has no or more
// than two parts.
void otst_find_table_and_column(const Output_table_store& store, std::string_view text, std::int64_t& table_id,
                                std::int64_t& column_id);

// ---- saving scalars (registered by name, then set) ----
void otst_save_scalar_integer(Output_table_store& store, Error_handler& errh, std::string_view name,
                              std::int64_t value);
void otst_save_scalar_real_wp(Output_table_store& store, Error_handler& errh, std::string_view name, double value);
void otst_save_scalar_string(Output_table_store& store, Error_handler& errh, std::string_view name,
                             std::string_view text);
// Stored as the integer 1 or 0.
void otst_save_scalar_logical(Output_table_store& store, Error_handler& errh, std::string_view name, bool flag);
// Stores {"<node's name>": <node's value>} as a scalar of type JSON.
// Frame "OTST_SAVE_JSON".
void otst_save_json(Output_table_store& store, Error_handler& errh, std::string_view name, Json_context& ctx,
                    const Json_value* node);

// ---- reading for the host ----
// The whole store: each table's object (full or brief), then each scalar's
// type. Frame "OTST_TO_JSTR".
std::string otst_to_jstr(const Output_table_store& store, Error_handler& errh,
                         std::optional<bool> full = std::nullopt);
// Frame "OTST_ADD_TO_JPTR".
void otst_add_to_jptr(const Output_table_store& store, Error_handler& errh, Json_context& ctx, Json_value* node,
                      std::optional<bool> full = std::nullopt);
// An integer scalar into integer_out, or a real scalar into real_out
// (integer_out wins when both are given); nothing is converted.
// Frame "OTST_OUTPUT_SCALAR".
void otst_output_scalar(const Output_table_store& store, Error_handler& errh, std::string_view name,
                        double* real_out = nullptr, std::int64_t* integer_out = nullptr);
// The host's data copy for "TABLE" or "TABLE:COLUMN" (Part of the table's
// data-copy rules: sizes written back when a buffer is too small).
// Frames "OTST_SQUASH_TABLE_DATA_I4B", "OTST_SQUASH_TABLE_DATA_I8B".
void otst_squash_table_data_i4b(const Output_table_store& store, Error_handler& errh, double* reals,
                                std::int32_t& reals_capacity, std::int32_t* integers, std::int32_t& integers_capacity,
                                std::string& texts, std::int32_t& texts_capacity, std::string_view request,
                                std::optional<bool> row_major = std::nullopt);
void otst_squash_table_data_i8b(const Output_table_store& store, Error_handler& errh, double* reals,
                                std::int64_t& reals_capacity, std::int64_t* integers, std::int64_t& integers_capacity,
                                std::string& texts, std::int64_t& texts_capacity, std::string_view request,
                                std::optional<bool> row_major = std::nullopt);

// ---- maintenance ----
// Trims the named table's stores to its rows in use. Frame "OTST_RESIZE".
void otst_resize(Output_table_store& store, Error_handler& errh, std::string_view name);
bool otst_is_used(const Output_table_store& store);
// Debug dump: "NTABLES" and each table's dump, "NSCALARS" and each scalar's.
void otst_dump(const Output_table_store& store, std::optional<std::string_view> label = std::nullopt,
               std::optional<std::int64_t> indent = std::nullopt, const Ott_dump_args& table_args = {});
void otst_reset(Output_table_store& store);

}  // namespace tarvex
