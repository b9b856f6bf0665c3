// Bodies of the helpers declared in glm_test_support.hpp.
#include "glm_test_support.hpp"

namespace tarvex::glm_test {

std::vector<std::pair<std::int64_t, std::string>> messages(const Error_handler& errh) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.emplace_back(errh.message(i).etype, errh.message(i).message);
  return out;
}

}  // namespace tarvex::glm_test
