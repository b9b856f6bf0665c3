// The entries of a pedigree-inverse request: the members of the pedigree
// JSON object are visited in document order and dispatched by name (each at
// most once; other members are ignored), the column lengths are checked,
// the columns read, and calc_ainverse does the rest. On request the
// A-inverse is then turned into row/column pairs. When the tree is handed
// over, it is taken apart as it is read: a pedigree of a million animals
// takes several hundred megabytes as a tree. A parse that took the name
// columns out of the tree as plain strings (pedigree_name_columns) hands
// them over too; their strings move into the request without a copy.
#include <algorithm>
#include <array>
#include <string>

#include "ainverse.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "pedigree_names.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The level "fgen2" gives to unlisted parents unless told otherwise.
const double default_parent_selfing = static_cast<double>(0.01f);

// The values index both member_names and Request::node, so the order here must match the order of
// the names. m_count stays last because it sizes both arrays.
enum Member : int { m_id, m_male, m_female, m_sex, m_fgen, m_fgen2, m_selfing, m_inbreed, m_groups,
                    m_groupoffset, m_mgs, m_psort, m_mv, m_count };

// A name missing at the end would still compile and leave an empty entry, which a member with an
// empty name would then match.
constexpr std::array<std::string_view, m_count> member_names = {
    "id", "male", "female", "sex", "fgen", "fgen2", "selfing", "inbreed", "groups", "groupoffset", "mgs", "psort", "mv"};

// The message for a scalar member given as an array of several values.
std::string_view just_one_message(int m) {
  // The result also classifies the member: read_request takes a non-empty message to mean a scalar
  // and calls read_scalar at once. A new scalar member therefore needs a case here as well as in
  // read_scalar.
  switch (m) {
    case m_fgen2: return "There should be just one selfing value for parents.";
    case m_groupoffset: return "There should be just one group offset value.";
    case m_groups: return "There should be just one number of groups.";
    case m_inbreed: return "There should be just one inbreeding value for parents.";
    case m_mgs: return "There should be just one msg indicator.";
    case m_psort: return "There should be just one sort pedigree indicator.";
    case m_selfing: return "There should be just one selfing value.";
    default: return {};
  }
}

// A value that is not an array counts as one element, so a bare "id": "A1" has length 1 and an
// empty array has length 0.
i64 node_element_count(const Json_value* node) { return node->kind() == Json_kind::array ? node->child_count() : 1; }

// What the walk over the members has gathered so far. A null entry in node means the member has
// not been seen, which serves both the duplicate check and the checks for required columns; the
// initial scalar values stand when a member is absent.
struct Request {
  std::array<const Json_value*, m_count> node{};
  double fgen2 = default_parent_selfing;
  double selfing = 0.0;
  double inbreed = 0.0;
  i64 groups = 0;
  double groupoffset = 0.0;
  i64 mgs = 0;
  bool psort = false;
};

// Reads one scalar member; false when the request is to stop.
bool read_scalar(Error_handler& errh, Json_context& json, int m, const Json_value* node, Request& q) {
  // An array of exactly one value passes and is read like a bare scalar. An empty array passes too
  // and is left to the typed reader.
  if (node->kind() == Json_kind::array && node->child_count() > 1) {
    ainverse_fail(errh, just_one_message(m));
    return false;
  }
  switch (m) {
    case m_fgen2:
      get_value_from_jptr_real_wp(errh, json, node, q.fgen2);
      // The range test below may only look at the value after a successful read.
      if (errh.terminate) return false;
      if (q.fgen2 < 0.0) {
        ainverse_fail(errh, "The selfing value for parents must not be negative.");
        return false;
      }
      return true;
    case m_selfing: get_value_from_jptr_real_wp(errh, json, node, q.selfing); break;
    case m_inbreed: get_value_from_jptr_real_wp(errh, json, node, q.inbreed); break;
    case m_groups:
      get_value_from_jptr_integer_i8b(errh, json, node, q.groups);
      if (errh.terminate) return false;
      if (q.groups < 0) {
        ainverse_fail(errh, "The number of groups must not be negative.");
        return false;
      }
      return true;
    case m_groupoffset:
      get_value_from_jptr_real_wp(errh, json, node, q.groupoffset);
      if (errh.terminate) return false;
      // -1 is the one negative value let through, compared exactly: 0 and 2.5 are accepted, -0.5
      // is refused.
      if (q.groupoffset < 0.0 && q.groupoffset != -1.0) {
        ainverse_fail(errh, "The groups offset must be -1 or >= 0.");
        return false;
      }
      return true;
    case m_mgs: get_value_from_jptr_integer_i8b(errh, json, node, q.mgs); break;
    case m_psort: get_value_from_jptr_logical(errh, json, node, q.psort); break;
    default: break;
  }
  // Members without a range rule of their own stop the request only when their reader has set
  // terminate.
  return !errh.terminate;
}

