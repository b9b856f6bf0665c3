// Bodies of the helpers declared in set_up_only.hpp.
#include "set_up_only.hpp"

namespace tarvex::test {

Fit_job_stages set_up_only() {
  Fit_job_stages s;
  s.aiwork = [](Error_handler&, Communication&, Core_data&, Output_table_store&, const Aiwork_args&) {};
  s.prterrtxt = [](Error_handler&, Communication&, Core_data&, std::int64_t, std::string_view) {};
  return s;
}

}  // namespace tarvex::test
