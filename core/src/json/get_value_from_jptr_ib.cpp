// The typed JSON getters. Scalars: an array counts as its first element,
// numbers convert between kinds where the rules allow (reals round half away
// from zero), numeric strings are read, "NoValueSupplied" takes the caller's
// replacement. Arrays: each element is read by the scalar getter with its
// position as message id. Integers outside the range of the kind asked for
// are refused, never narrowed.
#include "get_value_from_jptr_ib.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "report_json_error_ib.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Trailing blanks are dropped before the comparison, so a blank-padded marker still counts. The
// match is otherwise on the whole text, so a longer string that merely contains the marker is
// ordinary text.
bool is_no_value(std::string_view s) { return without_trailing_blanks(s) == no_value_supplied; }

constexpr std::string_view expecting_logical = "invalid value supplied, was expecting a logical scalar";
constexpr std::string_view expecting_string = "invalid value supplied, was expecting a string scalar";
constexpr std::string_view expecting_integer = "invalid value supplied, was expecting an integer scalar";
constexpr std::string_view expecting_real = "invalid value supplied, was expecting a real scalar";
constexpr std::string_view expecting_integer_array = "invalid value supplied, was expecting an integer array";
constexpr std::string_view expecting_variable = "invalid value supplied, was expecting a variable";

// A value that does not fit: a ready-made message located at the node.
void bad_value(Error_handler& errh, Json_context& json, const Json_value* node, std::string message,
               std::optional<std::int32_t> id = std::nullopt) {
  // Raised with terminate set, so a reader returns right after calling this. The message is passed
  // ready-made under the general code; an absent id is passed on as absent.
  report_json_error(errh, Report_json_error_args{.message = std::move(message), .code = rje_general,
                                                 .terminate = true, .id = id, .json = &json, .node = node,
                                                 .use_parent = true});
}

// Unlike bad_value this carries no text of its own: the code alone tells the reporter what
// happened, and the node gives the place.
void not_specified(Error_handler& errh, Json_context& json, const Json_value* node, std::optional<std::int32_t> id) {
  report_json_error(errh, Report_json_error_args{.code = rje_value_not_specified, .terminate = true, .id = id,
                                                 .json = &json, .node = node, .use_parent = true});
}

// Appends the offending text to a fixed message, for example "invalid value supplied, was
// expecting an integer scalar, supplied value = 12x".
std::string supplied(std::string_view message, std::string_view text) {
  return std::string(message) + ", supplied value = " + std::string(without_trailing_blanks(text));
}

// The node a scalar read looks at: the first element of an array.
const Json_value* scalar_node(const Json_value* node) {
  // One level of array is unwrapped: [7, 8] is read as 7, while [[7]] still yields an array and
  // ends in the default branch of the readers' switches. A null result is allowed, because kind_of
  // turns it into the kind none.
  if (node == nullptr) return nullptr;
  return node->kind() == Json_kind::array ? node->first_child() : node;
}

// Maps a missing node to the kind none, so the switches need no null test of their own and refuse
// it in their default branch.
Json_kind kind_of(const Json_value* node) { return node == nullptr ? Json_kind::none : node->kind(); }

// Rounds half away from zero into I's range; false when the value lies
// outside it (or is not a number).
template <class I>
bool round_to(double x, I& out) {
  // Rounding comes before the range test, so the limit applies to the rounded value. For a 32-bit
  // target 2147483647.4 becomes 2147483647 and is accepted, while 2147483647.5 becomes 2147483648
  // and is refused.
  const double r = std::round(x);
  // The bounds are exact powers of two, so the comparison is exact.
  const double lo = static_cast<double>(std::numeric_limits<I>::min());
  // Derived from the minimum because the largest 64-bit integer, 2^63 - 1, has no exact double.
  // Converting it would round up to 2^63, and a "<=" test against that would let 2^63 through.
  const double hi = -lo;  // 2^(bits-1), one beyond the largest value
  // Written as a negated "in range" test so that NaN, for which both comparisons are false, is
  // refused too. The cast below relies on this, since converting an out-of-range double to an
  // integer is undefined behaviour.
  if (!(r >= lo && r < hi)) return false;
  out = static_cast<I>(r);
  return true;
}

// Tests a 64-bit value against the range of the target kind. For the 64-bit kind it holds for
// every value; for the 32-bit kind 3000000000 fails.
template <class I>
bool fits(std::int64_t v) {
  return v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max();
}

