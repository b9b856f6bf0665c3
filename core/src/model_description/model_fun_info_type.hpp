// The description of one model function (Model_fun_info) and of each of its
// arguments (Model_arg_info), as the catalogue fills them, and the checks
// made against a description: is the call allowed where it stands
// (mft_validate), is an argument value of the right kind (mat_validate).
//
// A description is built in a fixed order: mft_set, one mat_set per argument
// in positional order, the WHERE list and flags, then mft_finalise, after
// which NARGS_REQUIRED and the pairings are valid. Both records are values.
// Faults in a call are terminating errors with code 6; an inconsistent
// catalogue shows as internal messages (type 999) from mft_finalise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_scalar_type.hpp"
#include "string_array_type.hpp"

namespace tarvex {

// Argument value types: the codes of output-table column types.
inline constexpr std::int64_t mat_type_untyped = ot_col_type_unknown;
inline constexpr std::int64_t mat_type_integer = ot_col_type_integer;
inline constexpr std::int64_t mat_type_real = ot_col_type_real;
inline constexpr std::int64_t mat_type_string = ot_col_type_string;
inline constexpr std::int64_t mat_type_logical = ot_col_type_logical;
inline constexpr std::int64_t mat_type_json = ot_col_type_json;

inline constexpr std::int64_t mat_ndim_scalar = 0;
inline constexpr std::int64_t mat_ndim_vector = 1;

struct Model_arg_info {
  std::string name;
  std::int64_t type = mat_type_untyped;  // 0: the value is not checked
  std::int64_t ndim = mat_ndim_scalar;
  Array1<double> rval;        // defaults of a real argument
  Array1<std::int64_t> ival;  // defaults of an integer argument
  Array1<std::uint8_t> lval;  // defaults of a logical argument (non-zero true)
  String_array sval;          // defaults of a string argument
  bool has_default = false;   // a default of the argument's own type was given
  bool required = false;
  std::string paired_with;    // empty when none
  std::int64_t paired_id = 0; // position of the partner within ARGS; 0 when none
  bool drop_from_facname = false;
};

struct Model_fun_info {
  std::string name;  // empty: not a model function
  std::int64_t nargs = 0;
  std::int64_t nargs_required = 0;
  String_array where;  // empty: every part but "response"
  bool in_fun = true;
  bool in_inter = true;
  Array1<Model_arg_info> args;  // 1..nargs
};

// Optional values of mat_set, in the order of the argument list.
struct Mat_set_args {
  std::optional<std::int64_t> ndim;
  std::optional<std::int64_t> type;
  const Array1<double>* rval = nullptr;
  const Array1<std::int64_t>* ival = nullptr;
  const Array1<std::uint8_t>* lval = nullptr;
  const String_array* sval = nullptr;
  std::optional<std::string> one_sval;  // one string default, appended to SVAL
  std::optional<bool> required;         // default true
  std::optional<std::string> paired_with;
  std::optional<bool> drop_from_facname;
};

// ---- Model_arg_info ----

// Sets every field from the name and the given values. A default of another
// type than TYPE is stored but does not count as a default.
void mat_set(Model_arg_info& arg, Error_handler& errh, std::string_view name, const Mat_set_args& values = {});
void mat_dump(const Model_arg_info& arg, std::optional<std::string_view> title = std::nullopt,
              std::optional<std::int64_t> level = std::nullopt);
// Frame "MAT_VALIDATE". Checks the value of an argument node (a named
// argument's "value", a formula object, or the value itself) against TYPE
// and NDIM; every message begins with `prefix`.
void mat_validate(const Model_arg_info& arg, Error_handler& errh, const Communication& comm, Json_context& json,
                  const Json_value* node, std::string_view prefix);

// ---- Model_fun_info ----

// Position of the argument of that name (trailing blanks ignored), 0 when none.
std::int64_t mft_get_arg_id(const Model_fun_info& info, std::string_view name);
void mft_reset(Model_fun_info& info);
// Frame "MFT_FINALISE". Counts the required arguments and resolves pairings both ways.
void mft_finalise(Model_fun_info& info, Error_handler& errh);
// Is the call allowed in `part` (display name via json_schema::pretty_type),
// as an argument of another call, inside an interaction? Up to three
// messages, each beginning with `label`.
void mft_validate(const Model_fun_info& info, Error_handler& errh, std::string_view part, bool in_fun,
                  bool in_inter, std::string_view label);
// Frame "MFT_SET". Starts a new description with `nargs` empty arguments.
void mft_set(Model_fun_info& info, Error_handler& errh, std::string_view name, std::int64_t nargs);
void mft_dump(const Model_fun_info& info, std::optional<std::string_view> title = std::nullopt,
              std::optional<std::int64_t> level = std::nullopt);

}  // namespace tarvex
