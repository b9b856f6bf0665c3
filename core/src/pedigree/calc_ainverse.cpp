// Checks, codes and sorts a pedigree given as names, then calls the A-inverse
// kernel. The identity directory holds every individual and every parent:
// parents that are not listed as individuals take the codes 1..b in text
// order, the individual of row r the code b + r. Every name goes through one
// hash table (a lookup per name and column), so the directory costs time in
// proportion to the pedigree; only the unlisted parents, and the names that
// are both male and female parents, are sorted. Warnings given per name are
// listed up to a limit.
//
// Genetic groups are the first "groups" individuals. With groups, every
// parent must be listed (an unlisted parent would take a group's code) and
// the groups must have unknown parents; after the sort the groups are put
// back in front, where the kernel expects them.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ainverse.hpp"
#include "g5vaig.hpp"
#include "pedigree_names.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Puts codes 1..groups (the groups, which have no parents) back in front of
// a sorted pedigree, keeping the order of everything else.
void l_groups_first(String_array& ids, Array2<i64>& ped, Array1<double>* values,
                    const std::vector<std::uint8_t>& is_group) {
  const i64 n = ped.rows();
  std::vector<i64> newpos(static_cast<std::size_t>(n) + 1, 0);
  i64 next = 0;
  for (i64 k = 1; k <= n; ++k)
    if (is_group[static_cast<std::size_t>(k)] != 0) newpos[static_cast<std::size_t>(k)] = ++next;
  bool in_place = true;
  for (i64 k = 1; k <= next; ++k) in_place = in_place && newpos[static_cast<std::size_t>(k)] == k;
  if (in_place) return;
  for (i64 k = 1; k <= n; ++k)
    if (newpos[static_cast<std::size_t>(k)] == 0) newpos[static_cast<std::size_t>(k)] = ++next;
  reorder_by_new_positions(ids, ped, values, newpos);
}

// Warnings of one kind, one per name, are listed up to a limit; the rest
// are counted in one continuation line, so a pedigree of a million animals
// cannot flood the messages.
class Warning_listing {
 public:
  explicit Warning_listing(Error_handler& errh) : errh_(errh) {}
  void add(const std::string& message) {
    if (given_ < limit) {
      eht_add(errh_, message, etype_warning);
      ++given_;
    } else {
      ++left_out_;
    }
  }
  // The count of the warnings left out, after the last one given.
  void close() {
    if (left_out_ > 0) eht_add(errh_, "and " + to_string_integer_i8b(left_out_) + " others", etype_continuation);
    left_out_ = 0;
  }

 private:
  static constexpr i64 limit = 20;
  Error_handler& errh_;
  i64 given_ = 0;
  i64 left_out_ = 0;
};

}  // namespace

