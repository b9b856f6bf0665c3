// Term structures and their parameters: see term_structures.hpp.
#include "variance_structures/term_structures.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "file_units.hpp"
#include "model_description/model_json_predicates.hpp"
#include "variance_structures/variance_classes.hpp"
#include "string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/variance_models.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// A factor-analytic structure beyond the limits of the row server is
// refused with its limit rather than served wrongly.
bool fa_order_served(Error_handler& errh, const std::string& name, const Fa_limits& l) {
  // The level limit is tested before the parameter limit, so a structure that breaks both is
  // reported for its levels. A refusal sets the terminate flag, and the callers give up the
  // structure on false.
  std::string text;
  if (l.levels > l.max_levels) {
    text = "the factor-analytic structure " + name + " has " + std::to_string(l.levels) + " levels; at most " +
           std::to_string(l.max_levels) + " levels are supported";
  } else if (l.parameters > l.max_parameters) {
    // The first word of `counted` labels the actual number and the whole phrase follows the limit;
    // a phrase without a blank is used whole in both places.
    text = "the factor-analytic structure " + name + " has " + std::to_string(l.levels) + " levels and " +
           std::to_string(l.factors) + " factors, " + std::to_string(l.parameters) + " " +
           std::string(l.counted).substr(0, std::string(l.counted).find(' ')) + "; at most " +
           std::to_string(l.max_parameters) + " " + l.counted + " are supported";
  } else {
    return true;
  }
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_error, .ecode = ehc_invalid_input, .terminate = true});
  return false;
}

std::string name_of(const Factor_tables& f, i64 k) {
  if (k < 1 || k > f.nfact) return std::string();
  return std::string(without_trailing_blanks(f.facnam.a(k)));
}
i64 code_of(const Factor_tables& f, i64 k) { return f.inter(inter_code, k); }
bool valid_factor(const Factor_tables& f, i64 k) { return k >= 1 && k <= f.nfact; }

// Parameters are added at NGAMMA + 1 ...: the vectors are grown first.
bool grow(Error_handler& errh, Variance_structure_tables& t, i64 n) {
  // Success is read from the terminate flag, so a flag that was already set also makes this return
  // false.
  vst_grow_parameters(errh, t, n);
  return !errh.terminate;
}

// Data field of a component: its own, or its base variable's for a variance function.
i64 data_field(const Factor_tables& f, i64 x) {
  // Returns 0 when there is no single field: the variance function has no valid base, or the
  // factor has no level count of its own, as with an interaction. The stored column counts from 0,
  // hence the 1 added.
  i64 y = x;
  if (code_of(f, x) == fcode_variance_model) {
    y = f.inter(inter_wrapped, x);
    if (!valid_factor(f, y)) return 0;
  }
  if (f.nlev(y) == 0) return 0;
  return f.inter(inter_column, y) + 1;
}

// Single-precision multiplier of the extended factor-analytic perturbation.
double xfa_perturbation(i64 i) {
  // The product is formed in single precision and then widened; double arithmetic would change the
  // last digits of the starting values. Neither factor can be 0, so no loading is wiped out. For i
  // = 8 it is -1.5 * -1.5 * 0.2 = 0.45, for i = 5 it is -0.5 * 2.5 * 0.2 = -0.25.
  const float a = static_cast<float>(i % 4) - 1.5f;
  const float b = static_cast<float>(i % 7) - 2.5f;
  return double(a * b * 0.2f);
}

}  // namespace

namespace {

// One structure being formed by newstr(): its column of the structure
// tables, its factor, its code and form, and its block of parameters.
struct Newstr_run {
  Error_handler& errh;
  Term_structure_context& ctx;
  Variance_structure_tables& t;
  const Newstr_args& a;
  Factor_tables& fac;
  const i64 j;
  const i64 x;
  // Position of a parameter the term already has; from 1 up, its value gives the starting scale
  // and its constraint code is handed to the block. Below 1 there is none.
  const i64 tpos;
  std::string xname;
  i64 scode = 0, arg = 0;
  // The argument is split as 1000 * form + k: k is the order of the model, form says which
  // variances go with it.
  i64 k = 0;
  i64 form = 0;
  double s = 0.0;
  double v1 = 1.0;
  i64 n = 0;
  // Number of variances that the form adds after the leading parameters.
  i64 w = 0;
  i64 g0 = 0;          // parameter i of the block is at g0 + i
  i64 lead = 0;        // leading (non-variance) parameters
  bool uses_w = true;  // the variance block of the form follows
  i64 vclass = 0;
  // Number of parameters in the whole block, variances included.
  i64 p = 0;
  const Variance_model* model = nullptr;  // the row of the structure code

