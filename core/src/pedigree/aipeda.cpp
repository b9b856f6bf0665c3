// The pedigree stage: the settings of "pedigree_file", the choice of the file
// to read, the A-inverse into the known-matrix store, the fit-state words,
// the cache and the result files.
#include "pedigree/aipeda.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/gtline_mod.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The version number written into the cache's first record.
constexpr i64 pedigree_cache_version = 1;

// The result is defined even when the reader leaves `v` alone, because `absent` is both its
// starting value and the reader's default. Errors only land in `errh`, so callers test
// `errh.terminate` after a group of reads before relying on the values.
i64 integer_key(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view key,
                std::optional<i64> bare, i64 absent, bool* found = nullptr) {
  i64 v = absent;
  get_value_from_jptr_integer_i8b_by_key(errh, json, node, key, v,
                                         {.replacement = bare, .default_value = absent, .found = found});
  return v;
}

double real_key(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view key,
                std::optional<double> bare, double absent, bool* found = nullptr) {
  double v = absent;
  get_value_from_jptr_real_wp_by_key(errh, json, node, key, v,
                                     {.replacement = bare, .default_value = absent, .found = found});
  return v;
}

bool logical_key(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view key,
                 bool* found = nullptr) {
  bool v = false;
  get_value_from_jptr_logical_by_key(errh, json, node, key, v, {.default_value = false, .found = found});
  return v;
}


// An inquiry that itself fails counts as "does not exist", so callers need no separate error path.
bool file_exists(std::string_view name) {
  Fu_inquiry q;
  return fu_inquire_file(name, q) == fu_ok && q.exists;
}

// Names the class of the known matrix at `position` in the class-name table
// (blank-padded to the table's length), when the table reaches that far.
void name_class(Array1<std::string>& names, i64 position, const std::string& name) {
  // The table is indexed by the negated position: the matrix at position 3 has its name at
  // names(-3). A position the table does not cover is passed over silently, since only the label
  // is lost.
  if (!names.allocated() || -position < names.lbound() || -position > names.ubound()) return;
  std::string& entry = names(-position);
  // The entry keeps its own length, whatever the name's. "X-linked R M" has 12 characters: an
  // entry of 16 gets four trailing blanks, and an entry of 8 keeps only "X-linked".
  const std::size_t length = entry.size();
  entry = name.substr(0, length);
  entry.resize(length, ' ');
}

// Only records a terminating error; control comes back here, so the caller must return by itself.
void not_available(Error_handler& errh, const std::string& what) {
  eht_add(errh, {.message = what + " is not available in this build", .etype = etype_error,
                 .ecode = ehc_not_implemented, .terminate = true});
}

}  // namespace

// Gives the extension in upper case without its dot, so callers compare against plain words such
// as "CSV" or "SRT" whatever the case in the file name. A name without an extension gives an empty
// string.
std::string upper_extension(std::string_view name) {
  std::string extension;
  split_file_path(name, nullptr, nullptr, &extension);
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  to_upper_case(extension);
  return extension;
}

