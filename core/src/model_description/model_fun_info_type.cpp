// Model-function and argument descriptions: set-up, pairing, checks, dumps.
#include "model_fun_info_type.hpp"
#include "string_utilities.hpp"

#include "debug_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "json_schema.hpp"
#include "jptr_predicates.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Builds the descriptions of model functions and their arguments and checks calls against them.
// mft_set clears a record and allocates its arguments, mat_set fills one argument, and
// mft_finalise then counts the required ones and turns pairing names into positions, so it has to
// run after the arguments are set. With a finished description, mft_validate judges the place
// where a call stands and mat_validate judges one argument value. Both leave the description
// untouched and report through the error handler.
bool is_formula(const Json_value* node) {
  return node != nullptr && node->kind() == Json_kind::object && json_find_child(node, "terms") != nullptr;
}

// Does a value of this JSON node suit the type?
bool accepted(std::int64_t type, const Json_value* v) {
  // A whole number also serves a real argument, but a real does not serve an integer one. Except
  // for the untyped case the node's kind is read without a test, so callers pass a node that
  // exists.
  switch (type) {
    case mat_type_untyped: return true;
    case mat_type_integer: return v->kind() == Json_kind::integer;
    case mat_type_real: return v->kind() == Json_kind::integer || v->kind() == Json_kind::real;
    case mat_type_string: return v->kind() == Json_kind::string || is_formula(v);
    case mat_type_logical: return v->kind() == Json_kind::logical;
    default: return false;
  }
}

// Chooses the article in mat_validate's message, as in "an integer scalar"; only lower-case vowels
// count.
bool starts_with_vowel(std::string_view t) {
  return !t.empty() && std::string_view("aeiou").find(t.front()) != std::string_view::npos;
}

}  // namespace

// Starts from a fresh record, so nothing of an earlier description survives a second call on the
// same argument.
void mat_set(Model_arg_info& arg, Error_handler& errh, std::string_view name, const Mat_set_args& values) {
  arg = Model_arg_info{};
  arg.name = std::string(name);
  arg.type = values.type.value_or(mat_type_untyped);
  arg.ndim = values.ndim.value_or(mat_ndim_scalar);
  arg.required = values.required.value_or(true);
  arg.drop_from_facname = values.drop_from_facname.value_or(false);
  arg.has_default = false;
  if (values.ival != nullptr) {
    arg.ival = *values.ival;
    if (arg.type == mat_type_integer) arg.has_default = true;
  }
  if (values.rval != nullptr) {
    arg.rval = *values.rval;
    if (arg.type == mat_type_real) arg.has_default = true;
  }
  if (values.lval != nullptr) {
    arg.lval = *values.lval;
    if (arg.type == mat_type_logical) arg.has_default = true;
  }
  if (values.sval != nullptr) {
    arg.sval = *values.sval;
    if (arg.type == mat_type_string) arg.has_default = true;
  }
  // Has to follow the copy of sval: assigned afterwards, the list would discard the text added
  // here.
  if (values.one_sval) {
    sat_set(arg.sval, errh, *values.one_sval);
    if (errh.terminate) return;
    if (arg.type == mat_type_string) arg.has_default = true;
  }
  // Only the partner's name is known at this point, as the partner may not be set yet; position 0
  // marks the pairing as open until mft_finalise resolves it.
  arg.paired_with = values.paired_with.value_or(std::string());
  arg.paired_id = 0;
}