void calc_ainverse(Error_handler& errh, Calc_ainverse_args& args, Tainverse& record) {
  Frame frame(errh, "CALC_AINVERSE");
  const std::vector<std::string>& ids = args.ids;
  const std::vector<std::string>& males = args.males;
  const std::vector<std::string>& females = args.females;
  const String_array* mv = args.missing ? &*args.missing : nullptr;
  const i64 n = args.n;
  if (static_cast<i64>(ids.size()) < n || static_cast<i64>(males.size()) < n || static_cast<i64>(females.size()) < n || (args.fgen && args.fgen->size() < n) ||
      (args.sex && args.sex->size() < n)) {
    eht_add(errh, "the pedigree columns are shorter than the number of rows " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }

  const double selfing = std::max(args.selfing, 0.0);
  const double inbreed = args.inbreed > 0.0 ? args.inbreed : 0.0;
  const i64 groups = args.groups;
  const bool with_fgen = args.fgen.has_value();
  const bool with_sex = args.sex.has_value();
  // Names of row r without trailing blanks.
  auto text_of = [](const std::vector<std::string>& column, i64 r) {
    return trim_name(column[static_cast<std::size_t>(r - 1)]);
  };
  auto id_of = [&](i64 r) { return text_of(ids, r); };
  auto male_of = [&](i64 r) { return text_of(males, r); };
  auto female_of = [&](i64 r) { return text_of(females, r); };

  i64 b = 0;  // parents not listed as individuals
  std::vector<std::string> group_names;
  for (i64 r = 1; r <= std::min(groups, n); ++r) group_names.emplace_back(id_of(r));
  {
    Frame chkped(errh, "CHKPED");
    if (inbreed > 0.0 && selfing > 0.0) return ainverse_fail(errh, "Only one of selfing and inbreeding can be set.");
    if (groups > n) return ainverse_fail(errh, "The number of groups must not exceed the number of individuals.");

    std::vector<std::string_view> sorted_groups(group_names.begin(), group_names.end());
    std::sort(sorted_groups.begin(), sorted_groups.end(), names_less);
    auto is_group_name = [&](std::string_view s) {
      return std::binary_search(sorted_groups.begin(), sorted_groups.end(), s, names_less);
    };

    // The directory: every individual (the first row of a name that is
    // listed twice), then every parent met. Per name: the row listing it
    // (0 for an unlisted parent) and whether it is a male or female parent;
    // per row: the numbers of its names, -1 for a missing parent.
    if (3 * n > Name_table::max_names)
      return ainverse_fail(errh, "The pedigree has too many rows (" + to_string_integer_i8b(n) + ").");
    Name_table names(static_cast<std::size_t>(n + n / 4 + 16));
    std::vector<i64> row_of_name;
    std::vector<std::uint8_t> parent_kind;  // bit 1 male parent, bit 2 female parent
    row_of_name.reserve(static_cast<std::size_t>(n));
    parent_kind.reserve(static_cast<std::size_t>(n));
    std::vector<i64> row_entry(static_cast<std::size_t>(n) + 1, -1);
    std::vector<i64> male_entry(static_cast<std::size_t>(n) + 1, -1);
    std::vector<i64> female_entry(static_cast<std::size_t>(n) + 1, -1);
    constexpr std::uint8_t male_bit = 1;
    constexpr std::uint8_t female_bit = 2;
    std::string_view duplicate;  // the first, in text order, of the names listed twice
    bool has_duplicate = false;
    // Lookups go in batches: the slots of a batch are fetched while the
    // hashes of the next names are computed.
    constexpr i64 batch = 16;
    std::uint64_t hashes[2 * batch];
    for (i64 r0 = 1; r0 <= n; r0 += batch) {
      const i64 r1 = std::min(n, r0 + batch - 1);
      for (i64 r = r0; r <= r1; ++r) names.prefetch(hashes[r - r0] = Name_table::hash(id_of(r)));
      for (i64 r = r0; r <= r1; ++r) {
        bool added = false;
        const i64 e = names.find_or_add(id_of(r), hashes[r - r0], added);
        row_entry[static_cast<std::size_t>(r)] = e;
        if (added) {
          row_of_name.push_back(r);
          parent_kind.push_back(0);
        } else if (!has_duplicate || names_less(id_of(r), duplicate)) {
          duplicate = id_of(r);
          has_duplicate = true;
        }
      }
    }
    auto note_parent = [&](std::string_view name, std::uint64_t h, std::uint8_t bit) {
      bool added = false;
      const i64 e = names.find_or_add(name, h, added);
      if (added) {
        row_of_name.push_back(0);
        parent_kind.push_back(0);
      }
      parent_kind[static_cast<std::size_t>(e)] |= bit;
      return e;
    };
    for (i64 r0 = 1; r0 <= n; r0 += batch) {
      const i64 r1 = std::min(n, r0 + batch - 1);
      for (i64 r = r0; r <= r1; ++r) {
        names.prefetch(hashes[2 * (r - r0)] = Name_table::hash(male_of(r)));
        names.prefetch(hashes[2 * (r - r0) + 1] = Name_table::hash(female_of(r)));
      }
      for (i64 r = r0; r <= r1; ++r) {
        if (const std::string_view m = male_of(r); !ismissing(m, mv))
          male_entry[static_cast<std::size_t>(r)] = note_parent(m, hashes[2 * (r - r0)], male_bit);
        if (const std::string_view f = female_of(r); !ismissing(f, mv))
          female_entry[static_cast<std::size_t>(r)] = note_parent(f, hashes[2 * (r - r0) + 1], female_bit);
      }
    }
    auto is_male_parent = [&](i64 e) { return (parent_kind[static_cast<std::size_t>(e)] & male_bit) != 0; };
    auto is_female_parent = [&](i64 e) { return (parent_kind[static_cast<std::size_t>(e)] & female_bit) != 0; };

    if (args.mgs == 0) {
      std::vector<std::string_view> both;
      for (i64 e = 0; e < names.size(); ++e) {
        if (is_male_parent(e) && is_female_parent(e) && !is_group_name(names.name(e))) both.push_back(names.name(e));
      }
      std::sort(both.begin(), both.end(), names_less);
      Warning_listing both_sexes(errh);
      for (const std::string_view name : both) both_sexes.add(std::string(name) + " is both a male and female parent.");
      both_sexes.close();
    }

    Warning_listing same_parents(errh);
    for (i64 r = 1; r <= n; ++r) {
      const std::string_view id = id_of(r);
      if (ismissing(id, mv))
        return ainverse_fail(errh, "One of the pedigree ids is missing at row " + to_string_integer_i8b(r) + ".");
      if (id == male_of(r)) return ainverse_fail(errh, std::string(id) + " cannot be its own male parent.");
      if (id == female_of(r)) return ainverse_fail(errh, std::string(id) + " cannot be its own female parent.");
      if (male_of(r) == female_of(r) && !ismissing(male_of(r), mv) && !is_group_name(male_of(r)))
        same_parents.add(std::string(id) + " has " + std::string(male_of(r)) + " as both male and female parent.");
    }
    same_parents.close();

    if (has_duplicate) return ainverse_fail(errh, std::string(duplicate) + " occurs more than once in the pedigree.");

    auto entry_of_row = [&](i64 r) { return row_entry[static_cast<std::size_t>(r)]; };
    if (with_fgen) {
      for (i64 r = 1; r <= n; ++r) {
        const double v = (*args.fgen)(r);
        if (v < 0.0)
          return ainverse_fail(errh, "Selfing value " + to_string_real_wp(v) + " for " + std::string(id_of(r)) +
                                         " is negative.");
        if (v > 100.0)
          return ainverse_fail(errh, "Selfing value " + to_string_real_wp(v) + " for " + std::string(id_of(r)) +
                                         " is too large (> 100).");
      }
      if (with_sex) return ainverse_fail(errh, "Only one of selfing_levels and gender can be set.");
    } else if (with_sex) {
      for (i64 r = 1; r <= n; ++r) {
        const i64 v = (*args.sex)(r);
        if (v != 0 && v != 1)
          return ainverse_fail(errh, "Gender value " + to_string_integer_i8b(v) + " for " + std::string(id_of(r)) +
                                         " must be 0 or 1.");
        if (v == 1 && is_male_parent(entry_of_row(r)))
          return ainverse_fail(errh, std::string(id_of(r)) + " has sex=female but is a male parent.");
        if (v == 0 && is_female_parent(entry_of_row(r)))
          return ainverse_fail(errh, std::string(id_of(r)) + " has sex=male but is a female parent.");
      }
    }

    // Codes: the unlisted parents 1..b in text order, the row r b + r.
    std::vector<i64> unlisted;
    for (i64 e = 0; e < names.size(); ++e)
      if (row_of_name[static_cast<std::size_t>(e)] == 0) unlisted.push_back(e);
    std::sort(unlisted.begin(), unlisted.end(), [&](i64 x, i64 y) { return names_less(names.name(x), names.name(y)); });
    b = static_cast<i64>(unlisted.size());
    std::vector<i64> code(static_cast<std::size_t>(names.size()), 0);
    for (i64 e = 0; e < names.size(); ++e)
      if (row_of_name[static_cast<std::size_t>(e)] > 0) code[static_cast<std::size_t>(e)] = b + row_of_name[static_cast<std::size_t>(e)];
    for (i64 c = 1; c <= b; ++c) code[static_cast<std::size_t>(unlisted[static_cast<std::size_t>(c - 1)])] = c;
    auto code_of = [&](i64 e) { return e < 0 ? i64{0} : code[static_cast<std::size_t>(e)]; };

    if (groups > 0 && b > 0)
      return ainverse_fail(errh, "Parent " + std::string(names.name(unlisted.front())) +
                                     " is not listed as an individual; with genetic groups every parent must be listed.");
    for (i64 r = 1; r <= groups; ++r) {
      if (!ismissing(male_of(r), mv) || !ismissing(female_of(r), mv))
        return ainverse_fail(errh, "Genetic group " + std::string(id_of(r)) + " must not have parents.");
    }

    // The directory and the coded pedigree.
    const i64 n_ids = b + n;
    sat_resize(record.ids, errh, n_ids);
    if (errh.terminate) return;
    if (!record.coded_pedigree.try_allocate(1, n_ids, 1, 3, 0)) {
      eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = 3 * n_ids});
      return;
    }
    for (i64 c = 1; c <= n_ids; ++c) record.coded_pedigree(c, 1) = c;
    for (i64 r = 1; r <= n; ++r) {
      record.coded_pedigree(b + r, 2) = code_of(male_entry[static_cast<std::size_t>(r)]);
      record.coded_pedigree(b + r, 3) = code_of(female_entry[static_cast<std::size_t>(r)]);
    }
    if (with_fgen || with_sex) {
      if (!record.selfing_levels_or_gender.try_allocate(1, n_ids, 0.0)) {
        eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n_ids});
        return;
      }
      for (i64 c = 1; c <= b; ++c) {
        const i64 parent = unlisted[static_cast<std::size_t>(c - 1)];
        record.selfing_levels_or_gender(c) =
            with_fgen ? args.fgen2 : (is_male_parent(parent) || !is_female_parent(parent) ? 1.0 : 2.0);
      }
      for (i64 r = 1; r <= n; ++r)
        record.selfing_levels_or_gender(b + r) =
            with_fgen ? (*args.fgen)(r) : static_cast<double>((*args.sex)(r) + 1);
    }
    for (i64 c = 1; c <= b; ++c)
      record.ids.elements(c).text = std::string(names.name(unlisted[static_cast<std::size_t>(c - 1)]));
    // The rows' names move into the directory last: the table views them.
    for (i64 r = 1; r <= n; ++r) {
      std::string& text = args.ids[static_cast<std::size_t>(r - 1)];
      text.resize(id_of(r).size());
      record.ids.elements(b + r).text = std::move(text);
    }
  }

  // The names are in the directory now.
  for (std::vector<std::string>* column : {&args.ids, &args.males, &args.females})
    std::vector<std::string>().swap(*column);

  Array1<double>* values = record.selfing_levels_or_gender.allocated() ? &record.selfing_levels_or_gender : nullptr;
  sortped(errh, record.ids, record.coded_pedigree, values);
  if (errh.terminate) return;
  const i64 n_ids = b + n;
  if (groups > 0) {
    std::vector<std::uint8_t> is_group(static_cast<std::size_t>(n_ids) + 1, 0);
    Name_index group_index(
        [&](i64 r) -> std::string_view { return group_names[static_cast<std::size_t>(r - 1)]; },
        static_cast<std::size_t>(groups));
    for (i64 r = 1; r <= groups; ++r) group_index.insert(r);
    for (i64 c = 1; c <= n_ids; ++c)
      if (group_index.find(record.ids.at(c)) != 0) is_group[static_cast<std::size_t>(c)] = 1;
    l_groups_first(record.ids, record.coded_pedigree, values, is_group);
  }
  record.n_ids = n_ids;
  record.selfing_levels_given = with_fgen;
  record.gender_given = with_sex;
  record.inverted = false;
  if (args.psort) return;

  Array2<i64> ped;
  Array1<double> inbreeding;
  Array1<i64> gender;
  if (!ped.try_allocate(1, 3, 1, n_ids, 0) || !inbreeding.try_allocate(0, n_ids, 0.0) ||
      (with_sex && !gender.try_allocate(1, n_ids, 0))) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = 3 * n_ids});
    return;
  }
  for (i64 c = 1; c <= n_ids; ++c) {
    ped(1, c) = c;
    ped(2, c) = record.coded_pedigree(c, 2);
    ped(3, c) = record.coded_pedigree(c, 3);
  }
  if (with_fgen)
    for (i64 c = 1; c <= n_ids; ++c) inbreeding(c) = record.selfing_levels_or_gender(c);
  if (with_sex) {
    for (i64 c = 1; c <= n_ids; ++c) gender(c) = static_cast<i64>(record.selfing_levels_or_gender(c));
  }
  G5vaig_args kernel{.n = n_ids,
                     .selfing = selfing,
                     .second_parent_mode = args.mgs != 0,
                     .inbred_lines = inbreed > 0.0,
                     .inbred_value = inbreed,
                     .sex_linked = with_sex,
                     .selfing_levels = with_fgen,
                     .second_parent_coefficient = 0.0,
                     .group_offset = args.group_offset,
                     .gender = with_sex ? &gender : nullptr,
                     .ngroups = groups,
                     .logdet = -1.0};
  g5vaig(errh, record.a_inverse, ped, inbreeding, kernel);
  if (kernel.fault > 0 || errh.terminate) {
    ainverse_fail(errh, "Fault for individual " + to_string_integer_i8b(kernel.fault) +
                   " when calculating the inverse pedigree.");
    return;
  }
  record.inverted = true;
  record.inbreeding = std::move(inbreeding);
  record.logdet = kernel.logdet;
}

}  // namespace tarvex