// ---- the scalar readers (inside the caller's frame); true when a value was read ----

// A number given as "NoValueSupplied": the caller's replacement, or the
// message that no value was specified.
template <class T>
bool no_value(Error_handler& errh, Json_context& json, const Json_value* node, T& value,
              const Jptr_scalar_args<T>& a) {
  // An explicit replacement counts as a value read and raises the replaced flag. Without one the
  // value is left as it was, the error is reported and false is returned.
  if (a.replacement) {
    value = *a.replacement;
    if (a.replaced) *a.replaced = true;
    return true;
  }
  not_specified(errh, json, node, a.id);
  return false;
}

// Reads a logical from a logical or a number. A string is accepted when a store is given, and is
// then the name of a stored variable; without a store even "true" is refused, since no text is
// parsed here. The replacement fields of the arguments are not consulted.
bool read_logical(Error_handler& errh, Json_context& json, const Json_value* node, bool& value,
                  const Jptr_scalar_args<bool>& a) {
  const Json_kind kind = json_kind(json, node);
  if (kind == Json_kind::string && a.store != nullptr) {
    a.store->get_value_logical(errh, node->string(), value);
    return true;
  }
  const Json_value* v = scalar_node(node);
  switch (kind_of(v)) {
    case Json_kind::logical: value = v->logical(); return true;
    case Json_kind::integer: value = v->integer() != 0; return true;
    // The real is rounded first, as in the integer reader, so 0.4 gives false while 0.5 and -0.5
    // give true.
    case Json_kind::real: value = std::round(v->real()) != 0.0; return true;
    default: bad_value(errh, json, node, std::string(expecting_logical)); return false;
  }
}

// Any scalar can be read as a string: logicals and numbers are turned into their text form. A
// string is taken literally, and the store in the arguments is not consulted.
bool read_string(Error_handler& errh, Json_context& json, const Json_value* node, std::string& value,
                 const Jptr_scalar_args<std::string>& a) {
  if (a.replaced) *a.replaced = false;
  json_kind(json, node);
  const Json_value* v = scalar_node(node);
  switch (kind_of(v)) {
    case Json_kind::logical:
    case Json_kind::integer:
    case Json_kind::real:
    case Json_kind::string: break;
    default: bad_value(errh, json, node, std::string(expecting_string)); return false;
  }
  std::string text = json_scalar_text(v);
  // The marker has a special meaning here only when the caller gave a replacement. Otherwise it is
  // returned as ordinary text, whereas the number readers report an unspecified value in that
  // case.
  if (is_no_value(text) && a.replacement) {
    value = *a.replacement;
    if (a.replaced) *a.replaced = true;
  } else {
    value = std::move(text);
  }
  return true;
}

// A number given as text: "NoValueSupplied" (see no_value), or the text's
// value; 0 and the message when the text is not a number of that kind.
template <class N>
bool read_number_text(Error_handler& errh, Json_context& json, const Json_value* node, const std::string& text,
                      N& value, const Jptr_scalar_args<N>& a) {
  // This test must come before the conversion, since the marker is not a number and would be
  // reported as a bad value instead of being replaced.
  if (is_no_value(text)) return no_value(errh, json, node, value, a);
  // The conversion routine is chosen at compile time from the target type, so the 32-bit and
  // 64-bit kinds each go through the routine of their own width.
  bool error = true;
  if constexpr (std::is_same_v<N, std::int32_t>) {
    to_value_integer_i4b(text, value, false, &error);
  } else if constexpr (std::is_same_v<N, std::int64_t>) {
    to_value_integer_i8b(text, value, false, &error);
  } else {
    to_value_real_wp(text, value, &error);
  }
  if (error) {
    // The value is set to 0 on failure, so the caller's earlier content, including a default set
    // by scalar_by_key, does not survive text that cannot be converted.
    value = 0;
    bad_value(errh, json, node, supplied(std::is_integral_v<N> ? expecting_integer : expecting_real, text), a.id);
    return false;
  }
  return true;
}

