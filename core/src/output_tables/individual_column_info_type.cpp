// Column descriptions (see individual_column_info_type.hpp).
#include "individual_column_info_type.hpp"

#include "json/report_json_error_ib.hpp"
#include "debug_utilities.hpp"
#include "output_scalar_type.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// Handles one column description: clearing and copying it, testing a value against its cut-off,
// dumping it, and turning it into JSON and back. The writers icit_add_to_jptr and icit_to_jptr
// share add_members, so both forms have the same members, and icit_to_jstr prints the tree that
// icit_to_jptr builds. The reader needs "justify" and "display_missing", which are written only in
// the full form, so only that form can be read back without an error. Errors found while reading
// gather in the JSON context and are handed to the error handler at the end.
void icit_reset(Individual_column_info& column) {
  column.tag.reset();
  column.name.reset();
  column.fmt.reset();
  column.cutoff_label.reset();
  column.type = 0;
  column.pos = 0;
  column.cutoff_type = cft_cut_none;
  column.cutoff_val = 0.0;
  column.display_missing = true;
}

void icit_copy(Individual_column_info& destination, const Individual_column_info& source) {
  destination = source;
}

void icit_dump(const Individual_column_info& c, std::optional<std::int64_t> indent) {
  const std::int64_t level = indent.value_or(0);
  pp_dump_character_scalar("TAG", String_array_element{c.tag}, level);
  pp_dump_character_scalar("NAME", String_array_element{c.name}, level);
  pp_dump_character_scalar_noalloc("TYPE", ot_col_type_int_2_string(c.type), level);
  pp_dump_integer_i8b_scalar("POS", c.pos, level);
  pp_dump_logical_scalar("DISPLAY_MISSING", c.display_missing, level);
  pp_dump_character_scalar("FMT", String_array_element{c.fmt}, level);
  pp_dump_character_scalar_noalloc("JUSTIFY", su_justify_int_2_string(c.justify), level);
  pp_dump_character_scalar_noalloc("CUTOFF_TYPE", cft_cut_int_2_string(c.cutoff_type), level);
  // An unknown cut-off code differs from cft_cut_none too, so its value and label are shown as
  // well.
  if (c.cutoff_type != cft_cut_none) {
    pp_dump_real_scalar("CUTOFF_VAL", c.cutoff_val, level);
    pp_dump_character_scalar("CUTOFF_LABEL", String_array_element{c.cutoff_label}, level);
  }
}

bool is_cutoff(const Individual_column_info& column, double value) {
  switch (column.cutoff_type) {
    case cft_cut_greater_than: return value > column.cutoff_val;
    case cft_cut_less_than: return value < column.cutoff_val;
    case cft_cut_less_than_or_equal_to: return value <= column.cutoff_val;
    case cft_cut_greater_than_or_equal_to: return value >= column.cutoff_val;
    default: return false;
  }
}

// The match is exact apart from trailing blanks, so a leading blank, another case or an appended
// code gives cft_cut_unknown_name.
std::int64_t cft_cut_string_2_int(std::string_view text) {
  const std::string_view t = without_trailing_blanks(text);
  if (t == "cft_cut_none") return cft_cut_none;
  if (t == "cft_cut_greater_than") return cft_cut_greater_than;
  if (t == "cft_cut_less_than") return cft_cut_less_than;
  if (t == "cft_cut_less_than_or_equal_to") return cft_cut_less_than_or_equal_to;
  if (t == "cft_cut_greater_than_or_equal_to") return cft_cut_greater_than_or_equal_to;
  return cft_cut_unknown_name;
}

std::string cft_cut_int_2_string(std::int64_t code, std::optional<bool> with_code) {
  std::string text;
  switch (code) {
    case cft_cut_none: text = "cft_cut_none"; break;
    case cft_cut_greater_than: text = "cft_cut_greater_than"; break;
    case cft_cut_less_than: text = "cft_cut_less_than"; break;
    case cft_cut_less_than_or_equal_to: text = "cft_cut_less_than_or_equal_to"; break;
    case cft_cut_greater_than_or_equal_to: text = "cft_cut_greater_than_or_equal_to"; break;
    default: text = "<UNKNOWN>"; break;
  }
  // The code is added by default, as in "cft_cut_less_than (2)" or "<UNKNOWN> (7)". Text meant for
  // cft_cut_string_2_int must be made with with_code false, because that function knows only the
  // bare names.
  if (with_code.value_or(true)) text += " (" + to_string_integer_i8b(code) + ")";
  return text;
}