// Minimum and maximum of a non-empty array.
template <class T>
std::pair<T, T> range_of(const Array1<T>& a) {
  // Both iterators are dereferenced, so an empty array is not allowed here. The callers meet this
  // because read_request refuses fewer than two individuals and asks for columns of exactly n
  // values.
  const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
  return {*lo, *hi};
}

// Reads the members of root into `a`; false when the request is to stop.
// With `owned`, each pedigree column is released from the tree once read;
// `columns` holds the name columns taken out of the tree by the parse.
bool read_request(Error_handler& errh, Json_context& json, const Json_value* root, Json_value* owned,
                  Json_string_columns* columns, Calc_ainverse_args& a) {
  // Null means that the strings must be read from the tree, either because no columns were handed
  // over or because the parse did not take this one.
  auto taken = [&](const Json_value* node) { return columns != nullptr ? columns->find(node) : nullptr; };
  // For a column taken by the parse the length comes from its strings, not from the node they were
  // taken out of.
  auto element_count = [&](const Json_value* node) {
    const std::vector<std::string>* strings = taken(node);
    return strings != nullptr ? static_cast<i64>(strings->size()) : node_element_count(node);
  };
  Request q;
  // A null root or one that is not an object skips the walk and so ends in the "Individuals not
  // found" message below.
  if (root != nullptr && root->kind() == Json_kind::object) {
    for (const Json_value* child = root->first_child(); child != nullptr; child = child->next_sibling()) {
      const std::string_view name = trim_name(child->name());
      const auto it = std::find(member_names.begin(), member_names.end(), name);
      if (it == member_names.end()) continue;
      const int m = static_cast<int>(it - member_names.begin());
      // The slot is tested before it is filled, so the second "male" in a document stops the
      // request instead of replacing the first.
      if (q.node[static_cast<std::size_t>(m)] != nullptr) {
        report_json_error(errh, Report_json_error_args{.key = std::string(name),
                                                       .code = rje_multiple_values,
                                                       .etype = etype_error,
                                                       .terminate = true,
                                                       .json = &json,
                                                       .node = root});
        return false;
      }
      q.node[static_cast<std::size_t>(m)] = child;
      if (m == m_id) {
        // This also guarantees n >= 2 further down, on which range_of relies for sex and fgen.
        if (element_count(child) <= 1) {
          ainverse_fail(errh, "Too few individuals in the pedigree.");
          return false;
        }
      } else if (!just_one_message(m).empty()) {
        // Scalars are read during the walk, so the first bad one in document order is reported.
        // Columns wait until the lengths of all of them can be compared.
        if (!read_scalar(errh, json, m, child, q)) return false;
      }
    }
  }

  const Json_value* id = q.node[m_id];
  const Json_value* male = q.node[m_male];
  const Json_value* female = q.node[m_female];
  const Json_value* fgen = q.node[m_fgen];
  const Json_value* sex = q.node[m_sex];
  auto stop = [&](std::string_view message) {
    ainverse_fail(errh, message);
    return false;
  };
  // The order of these tests decides which message is given when several apply: with 5 ids, 4
  // males and no females, the male count is reported. Each required column is tested for null
  // before its elements are counted.
  if (id == nullptr) return stop("Individuals not found in JSON object.");
  if (male == nullptr) return stop("Male parents not found in JSON object.");
  // Taken before the names are read, because reading moves the strings out and may destroy the
  // node that was counted.
  const i64 n = element_count(id);
  if (element_count(male) != n) return stop("Number of male parents does not match the number of individuals.");
  if (female == nullptr) return stop("Female parents not found in JSON object.");
  if (element_count(female) != element_count(male))
    return stop("Number of female parents does not match the number of individuals.");
  if (fgen != nullptr && element_count(fgen) != element_count(male))
    return stop("Number of selfing values does not match the number of individuals.");
  if (sex != nullptr && element_count(sex) != n)
    return stop("Number of sex values does not match the number of individuals.");

  // A column read is no longer needed in the tree.
  auto release = [&](const Json_value* node) {
    // A borrowed tree is left as it is.
    if (owned == nullptr) return;
    // The request holds const pointers, so the children of the owned root are searched for the
    // same node to get one that may be destroyed.
    for (Json_value* c = owned->first_child(); c != nullptr; c = c->next_sibling()) {
      if (c == node) {
        json_destroy(json, c);
        // The walk must end here, since c has been destroyed and can no longer give its next
        // sibling. The pointer kept in q.node now dangles as well and must not be followed.
        return;
      }
    }
  };
  // A column of names: the strings the parse took, or read from the tree.
  auto read_names = [&](const Json_value* node, std::vector<std::string>& names) {
    if (std::vector<std::string>* strings = taken(node); strings != nullptr) {
      // The taken vector is emptied by the move, so element_count must not be asked about this
      // column afterwards.
      names = std::move(*strings);
    } else {
      String_array read;
      get_value_from_jptr_string_1d(errh, json, node, read);
      if (errh.terminate) return false;
      names.resize(static_cast<std::size_t>(sat_size(read)));
      for (i64 i = 1; i <= sat_size(read); ++i) {
        std::optional<std::string>& text = read.elements(i).text;
        // The elements read count from 1 and names from 0. An element without text leaves an empty
        // string in its place, so the three columns stay aligned by position.
        if (text) names[static_cast<std::size_t>(i - 1)] = std::move(*text);
      }
    }
    // Releasing before the next column is read keeps at most one name column in memory both as
    // nodes and as strings.
    release(node);
    return true;
  };
  if (!read_names(id, a.ids) || !read_names(male, a.males) || !read_names(female, a.females)) return false;
  if (q.node[m_mv] != nullptr) {
    // Created only when "mv" is present, so calc_ainverse can tell an absent list from an empty
    // one.
    a.missing.emplace();
    get_value_from_jptr_string_1d(errh, json, q.node[m_mv], *a.missing);
    if (errh.terminate) return false;
  }

  if (sex != nullptr) {
    Array1<i64>& values = a.sex.emplace();
    get_value_from_jptr_integer_1d(errh, json, sex, values, Jptr_array_args{.exact_size = n});
    if (errh.terminate) return false;
    const auto [lo, hi] = range_of(values);
    // The values are integers, so these two bounds prove that each is 0 or 1.
    if (lo < 0 || hi > 1) {
      ainverse_fail(errh, "Was expecting the values supplied for sex to be in the range (0, 1).");
      eht_add(errh, "Actual range was [" + to_string_integer_i8b(lo) + "," + to_string_integer_i8b(hi) + "].",
              etype_continuation);
      return false;
    }
  }
  if (fgen != nullptr) {
    Array1<double>& values = a.fgen.emplace();
    get_value_from_jptr_real_wp_1d(errh, json, fgen, values, Jptr_array_args{.exact_size = n});
    if (errh.terminate) return false;
    const auto [lo, hi] = range_of(values);
    if (lo < 0.0 || hi > 100.0) {
      ainverse_fail(errh, "Was expecting the values supplied for fgen to be in the range (0, 100).");
      eht_add(errh, "Actual range was [" + to_string_real_wp(lo, "F8.3") + "," + to_string_real_wp(hi, "F8.3") + "].",
              etype_continuation);
      return false;
    }
  }
  // The scalars are copied last. After an earlier return of false the arguments are only partly
  // filled, and the callers then skip calc_ainverse.
  a.n = n;
  a.fgen2 = q.fgen2;
  a.selfing = q.selfing;
  a.inbreed = q.inbreed;
  a.groups = q.groups;
  a.group_offset = q.groupoffset;
  a.mgs = q.mgs;
  a.psort = q.psort;
  return true;
}