template <class I>
bool read_integer(Error_handler& errh, Json_context& json, const Json_value* node, I& value,
                  const Jptr_scalar_args<I>& a) {
  // Cleared before any return, so the flag is true afterwards only if no_value put in the
  // replacement.
  if (a.replaced) *a.replaced = false;
  const Json_kind kind = json_kind(json, node);
  // The test is on the node itself, not on its first element. With a store, "12" is therefore
  // looked up as a name, while ["12"] has the kind array and is read further down as the number
  // 12.
  if (kind == Json_kind::string && a.store != nullptr) {
    std::int64_t v = value;
    a.store->get_value_integer(errh, node->string(), v);
    if (!fits<I>(v)) {
      bad_value(errh, json, node, supplied(expecting_integer, to_string_integer_i8b(v)), a.id);
      return false;
    }
    value = static_cast<I>(v);
    return true;
  }
  // Off unless asked for. It looks at the node before any unwrapping, so a one-element array such
  // as [3] is refused along with reals, logicals and numeric strings. A string naming a stored
  // variable has already been dealt with above.
  if (a.exact_kind.value_or(false)) {
    if (kind != Json_kind::integer) {
      bad_value(errh, json, node, std::string(expecting_integer), a.id);
      return false;
    }
  }
  const Json_value* v = scalar_node(node);
  switch (kind_of(v)) {
    case Json_kind::integer:
      if (!fits<I>(v->integer())) {
        bad_value(errh, json, node, supplied(expecting_integer, json_scalar_text(v)), a.id);
        return false;
      }
      value = static_cast<I>(v->integer());
      return true;
    case Json_kind::real: {
      // Rounded into a local, so a refused real leaves the caller's value untouched. Halves move
      // away from zero: 2.5 gives 3 and -2.5 gives -3.
      I r{};
      if (!round_to(v->real(), r)) {
        bad_value(errh, json, node, supplied(expecting_integer, json_scalar_text(v)), a.id);
        return false;
      }
      value = r;
      return true;
    }
    case Json_kind::logical: value = v->logical() ? 1 : 0; return true;
    case Json_kind::string: return read_number_text(errh, json, node, v->string(), value, a);
    default: bad_value(errh, json, node, std::string(expecting_integer), a.id); return false;
  }
}

// Reads a real with the same order as read_integer, but with no range test and without consulting
// exact_kind, so integers and logicals are converted in any case.
bool read_real(Error_handler& errh, Json_context& json, const Json_value* node, double& value,
               const Jptr_scalar_args<double>& a) {
  if (a.replaced) *a.replaced = false;
  const Json_kind kind = json_kind(json, node);
  if (kind == Json_kind::string && a.store != nullptr) {
    a.store->get_value_real_wp(errh, node->string(), value);
    // Success is judged by the handler's terminate flag, because the store's getter gives no
    // result of its own here.
    return !errh.terminate;
  }
  const Json_value* v = scalar_node(node);
  switch (kind_of(v)) {
    // Integers beyond 2^53 in magnitude may be rounded to the nearest double; for example
    // 9007199254740993 becomes 9007199254740992.
    case Json_kind::integer: value = static_cast<double>(v->integer()); return true;
    case Json_kind::real: value = v->real(); return true;
    case Json_kind::logical: value = v->logical() ? 1.0 : 0.0; return true;
    case Json_kind::string: return read_number_text(errh, json, node, v->string(), value, a);
    default: bad_value(errh, json, node, std::string(expecting_real), a.id); return false;
  }
}

// ---- arrays ----

// The size test of step 4; false (with the message) when the array is refused.
bool size_ok(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view kind_text,
             std::int64_t n, const Jptr_array_args& a) {
  const std::string base = "invalid value supplied, was expecting " + std::string(kind_text) + " array of size ";
  std::string message;
  if (a.exact_size) {
    // An exact size takes precedence: when it is given, the maximum is not looked at. With neither
    // given every size passes, including 0.
    if (n == *a.exact_size) return true;
    message = base + to_string_integer_i8b(*a.exact_size);
  } else if (a.maximum_size) {
    if (n <= *a.maximum_size) return true;
    message = base + "of at most " + to_string_integer_i8b(*a.maximum_size);
  } else {
    return true;
  }
  bad_value(errh, json, node, message + ", the supplied array was of size " + to_string_integer_i8b(n));
  return false;
}

// Gives the array the index range 1 to n, which the element loops rely on. A failed allocation is
// reported with the size asked for, and false tells the caller to stop.
template <class T>
bool allocate(Error_handler& errh, Array1<T>& value, std::int64_t n) {
  if (value.try_allocate(1, n)) return true;
  eht_add_alloc_fail(errh, n);
  return false;
}

