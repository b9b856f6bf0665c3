// The node tree: creation, the parent/child links, the edits and lookup.
//
// Invariant kept by every edit: for each child c of p, c->parent_ == p and
// p->children_[c->slot_] holds c; the gap's slots hold nullptr. An edit at
// position k first moves the gap to k, moving (and relinking) only the
// children between the old and the new gap place; a full list grows to
// twice its size, so appends and edits near the previous one are
// amortised constant. Replacement swaps the slot's owner in place.
// Destruction walks the tree with an explicit work list, so a deep tree does
// not recurse.
#include "json_value.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <string>
#include <utility>

namespace tarvex {

// No default label: Json_kind::none and a value outside the enumeration both end at the final
// return, so the result is never empty.
std::string_view json_kind_name(Json_kind kind) {
  switch (kind) {
    case Json_kind::null: return "null";
    case Json_kind::object: return "object";
    case Json_kind::array: return "array";
    case Json_kind::logical: return "logical";
    case Json_kind::integer: return "integer";
    case Json_kind::real: return "real";
    case Json_kind::string: return "string";
    case Json_kind::none: break;
  }
  return "none";
}

// The first error wins: while ctx.failed is set, later messages are dropped, so after a chain of
// calls the context still tells what went wrong first. Only json_clear_error makes room for a new
// message.
void json_raise(Json_context& ctx, std::string_view message) {
  if (ctx.failed) return;
  ctx.failed = true;
  ctx.error_message = std::string(message);
}

bool json_failed(const Json_context& ctx) { return ctx.failed; }

// Both outputs are overwritten on each call; without an error the message comes back empty rather
// than keeping its former text.
void json_check_for_errors(const Json_context& ctx, bool& status, std::string& message) {
  status = ctx.failed;
  message = ctx.failed ? ctx.error_message : std::string();
}

void json_clear_error(Json_context& ctx) {
  ctx.failed = false;
  ctx.error_message.clear();
}

// Internal access to the node's representation for the edits below.
// `moved` counts the children whose slot an edit changes.
struct Json_access {
  static Json_tree make(Json_kind kind, std::string_view name) {
    return Json_tree(new Json_value(kind, name));
  }
  // The slot number is written before the move, because `node` is empty afterwards. parent_ is
  // left alone: insert and swap_in set it themselves, and in move_gap it is already right.
  static void put(Json_value* parent, std::int64_t s, Json_tree node) {
    node->slot_ = s;
    parent->children_[static_cast<std::size_t>(s)] = std::move(node);
  }
  // Moves the gap so that it starts at position k (0 <= k <= child_count).
  static void move_gap(Json_value* parent, std::int64_t k, std::int64_t& moved) {
    // Example with a gap of 2: slots A B C _ _ and k = 1. C goes from slot 2 to 4, then B from 1
    // to 3, giving A _ _ B C with gap_begin_ 1 and `moved` up by 2. The loop runs downwards so
    // that each target slot is already empty; upwards, a child still waiting to move could be
    // overwritten and destroyed.
    auto& ch = parent->children_;
    const std::int64_t g = parent->gap_size_;
    // An empty gap covers no slots, so it can be placed anywhere by setting gap_begin_ alone, and
    // nothing is counted as moved.
    if (g > 0) {
      // Children between the gap and k cross it.
      for (std::int64_t s = parent->gap_begin_ - 1; s >= k; --s)
        put(parent, s + g, std::move(ch[static_cast<std::size_t>(s)]));
      // The opposite direction, upwards for the same reason: from A _ _ B C with k = 3, B goes
      // from slot 3 to 1 and C from 4 to 2. At most one of the two loops has work in a call.
      for (std::int64_t s = parent->gap_begin_ + g; s < k + g; ++s)
        put(parent, s - g, std::move(ch[static_cast<std::size_t>(s)]));
      moved += std::abs(k - parent->gap_begin_);
    }
    parent->gap_begin_ = k;
  }
  // Room for at least n children in all; the gap goes to the end first.
  static void reserve(Json_value* parent, std::int64_t n, std::int64_t& moved) {
    // n counts children, not extra slots, and a list that already has n slots is left as it is,
    // gap included.
    const auto slots = static_cast<std::int64_t>(parent->children_.size());
    if (n <= slots) return;
    // resize adds its empty slots at the end, and there can be only one gap. With the gap moved
    // there first, old and new empty slots form one run; otherwise the new ones would lie outside
    // the gap and be taken for children.
    move_gap(parent, parent->child_count(), moved);
    parent->children_.resize(static_cast<std::size_t>(n));
    parent->gap_size_ += n - slots;
  }
  // `at` is the number of children that stay before the new node, from 0 to child_count. The
  // caller has already checked for null nodes and cycles.
  static Json_value* insert(Json_value* parent, std::int64_t at, Json_tree node, std::int64_t& moved) {
    if (parent->gap_size_ == 0) {
      const std::int64_t n = parent->child_count();
      // An empty list gets 4 slots, 4 children grow to 8 and 8 to 16; a list filled exactly to 3
      // grows to 7.
      reserve(parent, n + std::max<std::int64_t>(n, 4), moved);
    }
    // This comes after the growth, which leaves the gap at the end. Inserting right behind the
    // previous insertion finds the gap in place and moves nothing.
    move_gap(parent, at, moved);
    // The address is taken before `node` gives up ownership. It stays valid through later edits of
    // the list, since those move the owning pointers and not the nodes.
    Json_value* raw = node.get();
    raw->parent_ = parent;
    put(parent, parent->gap_begin_, std::move(node));
    ++parent->gap_begin_;
    --parent->gap_size_;
    return raw;
  }
  static Json_value* append(Json_value* parent, Json_tree node, std::int64_t& moved) {
    return insert(parent, parent->child_count(), std::move(node), moved);
  }
  // Removing B from A B C _ : its position is 2, so the gap moves to 1, giving A _ B C. B now
  // stands right behind the gap, and emptying its slot widens the gap to A _ _ C without touching
  // gap_begin_.
  static Json_tree take(Json_value* node, std::int64_t& moved) {
    Json_value* parent = node->parent_;
    move_gap(parent, node->position() - 1, moved);
    auto& ch = parent->children_;
    // slot_ must be read after move_gap, which may just have changed it.
    Json_tree owned = std::move(ch[static_cast<std::size_t>(node->slot_)]);
    ++parent->gap_size_;
    owned->parent_ = nullptr;
    owned->slot_ = 0;
    return owned;
  }
  // Puts `node` in the slot of `old_node`, which leaves; no sibling moves.
  static Json_tree swap_in(Json_value* old_node, Json_tree node) {
    Json_value* parent = old_node->parent_;
    const std::int64_t s = old_node->slot_;
    // The old owner is moved out before the new one goes in; assigning over it would destroy the
    // old node, which the caller is to receive.
    Json_tree owned = std::move(parent->children_[static_cast<std::size_t>(s)]);
    node->parent_ = parent;
    put(parent, s, std::move(node));
    owned->parent_ = nullptr;
    owned->slot_ = 0;
    return owned;
  }
  // Name, parent and slot are kept, so the node stays where it is in its parent's list while its
  // content is dropped. The caller then stores the value that belongs to the new kind.
  static void set_scalar(Json_value* node, Json_kind kind) {
    // Children leave through a temporary so the iterative destructor runs.
    std::vector<Json_tree> gone = std::move(node->children_);
    // The gap fields describe slots of children_ and are reset together with it; a leftover
    // gap_size_ would count slots that no longer exist.
    node->children_.clear();
    node->gap_begin_ = 0;
    node->gap_size_ = 0;
    gone.clear();
    node->kind_ = kind;
    node->integer_ = 0;
    node->string_.clear();
  }
  // These setters write one field and do not touch kind_. The matching kind has to be set first,
  // by make or set_scalar, since the public accessors assert it.
  static void set_logical(Json_value* n, bool v) { n->logical_ = v; }
  static void set_integer(Json_value* n, std::int64_t v) { n->integer_ = v; }
  static void set_real(Json_value* n, double v) { n->real_ = v; }
  static void set_string(Json_value* n, std::string_view v) { n->string_ = std::string(v); }
  static void set_name(Json_value* n, std::string_view v) { n->name_ = std::string(v); }
  // Copies one node without its children: an object or array comes out empty, with the same kind
  // and name. Only the value field that belongs to the kind is read.
  static Json_tree copy_scalar(const Json_value* n) {
    Json_tree c = make(n->kind_, n->name_);
    switch (n->kind_) {
      case Json_kind::logical: c->logical_ = n->logical_; break;
      case Json_kind::integer: c->integer_ = n->integer_; break;
      case Json_kind::real: c->real_ = n->real_; break;
      default: break;
    }
    c->string_ = n->string_;
    return c;
  }
};

Json_value::~Json_value() {
  std::vector<Json_tree> work = std::move(children_);
  while (!work.empty()) {
    Json_tree node = std::move(work.back());
    work.pop_back();
    if (node == nullptr) continue;  // a slot of a gap
    // The children move to the work list before `node` is destroyed at the end of this round. Its
    // own destructor then finds an empty list, so the recursion stops there however deep the tree
    // is.
    for (auto& c : node->children_)
      if (c != nullptr) work.push_back(std::move(c));
    node->children_.clear();
  }
}

// Children are numbered from 1 and the gap is invisible here: in A _ _ B, child(2) is the node in
// slot 3. An index out of range gives null, which the sibling lookups rely on.
Json_value* Json_value::child(std::int64_t i) const noexcept {
  if (i < 1 || i > child_count()) return nullptr;
  return children_[static_cast<std::size_t>(slot(i - 1))].get();
}

// For the last child this asks for child_count + 1 and gets null; a node without a parent has no
// siblings.
Json_value* Json_value::next_sibling() const noexcept {
  return parent_ ? parent_->child(position() + 1) : nullptr;
}

// For the first child this asks for child 0, which is null as well.
Json_value* Json_value::previous_sibling() const noexcept {
  return parent_ ? parent_->child(position() - 1) : nullptr;
}

// The kind is a precondition checked by assert only, so a build with NDEBUG does not test it.
// Callers look at kind() first, and the same holds for the three accessors below.
bool Json_value::logical() const noexcept {
  assert(kind_ == Json_kind::logical);
  return logical_;
}

std::int64_t Json_value::integer() const noexcept {
  assert(kind_ == Json_kind::integer);
  return integer_;
}

double Json_value::real() const noexcept {
  assert(kind_ == Json_kind::real);
  return real_;
}

const std::string& Json_value::string() const noexcept {
  assert(kind_ == Json_kind::string);
  return string_;
}

// ---- creation ----

Json_tree json_new_null(std::string_view name) { return Json_access::make(Json_kind::null, name); }
// A new node has no parent; the returned Json_tree owns it until an add, insert or replace call
// takes it over.
Json_tree json_new_object(std::string_view name) { return Json_access::make(Json_kind::object, name); }
Json_tree json_new_array(std::string_view name) { return Json_access::make(Json_kind::array, name); }

Json_tree json_new_logical(std::string_view name, bool value) {
  Json_tree n = Json_access::make(Json_kind::logical, name);
  Json_access::set_logical(n.get(), value);
  return n;
}

Json_tree json_new_integer(std::string_view name, std::int64_t value) {
  Json_tree n = Json_access::make(Json_kind::integer, name);
  Json_access::set_integer(n.get(), value);
  return n;
}

Json_tree json_new_real(std::string_view name, double value) {
  Json_tree n = Json_access::make(Json_kind::real, name);
  Json_access::set_real(n.get(), value);
  return n;
}

Json_tree json_new_string(std::string_view name, std::string_view value) {
  Json_tree n = Json_access::make(Json_kind::string, name);
  Json_access::set_string(n.get(), value);
  return n;
}

// Copies the whole subtree, names included, into a tree of its own; the copied root has no parent
// even if the source has one. A null source gives null and records no error.
Json_tree json_clone(const Json_value* node) {
  if (node == nullptr) return nullptr;
  Json_tree root = Json_access::copy_scalar(node);
  // Pairs of (source, copy) whose children still have to be copied.
  std::vector<std::pair<const Json_value*, Json_value*>> work{{node, root.get()}};
  // Needed by the edit helpers but discarded, so cloning does not show in any context's count.
  std::int64_t moved = 0;
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    // Room for exactly the source's children, so the appends below never have to grow the list.
    Json_access::reserve(dst, src->child_count(), moved);
    for (std::int64_t i = 1; i <= src->child_count(); ++i) {
      const Json_value* c = src->child(i);
      Json_value* copy = Json_access::append(dst, Json_access::copy_scalar(c), moved);
      // Keeping `copy` as a raw pointer is sound because later appends do not change a node's
      // address. The order of the work list does not matter: each node's children are appended in
      // one go, in their own order.
      if (c->child_count() > 0) work.emplace_back(c, copy);
    }
  }
  return root;
}

