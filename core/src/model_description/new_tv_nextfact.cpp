// The derived factor of a model-function term, code by code; the spline
// factor; the checked store of a factor name.
#include "model_description/new_tv_nextfact.hpp"

#include <algorithm>
#include <cmath>

#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/model_json_predicates.hpp"
#include "model_description/function_factor_rules.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Builds the entries of one derived factor in Factor_tables from a function code and a base
// factor. new_tv_nextfact checks the base, hands spline terms to setup_spl, and otherwise makes
// room at NFACT, writes level count, NLEV and code as starting values, then lets the switch on the
// code correct them. Room must be made before NFACT is read, because appending moves it. Entries
// written in advance at the new position are inputs, so a branch that leaves one alone is passing
// it on. Errors found in the switch return early with the factor already in the tables.
std::string trimmed_name(const Factor_tables& t, std::int64_t f) {
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

// The known-matrix rule: the argument row written in advance names the matrix; the
// factor takes the matrix order.
void size_from_known_matrix(Error_handler& errh, const Communication& comm, Factor_tables& t, std::int64_t nf,
                            std::int64_t base, const Ainv_mtxs* known) {
  // A row of zero or less names no matrix, and the factor keeps the base's levels. Otherwise the
  // row is stored one higher and the lookup goes one past that: 1 is stored as 2 and reads matrix
  // 3.
  if (t.inter(inter_argument, nf) <= 0) return;
  t.inter(inter_argument, nf) += 1;
  const std::int64_t p = t.inter(inter_argument, nf) + 1;
  const std::int64_t n_known = known != nullptr ? known->mused : 0;
  // A null registry counts as zero matrices, so this test also keeps known from being dereferenced
  // when it is null.
  if (p > n_known) {
    eht_add(errh, {.message = "unable to find any information on the structure, check that the associated "
                              "matrices have been supplied",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  const std::int64_t m = known->m(p).nrow;
  const std::int64_t levels = t.flevel(nf);
  // A factor described without a level count holds 2 (a variate 1) until
  // the data are read: that is no count a larger matrix can disagree with.
  const bool counted = levels > 2;
  // Disagreement is only reported here, never refused. With 40 levels and order 50 a notice goes
  // out; with the placeholder 2 and order 50 nothing is said.
  if (!comm.sa_like) {
    if (m < levels || (m > levels && counted)) {
      eht_add(errh, "there is a discrepancy between the number of levels for " + trimmed_name(t, base) +
                        " and the structure order",
              etype_notice);
      eht_add(errh, "number of levels = " + std::to_string(levels) + ", structure order = " + std::to_string(m),
              etype_continuation);
    }
  } else if (m == 0) {
    eht_add(errh, "structure not defined for model term", etype_warning);
  } else if (m < levels) {
    eht_add(errh, "structure is smaller than model factor, structure order: " + std::to_string(m) +
                      ", factor levels: " + std::to_string(levels),
            etype_warning);
  } else if (m > levels && counted) {
    eht_add(errh, "structure seems larger than model factor, structure order: " + std::to_string(m) +
                      ", factor levels: " + std::to_string(levels),
            etype_notice);
  }
  // The matrix order replaces the level count after any of the messages above, even when it is
  // smaller or zero.
  t.flevel(nf) = m;
}

}  // namespace

void set_factor_name(Error_handler& errh, Factor_tables& t, std::int64_t f, std::string_view name) {
  const std::string_view text = without_trailing_blanks(name);
  // The length is taken after trailing blanks are dropped, so a padded text still fits if its
  // visible part does. A refused name leaves the stored one as it was.
  if (static_cast<std::int64_t>(text.size()) > t.facnam.width) {
    eht_add(errh, {.message = "model term name \"" + std::string(text) + "\" is too long",
                   .ecode = ehc_invalid_syntax});
    return;
  }
  std::string padded(text);
  padded.resize(static_cast<std::size_t>(t.facnam.width), ' ');
  t.facnam.a.set(f, std::move(padded));
}

void setup_spl(Error_handler& errh, std::string_view term_text, Factor_tables& t, std::int64_t base,
               std::optional<bool> increment, std::optional<std::int64_t> knot_count) {
  Frame frame(errh, "SETUP_SPL");
  // Without an append, factor NFACT itself is filled, and the reallocation is asked for that same
  // count.
  if (increment.value_or(true)) {
    l_increment_nfact(errh, t);
  } else {
    reallocate_factor_information(errh, t.nfact, t);
  }
  if (errh.terminate) return;
  const std::int64_t nf = t.nfact;
  set_factor_name(errh, t, nf, term_text);
  if (errh.terminate) return;
  t.flevel(nf) = fcode_spline;
  t.nlev(nf) = t.nlev(base);
  t.inter(inter_code, nf) = fcode_spline;
  t.inter(inter_link, nf) = 0;
  t.inter(inter_column, nf) = t.inter(inter_column, base);
  // With no knot count the argument row stays as the caller left it; new_tv_nextfact relies on
  // this, since it passes none.
  if (knot_count) t.inter(inter_argument, nf) = *knot_count;
  t.faconst(nf) = 0.0;
}

void new_tv_nextfact(Error_handler& errh, const Communication& comm, Json_context& json, Factor_tables& t,
                     const New_tv_nextfact_args& a) {
  Frame frame(errh, "NEW_TV_NEXTFACT");
  const std::int64_t code = a.code;
  const std::int64_t kb = a.base;
  // The base is checked against NFACT before the append, so a new factor can't name itself as its
  // base and a bad base leaves the tables untouched.
  if (kb < 1 || kb > t.nfact) {
    eht_add(errh, "base factor " + std::to_string(kb) + " of " + std::string(a.term_text) + " is no factor",
            etype_internal);
    return;
  }
  // Splines leave before the append below because setup_spl makes its own room; going on would add
  // two factors.
  if (code == fcode_spline) {
    setup_spl(errh, a.term_text, t, kb, a.increment);
    return;
  }
  const Json_value* arguments = a.call != nullptr ? json_find_child(a.call, "arguments") : nullptr;
  const std::int64_t n_args = arguments != nullptr ? arguments->child_count() : 0;
  if (a.increment.value_or(true)) {
    l_increment_nfact(errh, t);
  } else {
    reallocate_factor_information(errh, t.nfact, t);
  }
  if (errh.terminate) return;
  const std::int64_t nf = t.nfact;

  // Positions count from 1 and the callers test n_args first, so a null arguments node is never
  // read. The result is 0 if the reader stores nothing.
  auto integer_argument = [&](std::int64_t i) {
    std::int64_t v = 0;
    get_function_argument_from_jptr(errh, comm, json, arguments, i, {.integer_value = &v, .strict = false});
    return v;
  };
  auto real_argument = [&](std::int64_t i) {
    double v = 0.0;
    get_function_argument_from_jptr(errh, comm, json, arguments, i, {.real_value = &v});
    return v;
  };
  auto copy_column = [&] { t.inter(inter_column, nf) = t.inter(inter_column, kb); };
  // The base's counts are copied before anything is written at nf: when nothing is appended, nf
  // may be the base itself, and the next assignments would overwrite them.
  const std::int64_t flevel_k = t.flevel(kb);
  const std::int64_t nlev_k = t.nlev(kb);

  t.flevel(nf) = code;
  t.nlev(nf) = nlev_k;
  t.inter(inter_code, nf) = code;

  switch (code) {
    case fcode_interaction:
      eht_add(errh, "was not expecting to handle interactions in NEW_TV_NEXTFACT", etype_internal);
      return;
    case 1:
    case -10:  // lin() and dev()
      function_factor::lin(t, nf, kb);
      // A written second argument is stored after lin() has run, so it has the last word on
      // FACONST.
      if (n_args > 1) t.faconst(nf) = real_argument(2);
      break;
    case -1:
    case -29:  // con() and hel()
      function_factor::contrast(t, nf, kb, code);
      break;
    case fcode_known_matrix:
      // The factor starts with the base's levels; a named matrix then gives its order.
      t.flevel(nf) = flevel_k;
      t.inter(inter_link, nf) = t.inter(inter_link, kb);
      copy_column();
      size_from_known_matrix(errh, comm, t, nf, kb, a.known);
      break;
    case fcode_missing_value_term:
    case -39:
      break;
    case -5:
    case -7:
    case -13:
    case -24:
    case -31:
    case fcode_fam: {
      copy_column();
      if (n_args > 2) {
        const std::int64_t v = integer_argument(3);
        // Only a positive third argument reaches the link row; zero or a negative value leaves
        // what was there.
        if (v > 0) t.inter(inter_link, nf) = v;
      }
      // A base with NLEV 0 is accepted only if it is the trait factor. The copied column is then
      // replaced by a negative marker built from the base number: base 4 gives -5.
      if (nlev_k == 0) {
        if (t.inter(inter_code, kb) == fcode_trait) {
          t.inter(inter_column, nf) = -(kb + 1);
        } else {
          eht_add_code(errh, ehc_invalid_syntax, "invalid function call in model");
          return;
        }
      }
      break;
    }
    case -9:  // uni()
      t.flevel(nf) = n_args > 2 ? integer_argument(3) : 0;
      t.nlev(nf) = 1;
      copy_column();
      break;
    case -11:  // xfa()
      function_factor::xfa(t, nf, kb, a.k);
      break;
    case fcode_and:
      function_factor::and_term(t, nf, kb);
      break;
    case fcode_at: {
      t.flevel(nf) = 1;
      t.inter(inter_link, nf) = flevel_k;
      copy_column();
      if (nlev_k == 1) {
        const std::int64_t level = t.inter(inter_argument, nf);
        // The level was put in the argument row in advance. Level 0 passes, and the upper limit
        // applies only when the base has more than 2 levels: with 4 levels 5 is warned about, with
        // 2 it is not. The factor is kept either way.
        if (level < 0 || (flevel_k > 2 && level > flevel_k)) {
          eht_add(errh, {.message = "check definition for model term " + std::string(a.term_text) + " " +
                                    std::to_string(level) + " is outside [0, " + std::to_string(flevel_k),
                         .etype = etype_warning,
                         .ecode = ehc_invalid_syntax,
                         .terminate = false});
        }
      }
      break;
    }
    case -16:
    case -17:
    case -18:
    case -19:
    case -20:
    case -21:
    case -22:
    case -23: {
      if (function_factor::comparison(t, nf, kb)) {
        eht_add(errh, {.message = "check definition for model term " + std::string(a.term_text),
                       .etype = etype_warning,
                       .ecode = ehc_invalid_syntax,
                       .terminate = false});
      }
      const std::string_view fn = without_trailing_blanks(a.function_name);
      // The shift comes after comparison() has seen the threshold as written. For ge a threshold
      // of 5 becomes 4.9999999998, for le 5.0000000002, which puts a value equal to the threshold
      // on the included side.
      if (code == -22 && fn == "ge") t.faconst(nf) -= 2e-10;
      if (code == -23 && fn == "le") t.faconst(nf) += 2e-10;
      break;
    }
    case -26:  // qtl()
      function_factor::qtl(t, nf, kb);
      if (n_args > 2) t.faconst(nf) = real_argument(3);
      break;
    case fcode_subset: {  // column k of a multi-column variable
      // The levels are shared evenly among the columns: 12 levels over NLEV 3 give 4, and k may be
      // 1 to 3. With NLEV 0 the division is avoided and the next test refuses whatever k is.
      t.flevel(nf) = nlev_k == 0 ? 0 : flevel_k / nlev_k;
      if (a.k < 1 || a.k > t.nlev(nf)) {
        eht_add_code(errh, ehc_invalid_syntax, "invalid function call in model (" + std::string(a.term_text) + ")");
        return;
      }
      t.inter(inter_link, nf) = 0;
      copy_column();
      t.inter(inter_argument, nf) = a.k;
      break;
    }
    case -30:  // pow()
      function_factor::pow(t, nf, kb);
      // FACONST held the power; from here on it is the offset, 0 when omitted.
      t.faconst(nf) = n_args > 2 ? real_argument(3) : 0.0;
      break;
    case -32: {  // vec()
      // The zero test must stand first, as it guards the remainder. 12 levels with NLEV 5 are
      // refused, with NLEV 3 they pass.
      if (nlev_k == 0 || flevel_k % nlev_k != 0) {
        eht_add_code(errh, ehc_invalid_syntax, "invalid argument for " + std::string(a.term_text));
        eht_add(errh, trimmed_name(t, kb) + " does not contain " + std::to_string(a.variable_count) + " variables.",
                etype_continuation);
        return;
      }
      const bool vecp = is_model_fun(comm, a.term_text, std::nullopt, "p");
      // The "p" form takes its level count from the caller's variable count, the other form from
      // the quotient, 12 / 3 = 4. The base's full count survives in the link row.
      t.flevel(nf) = vecp ? a.variable_count : flevel_k / nlev_k;
      t.nlev(nf) = 0;
      t.inter(inter_link, nf) = flevel_k;
      copy_column();
      break;
    }
    case -36:  // abs()
      function_factor::abs_term(t, nf, kb);
      break;
    case -38:  // grr()
      function_factor::single_column(t, nf, kb);
      break;
    default:
      // Other negative codes still need the base's column; for the remaining codes the column row
      // is left alone.
      if (code < 0) copy_column();
      break;
  }
}

}  // namespace tarvex