// An integer or a real array. A string names a stored array when the
// caller gives a store; any other scalar is an array of one. The integer
// kind refuses values that are not JSON integers unless the caller lets
// them through (exact_kind false); the real kind takes any number.
template <class N>
void read_number_array(Error_handler& errh, Json_context& json, const Json_value* node, Array1<N>& value,
                       const Jptr_array_args& a) {
  constexpr bool integer = std::is_integral_v<N>;
  // Released first, so a refusal before the allocation below leaves the array unallocated rather
  // than holding the caller's old data.
  value.deallocate();
  const Json_kind kind = json_kind(json, node);
  if (kind == Json_kind::string && a.store != nullptr) {
    if constexpr (integer) {
      a.store->get_value_integer_1d(errh, node->string(), value);
    } else {
      a.store->get_value_real_wp_1d(errh, node->string(), value);
    }
    return;
  }
  // Strict by default for integer arrays, the opposite of the scalar reader's default. For real
  // arrays the constant makes this false whatever the caller passed.
  const bool exact = integer && a.exact_kind.value_or(true);
  // Reads straight into slot i. The store is not handed on, so a string element is read as number
  // text and not as a variable name. Without a replacement, an element holding the no-value marker
  // is reported as unspecified.
  auto read_element = [&](const Json_value* e, std::int64_t i) {
    if constexpr (integer) {
      return read_integer<N>(errh, json, e, value(i), {.id = static_cast<std::int32_t>(i)});
    } else {
      return read_real(errh, json, e, value(i), {.id = static_cast<std::int32_t>(i)});
    }
  };
  if (kind != Json_kind::array) {
    if (!allocate(errh, value, 1)) return;
    // The slot is allocated before this test, so a refused single value leaves an array of one
    // behind. The id 1 here and the id 2 in the loop below are fixed numbers that tell the two
    // refusals apart, not element positions.
    if (exact && kind != Json_kind::integer) {
      bad_value(errh, json, node, std::string(expecting_integer_array), 1);
      return;
    }
    read_element(node, 1);
    return;
  }
  const std::int64_t n = node->child_count();
  // The size is checked before allocating, so an array of the wrong size costs no memory and
  // reports one message instead of element errors.
  if (!size_ok(errh, json, node, integer ? "an integer" : "a real", n, a)) return;
  if (!allocate(errh, value, n)) return;
  for (std::int64_t i = 1; i <= n; ++i) {
    const Json_value* e = node->child(i);
    // With the strict rule, [1, 2.5] stops at the second element instead of rounding it to 3. The
    // message is located at the element itself rather than at the array.
    if (exact && e->kind() != Json_kind::integer) {
      bad_value(errh, json, e, std::string(expecting_integer_array), 2);
      return;
    }
    // Reading stops at the first bad element, which is the one reported. The array keeps its full
    // size n, with the later elements not filled in from the JSON, so callers must check the
    // handler before using it.
    if (!read_element(e, i)) return;
  }
}

void read_string_array(Error_handler& errh, Json_context& json, const Json_value* node, String_array& value,
                       const Jptr_array_args& a) {
  // Emptied before anything is read, so old strings do not survive a refused node.
  sat_empty(value);
  const Json_kind kind = json_kind(json, node);
  if (kind != Json_kind::array) {
    std::string text;
    // Empty arguments mean no replacement, so an element holding the no-value marker is kept as
    // that text. A single scalar becomes an array of one.
    if (!read_string(errh, json, node, text, {})) return;
    sat_set(value, errh, text);
    return;
  }
  const std::int64_t n = node->child_count();
  if (!size_ok(errh, json, node, "a string", n, a)) return;
  sat_resize(value, errh, n);
  // Guards the loop: elements may be written only if the resize left the array with storage.
  if (!sat_is_used(value)) return;
  for (std::int64_t i = 1; i <= n; ++i) {
    std::string text;
    if (!read_string(errh, json, node->child(i), text, {})) return;
    value.elements(i).text = std::move(text);
  }
}

void read_matrix(Error_handler& errh, Json_context& json, const Json_value* node, Array2<double>& value,
                 const Dataset_variable_source* store) {
  // A matrix can come only from the store, named by a string. A matrix written out as JSON arrays
  // is refused, and in that case the caller's matrix is left as it was.
  if (json_kind(json, node) == Json_kind::string && store != nullptr) {
    value.deallocate();
    store->get_value_real_wp_2d(errh, node->string(), value);
    return;
  }
  bad_value(errh, json, node, std::string(expecting_variable));
}