// ---- building ----

namespace {
// True when `node` is `tree` or lies below it: adding `tree` there would
// make a cycle.
bool lies_within(const Json_value* node, const Json_value* tree) {
  // Walks up from `node` to its root, so the cost is the depth and not the size of the tree.
  for (const Json_value* p = node; p != nullptr; p = p->parent())
    if (p == tree) return true;
  return false;
}
}  // namespace

// Takes ownership of `child` in every case: on a refusal it is destroyed with the parameter, null
// is returned and the reason is in ctx. An error already recorded in ctx does not stop the call.
Json_value* json_add(Json_context& ctx, Json_value* parent, Json_tree child) {
  // Checked first because the messages that follow use the child's name.
  if (child == nullptr) {
    json_raise(ctx, "cannot add a node that does not exist");
    return nullptr;
  }
  if (parent == nullptr) {
    json_raise(ctx, "cannot add \"" + child->name() + "\" to a node that does not exist");
    return nullptr;
  }
  if (!parent->is_container()) {
    json_raise(ctx, "cannot add \"" + child->name() + "\" to \"" + parent->name() +
                        "\", which is neither an object nor an array");
    return nullptr;
  }
  if (lies_within(parent, child.get())) {
    json_raise(ctx, "cannot add \"" + child->name() + "\" below itself");
    return nullptr;
  }
  return Json_access::append(parent, std::move(child), ctx.moved_children);
}

