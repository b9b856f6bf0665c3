// The reader state's reset between uses: the "//" remainder and the line are
// cleared, or, when asked to check, text still pending after "//" is a
// terminating error and nothing is changed.
#include "model_parsing/gtline_mod.hpp"

#include "string_utilities.hpp"

namespace tarvex {

void gtdat_reset_for_clarity(Gtline_data& reader, Error_handler& errh, std::optional<bool> check) {
  Frame frame(errh, "GTDAT_RESET_FOR_CLARITY");
  if (check.value_or(false) && reader.remainder_pending != 0) {
    eht_add(errh, {.message = "problem parsing \"//" + std::string(without_trailing_blanks(reader.remainder)) +
                              "\", move this text onto a seperate line",
                   .etype = etype_error, .terminate = true});
    return;
  }
  reader.remainder_pending = 0;
  reader.remainder.clear();
  reader.line.assign(gtline_line_length, ' ');
}

}  // namespace tarvex