// ---- by key ----

// Steps 2 to 4 of a by-key read: the member below the picked node, or why
// there is none.
enum class Lookup { no_node, absent, found };

// Finds the member and says why there is none, since the two failures are treated differently. A
// null parent or a missing key is absent, which lets array defaults apply. No node to search, from
// an empty array or a bad index, is no_node, which does not.
Lookup look_up(Error_handler& errh, Json_context& json, const Json_value* parent, std::string_view key,
               std::optional<std::int64_t> index, Json_value*& child) {
  child = nullptr;
  if (parent == nullptr) return Lookup::absent;
  const Json_value* picked = nullptr;
  allow_for_searching_array_node(errh, json, parent, picked, index);
  // Checked before the search, because picked is null for an empty array even though no error was
  // raised.
  if (errh.terminate || picked == nullptr) return Lookup::no_node;
  child = json_find(picked, without_trailing_blanks(key));
  return child != nullptr ? Lookup::found : Lookup::absent;
}

template <class T, class Read>
void scalar_by_key(Error_handler& errh, Json_context& json, const Json_value* parent, std::string_view key,
                   T& value, const Jptr_scalar_by_key_args<T>& a, Read read) {
  // The default goes in first, so it stands both when the key is absent and when there was no node
  // to search. A successful read overwrites it: with a default of 5, a missing key gives 5 and a
  // member 7 gives 7.
  if (a.default_value) value = *a.default_value;
  if (a.replaced) *a.replaced = false;
  Json_value* child = nullptr;
  const Lookup found = look_up(errh, json, parent, key, a.index, child);
  if (found == Lookup::found)
    read(child, Jptr_scalar_args<T>{.replacement = a.replacement, .replaced = a.replaced, .store = a.store,
                                    .exact_kind = a.exact_kind});
  // Reports that the member exists, not that it could be read. A key with an unusable value still
  // sets this to true, and the failure shows on the error handler.
  if (a.found) *a.found = found == Lookup::found;
  if (a.child) *a.child = child;
  parse_any_json_errors(errh, json);
}

// The array counterpart of scalar_by_key. Here the default, or else an empty array from
// make_empty, is assigned only when the key is absent. With no node to search, the value stays as
// the caller's function handed it in.
template <class A, class Read, class Empty>
void array_by_key(Error_handler& errh, Json_context& json, const Json_value* parent, std::string_view key,
                  A& value, const Jptr_array_by_key_args<A>& a, Read read, Empty make_empty) {
  Json_value* child = nullptr;
  const Lookup found = look_up(errh, json, parent, key, a.index, child);
  if (found == Lookup::found) {
    read(child, Jptr_array_args{.exact_size = a.exact_size, .store = a.store, .exact_kind = a.exact_kind});
  } else if (found == Lookup::absent) {
    value = a.default_array != nullptr ? *a.default_array : make_empty();
  }
  if (a.found) *a.found = found == Lookup::found;
  if (a.child) *a.child = child;
  parse_any_json_errors(errh, json);
}

}  // namespace