// First settles which node holds the value, then tests that value, and reports no more than the
// first element that fails. An untyped argument returns before anything is looked at.
void mat_validate(const Model_arg_info& arg, Error_handler& errh, const Communication& comm, Json_context& json,
                  const Json_value* node, std::string_view prefix) {
  Frame frame(errh, "MAT_VALIDATE");
  if (arg.type == mat_type_untyped) return;
  const std::string t = ot_col_type_int_2_string(arg.type, false, true);

  // A formula argument stands for a string and has no value node of its own.
  const Json_value* value = node;
  if (node != nullptr && node->kind() == Json_kind::object && !is_formula(node)) {
    value = json_find_child(node, "value");
    if (value == nullptr) {
      report_json_error(errh, {.key = "value", .json = &json, .node = node});
      return;
    }
  }
  // Without a node there is no value to judge; whether a required argument is absent is not tested
  // here.
  if (value == nullptr) return;

  const Json_value* failed = nullptr;
  std::string expected;
  if (arg.ndim == mat_ndim_scalar) {
    if (!accepted(arg.type, value)) failed = value;
    expected = (starts_with_vowel(t) ? "an " : "a ") + t + " scalar";
  } else if (arg.ndim == mat_ndim_vector) {
    // A vector argument also takes a bare value, tested as a vector of one. An empty array has no
    // element that could fail, so it passes.
    if (value->kind() == Json_kind::array) {
      for (const Json_value* e = value->first_child(); e != nullptr; e = e->next_sibling()) {
        if (!accepted(arg.type, e)) {
          failed = e;
          break;
        }
      }
    } else if (!accepted(arg.type, value)) {
      failed = value;
    }
    expected = "a vector of " + t + "s";
  } else {
    eht_add_code(errh, ehc_invalid_syntax,
                 std::string(prefix) + "triggered an unexpected value for ndim, NDIM = " +
                     to_string_integer_i8b(arg.ndim));
    return;
  }
  if (failed == nullptr) return;

  if (is_formula(failed)) {
    eht_add_code(errh, ehc_invalid_syntax,
                 std::string(prefix) + "an invalid formula was supplied for argument\"" + arg.name + "\"");
  } else if (failed->kind() == Json_kind::string) {
    // A text that fails the type test may still be the name of a variable, so only an invalid name
    // is reported: a valid name given to an integer argument adds no message here.
    if (!is_valid_variable_name(comm, failed->string())) {
      eht_add_code(errh, ehc_invalid_syntax,
                   std::string(prefix) + "an invalid variable name was supplied for argument \"" + arg.name + "\"");
    }
  } else {
    eht_add_code(errh, ehc_invalid_syntax,
                 std::string(prefix) + "expected " + expected + " for argument \"" + arg.name + "\"");
  }
}

void mat_dump(const Model_arg_info& arg, std::optional<std::string_view> title, std::optional<std::int64_t> level) {
  const std::int64_t lv = level.value_or(0);
  dump_title(title.value_or("Model_arg_info"), {.level = lv});
  pp_dump_character_scalar_noalloc("NAME", arg.name, lv);
  pp_dump_character_scalar_noalloc("TYPE", ot_col_type_int_2_string(arg.type), lv);
  pp_dump_integer_i8b_scalar("NDIM", arg.ndim, lv);
  pp_dump_real_vector("RVAL", arg.rval, {.level = lv});
  pp_dump_integer_i8b_vector("IVAL", arg.ival, {.level = lv});
  pp_dump_logical_vector("LVAL", arg.lval, {.level = lv});
  pp_dump_string_vector("SVAL", arg.sval, {.level = lv});
  pp_dump_logical_scalar("HAS_DEFAULT", arg.has_default, lv);
  pp_dump_logical_scalar("REQUIRED", arg.required, lv);
  pp_dump_logical_scalar("DROP_FROM_FACNAME", arg.drop_from_facname, lv);
  dump_title(title.value_or("Model_arg_info"), {.closing = true, .level = lv});
}

std::int64_t mft_get_arg_id(const Model_fun_info& info, std::string_view name) {
  if (!info.args.allocated()) return 0;
  const std::string_view n = without_trailing_blanks(name);
  // Positions count from 1, which leaves 0 free for "not found". The second bound keeps the search
  // inside the array should the count and the array disagree. Of two equal names the first is
  // found.
  for (std::int64_t i = 1; i <= info.nargs && i <= info.args.ubound(); ++i) {
    if (without_trailing_blanks(info.args(i).name) == n) return i;
  }
  return 0;
}

// Leaves the state that mft_validate takes for "not a recognised model function": an empty name.
// The empty where list and the two true flags are the defaults a catalogue entry then narrows.
void mft_reset(Model_fun_info& info) {
  info.name.clear();
  info.nargs = 0;
  info.nargs_required = 0;
  info.args.deallocate();
  sat_empty(info.where);
  info.in_fun = true;
  info.in_inter = true;
}

