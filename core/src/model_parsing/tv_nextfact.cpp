// tv_nextfact: the derived factor of one function term read from text. The
// caller (tv_pickds) has written the term's name and any column or argument row
// and FACONST values into row NFACT + 1; the row is appended and completed
// from the function code and the base factor. A base that does not fit the
// code raises the failure flag (the row stays appended); the checks of known
// matrices, at() levels and the one-column functions add their messages and
// leave the factor in place.
#include <algorithm>
#include <cmath>

#include "model_description/model_json_predicates.hpp"
#include "model_description/function_factor_rules.hpp"
#include "model_parsing/text_model.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

std::string trimmed(const Factor_tables& t, std::int64_t f) { return std::string(without_trailing_blanks(t.facnam.a(f))); }

// "!REN" in the line renames a new mbf() factor: the word after it becomes the
// name, and the row after it is named "mbf(" + word for later lookups.
void rename_mbf(Error_handler& errh, const Communication& comm, Factor_tables& t, Tv_nextfact_args& a) {
  if (a.line == nullptr) return;
  std::string& line = *a.line;
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(a.line_length, static_cast<std::int64_t>(line.size())));
  const std::size_t q = line.substr(0, n).find("!REN");
  if (q == std::string::npos) return;
  if (!is_model_fun(comm, t.facnam.a(t.nfact), "mbf")) return;
  std::size_t i = q;
  while (i < n && line[i] != ' ') line[i++] = ' ';
  while (i < n && line[i] == ' ') ++i;
  const std::size_t w0 = i;
  while (i < n && line[i] != ' ') ++i;
  const std::string word = line.substr(w0, i - w0);
  if (word.empty()) return;
  std::string name = word;
  name.resize(static_cast<std::size_t>(t.facnam.width), ' ');
  t.facnam.a.set(t.nfact, name);
  reallocate_factor_information(errh, t.nfact + 1, t);
  if (errh.terminate) return;
  std::string next = "mbf(" + word;
  next.resize(static_cast<std::size_t>(t.facnam.width), ' ');
  t.facnam.a.set(t.nfact + 1, next);
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(w0), line.begin() + static_cast<std::ptrdiff_t>(i), ' ');
}

void known_matrix_order(Error_handler& errh, Factor_tables& t, std::int64_t nf, std::int64_t q, const Ainv_mtxs* known) {
  t.inter(inter_argument, nf) = q + 1;
  const std::int64_t p = q + 2;
  const std::string name = trimmed(t, nf);
  if (known == nullptr || known->mused < p || p > known->m.ubound()) {
    eht_add(errh, "unexpected array sizes for GRM structure for model term " + name, etype_internal);
    return;
  }
  const std::int64_t w = known->m(p).nrow;
  const std::int64_t n = t.flevel(nf);
  if (w == 0) {
    eht_add(errh, "GRM structure not defined for model term " + name, etype_warning);
  } else if (w < n) {
    eht_add(errh, "GRM structure is smaller than model factor for term " + name, etype_warning);
  } else if (w > n) {
    if (n > 2) eht_add(errh, "GRM structure seems larger than model factor for term " + name, etype_notice);
    t.flevel(nf) = w;
  }
}

}  // namespace

