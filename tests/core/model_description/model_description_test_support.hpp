// What the model-description tests share: a communication record of either
// flavour, the texts of a handler's messages, and a JSON text in the form
// the printer gives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex::model_description_test {

// A communication record reset to the standalone or the host flavour.
inline Communication flavour(bool standalone) {
  Communication c;
  ct_reset(c, standalone);
  return c;
}

inline std::vector<std::string> texts(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

// The document, parsed and printed back, so that expected texts may be
// written with blanks.
inline std::string canonical(std::string_view text) {
  Json_context json;
  Json_tree t = json_parse(json, text);
  EXPECT_NE(t, nullptr) << json.error_message << " in " << text;
  return json_print(t.get());
}

}  // namespace tarvex::model_description_test
