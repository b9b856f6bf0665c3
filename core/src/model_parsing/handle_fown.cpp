// The "fown" members of a job: the texts of user-defined incremental Wald
// F-tests ("!FOWN A B ; C"), each read as a text model line and appended as
// one block (count, factor numbers; tested terms negated) to the fit's list
// of test blocks. The list is kept apart from the residual sections, which the
// residual model rewrites later in the job, so the blocks reach the Wald
// stage intact.
#include "json/report_json_error_ib.hpp"
#include "model_parsing/model_parse_settings_type.hpp"
#include "model_parsing/text_model.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void getfown(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* node,
             Array1<std::int64_t>& blocks, Factor_tables& t, Fown_state& st) {
  Frame frame(errh, "GETFOWN");
  if (node == nullptr) return;
  if (node->kind() != Json_kind::string) {
    report_json_error(errh, {.key = "fown", .code = rje_invalid_value, .json = &json, .node = node});
    parse_any_json_errors(errh, json);
    return;
  }
  std::string line = node->string();
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  const std::int64_t nfact_before = t.nfact;
  if (!blocks.allocated() || blocks.size() < 2) {
    blocks = Array1<std::int64_t>::sized(2);
    blocks(1) = 1;
    blocks(2) = 0;
  }
  if (blocks(1) <= 0) blocks(1) = 1;

  Model_terms terms;
  Readmd_args ra{.known = st.known, .ntrait = st.ntrait};
  readmd(errh, comm, line, len, terms, t, ra);
  st.ntrait = ra.ntrait;
  if (errh.terminate) return;
  if (ra.failed == 0) {
    const std::int64_t last = blocks(1);
    const std::int64_t n = terms.count;
    Array1<std::int64_t> grown = Array1<std::int64_t>::sized(last + n + 1);
    for (std::int64_t i = 1; i <= last && i <= blocks.ubound(); ++i) grown(i) = blocks(i);
    grown(last + 1) = n;
    for (std::int64_t k = 1; k <= n; ++k) grown(last + 1 + k) = terms.groups(k) > 0 ? -terms.terms(k) : terms.terms(k);
    grown(1) = last + n + 1;
    blocks = std::move(grown);
    st.tests_stored = 1;
  }
  if (t.nfact != nfact_before) {
    eht_add(errh, "the fown model information refers to model terms not in the model", etype_notice);
    eht_add(errh, "fown information: " + node->string(), etype_continuation);
  }
  if (ra.failed != 0) {
    eht_add(errh, "failed to parse the fown directive: " + std::string(without_trailing_blanks(line)), etype_error);
  }
}

void handle_fown(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                 Residual_sections& residual, Factor_tables& t, Fown_state& st) {
  Frame frame(errh, "HANDLE_FOWN");
  st.fown_given = 0;
  if (root == nullptr) return;
  for (std::int64_t i = 1; i <= root->child_count(); ++i) {
    const Json_value* c = root->child(i);
    if (c->name() != "fown") continue;
    st.fown_given = 1;
    getfown(errh, comm, json, c, residual.wald_blocks, t, st);
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
