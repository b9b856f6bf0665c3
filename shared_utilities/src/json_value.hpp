// The JSON document layer: a tree of named nodes in document order, parsed
// from text and printed back to text.
//
// Every node has a name (array elements too; the name of an element or of a
// root is never printed), a link to its parent and an ordered list of
// children. Object members keep their document order and duplicate names are
// kept, so callers can count them. Integers (8-byte) and reals (8-byte) are
// distinct kinds: "2" is an integer and "2.0" a real, and a real is always
// printed so that it reads back as a real.
//
// Ownership: a tree is held by a Json_tree (the root's unique_ptr); parents
// own their children. Raw Json_value pointers designate nodes and never own
// them. A node leaves a tree only through json_detach (which hands ownership
// back), json_destroy or json_replace.
//
// Edits cost amortised constant time when they stay near the previous edit
// of the same parent (walking a list and replacing, inserting after or
// removing the element at hand): the child list keeps its free slots where
// the last edit was, so only the elements between two edit places move.
// Replacing a node in place never moves a sibling.
//
// Errors: misuse of a node (a null node, adding to a scalar, detaching a
// root) and parse failures are recorded in a Json_context, the library state
// that every mutating call takes. The first error recorded stays until
// json_clear_error; later errors do not overwrite it. Recording an error
// does not stop later operations. Nothing here throws for bad input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Kinds of node. `none` is the kind reported for a node that does not exist.
enum class Json_kind : std::uint8_t { none = 0, null, object, array, logical, integer, real, string };

// "null", "object", "array", "logical", "integer", "real", "string"; "none".
std::string_view json_kind_name(Json_kind kind);

class Json_value;
using Json_tree = std::unique_ptr<Json_value>;

// The library state: the pending error, if any.
struct Json_context {
  bool failed = false;
  std::string error_message;
  // Children whose slot in their parent's list changed during edits made
  // with this context: a measure of the edits' work (complexity checks).
  std::int64_t moved_children = 0;
};

// Records an error unless one is already pending.
void json_raise(Json_context& ctx, std::string_view message);
bool json_failed(const Json_context& ctx);
// status: true when an error is pending; message: its text (empty otherwise).
void json_check_for_errors(const Json_context& ctx, bool& status, std::string& message);
void json_clear_error(Json_context& ctx);

class Json_value {
 public:
  Json_value(const Json_value&) = delete;
  Json_value& operator=(const Json_value&) = delete;
  ~Json_value();

  Json_kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  Json_value* parent() const noexcept { return parent_; }
  bool is_container() const noexcept { return kind_ == Json_kind::object || kind_ == Json_kind::array; }

  std::int64_t child_count() const noexcept { return static_cast<std::int64_t>(children_.size()) - gap_size_; }
  // Child i, counted from 1; nullptr outside 1..child_count().
  Json_value* child(std::int64_t i) const noexcept;
  Json_value* first_child() const noexcept { return child(1); }
  Json_value* last_child() const noexcept { return child(child_count()); }
  Json_value* next_sibling() const noexcept;
  Json_value* previous_sibling() const noexcept;
  // Position among the parent's children, counted from 1; 0 for a root.
  std::int64_t position() const noexcept { return parent_ ? parent_->logical(slot_) + 1 : 0; }

  // The value of a scalar node. Asking for the value of another kind is a
  // programming error (asserted); the getters of the host interface check
  // kinds before they read.
  bool logical() const noexcept;
  std::int64_t integer() const noexcept;
  double real() const noexcept;
  const std::string& string() const noexcept;

 private:
  Json_value(Json_kind kind, std::string_view name) : kind_(kind), name_(name) {}
  // Position (from 0) of the child in slot s of children_.
  std::int64_t logical(std::int64_t s) const noexcept { return s < gap_begin_ ? s : s - gap_size_; }
  // Slot of the child at position i (from 0).
  std::int64_t slot(std::int64_t i) const noexcept { return i < gap_begin_ ? i : i + gap_size_; }

  Json_kind kind_ = Json_kind::null;
  // The value of a logical, integer or real node, as its kind says.
  union {
    bool logical_;
    std::int64_t integer_ = 0;
    double real_;
  };
  std::string name_;
  std::string string_;
  Json_value* parent_ = nullptr;
  std::int64_t slot_ = 0;  // this node's slot in parent_->children_
  // The children in order, with a run of empty slots (the gap) at
  // gap_begin_ .. gap_begin_ + gap_size_ - 1; edits move the gap to their
  // place, so edits near each other move few children.
  std::vector<Json_tree> children_;
  std::int64_t gap_begin_ = 0;
  std::int64_t gap_size_ = 0;

  friend struct Json_access;
};

// ---- creating free-standing nodes ----

Json_tree json_new_null(std::string_view name = {});
Json_tree json_new_object(std::string_view name = {});
Json_tree json_new_array(std::string_view name = {});
Json_tree json_new_logical(std::string_view name, bool value);
Json_tree json_new_integer(std::string_view name, std::int64_t value);
Json_tree json_new_real(std::string_view name, double value);
Json_tree json_new_string(std::string_view name, std::string_view value);

// A deep copy of the node and everything below it, with the node's name and
// no parent; nullptr for nullptr.
Json_tree json_clone(const Json_value* node);

// ---- building ----

// Appends `child` as the last child of `parent` and returns it. A null or
// scalar parent, or a null child, records an error; the child is then
// destroyed and nullptr returned.
Json_value* json_add(Json_context& ctx, Json_value* parent, Json_tree child);