  // Makes room for the block's parameters before they are written.
  bool room(i64 count) { return grow(errh, t, std::max<i64>(count, 3)); }
  // Indices here and in set_values() count within the block, and an empty range (from > to) writes
  // nothing, which the callers rely on when lead or w is 0.
  void set_types(i64 from, i64 to, i64 type) {
    for (i64 i = from; i <= to; ++i) t.gtype(g0 + i) = type;
  }
  void set_values(i64 from, i64 to, double value) {
    for (i64 i = from; i <= to; ++i) t.gammas(g0 + i) = value;
  }

  // The column's plain entries and the structure code and argument of the
  // factor; false when the factor has no parameters of its own (its class
  // is then set).
  bool open() {
    // Rows 2 to 13 are cleared so that a return before finish() leaves a structure without
    // parameters; the order and rows 14 to 16 are assigned below.
    for (i64 r = struc_nparam; r <= struc_common_variance; ++r) t.struc(r, j) = 0;
    t.struc(struc_argument, j) = 1;
    const bool is_vf = code_of(fac, x) == fcode_variance_model;
    const i64 own = is_vf ? fac.inter(inter_wrapped, x) : x;
    if (valid_factor(fac, own)) t.struc(struc_setup_link, j) = fac.inter(inter_column, own) + 1;
    t.struc(struc_order, j) = fac.flevel(x);
    t.struc(struc_term_factor, j) = a.term_factor;
    t.struc(struc_formed, j) = 1;
    t.struc(struc_factor, j) = x;
    xname = name_of(fac, x);

    i64 b = 0;
    if (!is_vf) {
      if (code_of(fac, x) == -1) {
        t.struc(struc_class, j) = vclass_nrm;
        return false;
      }
      if (is_model_fun(ctx.comm, xname, "xfa")) {
        scode = scode_xfa;
        // The code is also written back to the factor table, so the factor carries it after this
        // call.
        fac.inter(inter_structure_code, x) = scode_xfa;
        arg = static_cast<i64>(fac.faconst(x));
      } else {
        const i64 m = fac.inter(inter_argument, x);
        // A stored matrix has a negative class: argument 2 gives -3, which stays clear of -1
        // (weights) and -2 (the relationship inverse). Everything else without parameters is an
        // identity.
        t.struc(struc_class, j) = (code_of(fac, x) == fcode_known_matrix && m >= 2) ? -(m + 1) : vclass_identity;
        return false;
      }
    } else {
      scode = fac.inter(inter_structure_code, x);
      b = fac.inter(inter_wrapped, x);
      arg = fac.inter(inter_argument, x);
      if (!a.residual) {
        // In a model term the link is minus the number of the base factor; the residual branch
        // stores data fields as positive numbers instead.
        if (b >= 1) t.struc(struc_setup_link, j) = -b;
      } else if (valid_factor(fac, b)) {
        const i64 field = fac.inter(inter_column, b) + 1;
        const i64 second = fac.inter(inter_argument, b);
        if (code_of(fac, b) == -5 && second >= 1 && field >= 1 && field <= ctx.n_data_fields &&
            second <= ctx.n_data_fields) {
          // Two fields are packed into one link: fields 3 and 4 give 304.
          t.struc(struc_setup_link, j) = 100 * field + second;
        } else {
          t.struc(struc_setup_link, j) = field;
        }
      }
    }
    return true;
  }

  // The argument's order and form, the starting scale of the variances and
  // the first three parameters' room and values; false when there is no
  // room.
  bool first_values() {
    // An argument of 2001 gives k = 1 and form 2; 2000 gives the same, because an order of 0 is
    // read as 1.
    k = arg % 1000;
    if (k == 0) k = 1;
    form = arg / 1000;
    s = a.residual ? 1.0 : f_0_1;
    v1 = ctx.v.size() >= 1 ? ctx.v(1) : 1.0;
    // The term's own parameter value takes precedence over the scaling by the first variance. The
    // distribution test comes afterwards and replaces either result for a model term.
    if (tpos >= 1) {
      s = t.gammas(tpos);
    } else if (ctx.nsect + ctx.ntrt > 2 || ctx.residual_scale == 1) {
      s *= v1;
    }
    if (!a.residual && ctx.distribution >= 2) s = f_0_05;
    // Here a single residual section gets no common variance of its own, so form 1 drops to form
    // 0. This must come before w is worked out, or the block would still reserve a variance.
    if (a.residual && ctx.residual_scale <= 0 && ctx.nsect == 1 && form == 1) form = 0;
    n = t.struc(struc_order, j);
    // For n = 4, forms 0, 1 and 2 give 0, 1 and 4 variances; a higher form is itself the count.
    w = form == 0 ? 0 : form == 1 ? 1 : form == 2 ? n : form;

    // The values go beyond NGAMMA, which is not raised until finish(), so they are provisional: a
    // structure that ends early leaves no parameters behind, and the next one starts at the same
    // g0.
    if (!grow(errh, t, 3)) return false;
    g0 = t.ngamma;  // parameter i of the block is at g0 + i
    for (i64 i = 1; i <= 3; ++i) t.gammas(g0 + i) = f_0_1;
    model = &variance_model(scode);
    if (model->expects_levels && n == 1)
      eht_add(errh, "check characteristics of " + xname + ", more levels expected", etype_warning);
    return true;
  }

