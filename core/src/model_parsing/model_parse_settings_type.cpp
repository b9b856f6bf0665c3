// Resets of the model-parse records to their starting values.
#include "model_parsing/model_parse_settings_type.hpp"

namespace tarvex {

void msr_reset(Model_parse_settings& s) { s = Model_parse_settings{}; }
void msr_reset(Residual_sections& r) { r = Residual_sections{}; }
void msr_reset(Equation_layout& e) { e = Equation_layout{}; }

}  // namespace tarvex