// Lets a by-key search start from an array of objects: the element at the 1-based index is picked,
// the first when no index is given. A node that is not an array is picked itself and the index is
// ignored.
void allow_for_searching_array_node(Error_handler& errh, Json_context& json, const Json_value* node,
                                    const Json_value*& picked, std::optional<std::int64_t> index) {
  Frame frame(errh, "ALLOW_FOR_SEARCHING_ARRAY_NODE");
  picked = nullptr;
  if (json_kind(json, node) != Json_kind::array) {
    picked = node;
    return;
  }
  const std::int64_t n = node->child_count();
  // An empty array is not an error. The null pick is passed back, and look_up turns it into
  // no_node.
  if (n == 0) return;
  const std::int64_t i = index.value_or(1);
  // For an array of three, index 3 picks the last element, while 0 and 4 are reported as internal
  // errors and leave the pick null.
  if (i < 1 || i > n) {
    eht_add(errh, "invalid value for IDX = " + to_string_integer_i8b(i) + ", 1 <= IDX <= " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }
  picked = node->child(i);
}

// ---- on a node ----

namespace {

// A getter on a node: its reader in the getter's own frame, then the
// parser's errors.
template <std::size_t N, class T, class Args, class Read>
void on_node(Error_handler& errh, const char (&name)[N], Json_context& json, const Json_value* node, T& value,
             const Args& args, Read read) {
  // The frame lives to the end of the function, so errors found by the reader and errors collected
  // from the parser are both raised under the getter's name. The reader's own result is dropped;
  // callers learn of failure through the handler.
  Frame frame(errh, name);
  read(errh, json, node, value, args);
  parse_any_json_errors(errh, json);
}

}  // namespace

void get_value_from_jptr_logical(Error_handler& errh, Json_context& json, const Json_value* node, bool& value,
                                 const Jptr_scalar_args<bool>& args) {
  on_node(errh, "GET_VALUE_FROM_JPTR_LOGICAL", json, node, value, args, read_logical);
}

void get_value_from_jptr_string(Error_handler& errh, Json_context& json, const Json_value* node,
                                std::string& value, const Jptr_scalar_args<std::string>& args) {
  on_node(errh, "GET_VALUE_FROM_JPTR_STRING", json, node, value, args, read_string);
}

namespace {

// The integer getters of every kind, on a node and by key.
template <class I>
void integer_on_node(Error_handler& errh, Json_context& json, const Json_value* node, I& value,
                     const Jptr_scalar_args<I>& args) {
  // Both widths share one frame name, so a message trace does not show which width was asked for.
  on_node(errh, "GET_VALUE_FROM_JPTR_INTEGER", json, node, value, args, read_integer<I>);
}

template <class I>
void integer_by_key(Error_handler& errh, Json_context& json, const Json_value* parent, std::string_view key,
                    I& value, const Jptr_scalar_by_key_args<I>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_INTEGER_BY_KEY");
  // Goes through the on-node getter rather than the bare reader, so an error inside a member is
  // raised with the on-node frame nested in the by-key frame.
  scalar_by_key(errh, json, parent, key, value, args,
                [&](const Json_value* c, const Jptr_scalar_args<I>& a) { integer_on_node(errh, json, c, value, a); });
}

}  // namespace

void get_value_from_jptr_integer_i4b(Error_handler& errh, Json_context& json, const Json_value* node,
                                     std::int32_t& value, const Jptr_scalar_args<std::int32_t>& args) {
  integer_on_node(errh, json, node, value, args);
}

void get_value_from_jptr_integer_i8b(Error_handler& errh, Json_context& json, const Json_value* node,
                                     std::int64_t& value, const Jptr_scalar_args<std::int64_t>& args) {
  integer_on_node(errh, json, node, value, args);
}

void get_value_from_jptr_real_wp(Error_handler& errh, Json_context& json, const Json_value* node, double& value,
                                 const Jptr_scalar_args<double>& args) {
  on_node(errh, "GET_VALUE_FROM_JPTR_REAL_WP", json, node, value, args, read_real);
}

void get_value_from_jptr_string_1d(Error_handler& errh, Json_context& json, const Json_value* node,
                                   String_array& value, const Jptr_array_args& args) {
  on_node(errh, "GET_VALUE_FROM_JPTR_STRING_1D", json, node, value, args, read_string_array);
}

void get_value_from_jptr_integer_1d(Error_handler& errh, Json_context& json, const Json_value* node,
                                    Array1<std::int64_t>& value, const Jptr_array_args& args) {
  on_node(errh, "GET_VALUE_FROM_JPTR_INTEGER_1D", json, node, value, args,
          read_number_array<std::int64_t>);
}

void get_value_from_jptr_real_wp_1d(Error_handler& errh, Json_context& json, const Json_value* node,
                                    Array1<double>& value, const Jptr_array_args& args) {
  on_node(errh, "GET_VALUE_FROM_JPTR_REAL_WP_1D", json, node, value, args, read_number_array<double>);
}

// The store pointer itself takes the place of the argument record, since a matrix read has no
// sizes, replacement or id.
void get_value_from_jptr_real_wp_2d(Error_handler& errh, Json_context& json, const Json_value* node,
                                    Array2<double>& value, const Dataset_variable_source* store) {
  on_node(errh, "GET_VALUE_FROM_JPTR_REAL_WP_2D", json, node, value, store, read_matrix);
}

// ---- by key ----

void get_value_from_jptr_logical_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                        std::string_view key, bool& value, const Jptr_scalar_by_key_args<bool>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_LOGICAL_BY_KEY");
  scalar_by_key(errh, json, parent, key, value, args, [&](const Json_value* c, const Jptr_scalar_args<bool>& a) {
    get_value_from_jptr_logical(errh, json, c, value, a);
  });
}