  // The unstructured-type block (US and ANTE): quarter of the trait
  // covariances when the order is the number of traits.
  bool usante() {
    // The covariances are packed by rows of the lower triangle, so n = 3 takes 6 values.
    p = n * (n + 1) / 2;
    if (!room(p)) return false;
    if (ctx.n_traits == n && ctx.v.size() >= p) {
      for (i64 i = 1; i <= p; ++i) {
        // The context's covariances are halved in place and the block takes half of that, a
        // quarter of the incoming value. The halving stays in the context, so a structure formed
        // later from the same values starts from the halved ones.
        ctx.v(i) *= 0.5;
        t.gammas(g0 + i) = 0.5 * ctx.v(i);
      }
    } else {
      const double vv = f_0_05 * v1;
      set_values(1, p, f_0_2 * vv);
      // i(i+1)/2 is the place of diagonal element i in the packed triangle: 1, 3, 6 for n = 3. The
      // off-diagonals were filled first and are overwritten there.
      for (i64 i = 1; i <= n; ++i) t.gammas(g0 + i * (i + 1) / 2) = vv;
      s = vv;
    }
    return true;
  }

  // The class, types and starting values of the structure's own
  // parameters, by its model's block; false when the structure ends here.
  bool block() {
    using Setup = bool (Newstr_run::*)();
    // Indexed by the model's block value, so the entries must stand in the order of that
    // enumeration. The assertion below checks the number of entries but not their order.
    static constexpr Setup setups[] = {
        &Newstr_run::no_structure,         &Newstr_run::known_block,      &Newstr_run::form_variances_block,
        &Newstr_run::lead_then_form_block, &Newstr_run::diagonal_block,   &Newstr_run::unstructured_block,
        &Newstr_run::antedependence_block, &Newstr_run::factor_analytic_block,
        &Newstr_run::factor_analytic_covariance_block, &Newstr_run::cholesky_block,
        &Newstr_run::extended_fa_block,
    };
    static_assert(std::size(setups) == setup_block_count, "one set-up per block");
    vclass = set_up_class(*model, k, w);
    return (this->*setups[static_cast<std::size_t>(model->block)])();
  }

  // An unknown or reduced-rank code forms an identity without parameters.
  bool no_structure() { return false; }

  // A relationship inverse or a stored matrix: the class alone.
  bool known_block() {
    // Stored here because returning false keeps newstr() from reaching finish(), which writes the
    // class for the other blocks.
    t.struc(struc_class, j) = vclass;
    return false;
  }

  // The identity's variances of the form alone.
  bool form_variances_block() {
    // The variances are the whole block and are already counted in p; leaving uses_w set would
    // make finish() recount p from lead + w and overwrite the values.
    uses_w = false;
    p = w;
    if (!room(p)) return false;
    set_types(1, p, gtype_gamma);
    set_values(1, p, s);
    return true;
  }

  // The correlation, own and spatial models: their leading parameters, then
  // the variances of the form (finish()).
  bool lead_then_form_block() {
    // Replaces the default argument of 1 from open(); 0 in the model's row means keep the default.
    if (model->argument != 0) t.struc(struc_argument, j) = model->argument;
    lead = model->lead(k, n);
    if (!room(lead + w)) return false;
    switch (model->types) {
      case Lead_types::correlation:
        set_types(1, lead, gtype_correlation);
        break;
      case Lead_types::correlation_then_gamma:
        set_types(1, lead, gtype_correlation);
        set_types(lead + 1, lead + w, gtype_gamma);
        break;
      case Lead_types::gamma:
        set_types(1, lead + w, gtype_gamma);
        break;
      case Lead_types::unknown:
        set_types(1, lead + w, gtype_unknown);
        break;
    }
    // A start of 0 means none is given, and the first three parameters then keep the values from
    // first_values().
    if (model->lead_start != 0.0) set_values(1, lead, model->lead_start);
    if (model->variances_start_at_scale) set_values(lead + 1, lead + w, s);
    if (model->warning != nullptr) eht_add(errh, model->warning, etype_warning);
    return true;
  }

  bool diagonal_block() {
    uses_w = false;
    // One variance per level.
    p = n;
    if (!room(p)) return false;
    set_types(1, p, gtype_gamma);
    set_values(1, p, f_0_2 * s);
    return true;
  }

  bool unstructured_block() {
    uses_w = false;
    return usante();
  }

  bool antedependence_block() {
    uses_w = false;
    // The order cannot exceed n - 1 and is stored plus 1: k = 1 with n = 4 gives 2, k = 5 with n =
    // 3 gives 3.
    t.struc(struc_argument, j) = std::min<i64>(k, n - 1) + 1;
    return usante();
  }

