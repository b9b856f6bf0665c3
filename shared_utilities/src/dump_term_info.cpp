// The model-term table dump: one line per term with its name, FLEVEL, NLEV,
// the four INTER integers and, when given, FACONST; then NFACTP, NEWORD and
// SUBMDS. Column widths come from the data; the arrays are only read, and a
// term line is written only for terms that every required array covers.
#include <algorithm>

#include "debug_utilities.hpp"
#include "string_utilities.hpp"
#include "file_units.hpp"

namespace tarvex {

namespace {

constexpr std::int32_t out_unit = fu_stdout_unit;
constexpr std::size_t vector_format_length = 100;

std::string str(std::int64_t v) { return std::to_string(v); }

// The element index starts from v's own lower bound, so an array not based at 1 also prints its
// first k elements. The caller must keep k within the size of v.
void dump_vector_line(std::string_view prefix, const Array1<std::int64_t>& v, std::int64_t k) {
  Error_handler local;
  std::string format(vector_format_length, ' ');
  // The local handler takes any format failure, so this one vector is skipped and the rest of the
  // dump goes on.
  vector_format(local, format, 10, "I5", prefix);
  if (local.terminate) return;
  std::vector<Fortran_value> items;
  for (std::int64_t i = 1; i <= k; ++i) items.emplace_back(v(v.lbound() + i - 1));
  fu_write_formatted(out_unit, without_trailing_blanks(format), items);
}

}  // namespace

void dump_term_info(const Dump_term_info_args& a) {
  const bool framed = a.framed.value_or(false);
  dump_title(a.title, {.framed = framed});

  // A negative count becomes 0, and the shortest array limits the table: 5 terms with only 3 names
  // give 3 lines.
  std::int64_t terms = std::max<std::int64_t>(a.n_terms, 0);
  terms = std::min({terms, static_cast<std::int64_t>(a.names.size()), static_cast<std::int64_t>(a.flevel.size()),
                    static_cast<std::int64_t>(a.nlev.size())});
  // INTER is required with at least 4 rows; without it the header is still written but no term
  // line follows.
  if (!a.inter || a.inter->rows() < 4) {
    terms = 0;
  } else {
    terms = std::min(terms, a.inter->columns());
  }

  // Starting at 1 keeps the A descriptor's width positive when there are no terms or all names are
  // blank.
  std::int64_t g = 1;
  for (std::int64_t i = 0; i < terms; ++i)
    g = std::max<std::int64_t>(g, static_cast<std::int64_t>(without_trailing_blanks(a.names[static_cast<std::size_t>(i)]).size()));
  std::uint64_t largest = 0;
  for (std::int64_t i = 0; i < terms; ++i) {
    const std::int64_t x = a.flevel[static_cast<std::size_t>(i)];
    // The negation is done in unsigned arithmetic because the magnitude of the most negative
    // 64-bit value does not fit the signed type.
    largest = std::max(largest, x < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x));
  }
  // The width of the negated largest magnitude at minimal width: its digits and a sign.
  std::int64_t m = 1;
  // For 12345 the loop gives 5 digits and the sign makes m = 6. The sign is counted even when no
  // level is negative.
  for (std::uint64_t r = largest; r >= 10; r /= 10) ++m;
  if (largest > 0) ++m;
  m = std::max<std::int64_t>(m, 5);
  // The blanks around the 6-letter heading grow with m: m = 8 gives o = 2 and r = 2, while m = 5
  // gives 1 and 1.
  const std::int64_t o = (m - 5) / 2 + 1;
  const std::int64_t r = std::max<std::int64_t>(1, m - 5 - o + 1);

  const bool faconst_set = a.faconst && a.faconst->allocated();
  // The final false leaves the line open, so the FACONST heading can join it before fu_end_line
  // closes it.
  fu_write_formatted(out_unit,
                     "(5X,3X,A" + str(g) + ",1X,1X," + str(o) + "X,A6," + str(r) + "X,1X,A4,5X," + str(o) +
                         "X,A15," + str(r) + "X,5X)",
                     {std::string("FACTOR"), std::string("FLEVEL"), std::string("NLEV"), std::string("INTER")},
                     false);
  if (faconst_set) fu_write_formatted(out_unit, "(10X,3X,A7)", {std::string("FACONST")}, false);
  fu_end_line(out_unit);

  const std::string line_format =
      "(I5,1X,A,1X,A" + str(g) + ",1X,1X,I" + str(m) + ",1X,I5,5X,4(1X,I" + str(m) + "))";
  const Array2<std::int64_t>* inter = a.inter;
  for (std::int64_t i = 1; i <= terms; ++i) {
    const auto at = static_cast<std::size_t>(i - 1);
    std::vector<Fortran_value> items{i, std::string(":"), std::string(without_trailing_blanks(a.names[at])), a.flevel[at],
                                     a.nlev[at]};
    for (std::int64_t k = 1; k <= 4; ++k)
      items.emplace_back((*inter)(inter->lbound1() + k - 1, inter->lbound2() + i - 1));
    fu_write_formatted(out_unit, line_format, items, false);
    if (faconst_set) {
      // FACONST does not limit the number of terms; a short one puts a marker in place of the
      // value.
      if (a.faconst->size() >= i) {
        fu_write_formatted(out_unit, "(10X,E10.3)", {(*a.faconst)(a.faconst->lbound() + i - 1)});
      } else {
        fu_write_list(out_unit, {std::string("<truncated>")});
      }
    } else {
      fu_end_line(out_unit);
    }
  }

  std::int64_t n = a.n_terms;
  if (a.nfactp) {
    fu_write_formatted(out_unit, "(A,I0)", {std::string("NFACTP = "), *a.nfactp});
    // NFACTP, when given, replaces the term count for the two vectors. This count is independent
    // of the table's limit, so vectors can appear below an empty table.
    n = *a.nfactp;
  }
  const bool neword_set = a.neword && a.neword->allocated();
  const bool submds_set = a.submds && a.submds->allocated();
  // Both vectors share one length: a count of 8 with 6 and 10 elements prints 6 of each.
  std::int64_t k = n;
  if (neword_set) k = std::min(k, a.neword->size());
  if (submds_set) k = std::min(k, a.submds->size());
  k = std::max<std::int64_t>(k, 0);
  if (neword_set) dump_vector_line("NEWORD: ", *a.neword, k);
  if (submds_set) dump_vector_line("SUBMDS: ", *a.submds, k);

  dump_title(a.title, {.framed = framed, .closing = true});
  flush_debug_channel();
}

}  // namespace tarvex
