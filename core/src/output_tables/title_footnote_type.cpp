// Titles and footnotes (see title_footnote_type.hpp).
#include "title_footnote_type.hpp"
#include "string_utilities.hpp"

#include "debug_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// Converts a title or footnote line between its record, its printed form and its JSON form. The
// kind code links them: printing turns it into a prefix, while the JSON object and the dump carry
// its name. The two name functions must list the same names, or a kind written to JSON is lost
// when read back. The output unit is not written to JSON, so a line read back is unrestricted.
void tft_set(Title_footnote& destination, const Title_footnote& source) { destination = source; }

std::int64_t tft_footnote_type_string_2_int(std::string_view text) {
  // Only trailing blanks are dropped; a name in another case gives tft_unknown.
  const std::string_view t = without_trailing_blanks(text);
  if (t == "tft_info") return tft_info;
  if (t == "tft_notice") return tft_notice;
  if (t == "tft_note") return tft_note;
  if (t == "tft_continuation") return tft_continuation;
  if (t == "tft_warning") return tft_warning;
  if (t == "tft_sed") return tft_sed;
  return tft_unknown;
}

std::string tft_footnote_type_int_2_string(std::int64_t code, std::optional<bool> with_code) {
  std::string text;
  switch (code) {
    case tft_unknown: text = "tft_unknown"; break;
    case tft_info: text = "tft_info"; break;
    case tft_notice: text = "tft_notice"; break;
    case tft_note: text = "tft_note"; break;
    case tft_continuation: text = "tft_continuation"; break;
    case tft_warning: text = "tft_warning"; break;
    case tft_sed: text = "tft_sed"; break;
    default: text = "<UNKNOWN>"; break;
  }
  // The code is appended unless the caller passes false: 3 gives "tft_note (3)", and an unlisted 9
  // gives "<UNKNOWN> (9)".
  if (with_code.value_or(true)) text += " (" + to_string_integer_i8b(code) + ")";
  return text;
}

std::string_view tft_prefix(std::int64_t code) {
  switch (code) {
    case tft_notice: return " Notice: ";
    case tft_continuation: return "       : ";
    case tft_warning: return "Warning: ";
    case tft_sed: return "SED    : ";
    default: return {};
  }
}

void tft_dump(const Title_footnote& tf, std::optional<std::int64_t> indent) {
  const std::int64_t level = indent.value_or(0);
  pp_dump_character_scalar_noalloc("TXT", tf.text, level);
  pp_dump_character_scalar_noalloc("TYPE", tft_footnote_type_int_2_string(tf.type), level);
  pp_dump_integer_i4b_scalar("SA_LOCATION", tf.sa_location, level);
}

void tft_pretty_print(const Title_footnote& tf, Print_sink& out, bool with_prefix,
                      std::optional<bool> only_restricted) {
  const bool here = tf.sa_location == out.unit();
  // On unit 6, a line with location -1 prints by default but not with only_restricted; one with
  // location 7 prints in neither case.
  const bool print = only_restricted.value_or(false) ? here : (here || tf.sa_location == tft_no_location);
  if (!print) return;
  if (with_prefix) out.put(tft_prefix(tf.type));
  out.put(tf.text);
  out.end_line();
}

Json_value* tft_add_to_jptr(const Title_footnote& tf, Error_handler& errh, Json_context& ctx, Json_value* node,
                            std::optional<std::string_view> key) {
  Frame frame(errh, "TFT_ADD_TO_JPTR");
  Json_value* o = json_add_object(ctx, node, key.value_or("TEMP"));
  if (o) {
    json_add_string(ctx, o, "text", tf.text);
    // The plain name is needed here: the reader compares whole names, so "tft_note (3)" would come
    // back as tft_unknown.
    json_add_string(ctx, o, "type", tft_footnote_type_int_2_string(tf.type, false));
  }
  parse_any_json_errors(errh, ctx);
  return o;
}

void tft_set_from_jptr(Title_footnote& tf, Error_handler& errh, Json_context& ctx, const Json_value* node) {
  Frame frame(errh, "TFT_SET_FROM_JPTR");
  // The second character of the member's name, 'e' or 'y', picks the field to set. A member that
  // is absent or not a string leaves its field as it was.
  for (const char* path : {"text", "type"}) {
    const Json_value* m = json_find(node, path);
    if (!m) {
      json_raise(ctx, std::string("the member \"") + path + "\" was not found");
    } else if (m->kind() != Json_kind::string) {
      json_raise(ctx, std::string("the member \"") + path + "\" is not a string");
    } else if (path[1] == 'e') {
      tf.text = m->string();
    } else {
      tf.type = tft_footnote_type_string_2_int(m->string());
    }
  }
  tf.sa_location = tft_no_location;
  parse_any_json_errors(errh, ctx);
}

}  // namespace tarvex
