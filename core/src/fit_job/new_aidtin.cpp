// Reading the variable definitions into the fit state. The order of the
// steps and the messages follow the definition of the "variables" keys; the
// field count is worked out before the first transformation compiles so that
// field numbers can be checked there.
#include "new_aidtin.hpp"

#include <algorithm>
#include <string>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "json/update_number_of_levels.hpp"
#include "model_description/term_names.hpp"
#include "model_description/factor_tables.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "model_parsing/process_data_transformations_from_jptr.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Only integer_factor and string_factor get a level table of their own; integer_factor_1_to_n is a
// factor whose codes need no table, and a variate has no levels.
enum class Kind { variate, integer_factor, integer_factor_1_to_n, string_factor };

// Tests presence only: a key with a null or otherwise unusable value still counts as present.
bool has_key(const Json_value* node, std::string_view key) { return json_find_child(node, key) != nullptr; }

// Cuts or blank-fills a name to exactly factor_name_width characters, the form in which facnam
// holds names and in which the duplicate check looks them up.
std::string padded_name(std::string_view name) {
  std::string s(name.substr(0, std::min<std::size_t>(name.size(), std::size_t(factor_name_width))));
  s.resize(static_cast<std::size_t>(factor_name_width), ' ');
  return s;
}

// The largest level count a variable may declare, as for sizes written in
// the model: level codes and per-level tables stay far from 4-byte limits.
constexpr std::int64_t largest_declared_levels = 100000000;

// A declared "number_of_levels" is a size taken from the host: a count
// below 1 or above the largest is refused (a negative one passed silently
// before), and so is any count above 1 on a variable typed as a variate,
// which has no levels to count.
bool declared_levels_in_bounds(Error_handler& errh, Json_context& json, const Json_value* var, const std::string& name,
                               bool typed_variate) {
  bool found = false;
  std::int64_t value = 0;
  get_value_from_jptr_integer_i8b_by_key(errh, json, var, "number_of_levels", value, {.found = &found});
  // An absent key is acceptable, so the result is false here only when reading it failed.
  if (errh.terminate || !found) return !errh.terminate;
  if (value < 1 || value > largest_declared_levels) {
    eht_add(errh, {.message = "number_of_levels " + std::to_string(value) + " of variable " + name +
                              " is outside 1 to " + std::to_string(largest_declared_levels) +
                              "; give the number of levels the factor has",
                   .ecode = 6});
    return false;
  }
  // A count of 1 passes for a typed variate, since it describes a single column without levels.
  if (typed_variate && value > 1) {
    eht_add(errh, {.message = "variable " + name + " is a vt_variate and cannot have number_of_levels " +
                              std::to_string(value) + "; leave out number_of_levels or give a factor field_type",
                   .ecode = 6});
    return false;
  }
  return true;
}

// The "group" of a variable: 1 when absent; values below 1 are refused.
bool read_group(Error_handler& errh, Json_context& json, const Json_value* var, std::int64_t& g) {
  g = 1;
  bool found = false;
  get_value_from_jptr_integer_i8b_by_key(errh, json, var, "group", g, {.default_value = 1, .found = &found});
  if (errh.terminate) return false;
  // The upper bound also keeps the caller's running field total small: it is checked after each
  // addition, so it cannot overflow.
  if (found && (g < 1 || g > max_record_fields)) {
    report_json_error(errh, {.value = std::to_string(g), .key = "group", .code = rje_invalid_value, .json = &json,
                             .node = json_find_child(var, "group")});
    return false;
  }
  return true;
}

}  // namespace

