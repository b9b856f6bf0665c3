// The job options that name model factors, read once the factor table exists.
#include <optional>
#include <string>

#include "model_description/term_names.hpp"
#include "string_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "update_options_from_jptr.hpp"

namespace tarvex {

namespace {

// The field of a factor-naming option, or null for any other key.
std::int64_t* factor_field(Core_data& core, std::string_view key) {
  if (key == "cinv") return &core.cinv;
  if (key == "columnfactor") return &core.columnfactor;
  if (key == "kcv") return &core.kcv;
  if (key == "foldfactor") return &core.foldfactor;
  if (key == "rowfactor") return &core.rowfactor;
  if (key == "section") return &core.section;
  if (key == "tau") return &core.tau;
  return nullptr;
}

}  // namespace

// Second pass over the job options, for the keys whose values must be matched against the nfact
// names in facnam. Each factor found is stored in the field that factor_field picks.
void update_model_based_options_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                          const Json_value* options, std::int64_t nfact,
                                          const Factor_names& facnam, Core_data& core) {
  Frame frame(errh, "UPDATE_MODEL_BASED_OPTIONS_FROM_JPTR");
  if (options == nullptr) return;
  for (const Json_value* child = options->first_child(); child != nullptr && !errh.terminate;
       child = child->next_sibling()) {
    const std::string_view key = without_trailing_blanks(child->name());
    std::int64_t* field = factor_field(core, key);
    // Other keys were handled, or warned about, by update_options_from_jptr, so they pass silently
    // here.
    if (field == nullptr) continue;
    std::int64_t factor = 0;
    // Only cinv hands the lookup a default text; the other six keys go without one.
    const std::optional<std::string> default_text = key == "cinv" ? std::optional<std::string>("-1") : std::nullopt;
    get_factor_id_from_jptr(errh, comm, json, child, nfact, facnam, factor, {.default_text = default_text});
    // After a failed lookup the field keeps its former value. For tau the sign is turned: factor 4
    // is stored as -4, while section would hold 4.
    if (errh.terminate) break;
    *field = key == "tau" ? -factor : factor;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