void finish(Error_handler& errh, Json_context& json, Tainverse& record, std::optional<bool> convert) {
  // An absent convert means no conversion, and a failed request is not converted. The JSON errors
  // are collected in either case.
  if (!errh.terminate && convert.value_or(false)) spmt_convert_to(errh, record.a_inverse, sm_sparse, record.n_ids);
  parse_any_json_errors(errh, json);
}

}  // namespace

Json_string_columns pedigree_name_columns() {
  Json_string_columns columns;
  // Built from member_names so that the parse takes out the same columns that read_request looks
  // up.
  columns.names = {std::string(member_names[m_id]), std::string(member_names[m_male]),
                   std::string(member_names[m_female])};
  return columns;
}

void call_ainverse_with_jptr(Error_handler& errh, Json_context& json, const Json_value* root, Tainverse& record,
                             std::optional<bool> convert) {
  Frame frame(errh, "CALL_AINVERSE_WITH_JPTR");
  // Reset before anything can fail, so a stopped request does not leave earlier results in the
  // record.
  tainv_reset(record);
  record.logdet = 0.0;
  Calc_ainverse_args args;
  // With no owned tree and no columns, the names are read from the nodes and the caller's tree
  // stays whole.
  if (read_request(errh, json, root, nullptr, nullptr, args)) calc_ainverse(errh, args, record);
  finish(errh, json, record, convert);
}