void tv_nextfact(Error_handler& errh, const Communication& comm, Factor_tables& t, Tv_nextfact_args& a) {
  Frame frame(errh, "TV_NEXTFACT");
  a.failed = 0;
  const std::int64_t l = a.l;
  if (l < 1 || l > t.nfact) {
    eht_add(errh, "base factor " + std::to_string(l) + " is no factor", etype_internal);
    return;
  }
  reallocate_factor_information(errh, t.nfact + 1, t, {.faconst = true, .facflg = false});
  if (errh.terminate) return;
  const std::int64_t nf = ++t.nfact;
  const std::int64_t u = a.u;
  const std::int64_t fl = t.flevel(l);
  const std::int64_t nl = t.nlev(l);
  const std::int64_t prepared_argument = t.inter(inter_argument, nf);
  t.flevel(nf) = u;
  t.nlev(nf) = nl;
  t.inter(inter_code, nf) = u;
  auto col = [&] { t.inter(inter_column, nf) = t.inter(inter_column, l); };
  const std::string name = std::string(t.facnam.a(nf));

  switch (u) {
    case fcode_interaction:
      if (a.r < 1 || a.r >= nf) {
        a.failed = 1;
        return;
      }
      t.flevel(nf) = fl * t.flevel(a.r);
      t.nlev(nf) = 0;
      t.inter(inter_left, nf) = l;
      t.inter(inter_right, nf) = a.r;
      t.inter(inter_left_levels, nf) = fl;
      t.inter(inter_right_levels, nf) = t.flevel(a.r);
      break;
    case 1:
    case -10:  // lin(), dev()
      function_factor::lin(t, nf, l);
      t.faconst(nf) = a.v;
      break;
    case -1:
    case -29:  // con(), hel()
      function_factor::contrast(t, nf, l, u);
      break;
    case fcode_known_matrix:
      t.flevel(nf) = fl;
      t.inter(inter_code, nf) = fcode_known_matrix;
      t.inter(inter_link, nf) = t.inter(inter_link, l);
      col();
      if (prepared_argument > 0) known_matrix_order(errh, t, nf, prepared_argument, a.known);
      break;
    case -9:  // uni()
      t.flevel(nf) = a.s;
      t.nlev(nf) = 1;
      col();
      break;
    case -11:  // xfa()
      function_factor::xfa(t, nf, l, a.r);
      break;
    case fcode_and:
      function_factor::and_term(t, nf, l);
      break;
    case fcode_at: {
      t.flevel(nf) = 1;
      t.inter(inter_link, nf) = fl;
      col();
      const std::int64_t level = t.inter(inter_argument, nf);
      if (nl == 1 && (level < 0 || (fl > 2 && fl < level))) {
        eht_add(errh, "check definition for model term " + name + " " + std::to_string(level) + " is outside [0, " +
                          std::to_string(fl),
                etype_warning);
      }
      break;
    }
    case -16: case -17: case -18: case -19: case -20: case -21: case -22: case -23: {
      if (function_factor::comparison(t, nf, l)) {
        eht_add(errh, "check definition for model term " + name, etype_warning);
      }
      if ((u == -16 || u == -17) && t.faconst(nf) == 0.0) t.faconst(nf) = 1.0;
      // "ge(" and "le(" move the cut-off by a hair so that ties fall the other way.
      const std::size_t e = name.find("e(");
      const double p = e == std::string::npos ? 0.0 : static_cast<double>(e + 1);
      if (u == -22) t.faconst(nf) -= p * 1e-10;
      if (u == -23) t.faconst(nf) += p * 1e-10;
      break;
    }
    case -26:  // qtl()
      function_factor::qtl(t, nf, l);
      t.faconst(nf) = a.v;
      break;
    case fcode_subset:  // column r of a grouped variable
      t.flevel(nf) = nl == 0 ? 0 : (nl == -1 ? -fl : fl / nl);
      t.inter(inter_link, nf) = 0;
      col();
      t.inter(inter_argument, nf) = a.r;
      if (a.r < 1 || a.r > nl) a.failed = 1;
      break;
    case -30:  // pow()
      function_factor::pow(t, nf, l);
      if (a.third_argument) {
        t.faconst(nf) = a.v;
      } else {
        t.faconst(nf) = 0.0;
        a.v = 0.0;
      }
      break;
    case -32: {  // vec(), vecp(), vect()
      t.nlev(nf) = 0;
      t.inter(inter_link, nf) = fl;
      col();
      if (nl != 0 && fl % nl == 0) {
        if (is_model_fun(comm, name, "vec", "p")) {
          t.flevel(nf) = a.ntrait;
        } else {
          t.flevel(nf) = nl == -1 ? -fl : fl / nl;
        }
      } else {
        eht_add(errh, "invalid argument for " + trimmed(t, nf) + ", " + trimmed(t, l) + " does not contain " +
                          std::to_string(a.ntrait) + " variables",
                etype_error);
      }
      break;
    }
    case -36:  // abs()
      function_factor::abs_term(t, nf, l);
      break;
    case -38:  // grr(), snp()
      function_factor::single_column(t, nf, l);
      break;
    case -3: case -5: case -7: case -13: case -24: case -31: case fcode_fam:
      col();
      if (a.s > 0) t.inter(inter_link, nf) = a.s;
      if (nl == 0) {
        if (t.inter(inter_code, l) != fcode_trait) {
          a.failed = 1;
          return;
        }
        t.inter(inter_column, nf) = -(l + 1);
      }
      if (u == -24) rename_mbf(errh, comm, t, a);
      if (u == fcode_spline) eht_add(errh, "NOT EXPECTING TO HANDLE SPLINES HERE ANYMORE", etype_internal);
      break;
    default:
      col();
      break;
  }
}

}  // namespace tarvex
