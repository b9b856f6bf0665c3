// The model-fit object: options, stored inputs, the merge of the job tree,
// the process call and the "INPUT_JSON" output.
#include "tvq_object_type.hpp"

#include <new>
#include <utility>

#include "model_description/api_model_description.hpp"
#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "fit_job/fit_job.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_dump_json_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_utilities.hpp"
#include "time_utilities.hpp"
#include "to_string_utilities.hpp"
#include "version_info_ib.hpp"

namespace tarvex {

namespace {

// Standardisation and expansion of the job tree: in full for the process
// call, without the full expansion for the "INPUT_JSON" output.
void standardise_job_json(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, bool full) {
  api_standardise_and_expand_json(errh, comm, json, root, full);
}

// The fit job on the standardised tree, with the object's file root as the
// job root: a fresh job of one cycle. Its listing and result files, named
// from the file root, are written only when the API option output_to_file
// is on.
void run_fit_job(Error_handler& errh, Tvq_object& obj, Json_context& json, Json_value* root) {
  // The host flavour stays; only the switch for files follows the option.
  obj.communication.output_to_file = obj.options.output_to_file;
  std::string stamp(24, ' ');
  get_dtetme(stamp);
  // The job gets a pointer to this copy through job_root_work, so whatever it writes there leaves
  // options.tmp_file_root as it was for the next fit.
  std::string root_work = obj.options.tmp_file_root;
  aidata_body(errh, obj.communication, json, root, obj.core_data, obj.output_store,
              {.fresh_job = true,
               .date_time = stamp,
               .job_root = obj.options.tmp_file_root,
               .file_position = "ASIS",
               .header = "XXXX",
               .version = version_string(),
               .cycle = 1,
               .last_cycle = 0,
               .cycle_value = "",
               .job_root_work = &root_work});
}

// One input text into a tree; a blank text gives no tree and no message. A
// text that does not parse is reported, followed by the name of the input.
void l_deserialize_stored_jstr(Error_handler& errh, Json_context& json, Json_tree& tree,
                               const std::optional<std::string_view>& text, std::string_view name) {
  // Callers reuse one tree for a run of inputs. Emptying it first means that a blank text leaves
  // no tree, rather than the one of the input before it.
  tree.reset();
  if (!text || is_all_blank(*text)) return;
  tree = json_parse(json, *text);
  parse_any_json_errors(errh, json);
  if (errh.terminate) {
    // Added after the parser's own messages as a continuation, so that the host can tell which of
    // several merged texts was at fault.
    eht_add(errh, "JSON error occurred in the " + std::string(name), etype_continuation);
  }
}

// Appends every member of `from`, first to last, to the end of `to`.
void move_members(Json_context& json, Json_value* from, Json_value* to) {
  // Detaching the first child shortens `from` by one each round, which is what ends the loop. The
  // json_failed test stops it when a detach or add fails and the count might no longer fall.
  while (from->child_count() > 0 && !json_failed(json)) {
    json_add(json, to, json_detach(json, from->first_child()));
  }
}

// Keeps the last "options" member of the root and merges every earlier one
// into it: each earlier member's own members, last to first, go to its end.
void merge_options(Json_context& json, Json_value* root) {
  Json_value* kept = nullptr;
  // Running from the last child to the first makes the first match the one to keep. It also means
  // that destroying child i moves only children already visited, so the lower positions still
  // hold. With the members {a:1,b:2}, {c:3} and {a:9} in that order, the last is kept and becomes
  // {a:9,c:3,b:2,a:1}: a repeated name is not removed, but the value from the later text stands
  // before the earlier one.
  for (std::int64_t i = root->child_count(); i >= 1; --i) {
    Json_value* child = root->child(i);
    if (!same_padded_text(child->name(), "options")) continue;
    if (kept == nullptr) {
      kept = child;
      continue;
    }
    while (child->child_count() > 0 && !json_failed(json)) {
      json_add(json, kept, json_detach(json, child->last_child()));
    }
    // By now the members have moved to `kept`, so only the emptied shell goes.
    json_destroy(json, child);
  }
}

// "an array: [1,2,3]": the kind of a node and the start of its text, for
// messages about a value of the wrong kind.
std::string what_was_given(const Json_value* node) {
  std::string what;
  switch (node->kind()) {
    case Json_kind::array: what = "an array"; break;
    case Json_kind::integer: what = "an integer"; break;
    case Json_kind::real: what = "a real"; break;
    case Json_kind::string: what = "a string"; break;
    case Json_kind::logical: what = "a logical"; break;
    case Json_kind::null: what = "null"; break;
    default: what = "an object"; break;
  }
  constexpr std::size_t shown = 60;
  std::string text = json_print(node);
  // A printed text of 60 characters is shown whole; one of 75 is cut to its first 60 and gets
  // "..." after them, so a large array can't flood the message.
  if (text.size() > shown) text = text.substr(0, shown) + "...";
  return what + ": " + text;
}

// A job text is a JSON object, and its "options" members are objects: any
// other form cannot be merged into the job. False after the error (code 3).
bool l_check_job_text(Error_handler& errh, const Json_value* root) {
  if (root->kind() != Json_kind::object) {
    eht_add_code(errh, ehc_invalid_input,
                 "the JSON text supplied must be a JSON object, it is " + what_was_given(root));
    return false;
  }
  // The loop goes through all members instead of looking up one by name, because a text may hold
  // "options" more than once and merge_options takes members out of each of them.
  for (const Json_value* child = root->first_child(); child != nullptr; child = child->next_sibling()) {
    if (same_padded_text(child->name(), "options") && child->kind() != Json_kind::object) {
      eht_add_code(errh, ehc_invalid_input,
                   "the member options must be a JSON object, it is " + what_was_given(child));
      return false;
    }
  }
  return true;
}

// A tmp_file_root names the files of a fit: it must name something, and a
// NUL character would cut the file names short.
bool valid_file_root(std::string_view root) { return !is_all_blank(root) && root.find('\0') == std::string_view::npos; }

}  // namespace

// ---- options ----

void tvop_reset(Tvq_options& options) { options = Tvq_options{}; }

// Reads the four API options from the members of `node` straight into `options`, so an error part
// way leaves the ones already read in place. With `move` set, each member read is also taken out
// of `node` and put into the sibling "api_options"; `node` must then have a parent, and it is
// destroyed if nothing is left in it, so the caller must not use it afterwards. A null or empty
// node is no error and changes nothing.
void tvop_from_jptr(Tvq_options& options, Error_handler& errh, Json_context& json, Json_value* node, bool move,
                    bool* found) {
  Frame frame(errh, "TVOP_FROM_JPTR");
  if (found != nullptr) *found = false;
  if (node == nullptr || node->child_count() == 0) return;

  Json_value* api_options = nullptr;
  if (move) {
    Json_value* parent = node->parent();
    api_options = json_find_child(parent, "api_options");
    // Created on demand even if none of the four keys turns up later, since move_key needs a
    // target before the first read.
    if (api_options == nullptr) api_options = json_add_object(json, parent, "api_options");
    parse_any_json_errors(errh, json);
    if (errh.terminate) return;
  }
  bool any_found = false;
  // Moves the member just read to "api_options", replacing a member of that
  // name there: the value from "options" is the one that counts, also for
  // every later reader of the tree.
  auto move_key = [&](Json_value* child) {
    if (!move || child == nullptr) return;
    // The lookup is repeated until it finds nothing, so several members of the same name all go.
    // With api_options {debug_level:1} and options {debug_level:3}, the 1 is destroyed and the 3
    // moves over, leaving one debug_level.
    for (Json_value* same = json_find_child(api_options, child->name()); same != nullptr;
         same = json_find_child(api_options, child->name())) {
      json_destroy(json, same);
    }
    json_add(json, api_options, json_detach(json, child));
    parse_any_json_errors(errh, json);
  };

  // Both are cleared again before each later read. Otherwise a key that is absent could leave the
  // previous child in place, and move_key would handle a member that has already been moved.
  bool key_found = false;
  Json_value* child = nullptr;
  get_value_from_jptr_logical_by_key(errh, json, node, "clean_up_sa_files", options.clean_up_sa_files,
                                     {.found = &key_found, .child = &child});
  if (errh.terminate) return;
  any_found = any_found || key_found;
  move_key(child);
  if (errh.terminate) return;

  key_found = false;
  child = nullptr;
  get_value_from_jptr_integer_i8b_by_key(errh, json, node, "debug_level", options.debug_level,
                                         {.found = &key_found, .child = &child});
  if (errh.terminate) return;
  any_found = any_found || key_found;
  move_key(child);
  if (errh.terminate) return;

  key_found = false;
  child = nullptr;
  std::string root;
  get_value_from_jptr_string_by_key(errh, json, node, "tmp_file_root", root, {.found = &key_found, .child = &child});
  if (errh.terminate) return;
  // The no_value_supplied marker counts as the key being present, so the member is still moved,
  // but the file root in `options` stays as it was.
  if (key_found && !same_padded_text(root, no_value_supplied)) {
    // Tested on the local copy before the assignment, so a refused root never replaces the one in
    // use.
    if (!valid_file_root(root)) {
      eht_add_code(errh, ehc_invalid_input,
                   "invalid value supplied for tmp_file_root, the file root must not be blank or hold a "
                   "NUL character");
      return;
    }
    options.tmp_file_root = root;
  }
  any_found = any_found || key_found;
  move_key(child);
  if (errh.terminate) return;

  key_found = false;
  child = nullptr;
  get_value_from_jptr_logical_by_key(errh, json, node, "output_to_file", options.output_to_file,
                                     {.found = &key_found, .child = &child});
  if (errh.terminate) return;
  any_found = any_found || key_found;
  move_key(child);
  if (errh.terminate) return;

  if (move && node->child_count() == 0) {
    json_destroy(json, node);
  }
  // Reports a change to the tree, not merely that a key was read: without `move` it stays false.
  // tvo_check_for_api_options_from_jstr relies on this to decide whether its text must be printed
  // anew.
  if (found != nullptr) *found = move && any_found;
  parse_any_json_errors(errh, json);
}

// Writes the options under an "options" member with the same four key names that tvop_from_jptr
// reads; a key renamed in one must be renamed in the other. JSON errors go to the handler, and a
// text is returned in either case, so the caller has to look at the handler.
std::string tvop_to_jstr(const Tvq_options& options, Error_handler& errh) {
  Frame frame(errh, "TVOP_TO_JSTR");
  Json_context json;
  Json_tree root = json_new_object("TOP_LEVEL");
  Json_value* node = json_add_object(json, root.get(), "options");
  json_add_logical(json, node, "clean_up_sa_files", options.clean_up_sa_files);
  json_add_integer(json, node, "debug_level", options.debug_level);
  json_add_string(json, node, "tmp_file_root", options.tmp_file_root);
  json_add_logical(json, node, "output_to_file", options.output_to_file);
  parse_any_json_errors(errh, json);
  return json_print(root.get());
}

// ---- creation and release ----

void allocate_tvq_object(Error_handler& errh, std::unique_ptr<Tvq_object>& out) {
  Frame frame(errh, "ALLOCATE_TVQ_OBJECT");
  // The nothrow form turns a failed allocation of the object into a null pointer, which is
  // reported with the size asked for instead of being thrown.
  out.reset(new (std::nothrow) Tvq_object);
  if (!out) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = static_cast<std::int64_t>(sizeof(Tvq_object))});
    return;
  }
  Tvq_object& obj = *out;
  // On a new object this serves to bring n_stored_inputs to 0, which none of the resets below
  // does.
  deallocate_tvq_object(obj);
  eht_reset(obj.error_handler);
  tvop_reset(obj.options);
  ct_reset(obj.communication, false);
  cdt_initialise(obj.core_data, errh);
  otst_reset(obj.output_store);
  sat_empty(obj.stored_inputs);
}