// Shorthands: create a node of that kind named `name` and append it.
Json_value* json_add_null(Json_context& ctx, Json_value* parent, std::string_view name);
Json_value* json_add_object(Json_context& ctx, Json_value* parent, std::string_view name);
Json_value* json_add_array(Json_context& ctx, Json_value* parent, std::string_view name);
Json_value* json_add_logical(Json_context& ctx, Json_value* parent, std::string_view name, bool value);
Json_value* json_add_integer(Json_context& ctx, Json_value* parent, std::string_view name,
                             std::int64_t value);
Json_value* json_add_real(Json_context& ctx, Json_value* parent, std::string_view name, double value);
Json_value* json_add_string(Json_context& ctx, Json_value* parent, std::string_view name,
                            std::string_view value);
// An array member named `name` holding the values in order.
Json_value* json_add_integer_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                    std::span<const std::int64_t> values);
Json_value* json_add_real_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                 std::span<const double> values);
Json_value* json_add_logical_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                    std::span<const bool> values);
Json_value* json_add_string_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                   std::span<const std::string> values);

// Inserts `node` right after `sibling` in the sibling's parent and returns
// it. A null sibling, a sibling without a parent or a null node records an
// error (the node is destroyed, nullptr returned).
Json_value* json_insert_after(Json_context& ctx, Json_value* sibling, Json_tree node);

// ---- changing ----

// Takes the node out of its parent and hands it back; the later siblings
// move up. A null node or a root records an error and gives nullptr.
Json_tree json_detach(Json_context& ctx, Json_value* node);
// Removes the node from its parent and destroys it, then sets `node` to
// nullptr. A root is destroyed by its owner (reset the Json_tree): passing
// one records an error and changes nothing.
void json_destroy(Json_context& ctx, Json_value*& node);
void json_rename(Json_context& ctx, Json_value* node, std::string_view name);
// Puts `replacement` in `old_node`'s place (same parent, same position) and
// destroys `old_node`; returns the replacement, which keeps its own name. A
// null or root `old_node`, or a null replacement, records an error and
// changes nothing (the replacement is destroyed).
Json_value* json_replace(Json_context& ctx, Json_value* old_node, Json_tree replacement);
// Turn the node into a scalar of that kind, in place (children destroyed,
// name and position kept). A null node records an error.
void json_set_null(Json_context& ctx, Json_value* node);
void json_set_logical(Json_context& ctx, Json_value* node, bool value);
void json_set_integer(Json_context& ctx, Json_value* node, std::int64_t value);
void json_set_real(Json_context& ctx, Json_value* node, double value);
void json_set_string(Json_context& ctx, Json_value* node, std::string_view value);

// ---- finding ----

// The kind of a node; a null node gives Json_kind::none and records an error.
Json_kind json_kind(Json_context& ctx, const Json_value* node);
// The first member named exactly `name` of an object; nullptr when there is
// none or the node is not an object (array elements are never matched).
Json_value* json_find_child(const Json_value* node, std::string_view name);
// Lookup by a dotted path ("options.debug"): each segment is the first member
// of that name of the object found so far. nullptr when a segment is
// absent, a segment is empty, or the node is null.
Json_value* json_find(const Json_value* node, std::string_view path);

// ---- text ----

inline constexpr std::int64_t json_max_depth = 256;

// Parses a whole JSON text (RFC 8259; nothing but white space may follow the
// value). On failure records "line L, column C: <reason>" (counted from 1,
// columns in bytes) and returns nullptr. Nesting deeper than json_max_depth
// is refused, so later recursive walks stay within a small stack.
Json_tree json_parse(Json_context& ctx, std::string_view text);

// Long arrays of strings taken out of the tree while parsing. A member of
// the root object whose name is in `names` and whose value is an array of
// strings only is not built as one node per string: it stays in the tree as
// an empty array, and its strings, in document order, are handed over in
// `taken` beside that node. An array that holds anything but strings is
// built as usual. A pedigree of a million animals is three such arrays,
// which as nodes would take several hundred megabytes.
struct Json_string_columns {
  struct Column {
    const Json_value* node = nullptr;  // the empty array left in the tree
    std::vector<std::string> values;
  };
  std::vector<std::string> names;  // in
  std::vector<Column> taken;       // out
  // The strings taken from `node`, or nullptr when it is not a taken column.
  std::vector<std::string>* find(const Json_value* node) {
    for (Column& c : taken)
      if (c.node == node) return &c.values;
    return nullptr;
  }
};

// json_parse that takes the string columns named in `columns` out of the
// tree (see Json_string_columns); on failure nothing is taken.
Json_tree json_parse(Json_context& ctx, std::string_view text, Json_string_columns& columns);

struct Json_print_options {
  // 0: one line without optional blanks; n > 0: one value or member per
  // line, each level indented by n blanks, with ": " after member names.
  std::int32_t indent = 0;
};

// The node as JSON text. Object members print with their names, array
// elements and the node itself without. Reals print in the shortest form
// that reads back to the same double, always with a "." or an exponent;
// NaN and infinities, which JSON cannot hold, print as null. Strings are
// escaped as JSON requires; bytes that are not valid UTF-8 are written as the
// characters of the same code (Latin-1), so the text is always valid JSON.
// A null node gives the empty text.
std::string json_print(const Json_value* node, const Json_print_options& options = {});
// As json_print, appending to `out`.
void json_print_append(std::string& out, const Json_value* node, const Json_print_options& options = {});

// The text form of a scalar: a string as stored, a number as json_print
// writes it, "true"/"false", "null". Containers and null nodes give "".
std::string json_scalar_text(const Json_value* node);

}  // namespace tarvex
