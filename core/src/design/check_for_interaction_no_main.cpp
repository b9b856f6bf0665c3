// check_for_interaction_no_main: every plain variable used inside an
// interaction or a basis function term of the model is made a term of its
// own. Walks each term's node tree with a stack (terms appended during the
// walk are walked too); an added term has submodel 1, no link and a zero
// variance ratio. Trailing terms of submodel -1 are then folded back over
// the end of the list. Reads the factor table; grows the term list.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "alloc_utils.hpp"
#include "design/design.hpp"

namespace tarvex {

namespace {

// Function codes of basis terms on a variable whose variable is a main effect.
bool is_basis_on_variable(std::int64_t code) {
  switch (code) {
    case -35: case -34: case -27: case -24: case -13: case -10: case -7: case -5: case -3:
      return true;
    default:
      return false;
  }
}

// Makes room for one more term in every per-term list.
bool grow_term_lists(Error_handler& errh, Term_table& terms, Array1<std::int64_t>& rlevel, std::int64_t n) {
  const auto grow_i = [&](Array1<std::int64_t>& a) {
    if (a.size() < n)
      reallocate_integer_i8b_1d(errh, a, {.n = std::max<std::int64_t>(n, 2 * a.size()), .keep = true, .fill = 0});
  };
  grow_i(terms.neword);
  grow_i(rlevel);
  grow_i(terms.noeff);
  if (terms.gammas.size() < n)
    reallocate_real_wp_1d(errh, terms.gammas,
                          {.n = std::max<std::int64_t>(n, 2 * terms.gammas.size()), .keep = true, .fill = 0.0});
  return !errh.terminate;
}

}  // namespace

void check_for_interaction_no_main(Error_handler& errh, const Design_view& core) {
  Frame frame(errh, "CHECK_FOR_INTERACTION_NO_MAIN");
  const Factor_tables& t = core.factors;
  Term_table& terms = core.terms;
  Array1<std::int64_t>& rlevel = core.fit_job.term_submodels;
  if (!grow_term_lists(errh, terms, rlevel, terms.nfactp)) return;
  std::vector<std::int64_t> stack;
  stack.reserve(static_cast<std::size_t>(std::max<std::int64_t>(8, t.nfact)));
  const auto valid = [&](std::int64_t f) { return f >= 1 && f <= t.nfact; };
  // Which factors are terms, and the first variable factor of each data
  // field: kept as the walk goes, so a model of many terms (at(f) makes one
  // per level) is not scanned once per term.
  std::vector<char> is_term(static_cast<std::size_t>(std::max<std::int64_t>(t.nfact, 0)) + 1, 0);
  for (std::int64_t i = 1; i <= terms.nfactp; ++i)
    if (valid(terms.neword(i))) is_term[static_cast<std::size_t>(terms.neword(i))] = 1;
  std::unordered_map<std::int64_t, std::int64_t> first_of_field;
  for (std::int64_t j = t.nfact; j >= 1; --j)
    if (t.nlev(j) == 1) first_of_field[t.inter(inter_column, j) + 1] = j;

  for (std::int64_t i = 1; i <= terms.nfactp; ++i) {
    std::int64_t node = terms.neword(i);
    if (node <= 0) continue;
    stack.clear();
    while (true) {
      std::int64_t leaf = 0;
      std::int64_t leaf_size_of = 0;
      bool contributes = false;
      if (valid(node)) {
        const std::int64_t code = t.inter(inter_code, node);
        if (code == fcode_variance_model) {
          if (t.inter(inter_wrapped, node) >= 1 && t.flevel(node) > 0) {
            leaf = t.inter(inter_wrapped, node);
            leaf_size_of = node;
            contributes = true;
          }
        } else if (t.nlev(node) == 0 && code > 0) {
          if (t.inter(inter_right, node) > 0) {
            stack.push_back(t.inter(inter_right, node));
            node = code;
            continue;
          }
        } else if (is_basis_on_variable(code)) {
          if (t.inter(inter_argument, node) != 0) {
            leaf = t.inter(inter_column, node) + 1;
            leaf_size_of = leaf;
            contributes = true;
          }
        } else {
          leaf = node;
          leaf_size_of = node;
          contributes = true;
        }
      }
      if (contributes && valid(leaf) && valid(leaf_size_of) && t.flevel(leaf_size_of) > 0 && t.nlev(leaf) == 1) {
        std::int64_t m = leaf;
        const std::int64_t field = t.inter(inter_column, leaf) + 1;
        if (field < leaf && leaf != 1) {
          const auto first = first_of_field.find(field);
          if (first != first_of_field.end() && first->second < leaf) m = first->second;
        }
        if (!is_term[static_cast<std::size_t>(m)]) {
          is_term[static_cast<std::size_t>(m)] = 1;
          if (!grow_term_lists(errh, terms, rlevel, terms.nfactp + 1)) return;
          terms.nfactp += 1;
          terms.neword(terms.nfactp) = m;
          rlevel(terms.nfactp) = 1;
          terms.noeff(terms.nfactp) = 0;
          terms.gammas(terms.nfactp) = 0.0;
        }
      }
      if (stack.empty()) break;
      node = stack.back();
      stack.pop_back();
    }
  }

  for (std::int64_t i = terms.nfactp - 1; i >= 1; --i) {
    if (rlevel(i) != -1) break;
    terms.neword(i) = terms.neword(terms.nfactp);
    rlevel(i) = rlevel(terms.nfactp);
    terms.neword(terms.nfactp) = 0;
    terms.nfactp -= 1;
  }
}

}  // namespace tarvex
