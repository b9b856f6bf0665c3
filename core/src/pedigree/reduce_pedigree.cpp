// The pedigree after its A-inverse was reduced to the identities marked
// "!RETAIN": the directory, the pedigree table and the inbreeding are renumbered
// to the kept identities (in their old order), so that the data reader codes
// identities to the rows of the reduced matrix and an identity that was
// dropped is not found.
#include <algorithm>
#include <string>
#include <vector>

#include "pedigree/aipeda.hpp"
#include "pedigree/ainv_kernels.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The finished directory over the kept identities, new number v holding the
// old identity new_to_old(v).
bool renumber_directory(Error_handler& errh, Identifier_directory& d, const Array2<i64>& numbers, i64 n, i64 m) {
  Identifier_directory out;
  out.kind = d.kind;
  out.nid = out.maxid = out.sorted = m;
  const bool names = d.kind > identifier_kind_long_integer;
  i64 words = 0;
  if (names)
    for (i64 v = 1; v <= m; ++v) words += d.idir(numbers(2, v)) % 128;
  const i64 size = d.kind == identifier_kind_integer        ? m
                   : d.kind == identifier_kind_long_integer ? 2 * m
                                                            : m + words;
  if (!out.idir.try_allocate(1, std::max<i64>(size, 1), 0) || !out.iorder.try_allocate(1, std::max<i64>(m, 1), 0)) {
    eht_add_alloc_fail(errh, size + m);
    return false;
  }
  i64 place = 0;
  for (i64 p = 1; p <= n; ++p) {
    const i64 v = numbers(3, d.iorder(p));
    if (v <= m) out.iorder(++place) = v;
  }
  i64 offset = 0;
  for (i64 v = 1; v <= m; ++v) {
    const i64 c = numbers(2, v);
    if (d.kind == identifier_kind_integer) {
      out.idir(v) = d.idir(c);
    } else if (d.kind == identifier_kind_long_integer) {
      out.idir(2 * v - 1) = d.idir(2 * c - 1);
      out.idir(2 * v) = d.idir(2 * c);
    } else {
      const i64 w = d.idir(c) % 128, before = d.maxid + d.idir(c) / 128;
      out.idir(v) = offset * 128 + w;
      for (i64 i = 1; i <= w; ++i) out.idir(m + offset + i) = d.idir(before + i);
      offset += w;
    }
  }
  if (names) {
    out.nwords = words;
    out.kind = std::max<i64>(words, identifier_kind_name);
  }
  d = std::move(out);
  return true;
}

}  // namespace

void l_reduce_pedigree(Error_handler& errh, Pedigree_settings& s, Pedigree_result& r, Ainv_mtx& entry) {
  const i64 n = r.n;
  Array2<i64> numbers;
  if (!numbers.try_allocate(1, 3, 1, std::max<i64>(n, 1), 0)) {
    eht_add_alloc_fail(errh, 3 * n);
    return;
  }
  for (i64 k = 1; k <= n && k <= r.records; ++k) numbers(1, k) = r.table(1, k) == 1 ? 1 : 0;
  i64 m = n;
  bool reduced = s.reduce;
  reduceai(errh, m, numbers, entry, reduced);
  if (errh.terminate) return;
  if (!reduced) {
    s.reduce = false;
    return;
  }
  if (!renumber_directory(errh, r.dir, numbers, n, m)) return;
  Array2<i64> table;
  Array1<double> inbreeding;
  if (!table.try_allocate(1, 3, 1, std::max<i64>(m, 1), 0) || !inbreeding.try_allocate(1, std::max<i64>(m, 1), 0.0)) {
    eht_add_alloc_fail(errh, 4 * m);
    return;
  }
  auto renumbered = [&](i64 p) { return p > 0 && numbers(3, p) <= m ? numbers(3, p) : 0; };
  std::vector<i64> role(static_cast<std::size_t>(m + 1), 0);
  std::vector<double> level(static_cast<std::size_t>(m + 1), 0.0);
  for (i64 v = 1; v <= m; ++v) {
    const i64 c = numbers(2, v);
    table(1, v) = 1;
    table(2, v) = c <= r.records ? renumbered(r.table(2, c)) : 0;
    table(3, v) = c <= r.records ? renumbered(r.table(3, c)) : 0;
    inbreeding(v) = r.inbreeding(c);
    if (std::size_t(c) < r.role.size()) role[std::size_t(v)] = r.role[std::size_t(c)];
    if (std::size_t(c) < r.level.size()) level[std::size_t(v)] = r.level[std::size_t(c)];
  }
  r.table = std::move(table);
  r.inbreeding = std::move(inbreeding);
  r.role = std::move(role);
  r.level = std::move(level);
  r.groups = std::min(r.groups, m);
  r.n = r.records = m;
  r.logdet = entry.ldet;
  r.nnz = entry.nnz;
}

}  // namespace tarvex
