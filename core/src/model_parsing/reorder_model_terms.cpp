// Dense/sparse arrangement of the model terms: leading fixed terms packed
// into the dense block up to the dense limit (smaller later terms moved up
// when a large one does not fit), the first random term brought in on a
// GDENSE request, and the sparse terms sorted by size. Only NEWORD and the
// term arrays that travel with it change; every order chosen is usable.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "model_parsing/model_parse.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// A limit is stored one above the requested size. A request of 800 therefore gives the same 801 as
// no request and is treated the same below, where only the default limit allows terms to be moved.
inline constexpr std::int64_t default_dense_limit = 801;
inline constexpr std::int64_t largest_dense_request = 8000;
inline constexpr std::int64_t largest_suggested_dense = 6999;

template <class T>
void grow_keep(Array1<T>& a, std::int64_t n) {
  if (a.allocated() && a.size() >= n) return;
  Array1<T> grown = Array1<T>::sized(n);
  if (a.allocated()) {
    for (std::int64_t i = 1; i <= a.size(); ++i) grown(i) = a(i);
  }
  a = std::move(grown);
}

std::string name_of(const Factor_tables& t, std::int64_t f) {
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

// The term arrays that move together.
struct Term_columns {
  Term_table& terms;
  bool with_submodels;
  void swap(std::int64_t i, std::int64_t j) {
    std::swap(terms.neword(i), terms.neword(j));
    std::swap(terms.gammas(i), terms.gammas(j));
    std::swap(terms.noeff(i), terms.noeff(j));
    std::swap(terms.submds(i), terms.submds(j));
  }
  // The term at p comes to r; the terms r..p-1 move down one place.
  void rotate(std::int64_t r, std::int64_t p) {
    for (std::int64_t i = p; i > r; --i) {
      std::swap(terms.neword(i), terms.neword(i - 1));
      std::swap(terms.gammas(i), terms.gammas(i - 1));
      std::swap(terms.noeff(i), terms.noeff(i - 1));
      if (with_submodels) std::swap(terms.submds(i), terms.submds(i - 1));
    }
  }
};

}  // namespace

// True for an and() factor and for the term directly in front of one, so that the size sort leaves
// the two adjacent. Positions count from 1, and zero entries do not count as and().
bool is_part_of_and(std::int64_t position, std::int64_t length, const Array1<std::int64_t>& neword,
                    const Array2<std::int64_t>& inter) {
  const std::int64_t f = neword(position);
  if (f > 0 && inter(inter_code, f) == fcode_and) return true;
  if (position < length) {
    const std::int64_t g = neword(position + 1);
    if (g > 0 && inter(inter_code, g) == fcode_and) return true;
  }
  return false;
}