// Starts from fresh settings and returns false as soon as a terminating error is recorded, leaving
// `s` partly filled. The order of the blocks matters: `method` is settled by successive overrides,
// so a later key can replace what an earlier one chose, and the default comes last.
bool aipeda_read_settings(Error_handler& errh, Json_context& json, const Json_value* node, Pedigree_settings& s) {
  s = Pedigree_settings{};
  s.repeat = logical_key(errh, json, node, "repeat");
  bool alpha_given = false, upper_given = false;
  s.alpha = integer_key(errh, json, node, "alpha", 20, 0, &alpha_given);
  s.cskip = integer_key(errh, json, node, "cskip", 1, 0);
  s.uppercase = logical_key(errh, json, node, "uppercase", &upper_given);
  // "long" chooses between the two whole-number codings, so it is read only when neither
  // "uppercase" nor "alpha" was found. The test is on the keys' presence, not their values.
  if (!upper_given && !alpha_given) s.long_ids = logical_key(errh, json, node, "long");
  s.aif = logical_key(errh, json, node, "aif");
  if (errh.terminate) return false;
  // The child node is kept only so that an error can point at the "giv" entry itself; the message
  // falls back on the whole pedigree node when there is none.
  const Json_value* giv_node = json_find_child(node, "giv");
  s.giv = integer_key(errh, json, node, "giv", std::nullopt, 0);
  if (errh.terminate) return false;
  if (s.giv < 0 || s.giv > 2) {
    report_json_error(errh, {.message = "expected a value of 0, 1, or 2 for giv, supplied value = " +
                                        std::to_string(s.giv),
                             .key = "giv", .code = rje_general, .etype = etype_error, .terminate = true,
                             .json = &json, .node = giv_node != nullptr ? giv_node : node});
    return false;
  }
  // Packs two choices into one number: the units digit is `giv` and a 10 is added for `aif`, so
  // giv 2 with aif gives 12. Zero means neither was asked for, which is what aipeda tests before
  // writing the diagonal and inverse files.
  s.output_mode = s.giv + (s.aif ? 10 : 0);
  logical_key(errh, json, node, "make");
  s.method = integer_key(errh, json, node, "method", 1, 0);
  s.groups = integer_key(errh, json, node, "group", 1, 0);
  s.goffset = real_key(errh, json, node, "goffset", 1.0, 0.0);
  s.dom = integer_key(errh, json, node, "dom", 1, 0);
  if (errh.terminate) return false;
  // The three counts share one check and one message; when several are negative, the first in the
  // order cskip, group, dom is named.
  if (s.cskip < 0 || s.groups < 0 || s.dom < 0) {
    const std::string key = s.cskip < 0 ? "cskip" : (s.groups < 0 ? "group" : "dom");
    report_json_error(errh, {.message = "expected a value of 0 or more for " + key, .key = key, .code = rje_general,
                             .etype = etype_error, .terminate = true, .json = &json, .node = node});
    return false;
  }
  // Groups override the "method" key, and dominance, tested second, overrides groups: group 2 with
  // dom 1 ends as the dominance method.
  if (s.groups > 0) s.method = ped_method_meuwissen;
  if (s.dom > 0) s.method = ped_method_dominance;
  s.xlinkr = logical_key(errh, json, node, "xlinkr");
  if (s.xlinkr) {
    eht_add(errh, "for creating the sex linked inverse relationship matrix,the first parent is assumed XY and the "
                  "second assumed XX",
            etype_notice);
  }
  std::string type = "ft_text";
  get_value_from_jptr_string_by_key(errh, json, node, "type", type, {.default_value = std::string("ft_text")});
  if (errh.terminate) return false;
  type = std::string(without_surrounding_blanks(type));
  if (type != "ft_text" && type != "ft_csv") {
    report_json_error(errh, {.message = "expected either a text or csv file for the pedigree", .key = "type",
                             .code = rje_general, .etype = etype_error, .terminate = true, .json = &json,
                             .node = node});
    return false;
  }
  s.csv = type == "ft_csv";
  s.mgs = logical_key(errh, json, node, "mgs");
  if (s.mgs && s.method != ped_method_dominance) s.method = ped_method_meuwissen;
  s.inbred = logical_key(errh, json, node, "inbred");
  bool fgen_given = false;
  // With "inbred" and no "fgen", `fgen` becomes 1.0 and `inbred` stays set. An explicit "fgen"
  // takes over below and clears `inbred`, so the two are not both in force.
  const double fgen_default = s.inbred ? 1.0 : 0.0;
  s.fgen = real_key(errh, json, node, "fgen", fgen_default, fgen_default, &fgen_given);
  if (errh.terminate) return false;
  if (fgen_given) {
    s.fgen_given = true;
    s.inbred = false;
    // A given coefficient stays below 1: 1.0 or more becomes 0.9999. The constant is a float
    // widened to double, so it differs from the double 0.9999 in the later digits.
    if (s.fgen >= 1.0) s.fgen = static_cast<double>(0.9999f);
    eht_add(errh, "inbred base lines: Inbreeding coefficent " + to_string_real_wp(s.fgen, std::nullopt, true),
            etype_note);
  }
  bool bee_given = false;
  s.bee = real_key(errh, json, node, "bee", static_cast<double>(0.367f), 0.0, &bee_given);
  if (errh.terminate) return false;
  if (bee_given) {
    // A value outside 0.25 to 0.5 is replaced by the default, not moved to the nearer bound: 0.6
    // becomes 0.367, while 0.25 and 0.5 themselves are kept.
    if (s.bee > 0.5 || s.bee < 0.25) s.bee = static_cast<double>(0.367f);
    s.mgs = true;
    s.method = ped_method_meuwissen;
    eht_add(errh, "Bee breeding path coefficent " + to_string_real_wp(s.bee, std::nullopt, true) +
                      ", second parent is mother queen of drone",
            etype_note);
  }
  bool self_given = false;
  s.self = real_key(errh, json, node, "self", std::nullopt, 0.0, &self_given);
  if (errh.terminate) return false;
  if (self_given) {
    if (s.self > 1.0) s.self = 1.0;
    // A proportion of 0 leaves the method chosen so far; only a positive one switches it.
    if (s.self > 0.0) s.method = ped_method_meuwissen;
    eht_add(errh, "Open pollinated selfing proportion " + to_string_real_wp(s.self, std::nullopt, true), etype_note);
  }
  s.reduce = logical_key(errh, json, node, "reduce");
  s.sort = logical_key(errh, json, node, "sort");
  // The trim settings are handed over only through aipsrt, which aipeda calls only when `sort` is
  // set, so the mere presence of "trim" turns sorting on.
  if (json_find_child(node, "trim") != nullptr) s.sort = true;
  s.skip = integer_key(errh, json, node, "skip", 1, 0);
  if (errh.terminate) return false;
  if (s.skip < 0) {
    report_json_error(errh, {.message = "expected a value of 0 or more for skip", .key = "skip", .code = rje_general,
                             .etype = etype_error, .terminate = true, .json = &json, .node = node});
    return false;
  }
  // Zero still stands for "nothing chosen" here, so this default has to follow all the overrides
  // above.
  if (s.method == 0) s.method = ped_method_meuwissen;
  bool named = false;
  get_value_from_jptr_string_by_key(errh, json, node, "name", s.name, {.found = &named});
  if (errh.terminate) return false;
  if (!named || is_all_blank(s.name)) {
    report_json_error(errh, {.key = "name", .path = "pedigree_file", .code = rje_missing_key, .etype = etype_error,
                             .terminate = true, .json = &json, .node = node});
    return false;
  }
  s.name = std::string(without_surrounding_blanks(s.name));
  // Coding kind of the identities.
  if (s.uppercase) {
    // Any kind from 3 up is name coding, with the number also giving the words reserved per name.
    // "uppercase" therefore means names of 4 words and wins over "alpha".
    s.kind = 4;
  } else if (s.alpha != 0) {
    // Lengths below 20 get 5 words, longer ones a quarter of the length rounded down: 19 and 23
    // give 5, 24 gives 6, and 400 gives 100, which the clamp below cuts to 64.
    s.kind = s.alpha < 20 ? 5 : s.alpha / 4;
  } else {
    s.kind = s.long_ids ? identifier_kind_long_integer : identifier_kind_integer;
  }
  // A name coding reserves at most as many words as a name may have.
  s.kind = std::clamp<i64>(s.kind, identifier_kind_integer, aipack_max_name_words);
  return true;
}