// Finds how many leading fields must come from the data record. Fields filled by an assignment can
// be dropped only from the end: with 5 fields of which 4 and 5 are assigned the result is 3, but
// if only 2 and 3 are assigned it stays 5, because field 5 must be read.
std::int64_t l_calculate_lread(Error_handler& errh, std::int64_t lbin, const Transformation_program& program,
                               const Array1<std::int64_t>& nlev, const Array1<std::int64_t>& first_field) {
  if (program.ntrn == 0) return lbin;
  // Guards the assumption that these two codes are the assignments; if the code table no longer
  // agrees, an error is raised and all fields are kept.
  if (without_trailing_blanks(trcode_names[trc_assign]) != "=" || trcode_names[trc_assign_field] != "=  V") {
    eht_add(errh, "check the assign op codes", 999);
    return lbin;
  }
  Array1<std::uint8_t> marked(1, std::max<std::int64_t>(lbin, 0), 0);
  for (std::int64_t k = 1; k <= program.ntrn; ++k) {
    const std::int64_t f = program.trnfld(k);
    // A target outside 1 to lbin would index past marked, so it is passed over.
    if (is_assignment_code(program.trncod(k)) && f >= 1 && f <= lbin) marked(f) = 1;
  }
  // Fields of a variable with several fields are unmarked again, so a group is read even when its
  // fields are assigned. If fields 4 and 5 are both assigned but form one group, lread for a
  // 5-field record stays 5.
  for (std::int64_t j = 1; j <= nlev.ubound() && j <= first_field.ubound(); ++j) {
    if (nlev(j) <= 1) continue;
    for (std::int64_t f = first_field(j); f < first_field(j) + nlev(j) && f <= lbin; ++f) marked(f) = 0;
  }
  std::int64_t lread = lbin;
  while (lread >= 1 && marked(lread) != 0) --lread;
  return lread;
}

// Builds, for each variable with "recode_factor_labels_from", a map whose entry i is the position
// in "factor_labels" of the label wanted as level i. The key gives those labels as an array, or as
// a count standing for the labels "1", "2" and so on.
void l_prepare_factor_level_reorder(Error_handler& errh, Json_context& json, const Json_value* variables,
                                    Factor_adjustments& adjustments) {
  Frame frame(errh, "L_PREPARE_FACTOR_LEVEL_REORDER");
  const std::int64_t n = variables->child_count();
  for (std::int64_t j = 1; j <= n; ++j) {
    const Json_value* var = variables->child(j);
    const Json_value* from = json_find_child(var, "recode_factor_labels_from");
    if (from == nullptr) continue;
    famt_initialise(adjustments, errh, n);
    if (errh.terminate) return;
    String_array labels;
    bool found = false;
    get_value_from_jptr_string_1d_by_key(errh, json, var, "factor_labels", labels, {.found = &found});
    if (errh.terminate) return;
    // The map is made of positions in "factor_labels", so without that list there is nothing to
    // map to.
    if (!found) {
      report_json_error(errh, {.key = "factor_labels", .code = rje_missing_key, .json = &json, .node = var});
      return;
    }
    std::string name, because;
    get_value_from_jptr_string_by_key(errh, json, var, "name", name);
    get_value_from_jptr_string_by_key(errh, json, var, "recode_factor_labels_because", because);
    const std::int64_t m = sat_size(labels);
    Array1<std::int64_t> position(1, m, 0);
    // Remembers where each label stood before sorting. Labels B, A, C sort to A, B, C with
    // positions 2, 1, 3, so a request for A, C gives the map 2, 3 in the order the job supplied.
    for (std::int64_t i = 1; i <= m; ++i) position(i) = i;
    sat_sort(labels, &position, m);
    const auto not_found = [&](const std::string& label) {
      eht_add(errh, {.message = "in the function call " + because + ", when refactoring " + name + ", " + label +
                                " not found in the factor levels associated with the supplied matrix",
                     .ecode = 6});
    };
    // Turns a hit in the sorted list back into the original position; 0 means the label is absent.
    const auto find = [&](const std::string& label) -> std::int64_t {
      const std::int64_t at = sat_find(labels, label, m, true);
      return at > 0 ? position(at) : 0;
    };
    std::vector<double> map;
    if (from->kind() == Json_kind::array) {
      for (std::int64_t i = 1; i <= from->child_count(); ++i) {
        const std::string label = json_scalar_text(from->child(i));
        const std::int64_t p = find(label);
        if (p == 0) return not_found(label);
        map.push_back(static_cast<double>(p));
      }
    } else {
      std::int64_t count = 0;
      get_value_from_jptr_integer_i8b(errh, json, from, count);
      if (errh.terminate) return;
      // A count of 0 takes labels "1", "2" and onwards up to the first one absent, so labels 1, 2,
      // 4 give two entries. A count of 3 with the same labels is an error, because "3" was asked
      // for explicitly.
      const bool until_missing = count == 0;
      const std::int64_t last = until_missing ? m : count;
      for (std::int64_t i = 1; i <= last; ++i) {
        const std::string label = std::to_string(i);
        const std::int64_t p = find(label);
        if (p == 0) {
          if (until_missing) break;
          return not_found(label);
        }
        map.push_back(static_cast<double>(p));
      }
    }
    adjustments.adjust(j).level_map = Array1<double>::from(map);
  }
}

