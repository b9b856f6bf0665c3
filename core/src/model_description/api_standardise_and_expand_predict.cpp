// Prediction requests in standard form (see api_model_description.hpp):
// every "predict" member gathered into one array at the place of the first,
// formula keys turned into term arrays without repeats, "present" and
// "average" into arrays (a dictionary into {"term_name", "values"} objects),
// and "levels" folded into "classify".
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "string_utilities.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/jptr_predicates.hpp"

namespace tarvex {

namespace {

// Rewrites the predict members of a JSON tree in place. The outermost function walks the root's
// children and hands each predict object to api_expand_predict, which normalises the members by
// key and leaves classify until last, because levels may come before or after it.
// api_expand_predict_classify then rebuilds classify and moves the level values into it.
// Replacements are built as separate trees and swapped in at the end, so several early error
// returns leave the old node in place. Errors collect on the shared Error_handler, whose terminate
// flag stops the loops.
bool named(const Json_value* node, std::string_view name) { return without_trailing_blanks(node->name()) == name; }

constexpr std::array<std::string_view, 10> predict_keys = {"classify", "levels", "average", "present", "associate",
                                                          "except", "ignore", "onlyuse", "parallel", "use"};
constexpr std::array<std::string_view, 7> formula_keys = {"associate", "classify", "except", "ignore",
                                                          "onlyuse", "parallel", "use"};

template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& list, std::string_view key) {
  for (std::size_t k = 0; k < N; ++k)
    if (list[k] == key) return k;
  // The list's size stands for "not found", so callers compare the result with size() before using
  // it as an index.
  return N;
}

// A key met before in this object is reported; otherwise it is marked seen.
void l_pred_chk_for_multiple(Error_handler& errh, std::string_view key, std::int32_t& seen) {
  // The flag belongs to one predict object, since the caller's array of flags is local; the same
  // key in two predict objects is no repeat.
  if (seen != 0) {
    report_json_error(errh, {.key = std::string(key), .code = rje_multiple_values});
    return;
  }
  seen = 1;
}

// "average" (or another member) as an array of {"term_name", "values"} objects.
void l_pred_convert_to_values(Error_handler& errh, Json_context& json, Json_value*& member, std::string_view key) {
  const std::string k(key);
  const std::string bad_form = "expected either a factor name, an array of factor names or a dictionary, with a "
                               "factor names as the keys for " + k;
  // The result is built beside the tree and the member is replaced only at the end, so a refusal
  // part-way drops this array and leaves the member in place.
  Json_tree out = json_new_array(k);
  switch (member->kind()) {
    case Json_kind::string: {
      // A lone name becomes a one-element array: "A" gives [{"term_name": "A"}], with no "values"
      // member.
      Json_value* o = json_add_object(json, out.get(), "TEMP_NAME");
      json_add_string(json, o, "term_name", member->string());
      break;
    }
    case Json_kind::array:
      for (const Json_value* e = member->first_child(); e != nullptr; e = e->next_sibling()) {
        if (e->kind() != Json_kind::string) {
          eht_add_code(errh, ehc_invalid_syntax, "expected a factor name to be supplied for elements of " + k +
                                                     ", supplied value: " + json_print(e));
          return;
        }
        Json_value* o = json_add_object(json, out.get(), "TEMP_NAME");
        json_add_string(json, o, "term_name", e->string());
      }
      break;
    case Json_kind::object: {
      // Every value is checked before anything is moved, so a refused
      // dictionary is left as it was.
      for (const Json_value* m = member->first_child(); m != nullptr; m = m->next_sibling()) {
        // The text NoValueSupplied is the one string accepted as a value; it marks a factor named
        // without levels, and the move below then adds no "values" for it.
        const bool usable = m->kind() == Json_kind::array || m->kind() == Json_kind::integer ||
                            m->kind() == Json_kind::real ||
                            (m->kind() == Json_kind::string && without_trailing_blanks(m->string()) == "NoValueSupplied");
        if (!usable) {
          eht_add_code(errh, ehc_invalid_syntax, bad_form);
          return;
        }
      }
      // Detaching shrinks the dictionary, so taking the first child until none is left visits
      // every entry in its original order. {"A": [1, 2], "B": 3} gives one object for A holding
      // the array itself and one for B whose "values" is a new array with the text of 3.
      while (member->child_count() > 0) {
        Json_tree m = json_detach(json, member->first_child());
        Json_value* o = json_add_object(json, out.get(), "TEMP_NAME");
        // The key has to be read before the node is renamed to "values" below, which would
        // overwrite the factor name.
        json_add_string(json, o, "term_name", std::string(without_trailing_blanks(m->name())));
        if (m->kind() == Json_kind::array) {
          json_rename(json, m.get(), "values");
          json_add(json, o, std::move(m));
        } else if (m->kind() != Json_kind::string) {
          Json_value* values = json_add_array(json, o, "values");
          json_add_string(json, values, "TEMP_NAME", json_scalar_text(m.get()));
        }
      }
      break;
    }
    default:
      eht_add_code(errh, ehc_invalid_syntax, bad_form);
      return;
  }
  // The pointer is passed by reference, so the caller goes on with the new node and not the
  // replaced one.
  member = json_replace(json, member, std::move(out));
}

}  // namespace