// Empties the object in place and does not free it; the memory belongs to the unique_ptr filled by
// allocate_tvq_object. The core data and the communication record are left alone here, and
// tvo_destroy is where the core data are released.
void deallocate_tvq_object(Tvq_object& obj) {
  eht_reset(obj.error_handler);
  tvop_reset(obj.options);
  otst_reset(obj.output_store);
  sat_empty(obj.stored_inputs);
  obj.n_stored_inputs = 0;
}

// Releases the stored inputs and the core data, unless `keep` is true, when it returns without
// touching anything. An absent `keep` counts as false. Options, output store and communication
// record survive either way.
void tvo_destroy(Tvq_object& obj, std::optional<bool> keep) {
  if (keep.value_or(false)) return;
  sat_empty(obj.stored_inputs);
  obj.n_stored_inputs = 0;
  cdt_destroy(obj.core_data);
}

void tvo_reset_output(Tvq_object& obj) { tvo_destroy(obj, true); }

// ---- inputs from the host ----

void tvo_store_jstr(Tvq_object& obj, Error_handler& errh, std::string_view text) {
  Frame frame(errh, "TVQ_MT_STORE_JSTR");
  // The array has room for at least five texts: the first text asks for 5 places, the sixth for 6.
  // Its size can therefore exceed the number of texts, and readers must loop to n_stored_inputs,
  // not to the array's size.
  sat_resize(obj.stored_inputs, errh, std::max<std::int64_t>(obj.n_stored_inputs + 1, 5));
  if (errh.terminate) return;
  const std::int64_t position = obj.n_stored_inputs + 1;
  sat_set(obj.stored_inputs, errh, text, nullptr, position);
  if (errh.terminate) return;
  // Raised only after the text is in its place, so a failed resize or store leaves the count
  // covering just the texts stored before.
  obj.n_stored_inputs = position;
}