  // FA and FACV: the order, limits and room of the loadings and specific
  // variances of the levels; false when refused or without room.
  bool factor_analytic_room(i64 q) {
    // The limits are tested before any room is reserved, so a refused structure does not make the
    // vectors grow.
    if (!fa_order_served(errh, xname, model->fa_limits(n, q))) return false;
    uses_w = false;
    t.struc(struc_argument, j) = q;
    t.struc(struc_fa_flag, j) = 1;
    // One loading per level and factor plus one specific variance per level: n = 5 and q = 2 give
    // 15.
    p = n + q * n;
    return room(p);
  }

  // FA: correlation loadings, then the specific variances.
  bool factor_analytic_block() {
    const i64 q = std::min<i64>(k, n - 1);
    if (!factor_analytic_room(q)) return false;
    set_types(1, q * n, gtype_correlation);
    // The loadings are stored factor by factor ahead of the specific variances. With n = 5 and q =
    // 2, entries 1 to 5 load on the first factor, 6 to 10 on the second and 11 to 15 are
    // variances. Later factors get a different start from the first, so the factors do not begin
    // equal.
    set_values(1, n, f_0_3);
    set_values(n + 1, q * n, f_0_1);
    set_values(q * n + 1, p, s);
    return true;
  }

  // FACV: loadings and specific variances on the variance scale.
  bool factor_analytic_covariance_block() {
    const i64 q = std::min<i64>(k, n - 1);
    if (!factor_analytic_room(q)) return false;
    set_types(1, p, gtype_gamma);
    // Loadings enter the covariance matrix as products of two, so the square root puts their
    // contribution on the scale of s, like the specific variances.
    set_values(1, q * n, std::sqrt(f_0_04 * s));
    set_values(q * n + 1, p, f_0_1 * s);
    return true;
  }

  // CHOL: the factor of the covariance matrix.
  bool cholesky_block() {
    const i64 q = std::min<i64>(k, n - 1);
    uses_w = false;
    // The sign records form 5: k = 2 with n = 6 is stored as 3, or as -3 for form 5.
    t.struc(struc_argument, j) = form == 5 ? -(q + 1) : q + 1;
    p = n * (n + 1) / 2;
    if (!room(p)) return false;
    const i64 tr = ctx.n_traits;
    if (tr < n) set_types(1, p, gtype_gamma);
    set_values(1, p, std::sqrt(s) * f_0_2);
    if (tr < n) {
      // Diagonal elements of the factor start above the rest, overwriting the common value set
      // just before.
      for (i64 i = 1; i <= n; ++i) t.gammas(g0 + i * (i + 1) / 2) = std::sqrt(s) * f_0_3;
      // With twice as many levels as traits, the leading block of order tr starts from the trait
      // covariances instead. In row packing that block is the first tr(tr+1)/2 entries: 3 of the
      // 10 for n = 4 and tr = 2.
      if (n == 2 * tr)
        for (i64 i = 1; i <= tr * (tr + 1) / 2 && i <= ctx.v.size(); ++i) t.gammas(g0 + i) = f_0_1 * ctx.v(i);
    } else {
      for (i64 i = 1; i <= p && i <= ctx.v.size(); ++i) t.gammas(g0 + i) = f_0_2 * ctx.v(i);
    }
    return true;
  }

  // XFA: the specific variances and loadings of the extended form.
  bool extended_fa_block() {
    // The order n of the extended form includes the q factors, so n - q real levels remain: n = 7
    // and q = 2 give 5 specific variances followed by 10 loadings, 15 parameters in all.
    const i64 q = std::max<i64>(1, std::min<i64>(k, n));
    uses_w = false;
    if (!fa_order_served(errh, xname, model->fa_limits(n - q, q))) return false;
    t.struc(struc_argument, j) = q;
    t.struc(struc_fa_flag, j) = 1;
    p = (n - q) * (1 + q);
    if (!room(p)) return false;
    const i64 nq = n - q;
    set_types(1, nq, gtype_gamma);
    set_types(nq + 1, p, gtype_loading);
    const bool rr = is_model_fun(ctx.comm, xname, "rr");
    for (i64 i = 1; i <= nq; ++i) {
      // For `rr` the specific variances start at 0 and carry their own constraint code. finish()
      // keeps that code if the model's row says that block constraints are kept.
      t.gammas(g0 + i) = rr ? 0.0 : f_0_1 * s;
      t.gcon(g0 + i) = rr ? gcon_liable : 0;
    }
    set_values(nq + 1, p, std::sqrt(f_0_04 * s));
    // p > 2 * nq means at least two factors. Equal loadings in all of them would make the factors
    // indistinguishable, so they are spread; the first two loadings keep the common value.
    if (p > 2 * nq)
      for (i64 i = nq + 3; i <= p; ++i) t.gammas(g0 + i) *= xfa_perturbation(i);
    return true;
  }

