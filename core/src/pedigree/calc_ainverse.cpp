// Checks, codes and sorts a pedigree given as names, then calls the A-inverse
// kernel. The identity directory holds every individual and every parent:
// parents that are not listed as individuals take the codes 1..b in text
// order, the individual of row r the code b + r. Names are looked up through
// hash indices, so the directory costs time in proportion to the pedigree;
// only the distinct parents are sorted.
//
// Genetic groups are the first "groups" individuals. With groups, every
// parent must be listed (an unlisted parent would take a group's code) and
// the groups must have unknown parents; after the sort the groups are put
// back in front, where the kernel expects them.
#include <algorithm>
#include <string>
#include <vector>

#include "ainverse.hpp"
#include "g5vaig.hpp"
#include "pedigree_names.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

void fail(Error_handler& errh, const std::string& message) {
  eht_add(errh, Eht_add_args{.message = message, .etype = etype_error, .terminate = true});
}

std::string name_of(const String_array& sa, i64 i) { return std::string(trim_name(sa.at(i))); }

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
  auto np = [&](i64 k) { return k > 0 ? newpos[static_cast<std::size_t>(k)] : 0; };
  Array1<String_array_element> names(1, n);
  Array2<i64> rows(1, n, 1, 3, 0);
  for (i64 k = 1; k <= n; ++k) {
    const i64 p = np(k);
    names(p) = std::move(ids.elements(k));
    rows(p, 1) = p;
    rows(p, 2) = np(ped(k, 2));
    rows(p, 3) = np(ped(k, 3));
  }
  if (values != nullptr && values->allocated()) {
    Array1<double> v(1, n);
    for (i64 k = 1; k <= n; ++k) v(np(k)) = (*values)(k);
    *values = std::move(v);
  }
  ids.elements = std::move(names);
  ped = std::move(rows);
}

}  // namespace