// Takes the API options out of one job text and into the object. `text` is rewritten only if a
// member was moved out of "options"; otherwise, and after an error, the host's wording stays
// untouched. An error can still leave the object's options partly changed.
void tvo_check_for_api_options_from_jstr(Tvq_object& obj, Error_handler& errh, std::string& text) {
  Frame frame(errh, "TVO_CHECK_FOR_API_OPTIONS_FROM_JSTR");
  Json_context json;
  Json_tree root = json_parse(json, text);
  parse_any_json_errors(errh, json);
  if (errh.terminate || !root) return;
  if (!l_check_job_text(errh, root.get())) return;
  bool moved = false;
  tvo_check_for_api_options_from_jptr(obj, errh, json, root.get(), &moved);
  if (!errh.terminate && moved) text = json_print(root.get());
}

// Reads "api_options" first and "options" second, so that a value in the second wins. With
// debug_level 1 in the first and 2 in the second, the object ends with 2 and so does "api_options"
// in the tree. An error in the first skips the second. `moved` tells whether the tree was changed
// by the second step.
void tvo_check_for_api_options_from_jptr(Tvq_object& obj, Error_handler& errh, Json_context& json, Json_value* root,
                                         bool* moved) {
  Frame frame(errh, "TVO_CHECK_FOR_API_OPTIONS_FROM_JPTR");
  if (moved != nullptr) *moved = false;
  Json_value* api_options = json_find_child(root, "api_options");
  bool api_ok = true;
  if (api_options != nullptr) {
    tvop_from_jptr(obj.options, errh, json, api_options, false);
    api_ok = !errh.terminate;
  }
  Json_value* options = json_find_child(root, "options");
  if (api_ok && options != nullptr) {
    tvop_from_jptr(obj.options, errh, json, options, true, moved);
  }
  parse_any_json_errors(errh, json);
}

