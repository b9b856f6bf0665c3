// Node tree to JSON text. The output is deterministic (members in their
// order, duplicates kept) and always reads back: reals are written in their
// shortest round-trip form and keep a "." or an exponent so they stay reals;
// NaN and infinities become null; text that is not valid UTF-8 is written
// byte by byte as \u00XX (the Latin-1 reading of the byte) rather than
// passed through, since a JSON reader must refuse it.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "json_value.hpp"

namespace tarvex {

namespace {

void append_real(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_integer(std::string& out, std::int64_t v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_u00(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  out += buf;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (2 to 4), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) append_u00(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      append_u00(out, c);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json_value* node) {
  switch (node->kind()) {
    case Json_kind::logical: out += node->logical() ? "true" : "false"; break;
    case Json_kind::integer: append_integer(out, node->integer()); break;
    case Json_kind::real: append_real(out, node->real()); break;
    case Json_kind::string: append_string(out, node->string()); break;
    default: out += "null"; break;
  }
}

void new_line(std::string& out, std::int32_t indent, std::int64_t level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// Recursion depth is the tree's depth: parsed trees are limited by
// json_max_depth, and the library's own trees are shallow.
void print_node(std::string& out, const Json_value* node, std::int32_t indent, std::int64_t level) {
  if (!node->is_container()) {
    append_scalar(out, node);
    return;
  }
  const bool object = node->kind() == Json_kind::object;
  out += object ? '{' : '[';
  const std::int64_t n = node->child_count();
  for (std::int64_t i = 1; i <= n; ++i) {
    const Json_value* c = node->child(i);
    if (i > 1) out += ',';
    if (indent > 0) new_line(out, indent, level + 1);
    if (object) {
      append_string(out, c->name());
      out += indent > 0 ? ": " : ":";
    }
    print_node(out, c, indent, level + 1);
  }
  if (indent > 0 && n > 0) new_line(out, indent, level);
  out += object ? '}' : ']';
}

}  // namespace

void json_print_append(std::string& out, const Json_value* node, const Json_print_options& options) {
  if (node == nullptr) return;
  print_node(out, node, options.indent > 0 ? options.indent : 0, 0);
}

std::string json_print(const Json_value* node, const Json_print_options& options) {
  std::string out;
  json_print_append(out, node, options);
  return out;
}

std::string json_scalar_text(const Json_value* node) {
  if (node == nullptr || node->is_container()) return {};
  if (node->kind() == Json_kind::string) return node->string();
  std::string out;
  append_scalar(out, node);
  return out;
}

}  // namespace tarvex