void calc_ainverse(Error_handler& errh, const Calc_ainverse_args& args, Tainverse& record) {
  Frame frame(errh, "CALC_AINVERSE");
  const String_array& ids = *args.ids;
  const String_array& males = *args.males;
  const String_array& females = *args.females;
  const String_array* mv = args.missing;
  const i64 n = args.n;
  if (sat_size(ids) < n || sat_size(males) < n || sat_size(females) < n ||
      (args.fgen != nullptr && args.fgen->size() < n) || (args.sex != nullptr && args.sex->size() < n)) {
    eht_add(errh, "the pedigree columns are shorter than the number of rows " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }

  const double selfing = std::max(args.selfing, 0.0);
  const double inbreed = args.inbreed > 0.0 ? args.inbreed : 0.0;
  const i64 groups = args.groups;
  const bool with_fgen = args.fgen != nullptr;
  const bool with_sex = args.sex != nullptr;

  // Names without trailing blanks, positions 1..n of each column.
  std::vector<std::string_view> id_names(static_cast<std::size_t>(n));
  std::vector<std::string_view> male_names(static_cast<std::size_t>(n));
  std::vector<std::string_view> female_names(static_cast<std::size_t>(n));
  for (i64 r = 1; r <= n; ++r) {
    id_names[static_cast<std::size_t>(r - 1)] = trim_name(ids.at(r));
    male_names[static_cast<std::size_t>(r - 1)] = trim_name(males.at(r));
    female_names[static_cast<std::size_t>(r - 1)] = trim_name(females.at(r));
  }
  auto id_of = [&](i64 r) { return id_names[static_cast<std::size_t>(r - 1)]; };
  auto male_of = [&](i64 r) { return male_names[static_cast<std::size_t>(r - 1)]; };
  auto female_of = [&](i64 r) { return female_names[static_cast<std::size_t>(r - 1)]; };

  String_array unique_males;
  String_array unique_females;
  i64 n_males = 0;
  i64 n_females = 0;
  i64 b = 0;  // parents not listed as individuals
  std::vector<std::string_view> unlisted;
  {
    Frame chkped(errh, "CHKPED");
    if (inbreed > 0.0 && selfing > 0.0) return fail(errh, "Only one of selfing and inbreeding can be set.");
    if (groups > n) return fail(errh, "The number of groups must not exceed the number of individuals.");

    std::vector<std::string_view> group_names;
    for (i64 r = 1; r <= groups; ++r) group_names.push_back(id_of(r));
    std::sort(group_names.begin(), group_names.end(), names_less);
    auto is_group_name = [&](std::string_view s) {
      return std::binary_search(group_names.begin(), group_names.end(), s, names_less);
    };

    get_unique_sorted_vals(errh, n, males, n_males, unique_males, mv);
    if (errh.terminate) return;
    get_unique_sorted_vals(errh, n, females, n_females, unique_females, mv);
    if (errh.terminate) return;

    if (args.mgs == 0) {
      i64 i = 1;
      i64 j = 1;
      while (i <= n_males && j <= n_females) {
        const int c = compare_names(unique_males.at(i), unique_females.at(j));
        if (c < 0) {
          ++i;
        } else if (c > 0) {
          ++j;
        } else {
          if (!is_group_name(trim_name(unique_males.at(i))))
            eht_add(errh, name_of(unique_males, i) + " is both a male and female parent.", etype_warning);
          ++i;
          ++j;
        }
      }
    }

    for (i64 r = 1; r <= n; ++r) {
      const std::string_view id = id_of(r);
      if (ismissing(id, mv)) return fail(errh, "One of the pedigree ids is missing at row " + to_string_integer_i8b(r) + ".");
      if (id == male_of(r)) return fail(errh, std::string(id) + " cannot be its own male parent.");
      if (id == female_of(r)) return fail(errh, std::string(id) + " cannot be its own female parent.");
      if (male_of(r) == female_of(r) && !ismissing(male_of(r), mv) && !is_group_name(male_of(r)))
        eht_add(errh, std::string(id) + " has " + std::string(male_of(r)) + " as both male and female parent.",
                etype_warning);
    }

    // Individuals by name; a name seen twice is a duplicate, and the one
    // reported is the first of them in text order.
    Name_index id_index(id_names, static_cast<std::size_t>(n));
    std::string_view duplicate;
    bool has_duplicate = false;
    for (i64 r = 1; r <= n; ++r) {
      if (id_index.insert(r) != 0 && (!has_duplicate || names_less(id_of(r), duplicate))) {
        duplicate = id_of(r);
        has_duplicate = true;
      }
    }
    if (has_duplicate) return fail(errh, std::string(duplicate) + " occurs more than once in the pedigree.");

    std::vector<std::string_view> male_list;
    for (i64 i = 1; i <= n_males; ++i) male_list.push_back(trim_name(unique_males.at(i)));
    std::vector<std::string_view> female_list;
    for (i64 i = 1; i <= n_females; ++i) female_list.push_back(trim_name(unique_females.at(i)));
    auto is_male_parent = [&](std::string_view s) {
      return std::binary_search(male_list.begin(), male_list.end(), s, names_less);
    };
    auto is_female_parent = [&](std::string_view s) {
      return std::binary_search(female_list.begin(), female_list.end(), s, names_less);
    };

    if (with_fgen) {
      for (i64 r = 1; r <= n; ++r) {
        const double v = (*args.fgen)(r);
        if (v < 0.0)
          return fail(errh, "Selfing value " + to_string_real_wp(v) + " for " + std::string(id_of(r)) + " is negative.");
        if (v > 100.0)
          return fail(errh, "Selfing value " + to_string_real_wp(v) + " for " + std::string(id_of(r)) +
                                " is too large (> 100).");
      }
      if (with_sex) return fail(errh, "Only one of selfing_levels and gender can be set.");
    } else if (with_sex) {
      for (i64 r = 1; r <= n; ++r) {
        const i64 v = (*args.sex)(r);
        if (v != 0 && v != 1)
          return fail(errh, "Gender value " + to_string_integer_i8b(v) + " for " + std::string(id_of(r)) +
                                " must be 0 or 1.");
        if (v == 1 && is_male_parent(id_of(r)))
          return fail(errh, std::string(id_of(r)) + " has sex=female but is a male parent.");
        if (v == 0 && is_female_parent(id_of(r)))
          return fail(errh, std::string(id_of(r)) + " has sex=male but is a female parent.");
      }
    }

    // The unlisted parents: the distinct parents not among the individuals,
    // merged from the two sorted lists into one sorted list.
    {
      std::size_t i = 0;
      std::size_t j = 0;
      while (i < male_list.size() || j < female_list.size()) {
        std::string_view next;
        if (j >= female_list.size() || (i < male_list.size() && names_less(male_list[i], female_list[j]))) {
          next = male_list[i++];
        } else if (i >= male_list.size() || names_less(female_list[j], male_list[i])) {
          next = female_list[j++];
        } else {
          next = male_list[i++];
          ++j;
        }
        if (id_index.find(next) == 0) unlisted.push_back(next);
      }
    }
    b = static_cast<i64>(unlisted.size());
    if (groups > 0 && b > 0)
      return fail(errh, "Parent " + std::string(unlisted.front()) +
                            " is not listed as an individual; with genetic groups every parent must be listed.");
    for (i64 r = 1; r <= groups; ++r) {
      if (!ismissing(male_of(r), mv) || !ismissing(female_of(r), mv))
        return fail(errh, "Genetic group " + std::string(id_of(r)) + " must not have parents.");
    }

    // Coding.
    const i64 n_ids = b + n;
    Name_index unlisted_index(unlisted, unlisted.size());
    for (i64 i = 1; i <= b; ++i) unlisted_index.insert(i);
    auto code_of = [&](std::string_view s) -> i64 {
      if (ismissing(s, mv)) return 0;
      const i64 r = id_index.find(s);
      if (r > 0) return b + r;
      return unlisted_index.find(s);
    };

    sat_resize(record.ids, errh, n_ids);
    if (errh.terminate) return;
    if (!record.coded_pedigree.try_allocate(1, n_ids, 1, 3, 0)) {
      eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = 3 * n_ids});
      return;
    }
    for (i64 c = 1; c <= b; ++c) {
      record.ids.elements(c).text = std::string(unlisted[static_cast<std::size_t>(c - 1)]);
      record.coded_pedigree(c, 1) = c;
    }
    for (i64 r = 1; r <= n; ++r) {
      const i64 c = b + r;
      record.ids.elements(c).text = std::string(id_of(r));
      record.coded_pedigree(c, 1) = c;
      record.coded_pedigree(c, 2) = code_of(male_of(r));
      record.coded_pedigree(c, 3) = code_of(female_of(r));
    }
    if (with_fgen || with_sex) {
      if (!record.selfing_levels_or_gender.try_allocate(1, n_ids, 0.0)) {
        eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n_ids});
        return;
      }
      for (i64 c = 1; c <= b; ++c) {
        const std::string_view name = unlisted[static_cast<std::size_t>(c - 1)];
        record.selfing_levels_or_gender(c) =
            with_fgen ? args.fgen2 : (is_male_parent(name) || !is_female_parent(name) ? 1.0 : 2.0);
      }
      for (i64 r = 1; r <= n; ++r)
        record.selfing_levels_or_gender(b + r) =
            with_fgen ? (*args.fgen)(r) : static_cast<double>((*args.sex)(r) + 1);
    }
  }

  Array1<double>* values = record.selfing_levels_or_gender.allocated() ? &record.selfing_levels_or_gender : nullptr;
  sortped(errh, record.ids, record.coded_pedigree, values);
  if (errh.terminate) return;
  const i64 n_ids = b + n;
  if (groups > 0) {
    std::vector<std::uint8_t> is_group(static_cast<std::size_t>(n_ids) + 1, 0);
    std::vector<std::string_view> group_names;
    for (i64 r = 1; r <= groups; ++r) group_names.push_back(id_of(r));
    Name_index group_index(group_names, group_names.size());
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
    fail(errh, "Fault for individual " + to_string_integer_i8b(kernel.fault) +
                   " when calculating the inverse pedigree.");
    return;
  }
  record.inverted = true;
  record.inbreeding = std::move(inbreeding);
  record.logdet = kernel.logdet;
}

}  // namespace tarvex
