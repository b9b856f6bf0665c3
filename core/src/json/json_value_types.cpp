// The test of a value against the kind its reader reads, and the words of
// the message that refuses it. The scalar kinds judge a list by its first
// element, as the getters read it.
#include "json_value_types.hpp"

#include <cmath>
#include <cstdint>

#include "get_value_from_jptr_ib.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Judges whether a JSON node has the form its reader expects, and words what was given and what
// was expected. json_value_fits is the way in: it settles absent and null nodes first, tests list
// kinds element by element, and sends scalar kinds through first_of to scalar_fits. The helpers
// only read the tree and report no error themselves, so a refusal is just a false result.
bool is_scalar(Json_kind k) {
  return k == Json_kind::logical || k == Json_kind::integer || k == Json_kind::real || k == Json_kind::string;
}

bool is_number(Json_kind k) { return k == Json_kind::integer || k == Json_kind::real; }

// A real counts as whole when it has no fraction: 3.0 passes, 2.5 does not. The finite test is
// needed because infinity equals its own truncation.
bool whole(const Json_value* v) {
  if (v->kind() == Json_kind::integer) return true;
  return v->kind() == Json_kind::real && std::isfinite(v->real()) && v->real() == std::trunc(v->real());
}

// A key given without a value, left to the reader.
bool without_value(const Json_value* v) {
  return v->kind() == Json_kind::null ||
         (v->kind() == Json_kind::string && without_trailing_blanks(v->string()) == no_value_supplied);
}

// The flag starts as true, so a text counts as an integer only when the conversion clears it.
bool integer_text(std::string_view text) {
  std::int64_t value = 0;
  bool error = true;
  to_value_integer_i8b(without_surrounding_blanks(text), value, false, &error);
  return !error;
}

bool real_text(std::string_view text) {
  double value = 0.0;
  bool error = true;
  to_value_real_wp(without_surrounding_blanks(text), value, &error);
  // A text that converts to an infinity or a NaN is refused although the conversion itself raised
  // no error.
  return !error && std::isfinite(value);
}

// One scalar of the kind (never a list).
bool scalar_fits(Value_type type, const Json_value* v) {
  // This must come before the switch: "NoValueSupplied" is a string node, which the logical kind
  // would refuse and the count and number kinds would try to convert.
  if (without_value(v)) return type != Value_type::flag;
  const Json_kind k = v->kind();
  switch (type) {
    case Value_type::flag: return k == Json_kind::logical;
    case Value_type::logical: return k == Json_kind::logical || is_number(k);
    case Value_type::count:
      if (k == Json_kind::string) return integer_text(v->string());
      return k == Json_kind::logical || whole(v);
    case Value_type::number:
      if (k == Json_kind::string) return real_text(v->string());
      return k == Json_kind::logical || is_number(k);
    case Value_type::text: return is_scalar(k);
    // The callers pass only logical, count, number and text, so the list and object kinds do not
    // get here.
    default: return false;
  }
}

// A scalar kind given as a list: its first element counts.
const Json_value* first_of(const Json_value* node) {
  // Later elements are not looked at, so [5, "x"] fits a count. An empty list gives nullptr, which
  // json_value_fits refuses.
  return node->kind() == Json_kind::array ? node->first_child() : node;
}

template <class Test>
bool every_element(const Json_value* list, Test test) {
  // An empty list passes, since no element fails the test; the list kinds therefore accept [].
  for (const Json_value* e = list->first_child(); e != nullptr; e = e->next_sibling())
    if (!test(e)) return false;
  return true;
}

}  // namespace

