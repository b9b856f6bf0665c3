// The row of a covariate table for every data record: the record's value
// of the key variable looked up among the table's ascending keys by a
// halving search, within 1e-7. Unmatched values are counted (and, in the
// standalone flavour, the first 49 are listed with the keys around them);
// with the nearest switch an unmatched value takes the nearest row.
#include <vector>

#include "file_units.hpp"
#include "genomic/genomic.hpp"

namespace tarvex {

namespace {

constexpr double missing_value = -1e-37;
constexpr double tolerance = 1e-7;
constexpr std::int64_t max_listed = 49;

}  // namespace

std::int64_t mbf_sbf_zed(Error_handler& errh, const Communication& comm, const Genomic_view& core,
                         const Mbf_match_args& args, Array1<std::int64_t>& rows) {
  Frame frame(errh, "MBF_SBF_ZED");
  const std::int64_t records = core.fit_job.records_stored;
  const std::int64_t lbin = core.fit_job.lbin;
  rows = Array1<std::int64_t>::sized(std::max<std::int64_t>(records, 1));
  const std::int64_t r = args.n_keys;
  if (args.keys == nullptr || r < 1 || r > args.keys->ubound() || args.key_column < 1 || args.key_column > lbin)
    return 0;
  const Array1<double>& s = *args.keys;
  std::vector<double> buffer(static_cast<std::size_t>(lbin + 1), 0.0);
  const Level_label_tables& labels = core.level_labels;
  std::int64_t unmatched = 0;
  for (std::int64_t record = records; record >= 1; --record) {
    dst_read_row(core.data_store, errh, core.sorted_labels, buffer.data() + 1, record, labels.l, labels.fllkey,
                 labels.sort_requested, lbin);
    if (errh.terminate) return -1;
    const double v = buffer[static_cast<std::size_t>(args.key_column)];
    rows(record) = 0;
    if (v == missing_value) continue;
    std::int64_t x = r / 2 + 1;
    std::int64_t w = r / 2;
    int where = 0;  // -1 below the first key, 1 above the last, 2 between x-1 and x, 3 between x and x+1
    while (true) {
      if (s(x) > v + tolerance) {
        if (x == 1) { where = -1; break; }
        if (w == 0) { where = 2; break; }
        x -= (w + 1) / 2;
        w /= 2;
      } else if (s(x) < v - tolerance) {
        if (x == r) { where = 1; break; }
        if (w == 0) { where = 3; break; }
        x += (w + 1) / 2;
        w /= 2;
      } else {
        rows(record) = x;
        break;
      }
      if (x < 1) x = 1;
      if (x > r) x = r;
    }
    if (rows(record) != 0) continue;
    ++unmatched;
    if (args.nearest) {
      switch (where) {
        case -1: rows(record) = 1; break;
        case 1: rows(record) = r; break;
        case 2: rows(record) = 2.0 * (v - tolerance) < s(x - 1) + s(x) ? x - 1 : x; break;
        default: rows(record) = 2.0 * (v + tolerance) > s(x) + s(x + 1) ? x + 1 : x; break;
      }
    }
    if (unmatched <= max_listed && comm.sa_like && comm.output_to_file) {
      fu_write_formatted(unit_listing, "(' Unmatched MBF data value', g12.5, ' in data record', i7)", {v, record});
      if (where == -1) {
        fu_write_formatted(unit_listing, "(10x, i4, 2g12.5)", {x, s(1)});
      } else if (where == 1) {
        fu_write_formatted(unit_listing, "(10x, i4, 2g12.5)", {x, s(r)});
      } else if (where == 2) {
        fu_write_formatted(unit_listing, "(10x, i4, 2g12.5)", {x, s(x), s(x - 1)});
      } else {
        fu_write_formatted(unit_listing, "(10x, i4, 2g12.5)", {x, s(x), s(x + 1)});
      }
    }
  }
  return unmatched;
}

}  // namespace tarvex