namespace {

// The members up to "pos" are written in both forms. An absent tag or name is left out rather than
// written as empty text, so that reading gives an absent text again.
void add_members(const Individual_column_info& c, Json_context& ctx, Json_value* o, const Icit_json_args& args) {
  if (c.tag) json_add_string(ctx, o, "tag", *c.tag);
  if (args.nrows) json_add_integer(ctx, o, "nrows", *args.nrows);
  if (args.size) json_add_integer(ctx, o, "size", *args.size);
  json_add_string(ctx, o, "type", ot_col_type_int_2_string(c.type, false));
  json_add_integer(ctx, o, "pos", c.pos);
  if (!args.full.value_or(false)) return;
  if (c.name) json_add_string(ctx, o, "name", *c.name);
  // A format of blanks only is left out like an absent one, so it reads back as absent.
  if (c.fmt && !without_trailing_blanks(*c.fmt).empty()) json_add_string(ctx, o, "fmt", *c.fmt);
  json_add_string(ctx, o, "justify", su_justify_int_2_string(c.justify, false));
  if (c.cutoff_type != cft_cut_none) {
    // An unknown code is written as "<UNKNOWN>", which cft_cut_string_2_int reads back as
    // cft_cut_unknown_name.
    json_add_string(ctx, o, "cutoff_type", cft_cut_int_2_string(c.cutoff_type, false));
    json_add_real(ctx, o, "cutoff_val", c.cutoff_val);
    // The label is written even when absent, because icit_set_from_jptr requires it wherever
    // "cutoff_type" is present. An absent label therefore comes back as an empty text.
    json_add_string(ctx, o, "cutoff_label", c.cutoff_label.value_or(std::string()));
  }
  json_add_logical(ctx, o, "display_missing", c.display_missing);
}

// The member at `path`, or nullptr; a required member that is missing is an
// error of the JSON library.
const Json_value* member(Json_context& ctx, const Json_value* node, std::string_view path, bool required) {
  const Json_value* m = json_find(node, path);
  if (!m && required) json_raise(ctx, "the member \"" + std::string(path) + "\" was not found");
  return m;
}

// A missing member clears the text, so a column that is read into again does not keep its old one.
// A member of another kind raises an error and leaves the text as it was.
void read_text(Json_context& ctx, const Json_value* node, std::string_view path, std::optional<std::string>& text) {
  const Json_value* m = member(ctx, node, path, false);
  if (!m) {
    text.reset();
  } else if (m->kind() == Json_kind::string) {
    text = m->string();
  } else {
    json_raise(ctx, "the member \"" + std::string(path) + "\" is not a string");
  }
}

}  // namespace

Json_value* icit_add_to_jptr(const Individual_column_info& column, Error_handler& errh, Json_context& ctx,
                             Json_value* node, const Icit_json_args& args) {
  Frame frame(errh, "ICIT_ADD_TO_JPTR");
  Json_value* o = json_add_object(ctx, node, args.key.value_or("TEMP"));
  // Without an object node there is nothing to fill, and the caller gets nullptr back.
  if (o) add_members(column, ctx, o, args);
  parse_any_json_errors(errh, ctx);
  return o;
}

Json_tree icit_to_jptr(const Individual_column_info& column, Error_handler& errh, Json_context& ctx,
                       const Icit_json_args& args) {
  Frame frame(errh, "ICIT_ADD_TO_JPTR");
  // The caller owns the returned tree, unlike the node from icit_add_to_jptr, which belongs to the
  // tree it was added to.
  Json_tree root = json_new_object(args.key.value_or("TEMP"));
  add_members(column, ctx, root.get(), args);
  parse_any_json_errors(errh, ctx);
  return root;
}

std::string icit_to_jstr(const Individual_column_info& column, Error_handler& errh, const Icit_json_args& args) {
  Frame frame(errh, "ICIT_TO_JSTR");
  // The context is local, so JSON errors reach the caller only through errh, by way of
  // icit_to_jptr.
  Json_context ctx;
  const Json_tree root = icit_to_jptr(column, errh, ctx, args);
  return json_print(root.get());
}

// Reading goes on after a bad member, and a required member that is missing or of the wrong kind
// leaves its field unchanged. The column may thus be partly updated when an error is reported.
void icit_set_from_jptr(Individual_column_info& column, Error_handler& errh, Json_context& ctx,
                        const Json_value* node) {
  Frame frame(errh, "ICIT_SET_FROM_JPTR");
  read_text(ctx, node, "tag", column.tag);
  read_text(ctx, node, "name", column.name);
  read_text(ctx, node, "fmt", column.fmt);
  if (const Json_value* m = member(ctx, node, "type", true)) {
    if (m->kind() == Json_kind::string) {
      column.type = ot_col_type_string_2_int(m->string());
    } else {
      json_raise(ctx, "the member \"type\" is not a string");
    }
  }
  if (const Json_value* m = member(ctx, node, "pos", true)) {
    if (m->kind() == Json_kind::integer) {
      column.pos = m->integer();
    } else {
      json_raise(ctx, "the member \"pos\" is not an integer");
    }
  }
  if (const Json_value* m = member(ctx, node, "justify", true)) {
    if (m->kind() == Json_kind::string) {
      column.justify = su_justify_string_2_int(m->string());
    } else {
      json_raise(ctx, "the member \"justify\" is not a string");
    }
  }
  if (const Json_value* m = member(ctx, node, "cutoff_type", false)) {
    if (m->kind() == Json_kind::string) {
      column.cutoff_type = cft_cut_string_2_int(m->string());
    } else {
      json_raise(ctx, "the member \"cutoff_type\" is not a string");
    }
    // Once "cutoff_type" is present, the value and the label are required too, even if the type
    // itself had the wrong kind.
    if (const Json_value* v = member(ctx, node, "cutoff_val", true)) {
      if (v->kind() == Json_kind::real) {
        column.cutoff_val = v->real();
      } else if (v->kind() == Json_kind::integer) {
        // A whole number such as 5 may arrive as a JSON integer, so it is accepted and stored as
        // 5.0.
        column.cutoff_val = static_cast<double>(v->integer());
      } else {
        json_raise(ctx, "the member \"cutoff_val\" is not a number");
      }
    }
    // read_text treats a missing member as normal, so the call to member is what raises the error
    // for a missing label.
    if (member(ctx, node, "cutoff_label", true)) read_text(ctx, node, "cutoff_label", column.cutoff_label);
  } else {
    // Only the type is cleared; the old value and label may stay, but is_cutoff, the dump and the
    // JSON writer ignore them under this code.
    column.cutoff_type = cft_cut_none;
  }
  if (const Json_value* m = member(ctx, node, "display_missing", true)) {
    if (m->kind() == Json_kind::logical) {
      column.display_missing = m->logical();
    } else {
      json_raise(ctx, "the member \"display_missing\" is not a logical");
    }
  }
  parse_any_json_errors(errh, ctx);
}

}  // namespace tarvex
