// The initial-value store: see initial_values_type.hpp.
#include "model_description/initial_values_type.hpp"

#include <algorithm>

#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/term_names.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Keeps a growable list of initial values per model term and, separately, applies a job's own list
// to the parameter vectors. save_initial_values appends an entry through it_add, fills it from the
// function's first argument and takes it back with it_remove if it_has_info finds nothing in it.
// Entries 1 to count are live; slots beyond count may hold old data, which is why filling clears
// the fields first. get_initial_values_from_json does not touch the store: it matches terms to
// labels and writes gammas and gcon.
bool non_blank(const std::string& s) { return s.find_first_not_of(' ') != std::string::npos; }

// Cuts trailing blanks only, so leading ones still count in a comparison; all-blank text becomes
// empty.
std::string trimmed(const std::string& s) {
  const auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

void alloc_failure(Error_handler& errh, i64 n) {
  eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = n});
}

}  // namespace

std::int64_t it_add(Initial_values& store, Error_handler& errh, const std::string& term_name,
                    const std::string& partial_term) {
  if (!store.entries.allocated()) {
    if (!store.entries.try_allocate(1, it_initial_capacity)) {
      alloc_failure(errh, it_initial_capacity);
      return 0;
    }
    store.count = 0;
  } else if (store.count >= store.entries.size()) {
    // Doubling keeps repeated additions cheap, as 10 entries grow to 20; the lower bound of 1
    // covers an allocated array of size 0.
    const i64 n = 2 * std::max<i64>(store.count, 1);
    Array1<Ivalue_data> bigger;
    if (!bigger.try_allocate(1, n)) {
      alloc_failure(errh, n);
      return 0;
    }
    // Entries are moved into the new array before it replaces the old one, and a failed allocation
    // above leaves the store as it was. Growing invalidates references to entries that callers
    // hold.
    for (i64 i = 1; i <= store.count; ++i) bigger(i) = std::move(store.entries(i));
    store.entries = std::move(bigger);
  }
  store.count += 1;
  Ivalue_data& e = store.entries(store.count);
  e.term_name = term_name;
  e.partial_term = partial_term;
  return store.count;
}

bool it_has_info(const Initial_values& store, std::optional<std::int64_t> position) {
  const i64 p = position.value_or(store.count);
  // An empty store has count 0, so the default position is rejected here before any indexing.
  if (p < 1 || p > store.count) return false;
  const Ivalue_data& e = store.entries(p);
  return e.values.size() >= 1 || e.coord.size() >= 1 || non_blank(e.use) || non_blank(e.ps_constraints) ||
         non_blank(e.eq_constraints) || non_blank(e.subsection) || e.sing;
}

void it_remove(Initial_values& store, std::optional<std::int64_t> position) {
  const i64 p = position.value_or(store.count);
  // Live entries must stay contiguous from 1 to count, and dropping the last one needs no
  // shifting.
  if (p != store.count || p < 1) return;
  // Overwriting with an empty entry also drops its texts and arrays, which lowering count alone
  // would not.
  store.entries(p) = Ivalue_data{};
  store.count -= 1;
}

void it_reset(Initial_values& store, std::optional<bool> release) {
  // Without release the entries keep their contents; only count marks them as unused.
  store.count = 0;
  if (release.value_or(false)) store.entries.deallocate();
}

std::int64_t it_size(const Initial_values& store) { return store.entries.allocated() ? store.count : 0; }

void it_dump(const Initial_values& store, std::optional<std::string> title) {
  const std::int32_t u = debug_channel();
  if (title) fu_write_text(u, *title + "...");
  if (it_size(store) == 0) {
    fu_write_text(u, "no values");
  } else {
    auto texts = [](const Array1<double>& v) {
      std::vector<std::string> t;
      for (double x : v) t.push_back(to_string_real_wp(x, std::nullopt, true));
      return t;
    };
    // The widths are taken over all entries before any entry is printed, so that the columns line
    // up from one entry to the next.
    std::size_t wv = 0, wc = 0;
    for (i64 i = 1; i <= store.count; ++i) {
      for (const auto& s : texts(store.entries(i).values)) wv = std::max(wv, s.size());
      for (const auto& s : texts(store.entries(i).coord)) wc = std::max(wc, s.size());
    }
    auto value_line = [&](const Array1<double>& v, std::size_t w) {
      std::string line;
      // With w = 8 the format is (1X,A8), so each value takes nine columns.
      for (const auto& s : texts(v)) line += fformat("(1X,A" + std::to_string(w) + ")", {s});
      fu_write_text(u, line);
    };
    // The colon ends the output when the items run out, so one format serves a lone label as well
    // as a label with text.
    const std::string labelled = "(2x, :, a, 2(:,1x,a))";
    for (i64 i = 1; i <= store.count; ++i) {
      const Ivalue_data& e = store.entries(i);
      fu_write_formatted(u, "(I0,2(2X,A))", {i, e.term_name, e.partial_term});
      if (e.values.size() >= 1) value_line(e.values, wv);
      if (e.coord.size() >= 1) {
        fu_write_formatted(u, labelled, {std::string("COORD ...")});
        value_line(e.coord, wc);
        fu_write_formatted(u, labelled, {std::string("... COORD")});
      }
      const std::pair<const char*, const std::string*> fields[] = {{"USE_AS_SAME    :", &e.use},
                                                                   {"PS_CONSTRAINTS :", &e.ps_constraints},
                                                                   {"EQ_CONSTRAINTS :", &e.eq_constraints},
                                                                   {"SUBSECTION     :", &e.subsection}};
      for (const auto& [label, text] : fields)
        if (non_blank(*text)) fu_write_formatted(u, labelled, {std::string(label), *text});
      if (e.sing) fu_write_formatted(u, "(2x, a, 1x, l1)", {std::string("SING           :"), e.sing});
    }
  }
  if (title) fu_write_text(u, "..." + *title);
}

