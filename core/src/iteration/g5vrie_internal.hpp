// The residual pass's records on an inverse at hand (g5vrie_worker.cpp):
// a record's row w of W'R^-1 is gathered in record order (its entries by
// equation, in the order the gather first met them), and P_jj = diag -
// scale * w'C^-1 w is taken for a block of records at once. The records of
// a block are visited by the highest equation they touch, whose row of
// C-inverse holds most of their pairs: that row is read while it is in
// cache, spread out by column where enough records share it. Every
// element read is the one Cinv_view::at gives, and each record's sum runs in
// its gather order, so the values do not depend on the order the records
// are visited in. Storage is grown only under an allocation guard; a false
// return means no room (nothing added, no message).
#pragma once

#include <cstdint>
#include <vector>

#include "iteration/scores/cinv_blocks.hpp"
#include "paged_vector.hpp"
#include "lbound_array.hpp"

namespace tarvex::rie {

// A block holds at most this many records, or entries once it has one:
// enough that a row of C-inverse read for a block serves many of its
// records, few enough that the block's storage (about 8 MB, laid out once
// and reused by the next block) stays a small share beside the records.
inline constexpr std::int64_t block_records = std::int64_t{1} << 16;
inline constexpr std::int64_t block_entries = std::int64_t{1} << 19;

// A record of the block: its row of the record matrix, its entries at
// entries[first .. first+count-1], the highest equation among them, and
// column 3 := diag - scale * w'C^-1 w.
struct Quad_record {
  std::int64_t row = 0, first = 0, count = 0, key = 0;
  double diag = 0.0, scale = 1.0;
};
// An entry of w: its equation and value.
struct Quad_entry {
  std::int64_t eq = 0;
  double w = 0.0;
};

struct Record_quads {
  Paged_vector<Quad_record> block;
  Paged_vector<Quad_entry> entries;
  // Work kept between the blocks of one inverse (a Record_quads serves one
  // inverse: the elements it keeps are that inverse's). Sized 0..NEQ by the
  // first block: the spread row is 0 between rows (and where the row stores
  // no element); an equation's kept elements are set when `cached` is 1.
  std::vector<std::int64_t> order, count;  // the visiting order; counts by highest equation
  std::vector<double> row_values;          // the spread row of C^-1 by column
  std::vector<char> cached;
  std::vector<double> diagonal;            // C^-1(e, e)
  std::vector<std::int64_t> lowest;        // the lowest column stored in row e (0: none)
  std::vector<double> lowest_value;        // C^-1 there

  std::int64_t record_limit = block_records, entry_limit = block_entries;

  std::int64_t records() const { return static_cast<std::int64_t>(block.size()); }
  bool full() const {
    return records() >= record_limit || static_cast<std::int64_t>(entries.size()) >= entry_limit;
  }
  // Room for a block of up to `records` records of `entries` entries.
  bool reserve(std::int64_t records, std::int64_t entry_count);
  // One record: its equations in gather order and w by equation (u(Z)).
  bool add(const std::vector<std::int64_t>& equations, const Array1<double>& u, std::int64_t record_row,
           double record_diag, double record_scale);
  // Column 3 of every record of the block; the block is left empty.
  bool finish(const Cinv_view& cinv, Array2<double>& records_matrix);
};

}  // namespace tarvex::rie