void mft_finalise(Model_fun_info& info, Error_handler& errh) {
  Frame frame(errh, "MFT_FINALISE");
  info.nargs_required = 0;
  for (std::int64_t i = 1; i <= info.nargs; ++i) {
    if (info.args(i).required) ++info.nargs_required;
  }
  for (std::int64_t i = 1; i <= info.nargs; ++i) {
    Model_arg_info& a = info.args(i);
    // An argument with a position was already served as someone's partner. If argument 1 names
    // argument 3, both sides are filled in on the first turn, and argument 3 is skipped on its
    // own.
    if (is_all_blank(a.paired_with) || a.paired_id != 0) continue;
    const std::int64_t k = mft_get_arg_id(info, a.paired_with);
    if (k != 0) {
      a.paired_id = k;
      Model_arg_info& partner = info.args(k);
      if (partner.paired_id != 0) {
        eht_add(errh, partner.name + " is already paired to  " + info.args(partner.paired_id).name, etype_internal);
      }
      partner.paired_id = i;
      partner.paired_with = a.name;
    } else {
      eht_add(errh, "could not find argument " + a.paired_with, etype_internal);
      // Without the name the argument counts as unpaired, in agreement with its paired_id of 0.
      a.paired_with.clear();
    }
  }
}

void mft_validate(const Model_fun_info& info, Error_handler& errh, std::string_view part, bool in_fun,
                  bool in_inter, std::string_view label) {
  const std::string l(label);
  // An empty name carries no rules to test, so this message stands alone. The three tests that
  // follow are independent of each other and may each add one.
  if (is_all_blank(info.name)) {
    eht_add_code(errh, ehc_invalid_syntax, l + " is not a recognised model function");
    return;
  }
  const std::string_view p = without_trailing_blanks(part);
  // A where list replaces the default altogether: once it holds a single part, the call is valid
  // in the listed parts only, "response" included if it is listed.
  const bool valid_here = sat_size(info.where) == 0 ? p != "response" : sat_find(info.where, p) != 0;
  if (!valid_here) {
    eht_add_code(errh, ehc_invalid_syntax,
                 l + " is not valid in the " + json_schema::pretty_type(part) + " part of the model");
  }
  if (!info.in_fun && in_fun) {
    eht_add_code(errh, ehc_invalid_syntax, l + " can not be used as an argument to a function call");
  }
  if (!info.in_inter && in_inter) {
    eht_add_code(errh, ehc_invalid_syntax, l + " can not be used as part of an interaction");
  }
}

void mft_set(Model_fun_info& info, Error_handler& errh, std::string_view name, std::int64_t nargs) {
  Frame frame(errh, "MFT_SET");
  mft_reset(info);
  // The record was reset first and gets its name and count only after the allocation, so a refused
  // count leaves an empty name and nargs 0.
  if (nargs < 0 || !info.args.try_allocate(1, nargs)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = nargs});
    return;
  }
  info.name = std::string(name);
  info.nargs = nargs;
}

void mft_dump(const Model_fun_info& info, std::optional<std::string_view> title, std::optional<std::int64_t> level) {
  const std::int64_t lv = level.value_or(0);
  dump_title(title.value_or("Model_fun_info"), {.level = lv});
  pp_dump_character_scalar_noalloc("NAME", info.name, lv);
  if (info.args.allocated()) {
    pp_dump_integer_i8b_scalar("NARGS", info.nargs, lv);
  } else {
    pp_dump_character_scalar_noalloc("NARGS", to_string_integer_i8b(info.nargs) + " (ARGS is not allocated)", lv);
  }
  pp_dump_integer_i8b_scalar("NARGS_REQUIRED", info.nargs_required, lv);
  // The arguments can be read only when the array exists, which is why the count above carries a
  // remark when it does not.
  if (info.args.allocated()) {
    for (std::int64_t i = 1; i <= info.nargs; ++i) {
      mat_dump(info.args(i), "Argument " + to_string_integer_i8b(i), lv + 1);
    }
  }
  pp_dump_string_vector("WHERE", info.where, {.level = lv});
  pp_dump_logical_scalar("IN_FUN", info.in_fun, lv);
  pp_dump_logical_scalar("IN_INTER", info.in_inter, lv);
  dump_title(title.value_or("Model_fun_info"), {.closing = true, .level = lv});
}

}  // namespace tarvex
