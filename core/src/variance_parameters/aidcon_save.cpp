// aidcon_save: the restart file <base>.rsv, rewritten whole at every call
// from the fit state (values, structure orders, counts, classes, term names),
// and once per fit the binary equation order <base>.veo. The restart file is
// held open on unit 16 by aiopenrsv; the .veo file on unit 17 by the job's
// file opening. Nothing is written when the fit does not use files.
#include <algorithm>
#include <vector>

#include "file_units.hpp"
#include "string_utilities.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_parameters/restart_files_internal.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

namespace {

using namespace restart_detail;

// The restart file's constraint letters by the last digit of the code: S, B
// and H stand for 6, 7 and 8; a last digit 9 (no such code is used) is
// written as H, the nearest held state.
char rsv_constraint_letter(i64 code) {
  static constexpr std::string_view letters = "aPZUFCSBHH";
  const i64 d = ((code % 10) + 10) % 10;
  return letters[static_cast<std::size_t>(d)];
}

struct Writer {
  const Restart_view& core;
  const Variance_structure_tables& vs;

  void put(std::string_view format, const std::vector<Fortran_value>& items) {
    fu_write_formatted(unit_rsv, format, items);
  }

  void parameter_lines(i64 first, i64 count) {
    for (i64 k = first; k < first + count; ++k) {
      if (k < 1 || k > vs.ngamma) continue;
      const std::string t(1, type_letter(vs.gtype(k)));
      const std::string c(1, rsv_constraint_letter(vs.gcon(k)));
      if (vs.glink(k) >= 1) {
        put("(i4, ', ', a1, ', ', a1, ', ', g16.8, i4, g13.6)",
            {k, t, c, vs.gammas(k), vs.glink(k), gmcon_at(vs, k)});
      } else {
        put("(i4, ', ', a1, ', ', a1, ', ', g16.8, 2i4, g13.6)", {k, t, c, vs.gammas(k), vs.glink(k), i64{0}});
      }
    }
  }

  void structure_block(i64 c) {
    if (c < 1 || c > vs.struc.ubound2()) return;
    put("(a18, i8, 2i5, 2x, 5g14.6, 500(/,8g14.6))",
        {padded(" STRUCTURE", 18), vs.struc(struc_order, c), vs.struc(struc_nparam, c), vs.struc(struc_class, c)});
    parameter_lines(vs.struc(struc_first, c), vs.struc(struc_nparam, c));
  }

  void write(i64 neq, i64 order_count) {
    put("(A,1X,A)", {std::string("Response"), response_name(core)});
    put("(4(1x,i0))", {neq, vs.ngamma, order_count});
    for (std::string_view text : {"This .rsv file holds parameter values between runs of Tarvex and",
                                  "is not normally modified by the User.  The current values of the",
                                  "the variance parameters are listed as a block on the following lines.",
                                  "They are then listed again with identifying information",
                                  "in a form that the user may edit."}) {
      put("('# ', a)", {std::string(text)});
    }
    std::vector<Fortran_value> values;
    for (i64 k = 1; k <= vs.ngamma; ++k) values.emplace_back(vs.gammas(k));
    put("(8g15.7)", values);
    put("(a18, i8, 2i5, 4g13.6, 500(/,6g13.6))", {padded("RSTRUCTURE", 18), vs.nsect, vs.nspat, rsv_layout_version});
    for (i64 k = 1; k <= vs.nsect; ++k) {
      put("(a18, i8, 2i5, 2x, 5g14.6, 500(/,8g14.6))", {padded(" VARIANCE", 18), k, i64{1}, i64{0}});
      parameter_lines(vs.nrsect(nrsect_variance, k), 1);
      for (i64 r = 1; r <= vs.nspat; ++r) structure_block(vs.nrsect(nrsect_first_structure, k) + r - 1);
    }
    const Term_table& terms = core.terms;
    for (i64 l = 1; l <= terms.nfactp; ++l) {
      if (l > vs.tyfact.ubound() || l > terms.neword.ubound()) break;
      const i64 p = vs.tyfact(l);
      if (p <= 0) continue;
      const std::string name = padded(factor_name(core, terms.neword(l)), 32).substr(0, 32);
      if (p <= tyfact_structure_unit) {
        put("(a32, i7, 2i5, 1x, 4g14.6)", {name, i64{1}, i64{1}});
        parameter_lines(p, 1);
      } else {
        const i64 q = p / tyfact_structure_unit;
        put("(a32, i7, 2i5, 1x, 4g14.6)", {name, q, i64{0}});
        for (i64 c = p % tyfact_structure_unit; c < p % tyfact_structure_unit + q; ++c) structure_block(c);
      }
    }
  }
};

// The .veo records: the identification records (counts with the layout
// version, level counts, term order, the structures' first four rows), then
// the elimination order in records of at most veo_record_values values. All
// integers are 8 bytes.
void write_veo(const Restart_view& core, i64 neq, i64 order_count, const Array2<i64>& eqorder) {
  for (const std::vector<i64>& record : veo_identification(core, neq, order_count)) {
    Fu_record_builder b;
    for (i64 v : record) b.put_i64(v);
    fu_write_record(unit_veo_file, b.bytes());
  }
  for (i64 first = 1; first <= neq; first += veo_record_values) {
    Fu_record_builder b;
    for (i64 e = first; e <= std::min(neq, first + veo_record_values - 1); ++e) b.put_i64(eqorder(2, e));
    fu_write_record(unit_veo_file, b.bytes());
  }
}

}  // namespace

void aidcon_save(Error_handler& errh, const Communication& comm, const Restart_view& core) {
  Frame frame(errh, "AIDCON_SAVE");
  if (!comm.output_to_file || !fu_is_open(unit_rsv)) return;
  const i64 neq = core.layout.equation_count;
  const i64 marker = core.fit_state.keep_order.value_or(core.integer_options(aiopt_keep_order));
  fu_rewind(unit_rsv);
  Writer{.core = core, .vs = core.vstructs}.write(neq, marker);
  fu_flush(unit_rsv);
  const Array2<i64>& eqorder = core.fit_state.eqorder;
  // The equation order is written once, at the first save after it exists.
  // (The working folder's fixed-name order file of older layouts is never
  // created: the order lives in <base>.veo alone.)
  if (fu_is_open(unit_veo_file) && marker < 1 && eqorder.allocated() && eqorder.rows() == 2 &&
      eqorder.ubound2() >= neq) {
    write_veo(core, neq, marker, eqorder);
    fu_close(unit_veo_file);
    core.fit_state.keep_order = neq;
  }
}

}  // namespace tarvex