void call_ainverse_with_jptr(Error_handler& errh, Json_context& json, Json_tree root, Tainverse& record,
                             std::optional<bool> convert) {
  // With no names listed and nothing taken, the overload called here reads the names from the
  // tree, still releasing them as it goes.
  Json_string_columns none;
  call_ainverse_with_jptr(errh, json, std::move(root), none, record, convert);
}

void call_ainverse_with_jptr(Error_handler& errh, Json_context& json, Json_tree root, Json_string_columns& columns,
                             Tainverse& record, std::optional<bool> convert) {
  Frame frame(errh, "CALL_AINVERSE_WITH_JPTR");
  tainv_reset(record);
  record.logdet = 0.0;
  Calc_ainverse_args args;
  // The same root is passed twice: once to be read, once as the tree whose columns may be
  // destroyed.
  const bool read = read_request(errh, json, root.get(), root.get(), &columns, args);
  // The rest of the tree goes before the calculation starts, so the two do not compete for memory.
  // By now args holds the values it needs.
  root.reset();
  // Taken columns are looked up by node, and those nodes no longer exist.
  columns.taken.clear();
  if (read) calc_ainverse(errh, args, record);
  finish(errh, json, record, convert);
}

void call_ainverse_with_json(Error_handler& errh, std::string_view text, Tainverse& record,
                             std::optional<bool> convert) {
  Frame frame(errh, "CALL_AINVERSE_WITH_JSON");
  // The overload called below resets the record too, but a failed parse returns before reaching
  // it.
  tainv_reset(record);
  record.logdet = 0.0;
  Json_context json;
  Json_string_columns columns = pedigree_name_columns();
  Json_tree root = json_parse(json, text, columns);
  parse_any_json_errors(errh, json);
  if (errh.terminate) return;
  call_ainverse_with_jptr(errh, json, std::move(root), columns, record, convert);
}

}  // namespace tarvex