// Replaces the table of adjustments per variable by one per field read, giving each field the
// user's column number as its owner. It is called once any variable names a column, and from then
// on every variable must name its own.
void l_prepare_data_reorder(Error_handler& errh, Json_context& json, const Json_value* variables,
                            std::int64_t lread, const Array1<std::int64_t>& nlev, Factor_adjustments& adjustments) {
  Frame frame(errh, "L_PREPARE_DATA_REORDER");
  Factor_adjustments fresh;
  famt_initialise(fresh, errh, lread);
  if (errh.terminate) return;
  // Runs over the fields of all variables in order. If variable 1 has one column and variable 2 is
  // a group with columns 7 and 8, then fields 2 and 3 get owners 7 and 8.
  std::int64_t s = 0;
  for (std::int64_t j = 1; j <= variables->child_count(); ++j) {
    const Json_value* var = variables->child(j);
    const Json_value* columns = json_find_child(var, "user_column_number");
    std::vector<std::int64_t> owners;
    bool ok = columns != nullptr;
    if (ok && columns->kind() == Json_kind::array) {
      for (std::int64_t i = 1; i <= columns->child_count() && ok; ++i) {
        const Json_value* c = columns->child(i);
        ok = c->kind() == Json_kind::integer;
        if (ok) owners.push_back(c->integer());
      }
    } else if (ok && columns->kind() == Json_kind::integer) {
      owners.push_back(columns->integer());
    } else {
      ok = false;
    }
    // One column per field of the variable, each a column number from 1.
    if (ok) ok = static_cast<std::int64_t>(owners.size()) == (j <= nlev.ubound() ? nlev(j) : 1);
    // Checked for the whole variable before anything is stored, so a bad column number leaves none
    // of its fields half set.
    for (std::int64_t o : owners) ok = ok && o >= 1;
    if (!ok) {
      report_json_error(errh, {
                               .key = "user_column_number", .code = rje_general, .terminate = true, .json = &json,
                               .node = columns ? columns : var});
      return;
    }
    for (std::int64_t o : owners) {
      ++s;
      if (s > lread) continue;  // fields set only by transformations are not read
      if (adjustments.initialised && j <= adjustments.adjust.ubound()) {
        // Every field of a group takes the variable's offset and map.
        Factor_adjust copy = adjustments.adjust(j);
        // Copied first, with the owner set afterwards, so that the copy cannot overwrite the
        // column number.
        fat_populate_from(fresh.adjust(s), copy);
      }
      fresh.adjust(s).owner = o;
    }
  }
  // Tells users of the table that its index is now a field of the record, not a variable.
  fresh.per_field = true;
  // The old table is needed until here, because the loop copies offsets and maps out of it.
  famt_release(adjustments);
  famt_populate_from(adjustments, fresh);
}