void save_initial_values(Error_handler& errh, const Communication& comm, Json_context& json,
                         const Json_value* function_node, const std::string& partial_term, Initial_values& store,
                         const Dataset_variable_source* datasets) {
  const Json_value* args = function_node ? json_find(function_node, "arguments") : nullptr;
  const Json_value* first = args ? args->child(1) : nullptr;
  if (!first || first->child_count() == 0) return;
  const Json_value* root = nullptr;
  get_root_term_node(errh, json, function_node, root);
  // Without a root term nothing is stored, but errors pending in json are still dealt with before
  // leaving.
  if (errh.terminate || !root) {
    parse_any_json_errors(errh, json);
    return;
  }
  std::string term_name;
  get_facname_from_jptr(errh, comm, json, root, term_name);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  const i64 p = it_add(store, errh, term_name, partial_term);
  if (errh.terminate || p == 0) return;
  // Taken only after it_add, which may have replaced the array; nothing below adds an entry, so
  // the reference holds.
  Ivalue_data& e = store.entries(p);
  e.values.deallocate();
  e.coord.deallocate();
  get_value_from_jptr_real_wp_1d_by_key(errh, json, first, "values", e.values, {.store = datasets});
  if (!errh.terminate)
    get_value_from_jptr_real_wp_1d_by_key(errh, json, first, "coord", e.coord, {.store = datasets});
  const std::pair<const char*, std::string*> texts[] = {{"use", &e.use},
                                                        {"ps_constraints", &e.ps_constraints},
                                                        {"eq_constraints", &e.eq_constraints},
                                                        {"subsection", &e.subsection}};
  for (const auto& [key, text] : texts) {
    if (errh.terminate) break;
    text->clear();
    get_value_from_jptr_string_by_key(errh, json, first, key, *text, {.default_value = std::string()});
  }
  e.sing = false;
  if (!errh.terminate) get_value_from_jptr_logical_by_key(errh, json, first, "sing", e.sing, {.default_value = false});
  // p is the last entry, which is the only position it_remove accepts.
  if (!errh.terminate && !it_has_info(store, p)) it_remove(store, p);
  parse_any_json_errors(errh, json);
}

void get_initial_values_from_json(Error_handler& errh, Json_context& json, const Json_value* job_root,
                                  Array1<double>& gammas, Array1<std::int64_t>& gcon,
                                  const Array1<std::string>& labels) {
  const Json_value* list = job_root ? json_find(job_root, "initial_values") : nullptr;
  if (!list) return;
  const i64 n = labels.allocated() ? labels.size() : 0;
  // The contents of gammas and gcon cannot show whether this list has already set an element, so
  // these flags record it per parameter.
  Array1<std::uint8_t> value_taken, constraint_taken;
  if (!value_taken.try_allocate(1, n, 0) || !constraint_taken.try_allocate(1, n, 0)) {
    alloc_failure(errh, n);
    return;
  }
  auto error = [&](const std::string& text) { eht_add(errh, Eht_add_args{.message = text, .ecode = 6}); };
  for (i64 k = 1; k <= list->child_count(); ++k) {
    const Json_value* el = list->child(k);
    std::string term, constraint;
    double value = 0.0;
    bool has_term = false, has_value = false, has_constraint = false;
    get_value_from_jptr_string_by_key(errh, json, el, "term", term, {.found = &has_term});
    if (errh.terminate) return;
    if (!has_term) {
      report_json_error(errh, {.key = "term", .code = rje_missing_key, .terminate = true, .json = &json,
                               .node = el});
      return;
    }
    get_value_from_jptr_real_wp_by_key(errh, json, el, "value", value, {.found = &has_value});
    if (errh.terminate) return;
    get_value_from_jptr_string_by_key(errh, json, el, "constraint", constraint, {.found = &has_constraint});
    if (errh.terminate) return;
    // An element with neither setting is skipped before the label lookup, so its term may be
    // unknown without an error.
    if (!has_value && !has_constraint) continue;
    i64 q = 0;
    const std::string wanted = trimmed(term);
    // The test on q stops at the first match; with duplicate labels only the first parameter is
    // set.
    for (i64 i = 1; i <= n && q == 0; ++i)
      if (trimmed(labels(i)) == wanted) q = i;
    if (q == 0) {
      error("an initial value was supplied for the term " + term + ", but it is not in the model");
      return;
    }
    if (has_value) {
      // Repeating the same number is accepted: 0.5 twice passes, 0.5 then 0.7 is an error.
      // Elements applied before the error stay in gammas.
      if (value_taken(q) && gammas(q) != value) {
        error("at least two initial values have been supplied for " + term + ", " +
              to_string_real_wp(gammas(q), "E12.4") + " and " + to_string_real_wp(value, "E12.4"));
        return;
      }
      gammas(q) = value;
      value_taken(q) = 1;
    }
    if (has_constraint) {
      const i64 code = get_constraint_id(constraint);
      // gcon_none is treated as an unrecognised text, so this list cannot be used to set that
      // code.
      if (code == gcon_none) {
        error("unexpected constraint code (" + constraint + ") supplied for term " + term);
        return;
      }
      if (constraint_taken(q) && gcon(q) != code) {
        error("at least two constraints have been supplied for " + term + ", " +
              std::string(1, get_constraint_flag(gcon(q))) + " and " + constraint);
        return;
      }
      gcon(q) = code;
      constraint_taken(q) = 1;
    }
  }
}

}  // namespace tarvex