bool json_value_fits(Value_type type, const Json_value* node) {
  // A member that is not there has nothing to refuse; whether it is required is not judged here.
  if (node == nullptr || type == Value_type::any) return true;
  const Json_kind k = node->kind();
  // Null is settled before the switch because the tests there compare kinds and would refuse it
  // for objects, texts and lists.
  if (k == Json_kind::null) return type != Value_type::flag;
  switch (type) {
    case Value_type::flag: return k == Json_kind::logical;
    case Value_type::logical:
    case Value_type::count:
    case Value_type::number:
    case Value_type::text: {
      const Json_value* v = first_of(node);
      return v != nullptr && scalar_fits(type, v);
    }
    case Value_type::texts:
      if (k != Json_kind::array) return is_scalar(k);
      // Null elements are refused here, as is_scalar does not include null, whereas a list of
      // numbers accepts them through scalar_fits.
      return every_element(node, [](const Json_value* e) { return is_scalar(e->kind()); });
    case Value_type::numbers:
      // The name cannot be looked up without a dataset store, so a single string passes whatever
      // it holds. Inside a list the elements must be numeric: "yield" fits, ["yield"] does not.
      if (k == Json_kind::string) return true;  // a dataset variable's name, or a number as text
      if (k != Json_kind::array) return k == Json_kind::logical || is_number(k);
      return every_element(node, [](const Json_value* e) { return scalar_fits(Value_type::number, e); });
    case Value_type::counts:
      // Unlike a single count, this kind takes no numeric text and no logical: "20" fits count but
      // not counts.
      if (k != Json_kind::array) return whole(node);
      return every_element(node, [](const Json_value* e) { return whole(e); });
    case Value_type::object: return k == Json_kind::object;
    case Value_type::objects:
      if (k != Json_kind::array) return k == Json_kind::object;
      return every_element(node, [](const Json_value* e) { return e->kind() == Json_kind::object; });
    case Value_type::model_part: return k == Json_kind::string || k == Json_kind::object;
    case Value_type::response:
      if (k != Json_kind::array) return k == Json_kind::string || k == Json_kind::object;
      return every_element(node, [](const Json_value* e) {
        return e->kind() == Json_kind::string || e->kind() == Json_kind::object;
      });
    // For a list only the outer form is tested; its elements are not looked at here.
    case Value_type::terms: return k == Json_kind::string || k == Json_kind::object || k == Json_kind::array;
    case Value_type::term: return k == Json_kind::string || k == Json_kind::object;
    case Value_type::lines:
      return k == Json_kind::array &&
             every_element(node, [](const Json_value* e) { return e->kind() == Json_kind::string; });
    case Value_type::any: return true;
  }
  return true;
}

std::string json_value_given(const Json_value* node) {
  if (node == nullptr) return "nothing";
  switch (node->kind()) {
    case Json_kind::string: {
      // A text of 60 characters is shown whole; one of 61 is cut to its first 60 and gets "..."
      // after them.
      constexpr std::size_t shown = 60;
      const std::string& t = node->string();
      return "the text \"" + (t.size() > shown ? t.substr(0, shown) + "..." : t) + "\"";
    }
    case Json_kind::integer: return "the whole number " + json_scalar_text(node);
    case Json_kind::real: return "the number " + json_scalar_text(node);
    case Json_kind::logical: return std::string("the logical ") + (node->logical() ? "true" : "false");
    case Json_kind::object: return "an object";
    // Scalar kinds accept a filled list but refuse an empty one, so the message has to tell the
    // two apart.
    case Json_kind::array: return node->child_count() == 0 ? "an empty list" : "a list";
    case Json_kind::null: return "null";
    case Json_kind::none: break;
  }
  return "nothing";
}

// The results view string literals, which live as long as the program, so a caller may keep them.
std::string_view json_value_expected(Value_type type) {
  switch (type) {
    case Value_type::logical: return "true or false (or a number, 0 for false)";
    case Value_type::flag: return "true or false";
    case Value_type::count: return "a whole number (or a text of one, such as \"20\")";
    case Value_type::number: return "a number (or a text of one, such as \"0.5\")";
    case Value_type::text: return "a text";
    case Value_type::texts: return "a text or a list of texts";
    case Value_type::numbers: return "a number or a list of numbers";
    case Value_type::counts: return "a whole number or a list of whole numbers";
    case Value_type::object: return "an object";
    case Value_type::objects: return "an object or a list of objects";
    case Value_type::model_part:
      return "a formula text (such as \"mu + variety\") or an object with terms (such as {\"terms\": [\"variety\"]})";
    case Value_type::response:
      return "a variable's name or a formula text, an object with terms, or a list of them (one per trait)";
    case Value_type::terms: return "a formula text, one term (a text or an object) or a list of terms";
    case Value_type::term: return "a text or a term object";
    case Value_type::lines: return "a list of texts";
    case Value_type::any: return "a value";
  }
  return "a value";
}

}  // namespace tarvex