// Works in two passes. The first only sums group sizes for the field count; the second fills the
// tables variable by variable and compiles each one's transformations. Steps that need all
// variables, such as label maps, the number of fields to read and the column order, follow at the
// end. An error returns at once and leaves the tables partly filled.
void new_aidtin(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* dataset,
                Core_data& core) {
  Frame frame(errh, "NEW_AIDTIN");
  Factor_tables& ft = core.factors;
  Data_fields& df = core.data_fields;
  Level_label_tables& ll = core.level_labels;
  Transformation_program& program = core.transformations;
  famt_release(core.factor_adjustments);

  const Json_value* variables = dataset ? json_find_child(dataset, "variables") : nullptr;
  if (variables == nullptr) {
    report_json_error(errh, {.key = "variables", .code = rje_missing_key, .json = &json, .node = dataset});
    return;
  }
  core.fit_job.pedigree_flag = false;
  tpt_initialise(program);
  // State from an earlier read is cleared here, because l and fctrll_size are counted up from 0
  // below.
  ll.sort_requested = -1;
  ll.l = 0;
  ll.fctrll_size = 0;
  ll.e = label_element_length;
  ll.fctrll.deallocate();
  ll.level_values.deallocate();
  ft.nfact = 0;
  // Anything but an array counts as no variables, so both passes are skipped.
  const std::int64_t n = variables->kind() == Json_kind::array ? variables->child_count() : 0;

  // The record's field count, needed to check field numbers while compiling.
  std::int64_t lbin = 0;
  for (std::int64_t j = 1; j <= n; ++j) {
    std::int64_t g = 1;
    if (!read_group(errh, json, variables->child(j), g)) return;
    lbin += g;
    if (lbin > max_record_fields) {
      eht_add(errh, {.message = "a data record may hold at most " + std::to_string(max_record_fields) +
                                " fields; the variables describe " + std::to_string(lbin) + " or more",
                     .ecode = 6});
      return;
    }
  }

  ft.facnam.width = factor_name_width;
  ft.facnam.a.allocate(1, n, std::string(std::size_t(factor_name_width), ' '));
  ft.flevel.allocate(1, n, 0);
  ft.nlev.allocate(1, n, 0);
  ft.inter = Array2<std::int64_t>::sized(inter_rows, n);
  ft.faconst.allocate(1, n, 0.0);
  ft.facflg.allocate(1, n, 0);
  df.facaux.allocate(1, n, 0);
  df.first_field.allocate(1, n, 0);
  df.fldfac.allocate(1, lbin, 0);
  df.lread = 0;
  // One column for each variable that may need a level table, plus one more.
  ll.fllkey = Array2<std::int64_t>::sized(5, n + 1);

  bool any_user_column = false;
  std::int64_t extra = 0;
  for (std::int64_t j = 1; j <= n; ++j) {
    const Json_value* var = variables->child(j);
    // extra counts the fields that earlier groups use beyond their first. After one single
    // variable and a group of 3, extra is 2 and variable 3 starts at field 5.
    const std::int64_t f = j + extra;
    ft.nfact = j;
    // One field until a group size is read; a variable with "code_levels_as" keeps this value.
    ft.nlev(j) = 1;
    df.facaux(j) = facaux_variable;
    df.first_field(j) = f;

    std::string name;
    bool found = false;
    get_value_from_jptr_string_by_key(errh, json, var, "name", name, {.found = &found});
    if (errh.terminate) return;
    if (!found) {
      report_json_error(errh, {.key = "name", .path = "variables", .code = rje_missing_key, .json = &json, .node = var});
      return;
    }
    ft.facnam.a.set(j, padded_name(name));
    check_variable_name_validity(comm, name, &errh);
    if (errh.terminate) return;
    // Only the j - 1 earlier names are searched, since the variable's own name is already in
    // facnam and would match itself.
    if (get_factor_id(j - 1, ft.facnam, ft.facnam.a(j)) != 0) {
      eht_add(errh, {.message = "duplicate variable name, " + name + ", has been supplied, variable names must be unique",
                     .ecode = 6});
      return;
    }

    std::string type_text;
    bool typed = false;
    get_value_from_jptr_string_by_key(errh, json, var, "field_type", type_text, {.found = &typed});
    if (errh.terminate) return;
    const bool has_labels = has_key(var, "factor_labels");
    // Without a field_type, the presence of labels makes the variable a string factor; otherwise
    // it is a variate.
    Kind kind = has_labels ? Kind::string_factor : Kind::variate;
    if (typed) {
      if (type_text == "vt_integer_factor") {
        kind = Kind::integer_factor;
      } else if (type_text == "vt_integer_factor_1_to_n") {
        kind = Kind::integer_factor_1_to_n;
      } else if (type_text == "vt_string_factor") {
        kind = Kind::string_factor;
      } else if (type_text == "vt_variate") {
        kind = Kind::variate;
      } else {
        report_json_error(errh, {.value = type_text, .key = "field_type", .path = std::string(without_trailing_blanks(name)),
                                 .code = rje_invalid_value});
        eht_add(errh, "valid values are: vt_integer_factor, vt_integer_factor_1_to_n, vt_string_factor, vt_variate",
                etype_continuation);
        return;
      }
    }
    const bool factor = kind != Kind::variate;
    const bool keyed = kind == Kind::integer_factor || kind == Kind::string_factor;

    if (kind == Kind::string_factor) {
      std::int64_t length = 0;
      get_value_from_jptr_integer_i8b_by_key(errh, json, var, "label_length", length, {.default_value = 0});
      if (errh.terminate) return;
      // One maximum over all string factors, so a variable without label_length, read as 0, never
      // lowers it.
      ll.label_length_max = std::max(ll.label_length_max, length);
    }

    bool has_from = false;
    double indexed_from = 1.0;
    get_value_from_jptr_real_wp_by_key(errh, json, var, "factor_labels_indexed_from", indexed_from,
                                       {.default_value = 1.0, .found = &has_from});
    if (errh.terminate) return;
    if (has_from && indexed_from != 1.0) {
      famt_initialise(core.factor_adjustments, errh, n);
      if (errh.terminate) return;
      // The offset moves the first label index to level 1: labels indexed from 0 give an offset of
      // 1, and labels from 5 give -4, so 5 becomes 1. An index from 1 needs no adjustment and sets
      // up no table.
      core.factor_adjustments.adjust(j).offset = 1.0 - indexed_from;
    }

    bool pedigree = false;
    get_value_from_jptr_logical_by_key(errh, json, var, "is_pedigree_factor", pedigree, {.default_value = false});
    if (errh.terminate) return;
    std::int64_t g = 1;
    if (pedigree) {
      // The level count is left at -1 here instead of being taken from the variable's definition.
      ft.flevel(j) = -1;
      core.fit_job.pedigree_flag = true;
      read_group(errh, json, var, g);
      ft.nlev(j) = g;
    } else if (const Json_value* shared = json_find_child(var, "code_levels_as")) {
      // The field shares an earlier variable's coding.
      std::string other;
      get_value_from_jptr_string(errh, json, shared, other);
      if (errh.terminate) return;
      // Only earlier variables are searched, because the code copied below exists only once a
      // variable has been handled.
      const std::int64_t k = get_factor_id(j - 1, ft.facnam, other);
      if (k == 0) {
        report_json_error(errh, {.message = other + " is an unknown variable when trying to match levels for variable " +
                                            name,
                                 .key = "code_levels_as", .json = &json, .node = shared});
        return;
      }
      // The sum of field counts up to variable k is its last field: with counts 1 and 3 and k = 2,
      // s is 4. Any field of a group would do, since they all hold the same code.
      std::int64_t s = 0;
      for (std::int64_t i = 1; i <= k; ++i) s += ft.nlev(i);
      ft.flevel(j) = 2;
      df.fldfac(f) = df.fldfac(s);
    } else {
      ft.flevel(j) = factor ? 2 : 1;
      // Runs before update_number_of_levels, so a count out of bounds is refused before it is
      // taken over.
      if (!declared_levels_in_bounds(errh, json, var, name, typed && kind == Kind::variate)) return;
      update_number_of_levels(errh, json, var, ft.flevel(j));
      if (errh.terminate) return;
      if (ft.flevel(j) < 1) {
        eht_add(errh, {.message = "invalid number of levels supplied for " + ft.facnam.a(j) +
                                  ", supplied value = " + std::to_string(ft.flevel(j)),
                       .ecode = 6});
        return;
      }
      read_group(errh, json, var, g);
      ft.nlev(j) = g;
      // The level count now covers the whole group: 4 levels in a group of 3 make 12. Row 2 of
      // fllkey divides by the field count to get back to 4.
      ft.flevel(j) *= g;
    }
    if (errh.terminate) return;

    if (keyed) {
      ll.l += 1;
      const std::int64_t c = ll.l;
      // The readers find a variable's level table from its field code modulo
      // 1000: a 1000th table would be taken for another variable's.
      if (c > max_keyed_variables) {
        eht_add(errh, {.message = "at most " + std::to_string(max_keyed_variables) +
                                  " variables can be integer or string factors; " + name + " is the " +
                                  std::to_string(c) + "th",
                       .ecode = 6});
        return;
      }
      bool sort = false;
      get_value_from_jptr_logical_by_key(errh, json, var, "sort", sort, {.default_value = false});
      if (errh.terminate) return;
      // For a string factor, the number of label places taken by the factors before it, so its own
      // labels come after theirs. It must be read before fctrll_size grows below.
      ll.fllkey(1, c) = kind == Kind::string_factor ? ll.fctrll_size : fllkey_integer_levels;
      // Row 2 is the level count of one field, also for a group.
      ll.fllkey(2, c) = has_labels ? (ft.flevel(j) < 0 ? ft.flevel(j) : ft.flevel(j) / ft.nlev(j)) : 0;
      ll.fllkey(3, c) = sort ? 0 : -1;
      ll.fllkey(4, c) = f;
      ll.fllkey(5, c) = kind == Kind::string_factor ? label_kind_text : label_kind_integer;
      // The code tells a declared type from an inferred one: table 3 is stored as 3 when
      // field_type was given and as fldfac_inferred_base - 3 when it was not.
      df.fldfac(f) = static_cast<std::int16_t>(typed ? c : fldfac_inferred_base - c);
      if (kind == Kind::string_factor) {
        // Reserves at least 6 places: a factor with 3 levels takes 6 and one with 10 takes 11, so
        // a third string factor would start after 17 places.
        ll.fctrll_size += std::max<std::int64_t>(ft.flevel(j), 5) + 1;
        // Declared level counts become the size of the label table.
        if (ll.fctrll_size > max_label_places) {
          eht_add(errh, {.message = "the declared levels of the string factors up to " + name + " need " +
                                    std::to_string(ll.fctrll_size) + " label places, more than the " +
                                    std::to_string(max_label_places) + " allowed",
                         .ecode = 6});
          return;
        }
      }
      if (sort) ll.sort_requested = 1;
    }
    // Comes after the level-table block because a pedigree factor may also be keyed, and the
    // pedigree code has to replace the table code.
    if (pedigree) df.fldfac(f) = fldfac_pedigree;
    // The remaining fields of a group repeat the first one's code; a single field skips the loop.
    for (std::int64_t i = 1; i < ft.nlev(j); ++i) df.fldfac(f + i) = df.fldfac(f);

    // Compiled only after the variable's own tables are filled, so its transformations see the
    // names and field counts of variables 1 to j, while lbin already spans the whole record.
    process_data_transformations_from_jptr(errh, json, var, program, core.random_number_generators,
                                           {.current_field = f, .variable_name = name, .nfact = j,
                                            .facnam = &ft.facnam, .nlev = &ft.nlev, .lbin = lbin});
    if (errh.terminate) return;
    // Must follow the transformations and the code filling, which still use the current f; it
    // moves the start of the next variable.
    extra += ft.nlev(j) - 1;
    any_user_column = any_user_column || has_key(var, "user_column_number");
  }
  tpt_trim(program);

  // Has to run before the column reorder, which copies each variable's level map to its fields and
  // then drops the table held per variable.
  l_prepare_factor_level_reorder(errh, json, variables, core.factor_adjustments);
  if (errh.terminate) return;
  core.fit_job.lbin = n + extra;
  // Needs the finished program, because an assignment made by a later variable can fill a field of
  // an earlier one.
  df.lread = l_calculate_lread(errh, core.fit_job.lbin, program, ft.nlev, df.first_field);
  if (any_user_column) l_prepare_data_reorder(errh, json, variables, df.lread, ft.nlev, core.factor_adjustments);
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
