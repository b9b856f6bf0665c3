// Version text and document.
#include "version_info_ib.hpp"

#include <algorithm>

#include "to_string_utilities.hpp"

namespace tarvex {

std::string version_string(std::optional<std::int64_t> depth) {
  const std::int64_t d = depth.value_or(99);
  std::string text = to_string_integer_i8b(vinfo.major);
  const std::int64_t parts[] = {vinfo.minor, vinfo.patch, vinfo.build};
  // The major part is already in the text, so k counts from the second part and k - 2 indexes
  // `parts`. A depth of 3 runs k = 2 and 3 and adds minor and patch; the cap of 4 keeps the
  // default 99 inside the array.
  for (std::int64_t k = 2; k <= std::min<std::int64_t>(d, 4); ++k) {
    text += '.';
    text += to_string_integer_i8b(parts[k - 2]);
  }
  return text;
}

void version_info_to_jptr(Json_context& json, Json_value* parent, std::string_view name) {
  Json_value* node = json_add_object(json, parent, name);
  // Without a node nothing is added, and the caller gets no error from here.
  if (node == nullptr) return;
  json_add_string(json, node, "number", version_string());
  json_add_integer(json, node, "major", vinfo.major);
  json_add_integer(json, node, "minor", vinfo.minor);
  json_add_integer(json, node, "patch", vinfo.patch);
  json_add_integer(json, node, "build", vinfo.build);
  json_add_string(json, node, "tagstr", vinfo.tag);
  json_add_string(json, node, "product_name", vinfo.product_name);
  json_add_integer(json, node, "year", vinfo.year);
  json_add_integer(json, node, "month", vinfo.month);
  json_add_integer(json, node, "day", vinfo.day);
}

std::string version_info_to_jstr() {
  Json_context json;
  // `root` owns the tree and must outlive the print below, which reads it through a plain pointer.
  Json_tree root = json_new_object("TOP_LEVEL");
  version_info_to_jptr(json, root.get(), "version_information");
  return json_print(root.get());
}

// A fixed number independent of `vinfo`: changing the values there leaves it as it is.
std::int64_t getversion() { return 420; }

}  // namespace tarvex