// Returns true both when there is no "trim" and when its settings are usable; `given` tells the
// two apart. False means a terminating message has been recorded.
bool handle_trim_info(Error_handler& errh, Json_context& json, const Json_value* node, Trim_settings& t) {
  t = Trim_settings{};
  const Json_value* trim = json_find_child(node, "trim");
  if (trim == nullptr) {
    t.noprune = true;
    return true;
  }
  t.given = true;
  bool named = false;
  get_value_from_jptr_string_by_key(errh, json, trim, "name", t.name, {.found = &named});
  if (errh.terminate) return false;
  if (!named || is_all_blank(t.name)) {
    report_json_error(errh, {.key = "name", .path = "trim", .code = rje_missing_key, .etype = etype_error,
                             .terminate = true, .json = &json, .node = trim});
    return false;
  }
  t.name = std::string(without_surrounding_blanks(t.name));
  std::string type = "ft_text";
  get_value_from_jptr_string_by_key(errh, json, trim, "type", type, {.default_value = std::string("ft_text")});
  if (errh.terminate) return false;
  type = std::string(without_surrounding_blanks(type));
  if (type != "ft_text" && type != "ft_csv") {
    report_json_error(errh, {.message = "expected either a text or csv file for the trim file", .key = "type",
                             .code = rje_general, .etype = etype_error, .terminate = true, .json = &json,
                             .node = trim});
    return false;
  }
  t.csv = upper_extension(t.name) == "CSV";
  // Out-of-range numbers are raised to the lowest usable value instead of being refused: field 0
  // becomes 1, and a negative skip becomes 0.
  t.field = std::max<i64>(1, integer_key(errh, json, trim, "field", std::nullopt, 1));
  t.skip = std::max<i64>(0, integer_key(errh, json, trim, "skip", 1, 0));
  t.keep = integer_key(errh, json, trim, "keep", 5, -1);
  t.noprune = logical_key(errh, json, trim, "noprune");
  return !errh.terminate;
}