// This and the typed forms below create the node and leave all checks to json_add, so null means
// refused here too.
Json_value* json_add_null(Json_context& ctx, Json_value* parent, std::string_view name) {
  return json_add(ctx, parent, json_new_null(name));
}
Json_value* json_add_object(Json_context& ctx, Json_value* parent, std::string_view name) {
  return json_add(ctx, parent, json_new_object(name));
}
Json_value* json_add_array(Json_context& ctx, Json_value* parent, std::string_view name) {
  return json_add(ctx, parent, json_new_array(name));
}
Json_value* json_add_logical(Json_context& ctx, Json_value* parent, std::string_view name, bool value) {
  return json_add(ctx, parent, json_new_logical(name, value));
}
Json_value* json_add_integer(Json_context& ctx, Json_value* parent, std::string_view name,
                             std::int64_t value) {
  return json_add(ctx, parent, json_new_integer(name, value));
}
Json_value* json_add_real(Json_context& ctx, Json_value* parent, std::string_view name, double value) {
  return json_add(ctx, parent, json_new_real(name, value));
}
Json_value* json_add_string(Json_context& ctx, Json_value* parent, std::string_view name,
                            std::string_view value) {
  return json_add(ctx, parent, json_new_string(name, value));
}

namespace {
template <class T, class Make>
Json_value* add_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                       std::span<const T> values, Make make) {
  // The array is filled while detached and linked last, so a refused parent never receives a
  // partly filled array. Elements get empty names, and an empty span adds an empty array.
  Json_tree array = json_new_array(name);
  Json_access::reserve(array.get(), static_cast<std::int64_t>(values.size()), ctx.moved_children);
  for (const T& v : values) Json_access::append(array.get(), make(v), ctx.moved_children);
  return json_add(ctx, parent, std::move(array));
}
}  // namespace