void tvo_register_function(Tvq_object& obj, Error_handler& errh, Monitor_function fn, std::string_view name) {
  Frame frame(errh, "TVO_REGISTER_FUNCTION");
  ct_register_function(obj.communication, errh, fn, name);
}

// ---- merge, check and process ----

void tvo_get_full_json(Tvq_object& obj, Error_handler& errh, Json_context& json, Json_tree& root,
                       std::optional<std::string_view> call_text) {
  Frame frame(errh, "TVO_GET_FULL_JSTR");
  // Whatever the caller had in the context and the root is replaced. Later work on the tree has to
  // use this same context, as errors are collected in it.
  json = Json_context{};
  root = json_new_object("TOP_LEVEL");
  Json_tree tree;

  // Used on each way out, so that JSON errors still pending in the context reach the handler.
  auto finish = [&] { parse_any_json_errors(errh, json); };

  const User_dataset_store& store = obj.core_data.datasets;
  for (std::int64_t i = 1; i <= udst_size(store); ++i) {
    const std::optional<std::string>& description = udst_dataset(store, i).info.json_text;
    std::optional<std::string_view> text;
    if (description) text = *description;
    l_deserialize_stored_jstr(errh, json, tree, text, "JSON file for the " + to_ordinal_integer_i8b(i) + " dataset");
    if (errh.terminate) return finish();
    if (tree) {
      // The tree becomes a member of the root, so it needs a name. Several datasets give several
      // members called "dataset", in the order of the store.
      json_rename(json, tree.get(), "dataset");
      json_add(json, root.get(), std::move(tree));
    }
  }

  auto merge_text = [&](const std::optional<std::string_view>& text, std::string_view name) {
    l_deserialize_stored_jstr(errh, json, tree, text, name);
    if (errh.terminate || !tree) return;
    // Stored texts were checked when stored; the call text is checked here.
    if (!l_check_job_text(errh, tree.get())) return;
    move_members(json, tree.get(), root.get());
    tree.reset();
  };

  // The call's text goes in ahead of the stored ones. As merge_options keeps the last "options"
  // member, the call's options end up behind those of the stored texts.
  if (call_text && !is_all_blank(*call_text)) {
    merge_text(call_text, "additional JSON file");
    if (errh.terminate) return finish();
  }
  for (std::int64_t k = 1; k <= obj.n_stored_inputs; ++k) {
    merge_text(std::string_view(obj.stored_inputs.at(k)), to_ordinal_integer_i8b(k) + " stored JSON file");
    if (errh.terminate) return finish();
  }

  // Has to wait until all texts are in, because only then is it known which "options" member is
  // the last.
  merge_options(json, root.get());
  finish();
}

