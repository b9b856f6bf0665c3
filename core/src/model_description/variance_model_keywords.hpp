// The variance-model keywords of the model line ("ar1(row)", "us(site)",
// "xfa2(site)", ...) and the structure codes they stand for. The code is
// what a variance-model factor carries in inter_structure_code and what the structure
// set-up turns into a variance class and its parameters. Both model readers
// (the text line and the JSON form) look keywords up here, longest first, so
// that "arma" is not read as "ar" and "facv" not as "fa", and ask the code's
// reading row how its call becomes a factor. Header only: the readers sit
// below the structure set-up, whose row of the same code
// (variance_structures/variance_models.hpp) holds the model's class and
// parameters.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex {

// Structure codes of variance functions (the inter_structure_code row of a code -40 factor).
inline constexpr std::int64_t scode_iden = 0, scode_ar = 1, scode_ma = 2, scode_arma = 3, scode_coru = 4,
                              scode_corb = 5, scode_corg = 6, scode_own = 7, scode_sar = 8, scode_euc = 9,
                              scode_exp = 10, scode_gau = 11, scode_iexp = 12, scode_igau = 13, scode_ieuc = 14,
                              scode_sph = 15, scode_aexp = 16, scode_agau = 17, scode_lin = 18, scode_lvr = 19,
                              scode_ainv = 20, scode_giv = 21, scode_cir = 22, scode_mat = 23, scode_diag = 24,
                              scode_us = 25, scode_fa = 26, scode_chol = 27, scode_ante = 28, scode_facv = 29,
                              scode_rrnk = 30, scode_xfa = 31;
// The last structure code; the codes run from scode_iden to it and index the rows.
inline constexpr std::int64_t scode_last = scode_xfa;

struct Variance_keyword {
  std::string_view letters;
  std::int64_t code;  // structure code
};

// Longest first, so that "arma" wins over "ar" and "facv" over "fa". Several
// keywords may name one model ("giv"/"grm", "ainv"/"nrm"/"ped", "us"/"mthr",
// "xfa"/"rr").
inline constexpr std::array<Variance_keyword, 36> variance_keywords = {{
    {"arma", scode_arma}, {"coru", scode_coru}, {"corb", scode_corb}, {"corg", scode_corg},
    {"iexp", scode_iexp}, {"igau", scode_igau}, {"ieuc", scode_ieuc}, {"aexp", scode_aexp},
    {"agau", scode_agau}, {"ainv", scode_ainv}, {"diag", scode_diag}, {"chol", scode_chol},
    {"ante", scode_ante}, {"facv", scode_facv}, {"mthr", scode_us},   {"own", scode_own},
    {"sar", scode_sar},   {"euc", scode_euc},   {"exp", scode_exp},   {"gau", scode_gau},
    {"sph", scode_sph},   {"lin", scode_lin},   {"lvr", scode_lvr},   {"giv", scode_giv},
    {"grm", scode_giv},   {"cir", scode_cir},   {"mat", scode_mat},   {"xfa", scode_xfa},
    {"nrm", scode_ainv},  {"ped", scode_ainv},  {"id", scode_iden},   {"ar", scode_ar},
    {"ma", scode_ma},     {"us", scode_us},     {"fa", scode_fa},     {"rr", scode_xfa},
}};

// The first keyword in table order that begins `name`; nullptr when none does.
constexpr const Variance_keyword* first_variance_keyword(std::string_view name) {
  for (const Variance_keyword& k : variance_keywords)
    if (name.substr(0, k.letters.size()) == k.letters) return &k;
  return nullptr;
}

// How a model reader forms the factor of a variance-model call.
enum class Model_reading {
  structure,     // a variance-model factor on its argument
  pedigree,      // the argument's own relationship inverse: the argument must be a pedigree factor
  known_matrix,  // a matrix of the known-matrix store, chosen by the order
};

// What the model readers need to know of a structure code.
struct Variance_model_reading {
  std::int64_t code;
  Model_reading reading;
  // The extended factor-analytic form: the order adds as many levels (the
  // factors), and with no number for its order the call is read on a
  // design of its own.
  bool extended_form;
  // Written without an order, the model is of order 1.
  bool unordered_is_order_one;
};

namespace variance_model_reading_detail {
using M = Model_reading;
inline constexpr std::array<Variance_model_reading, scode_last + 1> rows = {{
    {scode_iden, M::structure, false, false},  {scode_ar, M::structure, false, false},
    {scode_ma, M::structure, false, false},    {scode_arma, M::structure, false, false},
    {scode_coru, M::structure, false, false},  {scode_corb, M::structure, false, false},
    {scode_corg, M::structure, false, false},  {scode_own, M::structure, false, false},
    {scode_sar, M::structure, false, false},   {scode_euc, M::structure, false, false},
    {scode_exp, M::structure, false, false},   {scode_gau, M::structure, false, false},
    {scode_iexp, M::structure, false, false},  {scode_igau, M::structure, false, false},
    {scode_ieuc, M::structure, false, false},  {scode_sph, M::structure, false, false},
    {scode_aexp, M::structure, false, false},  {scode_agau, M::structure, false, false},
    {scode_lin, M::structure, false, false},   {scode_lvr, M::structure, false, false},
    {scode_ainv, M::pedigree, false, false},   {scode_giv, M::known_matrix, false, false},
    {scode_cir, M::structure, false, false},   {scode_mat, M::structure, false, false},
    {scode_diag, M::structure, false, false},  {scode_us, M::structure, false, false},
    {scode_fa, M::structure, false, true},     {scode_chol, M::structure, false, true},
    {scode_ante, M::structure, false, true},   {scode_facv, M::structure, false, true},
    {scode_rrnk, M::structure, false, false},  {scode_xfa, M::structure, true, false},
}};

constexpr bool in_code_order() {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].code != static_cast<std::int64_t>(i)) return false;
  return true;
}
static_assert(in_code_order(), "one reading row per structure code, in code order");

// A code no keyword gives is read as a plain structure.
inline constexpr Variance_model_reading unknown = {-1, M::structure, false, false};
}  // namespace variance_model_reading_detail

// The reading row of structure code `code` (every code has one).
constexpr const Variance_model_reading& variance_model_reading(std::int64_t code) {
  using variance_model_reading_detail::rows;
  const auto row = static_cast<std::size_t>(code);  // a negative code wraps beyond the rows
  return row < rows.size() ? rows[row] : variance_model_reading_detail::unknown;
}

}  // namespace tarvex
