// The model-fit object behind a "TVQ" or "TARVEX" handle: its API options,
// its own messages (the last exported call that raised any), the host
// communication record, the JSON texts the host stored, the per-fit state
// with the host's datasets, and the output store.
//
// A process call merges everything the host handed over into one job tree:
// the datasets' descriptions (each a member "dataset"), then the call's own
// text, then the stored texts in storing order, all "options" members merged
// into the last one. The job is then standardised, the API options applied,
// the output store emptied and the fit job run (aidata_body); a stage of the
// fit job that is not built yet stops it with a terminating error naming the
// stage, so a process call never ends in a silent success.
//
// A stored or call text must be a JSON object whose "options" members are
// objects; any other form is refused (code 3) before it is merged.
//
// API options ("clean_up_sa_files", "debug_level", "tmp_file_root",
// "output_to_file") are read from "api_options" and from "options"; found in
// "options" they are moved to "api_options" so that the job options never
// see them. "output_to_file" decides whether a process call writes its
// listing and result files under the file root: off, the fit writes no file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "string_array_type.hpp"

namespace tarvex {

inline constexpr std::string_view tvop_default_tmp_file_root = "TEMP_SOMETHING";

struct Tvq_options {
  bool clean_up_sa_files = true;
  std::int64_t debug_level = 0;
  std::string tmp_file_root{tvop_default_tmp_file_root};
  bool output_to_file = false;  // the fit job writes its listing and result files
};

struct Tvq_object {
  Tvq_options options;
  Error_handler error_handler;
  Communication communication;
  String_array stored_inputs;  // slots 1..n_stored_inputs in use
  std::int64_t n_stored_inputs = 0;
  Core_data core_data;
  Output_table_store output_store;
};

// ---- options ----

void tvop_reset(Tvq_options& options);
// The options on the debug channel, under the label "options" when given.
void tvop_dump(const Tvq_options& options, std::optional<std::string_view> label = std::nullopt,
               std::optional<std::int64_t> indent = std::nullopt);
// Frame "TVOP_FROM_JPTR". Reads the four options from `node`. With `move`
// (the node is an "options" object) each key found is moved to the parent's
// "api_options" (created when missing), an emptied node is removed, and
// `found` tells whether any key was found. A "tmp_file_root" that is blank or
// holds a NUL character is refused (code 3) and leaves the option unchanged.
void tvop_from_jptr(Tvq_options& options, Error_handler& errh, Json_context& json, Json_value* node, bool move,
                    bool* found = nullptr);
// Frame "TVOP_TO_JSTR". {"options": {"clean_up_sa_files", "debug_level", "tmp_file_root",
// "output_to_file"}}.
std::string tvop_to_jstr(const Tvq_options& options, Error_handler& errh);

// ---- creation and release ----

// Frame "ALLOCATE_TVQ_OBJECT". A new object in its initial state; code -999
// and no object when the memory cannot be had.
void allocate_tvq_object(Error_handler& errh, std::unique_ptr<Tvq_object>& out);
// Empties the messages, options, output store and stored texts.
void deallocate_tvq_object(Tvq_object& obj);
// Without `keep` (or keep false): empties the stored texts and destroys the per-fit state.
void tvo_destroy(Tvq_object& obj, std::optional<bool> keep = std::nullopt);
// Leaves the object unchanged (the output store is emptied by a process call).
void tvo_reset_output(Tvq_object& obj);

// ---- inputs from the host ----

// Frame "TVQ_MT_STORE_JSTR". Appends an exact copy of the text.
void tvo_store_jstr(Tvq_object& obj, Error_handler& errh, std::string_view text);
// Frame "TVO_CHECK_FOR_API_OPTIONS_FROM_JSTR". Applies the API options of the
// text; when keys were moved, the text becomes the rewritten tree.
void tvo_check_for_api_options_from_jstr(Tvq_object& obj, Error_handler& errh, std::string& text);
// Frame "TVO_CHECK_FOR_API_OPTIONS_FROM_JPTR". "api_options" first (read in
// place), then "options" (keys moved); `moved` tells whether keys were moved.
void tvo_check_for_api_options_from_jptr(Tvq_object& obj, Error_handler& errh, Json_context& json, Json_value* root,
                                         bool* moved = nullptr);
// Frame "TVO_REGISTER_FUNCTION".
void tvo_register_function(Tvq_object& obj, Error_handler& errh, Monitor_function fn, std::string_view name);

// ---- merge, check and process ----

// Frame "TVO_GET_FULL_JSTR". The merged job tree in `root` (an object named
// "TOP_LEVEL"), handed back also when a step failed.
void tvo_get_full_json(Tvq_object& obj, Error_handler& errh, Json_context& json, Json_tree& root,
                       std::optional<std::string_view> call_text = std::nullopt);
// Frame "TVQ_CHECK". The model-fit object has no precondition.
void tvq_check(Error_handler& errh, Tvq_object& obj);
// Frame "TVQ_PROCESS". The call text is used for this call only.
void tvq_process(Error_handler& errh, Tvq_object& obj, std::optional<std::string_view> call_text);
// Frame "TVO_GET_INFO_FROM_JSON". The "INPUT_JSON" output: `parts` is the
// identifier split at ":" ("OPTIONAL" included); the rest of the parts are a
// path into the merged job tree (members lower-cased, array positions from 1).
void tvo_get_info_from_json(Tvq_object& obj, Error_handler& errh, const String_array& parts,
                            std::optional<std::string>& text);

// ---- diagnostics ----

bool tvo_debug_dump(const Tvq_object& obj, std::string_view category);
void tvo_dump(const Tvq_object& obj, std::optional<std::string_view> title = std::nullopt);

}  // namespace tarvex