  // The variance block of the form, the constraints of the parameters and
  // the record of their positions; the residual's scale when the
  // structure holds the variances.
  void finish() {
    t.struc(struc_class, j) = vclass;
    bool mark_common = false;
    if (uses_w) {
      // The leading parameters come first and the variances last. Row 5 counts those ahead of the
      // variances, which is how the two are told apart later: one correlation with form 2 and n =
      // 4 gives p = 5, row 5 = 1 and variances at 2 to 5.
      p = lead + w;
      if (form == 0) {
        t.struc(struc_nonscale, j) = p;
      } else if (form == 1) {
        t.struc(struc_nonscale, j) = p - 1;
        // The single variance of form 1 is the last parameter of the block; it is marked as the
        // common variance once its final position is known.
        t.gammas(g0 + p) = f_0_9 * s;
        mark_common = true;
      } else {
        t.struc(struc_nonscale, j) = p - n;
        set_values(p - n + 1, p, f_0_1 * s);
        if (p - n < 0) {
          eht_add(errh, " Failed to form variance structure " + xname, etype_error);
          t.struc(struc_nonscale, j) = 0;
        }
      }
    } else {
      t.struc(struc_nonscale, j) = 0;
    }
    if (p >= 1) {
      if (n == 1 && served_class(vclass) && model->served_expects_levels) {
        eht_add(errh, name_of(fac, t.struc(struc_factor, j)) + " is expected to have more than 1 level", etype_warning);
        eht_add(errh, "change structure to id() or its argument to a factor", etype_continuation);
      }
      t.struc(struc_first, j) = g0 + 1;
      if (!grow(errh, t, p)) return;
      for (i64 i = 1; i <= p; ++i) {
        i64& code = t.gcon(g0 + i);
        // A model that keeps its block's constraints has only the unset codes filled in. For the
        // others each code is replaced by that of the term's parameter, or by positive when the
        // term has none.
        if (model->keeps_block_constraints) {
          if (code < 1) code = gcon_positive;
        } else {
          code = (tpos >= 1 && t.gcon(tpos) >= 1) ? t.gcon(tpos) : gcon_positive;
        }
      }
      // Raising NGAMMA is what makes the block permanent; up to here its entries lay beyond the
      // parameters in use.
      t.ngamma = g0 + p;
      t.struc(struc_nparam, j) = p;
      if (mark_common) t.struc(struc_common_variance, j) = t.ngamma;
      // A single parameter on the term's own factor is not reported.
      if ((p != 1 || t.struc(struc_factor, j) != t.struc(struc_term_factor, j)) && ctx.comm.output_to_file &&
          ctx.res_unit) {
        fu_write_formatted(*ctx.res_unit,
                           "(' ', a, ' in ', a, ' has size ', i0, ', parameters:',               i4, i4)",
                           {name_of(fac, t.struc(struc_factor, j)), name_of(fac, t.struc(struc_term_factor, j)), n,
                            g0 + 1, t.ngamma});
      }
    } else if (mark_common) {
      t.struc(struc_common_variance, j) = t.ngamma;
    }
    // The change lasts beyond this structure: first_values() reads the residual scale for later
    // structures, and the added variance in setstr() starts from a different value once it is
    // above 0.
    if (a.residual && ctx.tvmv == 1 && ctx.residual_scale == 0) {
      const i64 r5 = t.struc(struc_nonscale, j);
      if ((r5 >= 2 && r5 == n) || variance_class(vclass).variance_matrix) ctx.residual_scale = 2;
    }
  }
};

}  // namespace

// Forms the structure of one factor in a column the caller has already made. The steps build on
// each other: open() finds the code and argument, first_values() the scale and g0, block() the
// parameters, finish() records them. A step that returns false ends the structure with what its
// column holds by then, which for an identity or a stored matrix is the complete result.
void newstr(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t, const Newstr_args& a) {
  Frame frame(errh, "NEWSTR");
  Newstr_run run{.errh = errh, .ctx = ctx, .t = t, .a = a, .fac = ctx.factors, .j = a.column, .x = a.factor,
                 .tpos = a.term_position};
  if (!run.open()) return;
  if (!run.first_values()) return;
  if (!run.block()) return;
  run.finish();
}