// Without a "pedigree_file" entry nothing is touched. Otherwise the settings fix the file, the
// setup fills the A-inverse entry and `r`, and further matrices are registered before the cache
// and result files are written. `core` is const, yet the job, the class names and the directory
// reached through it are changed.
void aipeda(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
            const Pedigree_view& core) {
  Frame frame(errh, "AIPEDA");
  const Pedigree_job& job = core.fit_job;
  const Json_value* node = root != nullptr ? json_find_child(root, "pedigree_file") : nullptr;
  if (node == nullptr) return;

  Pedigree_settings s;
  if (!aipeda_read_settings(errh, json, node, s)) return;

  // The file to read. Sorting writes a new pedigree file, which is read
  // instead; trimming is not part of this build, so a job that asks for it
  // stops rather than reading a pedigree it asked to have trimmed.
  std::string ext = upper_extension(s.name);
  // A missing sorted file falls back on the name without its last extension: "ped.csv.srt" becomes
  // "ped.csv". The extension is taken again, so the sorting below can make the file anew.
  if (!file_exists(s.name) && ext == "SRT") {
    s.name = strip_extension(s.name);
    ext = upper_extension(s.name);
  }
  Trim_settings trim;
  if (!handle_trim_info(errh, json, node, trim)) return;
  // Without result files the sorted pedigree is a scratch file in the
  // folder of the file root, removed when the stage ends.
  struct Scratch_file {
    std::string name;
    Scratch_file() = default;
    // Runs at every return from here on, error paths included. An empty name means no scratch file
    // was made.
    ~Scratch_file() {
      if (!name.empty()) std::remove(name.c_str());
    }
    // A copy would remove the same file when it went out of scope, possibly before it had been
    // read.
    Scratch_file(const Scratch_file&) = delete;
    Scratch_file& operator=(const Scratch_file&) = delete;
  } scratch;
  const std::string given_name = s.name;
  if (s.sort && ext != "SRT") {
    // The sorted file goes beside the job's other output files.
    const std::string root =
        job.output_folder.empty() ? job.base_name : concatenate_file_path(job.output_folder, job.base_name);
    std::string root_folder;
    split_file_path(root, &root_folder);
    std::string sorted;
    const bool ok = aipsrt(errh, s, trim, root_folder, sorted, !comm.output_to_file);
    // Recorded before `ok` is tested, so a scratch file left by a failed sort is removed too.
    if (!comm.output_to_file) scratch.name = sorted;
    if (!ok) return;
    // Messages of the reader name the job's file, not the scratch copy.
    if (!comm.output_to_file) s.shown_name = given_name + " (sorted)";
    s.name = sorted;
    ext = upper_extension(sorted);
  }
  // A ".csv" extension overrides the "type" setting, and sorted or trimmed files are read as text
  // whatever "type" says. Other extensions keep the choice made by "type".
  if (!scratch.name.empty()) {
    s.csv = false;
  } else if (ext == "TRM" || ext == "SRT") {
    eht_add(errh, "delete " + s.name + " if you need the !TRIM/SORT action to be repeated", etype_notice);
    s.csv = ext == "CSV";
  } else if (ext == "CSV") {
    s.csv = true;
  }

  // The dominance method goes on only in test mode; this test stands before any job state is
  // changed.
  if (s.method == ped_method_dominance && !core.testmode) {
    eht_add(errh, {.message = "method " + std::to_string(s.method) + " is not available", .etype = etype_error,
                   .terminate = true});
    return;
  }
  if (s.xlinkr && s.reduce) {
    // The reduction renumbers the identities the sex-linked matrix is formed on.
    not_available(errh, "reducing the A-inverse (\"reduce\") together with \"xlinkr\"");
    return;
  }

  const std::string output_root =
      job.output_folder.empty() ? job.base_name : concatenate_file_path(job.output_folder, job.base_name);
  std::string folder;
  split_file_path(output_root, &folder);

  // Cleared before the work starts, so a failure further on does not leave the directory or size
  // of an earlier pedigree behind.
  core.identifiers = Identifier_directory{};
  job.pedigree_size = 0;
  const i64 pos = job.ainv_id2_position;
  // Positions count from 1; the check must come before the reference to the entry is taken.
  if (pos < 1 || pos > job.known_matrices.m.ubound()) {
    eht_add(errh, {.message = "no place for the pedigree's A-inverse in the known-matrix store", .etype = etype_internal,
                   .terminate = true});
    return;
  }
  Ainv_mtx& entry = job.known_matrices.m(pos);
  Pedigree_result r;
  l_aipeda_setup_pedigree_info(errh, comm, s, output_root, entry, r);
  if (errh.terminate) return;
  // The scratch copy has been read: the job's messages name its own file.
  if (!scratch.name.empty()) s.name = given_name;
  // The sex-linked inverse takes the next free relationship-matrix id of the
  // store (registering may move the entries: `entry` is not used after it).
  i64 known_in_use = 2;
  // Stays 0 when there is no sex-linked matrix; the last step turns that into a null pointer.
  i64 xpos = 0;
  if (s.xlinkr && r.xlinked.name) {
    xpos = amtxs_register_to_ainv(errh, job.known_matrices);
    if (errh.terminate || xpos < 1) return;
    job.known_matrices.m(xpos) = std::move(r.xlinked);
    known_in_use = 3;
    name_class(core.class_names, xpos, "X-linked R M");
  }
  // The dominance matrices take the ids after it, in their order.
  for (Ainv_mtx& m : r.dominance) {
    const i64 dpos = amtxs_register_to_ainv(errh, job.known_matrices);
    if (errh.terminate || dpos < 1) return;
    // The name is copied first because the next line moves the matrix, name included, out of `m`.
    const std::string dname = m.name.value_or("");
    job.known_matrices.m(dpos) = std::move(m);
    name_class(core.class_names, dpos, dname);
    // Counts one per matrix stored: with a sex-linked matrix and two dominance matrices it goes
    // from 2 to 3 and ends at 5.
    ++known_in_use;
  }
  r.dominance.clear();
  // The maximum keeps a larger count already set for the job from being lowered.
  job.relationship_id_count = std::max(job.relationship_id_count, known_in_use);

  job.pedigree_size = r.n;
  job.pedigree_groups = r.groups;
  job.pedigree_records = r.records;
  job.identity_mode = s.kind;
  job.uppercase_identifiers = s.uppercase;
  core.identifiers = std::move(r.dir);

  if (comm.output_to_file) {
    std::int32_t unit = -1;
    const std::string cache = concatenate_file_path(folder, "ainverse.bin");
    if (fu_open_new_unit(unit, {.file = cache, .status = "replace", .form = "unformatted", .action = "write"}) !=
        fu_ok) {
      eht_add(errh, {.message = "unable to open " + cache + " for writing", .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
      return;
    }
    bool success = false;
    // The writer takes the whole result, so the directory is lent back to `r` for the call. It
    // must return to `core` before the `terminate` test below, or an error would leave the job
    // with a moved-from directory.
    r.dir = std::move(core.identifiers);
    l_aipeda_write_pedigree_info_to_file(errh, unit, s, r, job.known_matrices, known_in_use, pedigree_cache_version,
                                         success);
    core.identifiers = std::move(r.dir);
    fu_close(unit);
    if (errh.terminate) return;
  }
  eht_add(errh, "PEDIGREE [" + std::string(without_trailing_blanks(s.name)) + "] has " + std::to_string(r.n) +
                    " identities, " + std::to_string(r.nnz) + " non zero elements",
          etype_note);
  if (comm.output_to_file && s.output_mode > 0) {
    r.dir = std::move(core.identifiers);
    // The A-inverse is looked up again by position, since registering may have moved the entries.
    // The directory is lent to `r` here as for the cache and given back right after.
    l_aipeda_write_diagonal_ainverse(errh, s, r, job.known_matrices.m(pos), output_root,
                                     xpos > 0 ? &job.known_matrices.m(xpos) : nullptr);
    core.identifiers = std::move(r.dir);
  }
}

}  // namespace tarvex
