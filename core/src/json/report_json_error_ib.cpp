// Reporting of JSON input errors. The location of a fault reads
// path[index].key; missing parts are taken from the node when the caller
// hands one over (while the JSON layer holds an error, nothing is taken from
// it, so only the parts given appear).
#include "report_json_error_ib.hpp"
#include "string_utilities.hpp"

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Trailing blanks are stripped before the test, so a text of blanks only counts as absent, just
// like an empty one.
bool given(const std::optional<std::string>& t) { return t && !without_trailing_blanks(*t).empty(); }

// The composed message of a kind code and its message code.
void compose(std::int64_t code, const std::string& p, const std::optional<std::string>& v, std::string& text,
             std::int64_t& message_code) {
  // The location p is a plain string that may be empty, while the value goes through given(), so
  // each wording below can leave out the part it lacks.
  const bool has_p = !p.empty();
  const bool has_v = given(v);
  // The kinds below keep this message code unless they set their own, which only the
  // not-implemented kind and the default branch do. A missing key and a repeated one are therefore
  // told apart by their text, not by their code.
  message_code = ehc_invalid_syntax;
  switch (code) {
    case rje_not_implemented:
      message_code = ehc_not_implemented;
      if (has_p) {
        text = "the " + p + " key";
        if (has_v) text += " (value:" + *v + ")";
        text += " is not implemented and will be ignored";
      } else {
        text = "a key has not been implemented and will be ignored";
      }
      return;
    case rje_missing_key: text = "missing key " + p; return;
    case rje_invalid_value:
    case rje_invalid_value_2:
      // With value "abc" and location "terms[2].name" this reads "abc is an invalid value for
      // terms[2].name"; without a value the sentence starts at "invalid value".
      text = has_v ? *v + " is an " : std::string();
      text += "invalid value";
      if (has_p) text += " for " + p;
      return;
    case rje_unknown_key: text = has_p ? p + " is an unknown key" : "unknown key"; return;
    case rje_value_ignored:
      text = (has_p ? "value supplied for " + p : std::string("a value")) +
             " has been ignored, probably due to duplicate or conflicting values being supplied";
      return;
    case rje_value_not_specified: text = "a value was not specified for " + p; return;
    case rje_multiple_values:
      text = (has_p ? "multiple values have been supplied for " + p : std::string("multiple values have been supplied")) +
             " when only one was expected";
      return;
    default:
      // Codes without a case of their own end here, rje_general among them, and so does the
      // default code used when the caller gives none. The code is passed on unchanged as the
      // message code.
      text = "something went wrong processing " + p;
      message_code = code;
      return;
  }
}

}  // namespace

void report_json_error(Error_handler& errh, const Report_json_error_args& a) {
  Frame frame(errh, "REPORT_JSON_ERROR");
  const std::int64_t code = a.code.value_or(ehc_invalid_syntax);
  // Working copies, with blank texts turned into absent ones, so that the steps below can fill the
  // gaps from the node while whatever the caller supplied takes precedence.
  std::optional<std::string> key = given(a.key) ? a.key : std::nullopt;
  std::optional<std::string> path = given(a.path) ? a.path : std::nullopt;
  std::optional<std::string> value = given(a.value) ? a.value : std::nullopt;

  if (a.json != nullptr && a.node != nullptr && !json_failed(*a.json)) {
    const Json_value* node = a.node;
    // With use_parent the node is the faulty member itself: its name gives the key, its scalar
    // text the value and its parent's name the path. A node "levels" holding 5 inside "factor"
    // yields factor.levels and the value 5. Without use_parent the node is the container, so it
    // can supply only the path.
    if (a.use_parent.value_or(false)) {
      if (!key && !node->name().empty()) key = node->name();
      if (!value && !node->is_container()) {
        const std::string text = json_scalar_text(node);
        if (!text.empty()) value = text;
      }
      if (!path && node->parent() != nullptr && !node->parent()->name().empty()) path = node->parent()->name();
    } else if (!path && !node->name().empty()) {
      path = node->name();
    }
  }

  // Path "terms", index 3 and key "name" give "terms[3].name". The index is used only together
  // with a path, and a key on its own stands without a leading dot.
  std::string full;
  if (path) {
    full = *path;
    if (a.index) {
      full += '[';
      full += to_string_integer_i8b(*a.index);
      full += ']';
    }
  }
  if (key) {
    if (!full.empty()) full += ".";
    full += *key;
  }

  // A ready-made message skips compose: the code goes out as given, the value is not used, and the
  // location, if there is one, follows as a continuation line.
  if (given(a.message)) {
    eht_add(errh, Eht_add_args{.message = *a.message, .etype = a.etype, .ecode = code, .terminate = a.terminate,
                               .routine = a.routine, .id = a.id, .location = a.location});
    if (!full.empty())
      eht_add(errh, "issue occurred trying to process path: " + full, etype_continuation);
    return;
  }
  std::string text;
  std::int64_t message_code = 0;
  compose(code, full, value, text, message_code);
  eht_add(errh, Eht_add_args{.message = text, .etype = a.etype, .ecode = message_code, .terminate = a.terminate,
                             .routine = a.routine, .id = a.id, .location = a.location});
}

