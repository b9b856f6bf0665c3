// The special model functions, rewritten in the full expansion once a call's
// arguments are in standard form:
//   at, sat    level names become level numbers of the factor;
//   dsum       one interaction of a sat term with each model term, per level
//              of the conditioning factor, in place of the call;
//   grp        the call becomes its variable (with a note);
//   offset     the variable moves into the model's options object;
//   vm         a giv term on a known relationship matrix held in a host
//              dataset ("grm_file" on the root), the factor's levels recoded
//              to the matrix's column labels;
//   cor, corh, corv, fa, sfa   the engine's older names;
//   exp, gau, lvr families     a distance argument becomes coordinates.
//
// All work is in place on the job JSON; variables are looked up in the
// root's "dataset" members. Faults are terminating errors with code 6 or
// internal messages; the callers test the terminate flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Level names of the second argument become level numbers; "already_processed"
// is added, and "user_facing_factor_name" when a single level was converted.
void l_adjust_at(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                 Json_value* node, Json_value* arguments, std::string_view prefix, std::string_view user_facing_name);

// Frame "L_ADJUST_DSUM". `node` comes back designating the first node
// inserted in the call's place.
void l_adjust_dsum(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                   Json_value*& node, Json_value* arguments, std::string_view prefix);

// Frame "L_ADJUST_GRP". `node` comes back designating the replacement.
void l_adjust_grp(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& node,
                  Json_value* arguments, std::string_view prefix);

// Frame "L_ADJUST_OFFSET". The call is removed from its list (node null afterwards).
void l_adjust_offset(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& node,
                     Json_value* arguments, Json_value* options, std::string_view prefix);

// Frame "L_ADJUST_VM".
void l_adjust_vm(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                 Json_value* node, Json_value* arguments, std::string_view prefix,
                 std::string_view user_facing_name);

// Frame "L_FLAG_FACTOR_FOR_RECODING".
void l_flag_factor_for_recoding(Error_handler& errh, Json_context& json, Json_value* root,
                                std::string_view variable, std::string_view source,
                                std::string_view user_facing_name);

// The older name, the user-facing name, and "already_processed".
void l_rename_function(Json_context& json, Json_value* node, std::string_view user_facing_name,
                       std::string_view new_name);

// A one-coordinate spatial call (exp, gau, lvr and their h and v forms,
// mat) on a variate: its points are the variate's distinct values, so the
// variate becomes fac(variate), as two coordinates become fac(x, y). A
// variable with levels keeps its level numbers as points. Distances (dist)
// on a variate are refused: its values are the positions. Frame
// "L_POINTS_OF_VARIATE".
void l_points_of_variate(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                         Json_value* node, std::string_view prefix);

// Frame "L_DIST_2_COORD".
void l_dist_2_coord(Error_handler& errh, Json_context& json, Json_value* node, Json_value* arguments,
                    std::string_view user_facing_name);

struct Var_levels {
  Json_value* labels = nullptr;       // the variable's "factor_labels", or null
  Json_value* description = nullptr;  // the variable's description, or null when not found
};

// Frame "L_FIND_VAR_LEVELS". A reserved name finds nothing, quietly; a name
// in no dataset is an error.
void l_find_var_levels(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                       std::string_view variable, std::string_view prefix, Var_levels& found);

struct Level_conversion {
  std::string label;      // the level's label, without trailing blanks
  bool converted = false;
};

// Frame "L_CONVERT_JPTR_VALUE_TO_LEVEL_ID". The value node (an integer or a
// string) becomes the level's number in place.
void l_convert_jptr_value_to_level_id(Error_handler& errh, const Communication& comm, Json_context& json,
                                      const Json_value* root, Json_value* value, std::string_view variable,
                                      std::string_view prefix, Level_conversion* result = nullptr);

// value + first - 1, or with `reverse` value - first + 1.
std::int64_t l_recode_val(std::int64_t value, std::int64_t first, bool reverse = false);

}  // namespace tarvex