// Splits a term into components, forms one structure for each that needs one, and merges the
// levels of plain components into a neighbouring identity where it can. The results go back
// through `a`: the next free column, the number of structures formed and the count of components
// without a variance. An early return leaves the columns formed so far in place.
void setstr(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t, const Setstr_args& a) {
  Frame frame(errh, "SETSTR");
  Factor_tables& fac = ctx.factors;
  const bool residual = a.residual != nullptr;
  a.formed = 0;
  a.components_without_variance = 0;
  // 1. Components, left to right; interactions are split into their two parts.
  std::vector<i64> comp{a.term_factor};
  for (std::size_t i = 0; i < comp.size();) {
    const i64 x = comp[i];
    if (!valid_factor(fac, x)) {
      eht_add(errh, Eht_add_args{.message = "term component is not a factor", .etype = etype_internal, .iv = x});
      return;
    }
    if (fac.nlev(x) == 0 && fac.inter(inter_code, x) > 0) {
      // A component list longer than the factor table can only come from a
      // cyclic definition.
      if (static_cast<i64>(comp.size()) > fac.nfact + 1) {
        eht_add(errh, Eht_add_args{.message = "interaction refers to itself", .etype = etype_internal, .iv = x});
        return;
      }
      // The left part replaces the interaction and the right part follows it. The index does not
      // advance, so a left part that is itself an interaction is split next: (A.B).C becomes A.B,
      // C and then A, B, C, with the order kept.
      comp[i] = fac.inter(inter_left, x);
      comp.insert(comp.begin() + static_cast<std::ptrdiff_t>(i) + 1, fac.inter(inter_right, x));
      continue;
    }
    ++i;
  }
  const i64 nc = static_cast<i64>(comp.size());
  auto name = [&](i64 k) { return name_of(fac, k); };
  auto is_xfa = [&](i64 k) { return is_model_fun(ctx.comm, name(k), "xfa"); };
  // 2. A model term without any structured component gets none.
  if (!residual) {
    // Returning here leaves `formed` at 0, which tells the caller that the term has no structures.
    bool any = false;
    for (i64 x : comp) {
      const i64 c = code_of(fac, x);
      any = any || c == fcode_variance_model || is_xfa(x) || c == -1 || c == -9 ||
            (c == fcode_known_matrix && fac.inter(inter_argument, x) > 1);
    }
    if (!any) return;
  }
  // 3. The data fields that index the section, rows and columns.
  if (residual) {
    i64 d = nc;
    // A last component with one level per trait is not counted as a dimension here, so three
    // components ending in the traits are treated as two.
    if (ctx.ntrt < ctx.n_traits && nc >= 2 && fac.flevel(comp.back()) == ctx.n_traits) d -= 1;
    auto field = [&](i64 i) { return data_field(fac, comp[static_cast<std::size_t>(i - 1)]); };
    Residual_fields& r = *a.residual;
    // All fields start at 0, so a case below that assigns none reports that the data field is not
    // known.
    r = {};
    const i64 c1 = code_of(fac, comp[0]);
    if (c1 == fcode_at && (d == 1 || d == 2 || d == 3)) {
      if (d == 3) {
        r = {field(1), field(2), field(3)};
      } else if (d == 2) {
        r.section = field(1);
        const i64 x2 = comp[1];
        const i64 c2 = code_of(fac, x2);
        if (c2 == -9) {
          r.row = 0;
        } else if (c2 == fcode_variance_model) {
          const i64 base = fac.inter(inter_wrapped, x2);
          // A variance function supplies the row field through its base variable; without a valid
          // base there is no field to sort by.
          r.row = (fac.nlev(x2) != 0 && valid_factor(fac, base)) ? data_field(fac, x2) : 0;
        } else {
          r.row = field(2);
        }
      } else {
        r.row = field(1);
      }
    } else if (d == 1) {
      if (c1 != -9) r.row = field(1);
    } else if (d == 2) {
      // With two components each field is taken only if its factor has a level count of 1 in the
      // table; otherwise it stays 0.
      r.row = fac.nlev(comp[0]) == 1 ? field(1) : 0;
      r.column = fac.nlev(comp[1]) == 1 ? field(2) : 0;
    } else if (d == 3) {
      r = {field(1), field(2), field(3)};
    } else {
      eht_add(errh, "Assuming data is pre-sorted: " + name(a.term_factor), etype_notice);
    }
  }
  // 4. Walk the components.
  i64 l_product = 1;
  // Compared with the number of structures in step 6. Setting it to 99 records that some component
  // already holds a variance, since the count then exceeds the structures of the term.
  i64& c = a.components_without_variance;
  const i64 first_column = a.next_column;
  // Makes room for, clears and claims the next column, returning its number or 0 when the table
  // could not grow. The clearing matters: a zero column reads as an identity without parameters,
  // which the callers rely on.
  auto new_column = [&]() {
    vst_grow_struc(errh, t, a.next_column);
    if (errh.terminate) return i64{0};
    const i64 j = a.next_column;
    for (i64 r = 1; r <= struc_rows; ++r) t.struc(r, j) = 0;
    a.next_column += 1;
    a.formed += 1;
    return j;
  };
  auto form = [&](i64 x) {
    const i64 j = new_column();
    if (j == 0) return false;
    newstr(errh, ctx, t,
           {.column = j, .factor = x, .term_position = a.term_position, .term_factor = a.term_factor,
            .residual = residual});
    if (errh.terminate) return false;
    // newstr() stores the factor's own levels; the waiting levels are multiplied in afterwards, so
    // they do not affect its parameter count. Waiting 3 * 4 = 12 and a factor of 5 levels give
    // order 60.
    t.struc(struc_order, j) = fac.flevel(x) * l_product;
    l_product = 1;
    if (residual || variance_class(t.struc(struc_class, j)).variance_matrix) {
      c = 99;
    } else {
      const std::string nm = name(x);
      // Without a variance matrix the name decides: the plain identity counts as having no
      // variance, its `v` form as having one. Any other function has one when its name ends in `v`
      // or `h` before the bracket.
      if (is_model_fun(ctx.comm, nm, "id")) {
        c += 1;
      } else if (is_model_fun(ctx.comm, nm, "id", "v")) {
        c = 99;
      } else {
        c += 1;
        const auto brace = nm.find(ctx.comm.fun_open_brace);
        if (brace != std::string::npos && brace >= 2 &&
            (is_model_fun(ctx.comm, nm, std::nullopt, "v") || is_model_fun(ctx.comm, nm, std::nullopt, "h")))
          c = 99;
      }
    }
    return true;
  };
  for (i64 i = 1; i <= nc; ++i) {
    const i64 x = comp[static_cast<std::size_t>(i - 1)];
    const i64 code = code_of(fac, x);
    const bool last = i == nc;
    if (code == -1 || code == fcode_known_matrix) {
      l_product = 1;
      if (!form(x)) return;
    } else if (code == fcode_variance_model) {
      // A variance model without a base factor is flagged in the term's level entry by the negated
      // number of levels.
      if (!residual && fac.inter(inter_wrapped, x) == 0 && a.rlevel && a.term_position >= 1)
        (*a.rlevel)(a.term_position) = -fac.flevel(a.term_factor);
      // The waiting levels get an identity column of their own ahead of the model, because merging
      // them would multiply the order of a matrix whose parameters belong to its own levels.
      // Components of 3 and 4 levels before a variance model give a column of order 12, then the
      // model's column.
      if (l_product >= 2) {
        const i64 j = new_column();
        if (j == 0) return;
        t.struc(struc_order, j) = l_product;
        t.struc(struc_term_factor, j) = a.term_factor;
        t.struc(struc_formed, j) = 1;
        t.struc(struc_factor, j) = i >= 2 ? comp[static_cast<std::size_t>(i - 2)] : 0;
        l_product = 1;
      }
      if (!form(x)) return;
    } else if (!last) {
      // A factor of one level does not change the product of the matrices, so no column is spent
      // on it.
      if (fac.flevel(x) == 1) continue;
      const i64 next = comp[static_cast<std::size_t>(i)];
      // The next component decides what happens to this one; an extended factor-analytic factor
      // counts as a variance model although its table code may differ.
      const i64 e = is_xfa(next) ? fcode_variance_model : code_of(fac, next);
      if (residual) {
        l_product = 1;
        if (!form(x)) return;
      } else if (is_xfa(x)) {
        l_product = 1;
        if (!form(x)) return;
      } else if (e == -1 && ctx.ntrt >= 2 && fac.flevel(x) == ctx.ntrt) {
        // Traits directly before a relationship inverse get an unstructured matrix in place of an
        // identity: 3 traits take 6 covariances, started from the context's values, or from 0
        // where it has none.
        const i64 j = new_column();
        if (j == 0) return;
        const i64 nt = ctx.ntrt;
        const i64 np = nt * (nt + 1) / 2;
        if (!grow(errh, t, np)) return;
        t.struc(struc_order, j) = nt;
        t.struc(struc_nparam, j) = np;
        t.struc(struc_class, j) = vclass_us;
        t.struc(struc_first, j) = t.ngamma + 1;
        t.struc(struc_argument, j) = 1;
        t.struc(struc_term_factor, j) = a.term_factor;
        t.struc(struc_formed, j) = 1;
        t.struc(struc_factor, j) = x;
        for (i64 q = 1; q <= np; ++q) {
          t.gammas(t.ngamma + q) = q <= ctx.v.size() ? f_0_033 * ctx.v(q) : 0.0;
          // Codes already set are left alone.
          if (t.gcon(t.ngamma + q) < 1) t.gcon(t.ngamma + q) = gcon_positive;
        }
        t.ngamma += np;
        c += 1;
        l_product = 1;
      } else if (e >= 1) {
        // Nothing is formed yet: the levels wait for the next component, which merges them or
        // gives them a column.
        l_product *= fac.flevel(x);
      } else {
        if (!form(x)) return;
      }
    } else {
      if (residual || is_xfa(x)) l_product = 1;
      if (!form(x)) return;
    }
  }
  // 6. A variance parameter for a term whose components carry none.
  const i64 n = a.formed;
  if (n == 0) return;
  const i64 s1 = first_column;
  const i64 sl = first_column + n - 1;
  // A term made up of identities without parameters has nothing to scale and gets no variance
  // here.
  bool any_set = false;
  for (i64 j = s1; j <= sl; ++j)
    any_set = any_set || t.struc(struc_nparam, j) != 0 ||
              variance_class(t.struc(struc_class, j)).rows != Class_rows::identity;
  // For an identity and a first-order autoregression without a variance, n = 2 and c = 2, so one
  // is added. If the autoregression had its own, c would be 99 and the test would fail. A lone
  // structure without parameters is also passed over.
  if ((n != 1 || t.struc(struc_nparam, s1) >= 1) && c <= n && any_set) {
    if (!grow(errh, t, 1)) return;
    const i64 q = t.ngamma + 1;
    const double v1 = ctx.v.size() >= 1 ? ctx.v(1) : 1.0;
    t.gammas(q) = ctx.residual_scale > 0 ? f_0_05 * v1 : f_0_1;
    t.gtype(q) = gtype_gamma;
    t.gcon(q) = gcon_positive;
    t.ngamma = q;
    // A leading identity without parameters takes the variance; otherwise the last structure does.
    // The last one's block ends at the old NGAMMA, so the new parameter directly follows it and
    // the block stays in one run: first 8 with one parameter gains position 9.
    const i64 target = (t.struc(struc_nparam, s1) + t.struc(struc_class, s1) == 0) ? s1 : sl;
    t.struc(struc_nparam, target) += 1;
    if (t.struc(struc_first, target) == 0) t.struc(struc_first, target) = q;
    // The added parameter is the structure's common variance: unmarked, the
    // evaluation would read it as one more parameter of the structure's model
    // (a second autoregressive or spatial coefficient).
    t.struc(struc_common_variance, target) = q;
    if (t.struc(struc_factor, target) > 0)
      eht_add(errh,
              "adding Variance parameter for " + name(t.struc(struc_term_factor, target)) + ";" +
                  name(t.struc(struc_factor, target)),
              etype_warning);
  }
}

