// JSON text to node tree, through the event interface of a packaged parser
// (nlohmann-json): it reports keys in document order, duplicates included,
// integers apart from reals, and the byte position of a syntax error. This
// file only turns those events into nodes.
//
// Integers that do not fit 8 bytes become reals (the parser already does so
// beyond 64-bit unsigned; values between 2^63 and 2^64 are converted here).
// The nesting depth is limited (json_max_depth), and an allocation failure
// while parsing is reported as a parse error instead of escaping. Arrays of
// strings that the caller names as string columns are collected as strings,
// not nodes, as long as nothing but strings comes in them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "json_value.hpp"

namespace tarvex {

namespace {

class Tree_builder {
 public:
  explicit Tree_builder(Json_string_columns* columns = nullptr) : columns_(columns) {}

  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return flush() && add(json_new_null(next_name())); }
  bool boolean(bool v) { return flush() && add(json_new_logical(next_name(), v)); }
  bool number_integer(std::int64_t v) { return flush() && add(json_new_integer(next_name(), v)); }
  bool number_unsigned(std::uint64_t v) {
    if (!flush()) return false;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return add(json_new_integer(next_name(), static_cast<std::int64_t>(v)));
    return add(json_new_real(next_name(), static_cast<double>(v)));
  }
  bool number_float(double v, const std::string&) { return flush() && add(json_new_real(next_name(), v)); }
  bool string(std::string& v) {
    if (collecting_ != nullptr) {
      column_.push_back(std::move(v));
      return true;
    }
    return add(json_new_string(next_name(), v));
  }
  bool binary(binary_t&) { return false; }  // never produced from JSON text

  bool start_object(std::size_t) { return flush() && open(json_new_object(next_name())); }
  bool start_array(std::size_t) {
    if (!flush()) return false;
    // A named column directly in the root object is collected as strings.
    const bool column = columns_ != nullptr && open_.size() == 1 && open_.back()->kind() == Json_kind::object &&
                        std::find(columns_->names.begin(), columns_->names.end(), key_) != columns_->names.end();
    if (!open(json_new_array(next_name()))) return false;
    if (column) {
      collecting_ = open_.back();
      column_.clear();
    }
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() {
    if (collecting_ != nullptr) {
      // A column read ahead of the parser stands as "[]" in the text it parses.
      if (read_ahead_ != nullptr) {
        const auto it = read_ahead_->find(collecting_->position());
        if (it != read_ahead_->end()) column_ = std::move(it->second);
      }
      columns_->taken.push_back({.node = collecting_, .values = std::move(column_)});
      column_ = {};
      collecting_ = nullptr;
    }
    return close();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_reason_ = reason_of(ex.what());
    return false;
  }

  Json_tree root;
  bool too_deep = false;
  std::size_t error_position_ = 0;
  std::string error_reason_;
  // Columns read before the parse, by the position of their member in the root.
  std::map<std::int64_t, std::vector<std::string>>* read_ahead_ = nullptr;

 private:
  bool add(Json_tree node) { return put(std::move(node)) != nullptr; }
  // Something other than a string in a column being collected: the strings
  // so far become nodes, and the array is built as usual from here on.
  bool flush() {
    if (collecting_ == nullptr) return true;
    Json_value* array = collecting_;
    collecting_ = nullptr;
    for (std::string& v : column_)
      if (json_add(scratch_, array, json_new_string({}, v)) == nullptr) return false;
    column_ = {};
    return true;
  }
  // Members of an object take the pending key; elements and the root have no name.
  std::string next_name() {
    if (!open_.empty() && open_.back()->kind() == Json_kind::object) return std::move(key_);
    return {};
  }
  Json_value* put(Json_tree node) {
    if (open_.empty()) {
      root = std::move(node);
      return root.get();
    }
    return json_add(scratch_, open_.back(), std::move(node));
  }
  bool open(Json_tree node) {
    if (static_cast<std::int64_t>(open_.size()) >= json_max_depth) {
      too_deep = true;
      return false;
    }
    Json_value* added = put(std::move(node));
    if (added == nullptr) return false;
    open_.push_back(added);
    return true;
  }
  bool close() {
    if (open_.empty()) return false;
    open_.pop_back();
    return true;
  }

  // The parser's message without its "[json.exception...] " tag and without
  // its own position, which is restated from our count.
  static std::string reason_of(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.substr(0, 15) == "parse error at ") {
      const auto colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
  }

  std::vector<Json_value*> open_;
  std::string key_;
  Json_context scratch_;
  Json_string_columns* columns_ = nullptr;
  Json_value* collecting_ = nullptr;  // the column array whose strings are being collected
  std::vector<std::string> column_;
};

// The quick reading of string columns. Walking the root object's members
// without building anything, a column member whose value is an array of
// plain strings (printable ASCII without escapes, which any JSON reader takes
// as they stand) is read here, and its value cut from the text that the
// parser then reads. Anything the walk does not follow leaves the text whole
// for the parser, which then judges it; a walk never accepts what the parser
// would refuse, since it only cuts values it fully read.
class Column_scan {
 public:
  Column_scan(std::string_view text, const std::vector<std::string>& names) : text_(text), names_(names) {}

