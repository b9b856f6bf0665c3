// is_term_call: does a term's text call the named model function (link(,
// xfa( …) in the job's syntax flavour. Kept in its own file because the
// predicate's header and the fit state's header both name the link codes.
#include "design/is_term_call.hpp"

#include "model_description/model_json_predicates.hpp"

namespace tarvex {

bool is_term_call(const Communication& comm, std::string_view text, std::string_view function_name) {
  return is_model_fun(comm, text, function_name);
}

}  // namespace tarvex