// Expects classify to hold its terms as children and levels to be null or a member of the same
// predict. On success classify points to the new array. Levels that were used have been moved or
// destroyed by then, so the caller must not touch its levels pointer afterwards.
void api_expand_predict_classify(Error_handler& errh, const Communication& comm, Json_context& json,
                                 Json_value*& classify, Json_value* levels) {
  Frame frame(errh, "API_EXPAND_PREDICT_CLASSIFY");
  // Terms given as nodes are kept; an interaction must be the only term.
  bool nodes = false;
  const Json_value* interaction = nullptr;
  for (const Json_value* e = classify->first_child(); e != nullptr; e = e->next_sibling()) {
    if (e->kind() == Json_kind::string) continue;
    nodes = true;
    if (interaction == nullptr && jptr_is_interaction(e)) interaction = e;
  }
  const Json_value* factors = classify;
  // An interaction node supplies its own list of factors, and these are what levels are matched
  // against; a second term beside it would have no place in that list.
  if (interaction != nullptr) {
    factors = json_find_child(interaction, "interaction");
    if (classify->child_count() != 1 || factors == nullptr) {
      eht_add_code(errh, ehc_invalid_syntax, "was expecting only a single term, or an interaction for the predict classify");
      parse_any_json_errors(errh, json);
      // Nothing has been changed yet on this path, so classify and levels both stay as they were.
      return;
    }
  } else if (levels == nullptr && !nodes) {
    // Plain names without levels are already in standard form, so the array is left alone.
    parse_any_json_errors(errh, json);
    return;
  }
  // Each term's name (its levels' key) and, for a term node, the node.
  struct Term {
    std::string name;
    const Json_value* node = nullptr;
  };
  // The node pointers refer into the old classify, which must therefore stay alive until every
  // term has been copied.
  std::vector<Term> terms;
  for (const Json_value* f = factors->first_child(); f != nullptr; f = f->next_sibling()) {
    if (f->kind() == Json_kind::string) {
      terms.push_back({std::string(without_trailing_blanks(json_scalar_text(f))), nullptr});
      continue;
    }
    std::string name;
    // A term given as a node has no plain text to match with a levels key, so its factor name is
    // worked out here.
    get_facname_from_jptr(errh, comm, json, f, name);
    if (errh.terminate) return;
    terms.push_back({std::string(without_trailing_blanks(name)), f});
  }
  // The term itself: its name, or a copy of its node.
  const auto add_term = [&](Json_value* parent, const Term& f, std::string_view key) {
    if (f.node == nullptr) {
      json_add_string(json, parent, key, f.name);
      return;
    }
    // The node is cloned because the old classify still owns it and is replaced as a whole later.
    Json_tree copy = json_clone(f.node);
    json_rename(json, copy.get(), key);
    json_add(json, parent, std::move(copy));
  };

  Json_tree out = json_new_array("classify");
  const bool dictionary = levels != nullptr && levels->kind() == Json_kind::object;
  // An empty dictionary counts as no levels, so every term is written without values.
  if (levels == nullptr || (dictionary && levels->child_count() == 0)) {
    for (const Term& f : terms) add_term(out.get(), f, "TEMP_NAME");
  } else if (dictionary) {
    // Each match is detached from levels, so what remains after the loop names no classify term.
    // Terms A and B with levels {"B": [1, 2]} give A unchanged, followed by {"term_name": "B",
    // "values": [1, 2]}.
    for (const Term& f : terms) {
      Json_value* match = nullptr;
      for (Json_value* m = levels->first_child(); m != nullptr; m = m->next_sibling())
        if (without_trailing_blanks(m->name()) == f.name) {
          match = m;
          break;
        }
      if (match == nullptr) {
        add_term(out.get(), f, "TEMP_NAME");
        continue;
      }
      Json_value* o = json_add_object(json, out.get(), "TEMP_NAME");
      add_term(o, f, "term_name");
      Json_tree values = json_detach(json, match);
      json_rename(json, values.get(), "values");
      json_add(json, o, std::move(values));
    }
    // Leftover keys are listed in one message, joined by ", ". The rebuilt classify is still put
    // in place afterwards.
    if (levels->child_count() > 0) {
      std::string left;
      for (const Json_value* m = levels->first_child(); m != nullptr; m = m->next_sibling())
        left += (left.empty() ? "" : ", ") + std::string(without_trailing_blanks(m->name()));
      eht_add_code(errh, ehc_invalid_syntax, "levels were supplied for terms not in the predict classify: " + left);
    }
    // A bare array or number carries no factor name, so it is accepted only when a single term
    // leaves no doubt about its owner. The node is moved whole and renamed, so a number stays a
    // number here.
    json_destroy(json, levels);
  } else if ((levels->kind() == Json_kind::array || levels->kind() == Json_kind::integer ||
              levels->kind() == Json_kind::real) &&
             terms.size() == 1) {
    Json_value* o = json_add_object(json, out.get(), "TEMP_NAME");
    add_term(o, terms[0], "term_name");
    Json_tree values = json_detach(json, levels);
    json_rename(json, values.get(), "values");
    json_add(json, o, std::move(values));
  } else {
    // Reached by a text, or by an unnamed array or number when the number of terms is not one.
    eht_add_code(errh, ehc_invalid_syntax, "invalid type supplied for predict levels");
    parse_any_json_errors(errh, json);
    return;
  }
  // This has to come last, since the terms point into the node being replaced.
  classify = json_replace(json, classify, std::move(out));
  parse_any_json_errors(errh, json);
}