  struct Cut {
    std::size_t begin = 0;  // the value [begin, end) in the text
    std::size_t end = 0;
    std::int64_t member = 0;  // its member's position in the root
    std::vector<std::string> values;
  };

  // False when the walk stopped early: the text must be parsed whole.
  bool run(std::vector<Cut>& cuts) {
    cuts.clear();
    skip_blanks();
    if (!take('{')) return false;
    skip_blanks();
    if (take('}')) return at_end();
    for (std::int64_t member = 1;; ++member) {
      std::string_view key;
      if (!plain_string(key)) return false;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      const std::size_t begin = pos_;
      Cut cut{.begin = begin, .member = member};
      const bool wanted = std::find(names_.begin(), names_.end(), key) != names_.end();
      if (wanted && string_array(cut.values)) {
        cut.end = pos_;
        cuts.push_back(std::move(cut));
      } else {
        pos_ = begin;
        if (!skip_value()) return false;
      }
      skip_blanks();
      if (take('}')) return at_end();
      if (!take(',')) return false;
      skip_blanks();
    }
  }

 private:
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() {
    skip_blanks();
    return pos_ == text_.size();
  }
  // A string of printable ASCII characters without escapes.
  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) return false;
      ++pos_;
    }
    return false;
  }
  bool string_array(std::vector<std::string>& values) {
    if (!take('[')) return false;
    skip_blanks();
    if (take(']')) return true;
    for (;;) {
      std::string_view v;
      if (!plain_string(v)) return false;
      values.emplace_back(v);
      skip_blanks();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_blanks();
    }
  }
  // Any value, by its brackets and strings only: the parser checks it later.
  bool skip_value() {
    std::int64_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_)
          if (text_[pos_] == '\\') ++pos_;
        if (pos_ >= text_.size()) return false;
        ++pos_;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;
        --depth;
        ++pos_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  std::string_view text_;
  const std::vector<std::string>& names_;
  std::size_t pos_ = 0;
};

// Line and column (from 1) of the byte at `position` (the count of bytes
// read, the offending one included), as the parser counts them.
void line_and_column(std::string_view text, std::size_t position, std::int64_t& line,
                     std::int64_t& column) {
  line = 1;
  column = 0;
  const std::size_t end = position < text.size() ? position : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (column == 0) column = 1;
}

// The parse itself, with the errors recorded in `ctx`.
Json_tree parse_with(Json_context& ctx, std::string_view text, Tree_builder& builder) {
  bool ok = false;
  if (!alloc_succeeds([&] { ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder); })) {
    json_raise(ctx, "not enough memory to parse a JSON text of " + std::to_string(text.size()) +
                        " bytes");
    return nullptr;
  }
  if (ok && builder.root != nullptr) return std::move(builder.root);
  if (builder.too_deep) {
    json_raise(ctx, "JSON text nested deeper than " + std::to_string(json_max_depth) + " levels");
    return nullptr;
  }
  std::int64_t line = 0, column = 0;
  line_and_column(text, builder.error_position_, line, column);
  json_raise(ctx, "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                      (builder.error_reason_.empty() ? std::string("invalid JSON text")
                                                     : builder.error_reason_));
  return nullptr;
}

}  // namespace

Json_tree json_parse(Json_context& ctx, std::string_view text) {
  Tree_builder builder;
  return parse_with(ctx, text, builder);
}

Json_tree json_parse(Json_context& ctx, std::string_view text, Json_string_columns& columns) {
  columns.taken.clear();
  std::vector<Column_scan::Cut> cuts;
  if (Column_scan(text, columns.names).run(cuts) && !cuts.empty()) {
    // The parser reads the text with each column read ahead standing as "[]".
    std::string rest;
    std::map<std::int64_t, std::vector<std::string>> read_ahead;
    std::size_t from = 0;
    for (Column_scan::Cut& cut : cuts) {
      rest.append(text, from, cut.begin - from);
      rest += "[]";
      from = cut.end;
      read_ahead.emplace(cut.member, std::move(cut.values));
    }
    rest.append(text, from, std::string_view::npos);
    Tree_builder builder(&columns);
    builder.read_ahead_ = &read_ahead;
    Json_context quiet;
    Json_tree root = parse_with(quiet, rest, builder);
    if (root != nullptr) return root;
    // Refused: the whole text again, for the parser's message at its place.
    columns.taken.clear();
  }
  Tree_builder builder(&columns);
  Json_tree root = parse_with(ctx, text, builder);
  if (root == nullptr) columns.taken.clear();
  return root;
}

}  // namespace tarvex