Json_value* json_add_integer_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                    std::span<const std::int64_t> values) {
  return add_vector(ctx, parent, name, values, [](std::int64_t v) { return json_new_integer({}, v); });
}
Json_value* json_add_real_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                 std::span<const double> values) {
  return add_vector(ctx, parent, name, values, [](double v) { return json_new_real({}, v); });
}
Json_value* json_add_logical_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                    std::span<const bool> values) {
  return add_vector(ctx, parent, name, values, [](bool v) { return json_new_logical({}, v); });
}
Json_value* json_add_string_vector(Json_context& ctx, Json_value* parent, std::string_view name,
                                   std::span<const std::string> values) {
  return add_vector(ctx, parent, name, values,
                    [](const std::string& v) { return json_new_string({}, v); });
}

Json_value* json_insert_after(Json_context& ctx, Json_value* sibling, Json_tree node) {
  if (node == nullptr) {
    json_raise(ctx, "cannot insert a node that does not exist");
    return nullptr;
  }
  if (sibling == nullptr || sibling->parent() == nullptr) {
    json_raise(ctx, "cannot insert \"" + node->name() + "\" after a node that " +
                        (sibling == nullptr ? "does not exist" : "has no parent"));
    return nullptr;
  }
  if (lies_within(sibling, node.get())) {
    json_raise(ctx, "cannot insert \"" + node->name() + "\" below itself");
    return nullptr;
  }
  // position() counts from 1 and insert's place from 0, so the sibling's position is just the
  // place behind it: after the second child, `at` is 2 and the new node becomes the third.
  return Json_access::insert(sibling->parent(), sibling->position(), std::move(node), ctx.moved_children);
}