void get_value_from_jptr_string_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                       std::string_view key, std::string& value,
                                       const Jptr_scalar_by_key_args<std::string>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_STRING_BY_KEY");
  scalar_by_key(errh, json, parent, key, value, args,
                [&](const Json_value* c, const Jptr_scalar_args<std::string>& a) {
                  get_value_from_jptr_string(errh, json, c, value, a);
                });
}

void get_value_from_jptr_integer_i4b_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                            std::string_view key, std::int32_t& value,
                                            const Jptr_scalar_by_key_args<std::int32_t>& args) {
  integer_by_key(errh, json, parent, key, value, args);
}

void get_value_from_jptr_integer_i8b_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                            std::string_view key, std::int64_t& value,
                                            const Jptr_scalar_by_key_args<std::int64_t>& args) {
  integer_by_key(errh, json, parent, key, value, args);
}

void get_value_from_jptr_real_wp_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                        std::string_view key, double& value,
                                        const Jptr_scalar_by_key_args<double>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_REAL_WP_BY_KEY");
  scalar_by_key(errh, json, parent, key, value, args, [&](const Json_value* c, const Jptr_scalar_args<double>& a) {
    get_value_from_jptr_real_wp(errh, json, c, value, a);
  });
}

void get_value_from_jptr_string_1d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                          std::string_view key, String_array& value,
                                          const Jptr_array_by_key_args<String_array>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_STRING_1D_BY_KEY");
  // Clears the strings before the search, so they are also empty when there was no node to search.
  // The two numeric array getters below do not clear first and keep the caller's content in that
  // case.
  sat_empty(value);
  array_by_key(
      errh, json, parent, key, value, args,
      [&](const Json_value* c, const Jptr_array_args& a) { get_value_from_jptr_string_1d(errh, json, c, value, a); },
      [] {
        String_array empty;
        // The bounds 1 to 0 make an array with no elements, which stands for a missing key when
        // the caller gave no default array.
        empty.elements.allocate(1, 0);
        return empty;
      });
}

void get_value_from_jptr_integer_1d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                           std::string_view key, Array1<std::int64_t>& value,
                                           const Jptr_array_by_key_args<Array1<std::int64_t>>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_INTEGER_1D_BY_KEY");
  array_by_key(
      errh, json, parent, key, value, args,
      [&](const Json_value* c, const Jptr_array_args& a) { get_value_from_jptr_integer_1d(errh, json, c, value, a); },
      [] { return Array1<std::int64_t>(1, 0); });
}

void get_value_from_jptr_real_wp_1d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                           std::string_view key, Array1<double>& value,
                                           const Jptr_array_by_key_args<Array1<double>>& args) {
  Frame frame(errh, "GET_VALUE_FROM_JPTR_REAL_WP_1D_BY_KEY");
  array_by_key(
      errh, json, parent, key, value, args,
      [&](const Json_value* c, const Jptr_array_args& a) { get_value_from_jptr_real_wp_1d(errh, json, c, value, a); },
      [] { return Array1<double>(1, 0); });
}

void get_value_from_jptr_real_wp_2d_by_key(Error_handler& errh, Json_context& json, const Json_value* parent,
                                           std::string_view key, Array2<double>& value,
                                           const Jptr_matrix_by_key_args& args) {
  // Follows the same steps as array_by_key, written out because a matrix has no default array and
  // takes just the store as its argument.
  Frame frame(errh, "GET_VALUE_FROM_JPTR_REAL_WP_2D_BY_KEY");
  Json_value* child = nullptr;
  const Lookup found = look_up(errh, json, parent, key, args.index, child);
  if (found == Lookup::found) {
    get_value_from_jptr_real_wp_2d(errh, json, child, value, args.store);
  } else if (found == Lookup::absent) {
    // A missing key gives a matrix of 0 rows and 0 columns. When there was no node to search, the
    // caller's matrix is left alone.
    value = Array2<double>(1, 0, 1, 0);
  }
  if (args.found) *args.found = found == Lookup::found;
  if (args.child) *args.child = child;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