void tvq_check(Error_handler& errh, Tvq_object& obj) {
  Frame frame(errh, "TVQ_CHECK");
  (void)obj;
}

// Merges the texts, checks the keys, standardises the tree, takes the API options from it and runs
// the fit, stopping at the first step that terminates. The key check sees the merged tree before
// standardisation alters it, and the options must be read before run_fit_job, which takes the file
// root and the file switch from the object.
void tvq_process(Error_handler& errh, Tvq_object& obj, std::optional<std::string_view> call_text) {
  Frame frame(errh, "TVQ_PROCESS");
  tvq_check(errh, obj);
  if (errh.terminate) return;

  Json_context json;
  Json_tree root;
  tvo_get_full_json(obj, errh, json, root, call_text);
  if (errh.terminate) return;

  api_check_job_keys(errh, json, root.get());
  if (errh.terminate) return;

  standardise_job_json(errh, obj.communication, json, root.get(), true);
  if (errh.terminate) return;

  tvo_check_for_api_options_from_jptr(obj, errh, json, root.get());
  if (errh.terminate) return;

  // Left until the input has passed every step above, so a call refused for its JSON keeps the
  // output of the previous fit readable.
  otst_reset(obj.output_store);

  run_fit_job(errh, obj, json, root.get());
}

// Answers an ID split into parts: an optional leading "OPTIONAL", then "INPUT_JSON", then a path
// into the merged tree. For INPUT_JSON:A:2 on {"a":[5,7]}, the member a is found, then its second
// element, and the text is 7. With no path the whole tree is printed. `text` is not set when an
// error ends the call.
void tvo_get_info_from_json(Tvq_object& obj, Error_handler& errh, const String_array& parts,
                            std::optional<std::string>& text) {
  Frame frame(errh, "TVO_GET_INFO_FROM_JSON");
  const std::int64_t n = sat_size(parts);
  const bool optional = n >= 1 && same_padded_text(parts.at(1), "OPTIONAL");
  const std::int64_t id_pos = optional ? 2 : 1;
  // Without an identifier part this is an empty view, which fails the test below instead of
  // reading past the end of the parts.
  const std::string_view identifier = id_pos <= n ? std::string_view(parts.at(id_pos)) : std::string_view{};
  const std::string whole = sat_concatenate(parts, {.separator = ":"});

  if (!same_padded_text(identifier, "INPUT_JSON")) {
    eht_add(errh, "only expected to get here when looking for INPUT_JSON, what we are looking for is " + whole,
            etype_internal);
    return;
  }

  Json_context json;
  Json_tree root;
  // The tree is built afresh from the datasets and stored texts on each request. A text passed
  // only to the process call is not part of it.
  tvo_get_full_json(obj, errh, json, root, std::nullopt);
  if (errh.terminate) return;
  standardise_job_json(errh, obj.communication, json, root.get(), false);
  if (errh.terminate) return;

  const Json_value* node = root.get();
  bool followed = true;
  // An array takes the part as a position counted from 1, an object takes it as a member name in
  // lower case. A scalar with parts still to follow leaves `next` null, as do a part that is no
  // number and a name that is not there, and the path then counts as not followed.
  for (std::int64_t p = id_pos + 1; p <= n; ++p) {
    const Json_value* next = nullptr;
    if (node->kind() == Json_kind::array) {
      std::int64_t position = 0;
      bool failed = false;
      to_value_integer_i8b(parts.at(p), position, std::nullopt, &failed);
      if (!failed) next = node->child(position);
    } else if (node->kind() == Json_kind::object) {
      std::string member = parts.at(p);
      to_lower_case(member);
      next = json_find_child(node, without_trailing_blanks(member));
    }
    if (next == nullptr) {
      followed = false;
      break;
    }
    node = next;
  }

  if (followed) {
    text = json_print(node);
  } else if (!errh.terminate) {
    if (optional) {
      // A path that leads nowhere is no error for an optional ID: the text is set but empty, which
      // the caller can tell from a text that was never set.
      text = std::string();
    } else {
      eht_add_code(errh, ehc_invalid_input,
                   "the output information with ID " + std::string(without_trailing_blanks(whole)) + " can not be output via JSON");
    }
  }
  parse_any_json_errors(errh, json);
}