// ---- changing ----

Json_tree json_detach(Json_context& ctx, Json_value* node) {
  if (node == nullptr) {
    json_raise(ctx, "cannot remove a node that does not exist");
    return nullptr;
  }
  if (node->parent() == nullptr) {
    json_raise(ctx, "cannot remove \"" + node->name() + "\", which has no parent");
    return nullptr;
  }
  // The subtree leaves whole and now belongs to the caller; dropping the result destroys it.
  return Json_access::take(node, ctx.moved_children);
}

// The caller's pointer is cleared only if the node was really removed; after a refusal it is
// unchanged and ctx holds the reason. The subtree dies when `gone` goes out of scope.
void json_destroy(Json_context& ctx, Json_value*& node) {
  Json_tree gone = json_detach(ctx, node);
  if (gone != nullptr) node = nullptr;
}

// Siblings are not compared, so a rename can create duplicate names; json_find_child then returns
// the first of them.
void json_rename(Json_context& ctx, Json_value* node, std::string_view name) {
  if (node == nullptr) {
    json_raise(ctx, "cannot rename a node that does not exist");
    return;
  }
  Json_access::set_name(node, name);
}

// The replacement takes over the old node's position but keeps its own name.
Json_value* json_replace(Json_context& ctx, Json_value* old_node, Json_tree replacement) {
  if (replacement == nullptr) {
    json_raise(ctx, "cannot replace a node by one that does not exist");
    return nullptr;
  }
  if (old_node == nullptr || old_node->parent() == nullptr) {
    json_raise(ctx, "cannot replace a node that " +
                        std::string(old_node == nullptr ? "does not exist" : "has no parent"));
    return nullptr;
  }
  if (lies_within(old_node, replacement.get())) {
    json_raise(ctx, "cannot replace a node by a tree that holds it");
    return nullptr;
  }
  Json_value* placed = replacement.get();
  // `gone` owns the old subtree until the return, after which pointers into it are no longer
  // valid.
  Json_tree gone = Json_access::swap_in(old_node, std::move(replacement));
  return placed;
}