void report_if_json_key_duplicated(Error_handler& errh, Json_context& json, const Json_value* object,
                                   std::string_view key, std::optional<std::int64_t> etype,
                                   std::optional<bool> terminate) {
  Frame frame(errh, "REPORT_IF_JSON_KEY_DUPLICATED");
  if (object != nullptr && object->child_count() > 0) {
    int matches = 0;
    for (const Json_value* c = object->first_child(); c != nullptr; c = c->next_sibling()) {
      if (without_trailing_blanks(c->name()) != without_trailing_blanks(key)) continue;
      // Reporting at the second match and then leaving the loop gives one message however many
      // copies there are. Names are compared without their trailing blanks.
      if (++matches == 2) {
        // The object is passed without use_parent, so its own name becomes the path: key "levels"
        // in object "factor" is reported as factor.levels.
        report_json_error(errh, Report_json_error_args{.key = std::string(key), .code = rje_multiple_values,
                                                       .etype = etype, .terminate = terminate, .json = &json,
                                                       .node = object});
        break;
      }
    }
  }
  parse_any_json_errors(errh, json);
}

void parse_any_json_errors(Error_handler& errh, Json_context& json) {
  Frame frame(errh, "PARSE_ANY_JSON_ERRORS");
  bool status = false;
  std::string text;
  json_check_for_errors(json, status, text);
  // With nothing pending this adds no message, so routines can call it at each exit at no cost to
  // the message list.
  if (!status) return;
  eht_add_code(errh, ehc_invalid_json, "the following error was thrown by the JSON library");
  eht_add(errh, text, etype_continuation);
  // Clearing comes after the text has been passed on. Without it the next call would report the
  // same error again, and report_json_error would go on refusing to take location parts from
  // nodes.
  json_clear_error(json);
}

void report_interface_error(Error_handler& errh, const Report_interface_error_args& a) {
  if (given(a.message)) {
    eht_add(errh, Eht_add_args{.message = *a.message, .etype = a.etype, .ecode = a.code.value_or(ehc_invalid_syntax),
                               .terminate = a.terminate, .routine = a.routine, .id = a.id});
    // The second text is a continuation and so depends on the message, whereas the item and the
    // trailing text below are added whenever they are given.
    if (given(a.message2)) eht_add(errh, *a.message2, etype_continuation);
  }
  if (given(a.item))
    eht_add(errh, "issue occurred trying to process " + std::string(without_trailing_blanks(*a.item)), etype_continuation);
  if (given(a.trailing)) eht_add(errh, *a.trailing, etype_continuation);
}

void replace_char(std::string& text, std::string_view find, std::string_view replacement) {
  if (find.empty() || replacement.empty()) return;
  for (char& c : text)
    if (c == find.front()) c = replacement.front();
}

}  // namespace tarvex