// Works through neword from the front. s sums the levels of the terms up to and including position
// k, and the place where k stops divides dense from sparse; the later steps rely on both. If
// packing accepts the term in the last place, the function returns there with core.dense left at
// the limit.
void reorder_model_terms(Error_handler& errh, Communication& comm, const Model_parse_view& core) {
  Frame frame(errh, "REORDER_MODEL_TERMS");
  const Factor_tables& t = core.factors;
  Term_table& terms = core.terms;
  const std::int64_t nfactp = terms.nfactp;
  const std::int64_t len = std::max(t.nfact, nfactp);
  const bool reorder = core.reorder_terms;

  // 1. The dense limit.
  const std::int64_t limit = core.dense < 1 ? default_dense_limit
                             : core.dense <= largest_dense_request ? core.dense + 1
                                                                   : largest_dense_request + 1;
  core.dense = limit;

  // 2. The list is NFACT long, zero after the terms.
  grow_keep(terms.neword, len);
  grow_keep(terms.gammas, len);
  grow_keep(terms.noeff, len);
  grow_keep(terms.submds, len);
  // The zeros end the packing loop, since plain_fixed is false for them.
  for (std::int64_t i = nfactp + 1; i <= len; ++i) {
    terms.neword(i) = 0;
    terms.gammas(i) = 0.0;
    terms.noeff(i) = 0;
    terms.submds(i) = 0;
  }
  if (!reorder && core.gdense <= 0) return;
  if (len == 0) return;
  Term_columns cols{.terms = terms, .with_submodels = core.fit_job.nsubmd > 0};

  auto size_of = [&](std::int64_t f) { return f > 0 ? t.flevel(f) : 0; };
  auto plain_fixed = [&](std::int64_t pos) {
    const std::int64_t f = terms.neword(pos);
    return f > 0 && terms.gammas(pos) == 0.0 && terms.noeff(pos) <= 0 && terms.submds(pos) <= 0 &&
           t.inter(inter_code, f) != fcode_missing_value_term;
  };

  // 3. Packing.
  std::int64_t s = 0;
  std::int64_t k = 1;
  // After a swap the loop comes back to the same k with s already corrected, so the new term must
  // not be added again.
  bool reached = false;  // the size of the term at k is in s
  while (true) {
    const std::int64_t o = terms.neword(k);
    if (!reached) {
      s += size_of(o);
      reached = true;
    }
    const bool eligible = plain_fixed(k);
    if (eligible && (s < limit || k == len)) {
      if (k == len) return;
      ++k;
      reached = false;
      continue;
    }
    // Packing stops here for an explicit limit, for a term that fits but is not plain fixed, at
    // the end of the terms, and for a term with a nonzero gammas entry.
    if (limit != default_dense_limit || s < limit || o <= 0 || terms.gammas(k) != 0.0) break;
    bool to_sparse = t.inter(inter_code, o) == fcode_and || t.inter(inter_code, o) == fcode_missing_value_term;
    if (!to_sparse) {
      std::int64_t last = 0;
      // Finds the last term of the unbroken run behind k that would fit in place of o. With limit
      // 801 and sizes 100 900 50 20 before a random term, s is 1000 at k 2; the 20 gives 120, so
      // it changes places with the 900. The 900 comes up again at k 4 and, with nothing behind it
      // that fits, goes to the sparse block.
      for (std::int64_t i = k + 1; i <= len - 1; ++i) {
        const std::int64_t v = terms.neword(i);
        if (v <= 0 || s + t.flevel(v) - t.flevel(o) >= limit || terms.gammas(i) != 0.0 || terms.noeff(i) != 0 ||
            terms.submds(i) != 0 || t.inter(inter_code, v) == fcode_missing_value_term) {
          break;
        }
        last = i;
      }
      if (last != 0) {
        const std::int64_t v = terms.neword(last);
        eht_add(errh, "Dense equations reordered.", etype_notice);
        eht_add(errh, name_of(t, o) + " moved below " + name_of(t, v) + " because larger.", etype_continuation);
        cols.swap(k, last);
        s += t.flevel(v) - t.flevel(o);
        continue;
      }
      to_sparse = true;
    }
    eht_add(errh, "Too many fixed effects for the dense block.", etype_notice);
    eht_add(errh, name_of(t, o) + " is moved to the sparse block", etype_continuation);
    if (s <= largest_suggested_dense) {
      eht_add(errh, "use " + alt_directive_text(comm, "DENSE") + " " + std::to_string(s + 2) + " to force " +
                        name_of(t, o) + " into Wald F table",
              etype_continuation);
    }
    break;
  }

  // 4. The kept dense terms in reverse order, and() factors behind their partners.
  if (reorder) {
    // Places 1 to k - 1 are reversed. That puts an and() factor ahead of its partner, so A and(B)
    // comes out as and(B) A, and the second loop swaps the two back.
    for (std::int64_t i = 1, j = k - 1; i < j; ++i, --j) cols.swap(i, j);
    for (std::int64_t i = k - 1; i >= 1; --i) {
      const std::int64_t f = terms.neword(i);
      if (f > 0 && t.inter(inter_code, f) == fcode_and && i + 1 <= len) cols.swap(i, i + 1);
    }
  }

  // 5. The dense count and the GDENSE request.
  core.dense = s + 1;
  const std::int64_t o = terms.neword(k);
  std::int64_t sparse_start = k;
  if (core.gdense <= 0) {
    core.gdense = 0;
    if (o > 0) core.dense = s - t.flevel(o) + 1;
  } else if (o <= 0) {
    core.gdense = 0;
  } else if (t.inter(inter_code, o) == fcode_known_matrix && t.inter(inter_argument, o) > 0) {
    eht_add(errh, "random model term " + name_of(t, o) + " is included in the dense equations", etype_notice);
    if (comm.sa_like) {
      eht_add(errh, "use !GDENSE -1  before model line to cancel this action", etype_continuation);
    } else {
      eht_add(errh, "set " + alt_directive_text(comm, "GDENSE") + " to -1 to cancel this action",
              etype_continuation);
    }
    core.gdense = t.flevel(o);
    sparse_start = k + 1;
  } else {
    eht_add(errh, alt_directive_text(comm, "GDENSE") + " is ignored because first random model term ",
            etype_notice);
    eht_add(errh, name_of(t, o) + " is not recognised as a simple GRM term", etype_continuation);
    core.gdense = 0;
    core.dense = s - t.flevel(o) + 1;
  }

  // 6. The sparse terms by size.
  if (!reorder) return;
  std::int64_t end = nfactp;
  while (end >= 1 && terms.submds(end) == 1) --end;
  auto movable = [&](std::int64_t pos) {
    return terms.noeff(pos) == 0 && !is_part_of_and(pos, len, terms.neword, t.inter);
  };
  // Selection sort, smallest first. The strict comparison keeps movable terms of equal size in
  // order, and rotate shifts the terms in between together, so an and() factor stays behind its
  // partner.
  for (std::int64_t r = sparse_start; r <= end; ++r) {
    if (!movable(r)) continue;
    std::int64_t best = 0;
    std::int64_t best_size = size_of(terms.neword(r));
    for (std::int64_t p = r + 1; p <= end; ++p) {
      if (!movable(p)) continue;
      const std::int64_t sz = size_of(terms.neword(p));
      if (sz < best_size) {
        best = p;
        best_size = sz;
      }
    }
    if (best != 0) cols.rotate(r, best);
  }
}