// ---- diagnostics ----

bool tvo_debug_dump(const Tvq_object& obj, std::string_view category) {
  return debug_dump(obj.options.debug_level, category);
}

void tvop_dump(const Tvq_options& options, std::optional<std::string_view> label,
               std::optional<std::int64_t> indent) {
  std::int64_t level = indent.value_or(0);
  if (label) {
    nwk_dump_label(*label, {.level = level, .own_line = true});
    // The values go one level below their label: tvo_dump passes level 1 with a label, so they are
    // written at level 2. Without a label they stay at the level given.
    ++level;
  }
  pp_dump_integer_i8b_scalar("debug_level", options.debug_level, level);
  pp_dump_logical_scalar("clean_up_sa_files", options.clean_up_sa_files, level);
  pp_dump_character_scalar_noalloc("tmp_file_root", options.tmp_file_root, level);
  pp_dump_logical_scalar("output_to_file", options.output_to_file, level);
}

void tvo_dump(const Tvq_object& obj, std::optional<std::string_view> title) {
  const std::string_view t = title.value_or("TVQ object");
  dump_title(t, {.framed = true});
  tvop_dump(obj.options, "options", 1);
  if (obj.n_stored_inputs == 0) fu_write_text(debug_channel(), "no JSON available");
  // Bounded by the count of texts, since the array may have spare places at its end.
  for (std::int64_t k = 1; k <= obj.n_stored_inputs; ++k) {
    nwk_dump_json_string(obj.stored_inputs.at(k), {.title = "JSON file " + to_string_integer_i8b(k)});
  }
  dump_title(t, {.framed = true, .closing = true});
}

}  // namespace tarvex