// Turns the linked structures into identities and marks their parameters as absent. NGAMMA and the
// positions of other parameters do not change, so the holes remain until moveup() fills them. A
// link of 20007 means two structures from column 7, handled as 8 and then 7.
void nullstr(Variance_structure_tables& t, std::int64_t link) {
  const i64 m = link / tyfact_structure_unit;
  const i64 s0 = link % tyfact_structure_unit;
  for (i64 j = s0 + m - 1; j >= s0; --j) {
    const i64 p = t.struc(struc_nparam, j);
    const i64 f = t.struc(struc_first, j);
    for (i64 i = f; p > 0 && i <= f + p - 1; ++i) {
      t.gammas(i) = gamma_missing;
      t.gcon(i) = gcon_fixed;
    }
    t.struc(struc_nparam, j) = 0;
    t.struc(struc_class, j) = vclass_identity;
    t.struc(struc_first, j) = 0;
  }
}

// Moves the next block of present parameters down to position i, which the caller must know to be
// free, since the search starts at i + 1. One call moves one block. When nothing present follows,
// NGAMMA is cut back to i - 1 instead.
void moveup(Variance_structure_tables& t, std::int64_t i) {
  i64 j = i + 1;
  while (j <= t.ngamma && t.gammas(j) == gamma_missing) ++j;
  if (j > t.ngamma) {
    t.ngamma = i - 1;
    return;
  }
  i64 s = 0;
  // The block's length comes from the first structure that starts at j; if none does, nothing is
  // moved.
  for (i64 k = 1; k <= t.nstruc && s == 0; ++k)
    if (t.struc(struc_first, k) == j) s = k;
  if (s == 0) return;
  const i64 p = t.struc(struc_nparam, s);
  // The copies are needed because source and target may overlap: moving 5 parameters from 6 to 4
  // reads 6 to 10 and writes 4 to 8.
  const std::vector<double> g(t.gammas.begin() + (j - 1), t.gammas.begin() + (j - 1 + p));
  const std::vector<i64> gc(t.gcon.begin() + (j - 1), t.gcon.begin() + (j - 1 + p));
  const std::vector<i64> gg(t.ggroup.begin() + (j - 1), t.ggroup.begin() + (j - 1 + p));
  const std::vector<i64> gt(t.gtype.begin() + (j - 1), t.gtype.begin() + (j - 1 + p));
  const std::vector<i64> gl(t.glink.begin() + (j - 1), t.glink.begin() + (j - 1 + p));
  for (i64 k = 0; k < p; ++k) {
    const auto u = static_cast<std::size_t>(k);
    t.gammas(i + k) = g[u];
    t.gcon(i + k) = gc[u];
    t.ggroup(i + k) = gg[u];
    t.gtype(i + k) = gt[u];
    t.glink(i + k) = gl[u];
  }
  if (i < j)
    for (i64 k = i + p; k <= j + p - 1; ++k) t.gammas(k) = gamma_missing;
  // Every structure sharing the block, and every other stored position in it, follows.
  for (i64 k = s; k <= t.nstruc; ++k)
    if (t.struc(struc_first, k) == j) t.struc(struc_first, k) = i;
  // Start rows already changed to i lie below j, outside the range moved here, so they are not
  // shifted twice.
  vst_move_positions(t, j, p, i);
}

}  // namespace tarvex