void api_expand_predict(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* predict) {
  Frame frame(errh, "API_EXPAND_PREDICT");
  std::array<std::int32_t, predict_keys.size()> seen{};
  Json_value* levels = nullptr;
  // Counted from 1, so 0 means that no classify was met.
  std::int64_t classify_position = 0;
  for (std::int64_t i = 1; predict != nullptr && i <= predict->child_count(); ++i) {
    Json_value* member = predict->child(i);
    const std::string key(without_trailing_blanks(member->name()));
    const std::size_t k = index_of(predict_keys, key);
    // Members with other keys pass through untouched.
    if (k == predict_keys.size()) continue;
    l_pred_chk_for_multiple(errh, key, seen[k]);
    if (errh.terminate) break;
    if (key == "levels") {
      // Only remembered here, because the classify it belongs to may not have been expanded yet.
      levels = member;
    } else if (key == "average") {
      l_pred_convert_to_values(errh, json, member, key);
    } else if (key == "present") {
      // A dictionary names the present factors with the levels each is
      // restricted to, as "average" does; the reader takes both forms.
      if (member->kind() == Json_kind::string) {
        json_scalar_to_array(errh, json, member);
      } else if (member->kind() == Json_kind::object) {
        l_pred_convert_to_values(errh, json, member, key);
      } else if (member->kind() != Json_kind::array) {
        eht_add_code(errh, ehc_invalid_syntax, "was expecting either a string or a vector of strings for " + key);
      }
    } else if (index_of(formula_keys, key) < formula_keys.size()) {
      // Expansion comes first so that duplicates are looked for among the single terms and not in
      // the formula text.
      api_expand_formula_string(errh, comm, json, member, key, {.object = false});
      if (!errh.terminate) api_drop_duplicate_terms(errh, comm, json, member, key, true);
      if (key == "classify") classify_position = i;
    }
    if (errh.terminate) break;
  }
  if (!errh.terminate && classify_position > 0) {
    // The position is turned into a node before the call, as removing levels shifts the members
    // after it.
    Json_value* classify = predict->child(classify_position);
    api_expand_predict_classify(errh, comm, json, classify, levels);
  }
  parse_any_json_errors(errh, json);
}

void api_standardise_and_expand_predict(Error_handler& errh, const Communication& comm, Json_context& json,
                                        Json_value* root) {
  Frame frame(errh, "API_STANDARDISE_AND_EXPAND_PREDICT");
  Json_value* gathered = nullptr;
  bool first_was_array = false;
  Json_value* m = root != nullptr ? root->first_child() : nullptr;
  while (m != nullptr && !errh.terminate) {
    // Taken before the member is detached or a new array is inserted after it; otherwise the walk
    // would lose its place or meet the new "predict" array as another member.
    Json_value* next = m->next_sibling();
    if (!named(m, "predict")) {
      m = next;
      continue;
    }
    if (gathered == nullptr) {
      if (m->kind() == Json_kind::array) {
        first_was_array = true;
        gathered = m;
        // Every object is expanded, each on a handler of its own, so an error
        // in one does not stop the next; their messages follow in order.
        for (Json_value* p = m->first_child(); p != nullptr; p = p->next_sibling()) {
          Error_handler own;
          own.debug_level = errh.debug_level;
          api_expand_predict(own, comm, json, p);
          eht_append(errh, own);
        }
      } else {
        // The array goes in before the object comes out, which gives it the first member's place.
        // Members predict {a}, x, predict {b} end as predict [{a}, {b}], x.
        gathered = json_insert_after(json, m, json_new_array("predict"));
        Json_tree object = json_detach(json, m);
        api_expand_predict(errh, comm, json, object.get());
        json_add(json, gathered, std::move(object));
      }
    } else {
      // An array is accepted only as the sole predict member; mixing it with further members in
      // either order is refused.
      if (m->kind() == Json_kind::array || first_was_array) {
        eht_add_code(errh, ehc_invalid_syntax,
                     "expected either a single predict node containing an array of objects or one or more predict "
                     "nodes each containing a single object");
        break;
      }
      Json_tree object = json_detach(json, m);
      api_expand_predict(errh, comm, json, object.get());
      json_add(json, gathered, std::move(object));
    }
    m = next;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