namespace {
bool check_node(Json_context& ctx, const Json_value* node) {
  if (node != nullptr) return true;
  json_raise(ctx, "cannot set the value of a node that does not exist");
  return false;
}
}  // namespace

// As with all the setters here, a container loses its children, while the node keeps its name and
// its place under its parent.
void json_set_null(Json_context& ctx, Json_value* node) {
  if (!check_node(ctx, node)) return;
  Json_access::set_scalar(node, Json_kind::null);
}
void json_set_logical(Json_context& ctx, Json_value* node, bool value) {
  if (!check_node(ctx, node)) return;
  Json_access::set_scalar(node, Json_kind::logical);
  Json_access::set_logical(node, value);
}
void json_set_integer(Json_context& ctx, Json_value* node, std::int64_t value) {
  if (!check_node(ctx, node)) return;
  // The kind comes first: set_scalar zeroes integer_, so a value stored before it would be lost.
  Json_access::set_scalar(node, Json_kind::integer);
  Json_access::set_integer(node, value);
}
void json_set_real(Json_context& ctx, Json_value* node, double value) {
  if (!check_node(ctx, node)) return;
  Json_access::set_scalar(node, Json_kind::real);
  Json_access::set_real(node, value);
}
void json_set_string(Json_context& ctx, Json_value* node, std::string_view value) {
  if (!check_node(ctx, node)) return;
  const std::string copy(value);  // value may view the node's own text
  Json_access::set_scalar(node, Json_kind::string);
  Json_access::set_string(node, copy);
}

// ---- finding ----

Json_kind json_kind(Json_context& ctx, const Json_value* node) {
  // A null node is recorded as an error in ctx, unlike in json_find_child and json_find, which
  // just return null.
  if (node == nullptr) {
    json_raise(ctx, "a JSON node was used that does not exist");
    return Json_kind::none;
  }
  return node->kind();
}

Json_value* json_find_child(const Json_value* node, std::string_view name) {
  // Array elements carry names too, but those mean nothing: only members
  // of an object can be looked up.
  if (node == nullptr || node->kind() != Json_kind::object) return nullptr;
  // A linear search in member order with an exact comparison; of duplicate names the first is
  // returned.
  for (std::int64_t i = 1; i <= node->child_count(); ++i) {
    Json_value* c = node->child(i);
    if (c->name() == name) return c;
  }
  return nullptr;
}

// For "a.b" the first round looks up "a" and cuts the path to "b"; the second finds no dot, looks
// up "b" and returns it. Each step goes through json_find_child, so a path cannot pass through an
// array or reach a member whose name contains a dot.
Json_value* json_find(const Json_value* node, std::string_view path) {
  if (node == nullptr || path.empty()) return nullptr;
  const Json_value* here = node;
  for (;;) {
    const auto dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    // Refuses ".a", "a..b" and also "a.", whose last round is left with an empty path.
    if (segment.empty()) return nullptr;
    here = json_find_child(here, segment);
    if (here == nullptr) return nullptr;
    if (dot == std::string_view::npos) return const_cast<Json_value*>(here);
    path.remove_prefix(dot + 1);
  }
}

}  // namespace tarvex