// Lists the equation numbers of the first count levels of each pair's factor in the matching
// terms. e is the number of places before the current term and starts at 1, so the first term's
// first level is 2. With sizes 3 and 5, a count of 2 on the second term gives 5 and 6. The loop
// ends at the first zero factor, so filled pairs must come first.
void sethigh(Error_handler& errh, Array1<std::int64_t>& high, const Factor_tables& t, const Term_table& terms,
             const std::array<Last_pair, 3>& pairs) {
  Frame frame(errh, "SETHIGH");
  std::vector<std::int64_t> list;
  for (const Last_pair& pair : pairs) {
    if (pair.factor == 0) break;
    const std::int64_t f = pair.factor;
    const std::int64_t n = pair.count;
    const std::size_t before = list.size();
    auto add_run = [&](std::int64_t from, std::int64_t count) {
      for (std::int64_t e = 1; e <= count; ++e) list.push_back(from + e);
    };
    auto on_column_of_f = [&](std::int64_t c) {
      return c >= 1 && c <= t.nfact && t.nlev(c) == 1 && t.inter(inter_column, c) == t.inter(inter_column, f);
    };
    std::int64_t e = 1;
    for (std::int64_t j = 1; j <= terms.nfactp; ++j) {
      const std::int64_t kf = terms.neword(j);
      if (kf <= 0) continue;
      const std::int64_t size = t.flevel(kf);
      if (kf == f) {
        add_run(e, std::max<std::int64_t>(0, std::min(n, size)));
      } else if (t.inter(inter_column, kf) == t.inter(inter_column, f) && size >= t.flevel(f) &&
                 (t.nlev(kf) != 0 || t.inter(inter_code, kf) < 1)) {
        add_run(e, std::max<std::int64_t>(0, std::min(n, size)));
      } else if (t.nlev(kf) == 0 && t.inter(inter_left, kf) >= 1) {
        const std::int64_t a = t.inter(inter_left_levels, kf);
        const std::int64_t b = t.inter(inter_right_levels, kf);
        // The right part runs fastest, so the first levels of the left part form one block: 4 left
        // by 3 right levels with n 2 give 6 numbers in a row.
        if (on_column_of_f(t.inter(inter_left, kf))) {
          add_run(e, std::max<std::int64_t>(0, std::min(n, a) * b));
        } else if (on_column_of_f(t.inter(inter_right, kf))) {
          // Here the wanted levels recur in every block: with 2 left and 5 right levels, n 2 and e
          // 1, the numbers are 2, 3, 7 and 8.
          for (std::int64_t block = 0; block < a; ++block) {
            add_run(e + block * b, std::max<std::int64_t>(0, std::min(n, b)));
          }
        }
      }
      e += std::max<std::int64_t>(size, 0);
    }
    if (list.size() == before) {
      eht_add(errh, "!LAST " + name_of(t, f) + ": Term not found in model.", etype_notice);
    }
  }
  high = Array1<std::int64_t>::sized(static_cast<std::int64_t>(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) high(static_cast<std::int64_t>(i) + 1) = list[i];
}

void handle_high(Error_handler& errh, const Model_parse_view& core, const Handle_high_inputs& in) {
  Frame frame(errh, "HANDLE_HIGH");
  const Factor_tables& t = core.factors;
  const Term_table& terms = core.terms;
  auto group_count = [&](std::int64_t position) -> std::int64_t {
    if (in.known == nullptr || position < 1 || position > in.known->mused) return 0;
    return in.known->m(position).size2;
  };
  if (in.pedigree_size <= 0 || group_count(in.pedigree_matrix_position) <= 0 || terms.nfactp <= 0) return;
  std::array<Last_pair, 3> pairs{};
  std::size_t n_pairs = 0;
  for (std::int64_t j = 1; j <= terms.nfactp && n_pairs < pairs.size(); ++j) {
    const std::int64_t f = terms.neword(j);
    if (f <= 0 || t.inter(inter_code, f) != -1 || t.inter(inter_link, f) >= 0) continue;
    // A negative link gives the matrix position as 1 minus the link: -1 means position 2.
    const std::int64_t g = group_count(1 - t.inter(inter_link, f));
    if (g <= 0) continue;
    pairs[n_pairs++] = Last_pair{.factor = f, .count = g};
    eht_add(errh, "LAST " + name_of(t, f) + " " + std::to_string(g) + " qualifier assumed", etype_note);
  }
  sethigh(errh, core.layout.high, t, terms, pairs);
}

}  // namespace tarvex
