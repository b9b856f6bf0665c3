// The "contrast" members of a job: "!CON name base values" (a covariate
// whose value is the coefficient of the record's level of the base),
// "!SUB name base levels" (the base restricted to some of its levels) and
// "!GRO name base groups" (levels of the base gathered into groups). Each
// definition becomes a factor whose values live in a value vector of the
// fit's known-matrix store, so later stages can map its levels back to the
// base's. A definition that cannot be read stops the processing of the
// members after it; the factor being made is then not counted.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "fortran_format.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Smallest room given to a value list: a base with 12 levels gets space for 1000 values, one with
// 4000 levels gets 4000.
constexpr std::int64_t contrast_reserve_floor = 1000;

// The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool name_char_ok(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '@' || c == '_' || c == '`';
}

std::string trimmed(const Factor_tables& t, std::int64_t f) { return std::string(without_trailing_blanks(t.facnam.a(f))); }

}  // namespace

void handle_contrast_subgroup_group(Error_handler& errh, const Communication& comm, Json_context& json,
                                    const Json_value* root, Factor_tables& t, Contrast_state& st) {
  Frame frame(errh, "HANDLE_CONTRAST_SUBGROUP_GROUP");
  // Cleared before the null check, so a call without a job still drops the number left by an
  // earlier one.
  st.subset_number = 0;
  if (root == nullptr) return;
  for (std::int64_t m = 1; m <= root->child_count(); ++m) {
    const Json_value* node = root->child(m);
    if (node->name() != "contrast") continue;
    if (node->kind() != Json_kind::string) {
      report_json_error(errh, {.key = "contrast", .code = rje_invalid_value, .json = &json, .node = node});
      break;
    }
    // A copy, because the qualifier is blanked out of it below while the node keeps its text for
    // error reports.
    std::string line = node->string();
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    auto ch = [&](std::int64_t p) { return text_char_at(line, len, p); };
    // Only reports; each caller has to break out of the member loop itself.
    auto issue = [&](const std::string& kind) {
      report_json_error(errh, {.message = "issue processing " + kind, .json = &json, .node = node});
    };

    const std::size_t con = line.find("!CON"), sub = line.find("!SUB"), gro = line.find("!GRO");
    // With both qualifiers on one line no factor is made; the line only supplies the subset
    // number.
    if (con != std::string::npos && sub != std::string::npos) {
      st.subset_number = tv_option_full(errh, t, line, "!SUB!sub", 4,
                                        {.pick = text_name_picker(comm, st.known, st.ntrait)}, len);
      if (errh.terminate) break;
      continue;
    }
    // The search order decides the kind: a line holding both !SUB and !GRO is taken as a subset.
    std::size_t at = con;
    std::string kind = "contrast";
    if (at == std::string::npos) {
      at = sub;
      kind = "subset";
    }
    if (at == std::string::npos) {
      at = gro;
      kind = "group";
    }
    if (at == std::string::npos) continue;
    while (at < line.size() && line[at] != ' ') line[at++] = ' ';
    // From here positions count from 1. In "!SUB young age 1 2" the qualifier is blanked up to
    // index 4, so p starts at 5 and moves to 6, the "y".
    std::int64_t p = static_cast<std::int64_t>(at) + 1;
    while (p <= len && ch(p) == ' ') ++p;
    const char c0 = ch(p);
    // In ASCII, digits and most punctuation sort at or below "@", so such text cannot begin a
    // name. "!SUB 3" therefore sets the subset number to 3, while "!CON 3" is passed over.
    if (p > len || c0 == '!' || static_cast<unsigned char>(c0) <= '@') {
      if (kind == "subset" && p <= len) {
        std::int64_t cursor = p, iv = 0;
        double rv = 0.0;
        // A separate handler keeps a failed read out of errh; the subset number then becomes 0.
        Error_handler quiet;
        tv_inintr(quiet, line, cursor, iv, rv, len);
        st.subset_number = quiet.terminate || rv == r_missing ? 0 : iv;
      }
      continue;
    }
    std::int64_t ne = p;
    while (ne < len && ch(ne + 1) != ' ') ++ne;
    std::string name;
    for (std::int64_t i = p; i <= ne; ++i) name += ch(i);
    const std::string after = line.substr(static_cast<std::size_t>(ne));
    // A name with nothing after it, or with another qualifier behind it, is not a definition and
    // is skipped without a message.
    if (after.find_first_not_of(' ') == std::string::npos || after.find('!') != std::string::npos) continue;

    std::int64_t cursor = ne + 1;
    while (cursor <= len && ch(cursor) == ' ') ++cursor;
    {
      // The base is first looked up with a copy of the cursor, so an unusable one is refused
      // before the tables grow and the real lookup below still starts at the same place.
      std::int64_t probe = cursor;
      Tv_pickds_args pa{.mode = pick_qualifier, .known = st.known, .ntrait = st.ntrait};
      const std::int64_t base = tv_pickds(errh, comm, line, probe, t, pa, len);
      if (errh.terminate) break;
      if (pa.failed != 0 || base <= 0) {
        issue(kind);
        break;
      }
    }
    reallocate_factor_information(errh, t.nfact + 1, t);
    if (errh.terminate) break;
    // Row f lies just past the counted factors. It is filled in step by step, but nfact rises only
    // at the end of the loop body, so every break before that leaves it uncounted.
    const std::int64_t f = t.nfact + 1;
    t.flevel(f) = 1;
    t.nlev(f) = 1;
    t.inter(inter_code, f) = fcode_contrast_fixed;
    std::string padded = name;
    // Fits the name to the table's fixed width, cutting a longer one; the store entry below gets
    // the full name.
    padded.resize(static_cast<std::size_t>(t.facnam.width), ' ');
    t.facnam.a.set(f, padded);
    if (const auto bad = std::find_if_not(name.begin(), name.end(), name_char_ok); bad != name.end()) {
      issue(kind);
      eht_add(errh, std::string("character ") + *bad + " is not permitted in this name: " + name, etype_continuation);
      break;
    }
    Tv_pickds_args pa{.mode = pick_model_line, .known = st.known, .ntrait = st.ntrait};
    const std::int64_t k = tv_pickds(errh, comm, line, cursor, t, pa, len);
    if (errh.terminate) break;
    // A base must be an earlier row, so a factor cannot be built on itself.
    if (pa.failed != 0 || k <= 0 || k >= f) {
      issue(kind);
      break;
    }
    if (st.known == nullptr) {
      eht_add(errh, "no known-matrix store for the values of " + name, etype_internal);
      break;
    }
    const std::int64_t capacity = std::max<std::int64_t>(std::max<std::int64_t>(t.flevel(k), 1), contrast_reserve_floor);
    Value_list list{.confine = false};
    if (!list.values.try_allocate(1, capacity)) {
      eht_add_alloc_fail(errh, capacity);
      break;
    }
    tv_g5vpvclit(errh, line, cursor, list, len);
    if (errh.terminate) break;
    if (list.failed != 0) {
      issue(kind);
      break;
    }
    const std::int64_t pos = amtxs_get_free_pos(errh, *st.known);
    if (errh.terminate) break;
    t.inter(inter_column, f) = t.inter(inter_column, k);
    t.inter(inter_known_position, f) = pos;
    std::int64_t n = list.count;
    // When the base is the last counted factor and bears the trait name, its level count is set
    // from the list instead of being checked against it.
    const bool k_is_new_trait = k == f - 1 && trimmed(t, k) == without_trailing_blanks(comm.variable_name_trait);
    if (kind == "contrast") {
      const std::int64_t v = t.flevel(k);
      if (k_is_new_trait) {
        t.flevel(k) = n;
      } else if (n < 2 || (v >= 3 && n != v)) {
        eht_add(errh, "expected " + std::to_string(v) + " coefficients in definition of " + kind + " " + name +
                          " based on factor " + trimmed(t, k) + ", found " + std::to_string(n),
                etype_warning);
        for (std::int64_t i = 1; i <= n; i += 10) {
          std::string text;
          for (std::int64_t j = i; j <= std::min(n, i + 9); ++j) text += fformat("(F8.3)", {list.values(j)}) + " ";
          eht_add(errh, text, etype_continuation);
        }
      } else if (v == 1) {
        eht_add(errh, "contrast " + name + " is based on a covariate " + trimmed(t, k), etype_warning);
      } else if (v == 2 && n != 2) {
        // A base with a level count of 2 takes its count from a longer list: five coefficients
        // make it 5.
        eht_add(errh, "contrast " + name + ": " + trimmed(t, k) + " assigned " + std::to_string(n) + " levels",
                etype_notice);
        t.flevel(k) = n;
      }
      t.inter(inter_argument, f) = n;
    } else {
      if (k_is_new_trait) {
        const double lastv = n > 0 ? std::trunc(list.values(n)) : 0.0;
        // The list "1 3 5" gives 5 levels, the larger of its count 3 and its last value. The bound
        // keeps the conversion to an integer defined for huge values.
        t.flevel(k) = std::max<std::int64_t>(n, std::abs(lastv) < 9e15 ? static_cast<std::int64_t>(lastv) : 0);
      } else if (t.flevel(k) > 2 && t.flevel(k) < n) {
        eht_add(errh, "!SUBGROUP/!SUBSET list for " + name + " is longer than declared size of " + trimmed(t, k),
                etype_notice);
      }
      t.inter(inter_argument, f) = n;
      if (kind == "subset") {
        // Trailing zeros do not count as levels: "3 5 0 0" goes from 4 to 3 here and to 2 in the
        // loop.
        if (n > 0 && list.values(n) == 0.0) --n;
        while (n > 2 && list.values(n) == 0.0) --n;
        t.flevel(f) = n;
        t.inter(inter_argument, f) = n;
        t.inter(inter_code, f) = fcode_subset;
        t.nlev(f) = t.nlev(k);
        for (std::int64_t i = 2; i <= n; ++i)
          if (list.values(i) < list.values(i - 1)) {
            // A negative count marks a list that is not in ascending order: "2 5 3" stores -3.
            // Equal neighbours leave it positive.
            t.inter(inter_argument, f) = -n;
            break;
          }
      } else {
        t.inter(inter_code, f) = fcode_group;
        // The highest group number is the level count: "1 1 2 2 3" makes 3 levels from 5 values,
        // and an empty list makes 0.
        double top = 0.0;
        for (std::int64_t i = 1; i <= n; ++i) top = std::max(top, list.values(i));
        t.flevel(f) = std::abs(top) < 9e15 ? static_cast<std::int64_t>(top) : 0;
      }
    }
    // The values as a vector entry of the store, counted by n.
    Ainv_mtx& entry = st.known->m(pos);
    entry.storage_type = storage_vector;
    entry.name = name;
    // Only the values read are kept: a level past them maps to no level.
    entry.ainv = Array1<double>::sized(std::max<std::int64_t>(list.count, 1));
    // Runs to list.count, not n, so the zeros trimmed from a subset are still stored: "3 5 0 0"
    // keeps 4 rows although its argument is 2.
    for (std::int64_t i = 1; i <= list.count; ++i) entry.ainv(i) = list.values(i);
    entry.nrow = list.count;
    t.nfact = f;
  }
  // Reached after a break as well, so errors reported inside the loop are still handled.
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
