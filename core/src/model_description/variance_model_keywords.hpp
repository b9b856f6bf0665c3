// The variance-model keywords of the model line ("ar1(row)", "us(site)",
// "xfa2(site)", ...) and the structure codes they stand for. The code is
// what a variance-model factor carries in INTER(2) and what the structure
// set-up turns into a variance class and its parameters. Both model readers
// (the text line and the JSON form) look keywords up here, longest first, so
// that "arma" is not read as "ar" and "facv" not as "fa". Header only: the
// readers sit below the structure set-up and need nothing else from it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex {

// Structure codes of variance functions (INTER(2) of a code -40 factor).
inline constexpr std::int64_t scode_iden = 0, scode_ar = 1, scode_ma = 2, scode_arma = 3, scode_coru = 4,
                              scode_corb = 5, scode_corg = 6, scode_own = 7, scode_sar = 8, scode_euc = 9,
                              scode_exp = 10, scode_gau = 11, scode_iexp = 12, scode_igau = 13, scode_ieuc = 14,
                              scode_sph = 15, scode_aexp = 16, scode_agau = 17, scode_lin = 18, scode_lvr = 19,
                              scode_ainv = 20, scode_giv = 21, scode_cir = 22, scode_mat = 23, scode_diag = 24,
                              scode_us = 25, scode_fa = 26, scode_chol = 27, scode_ante = 28, scode_facv = 29,
                              scode_rrnk = 30, scode_xfa = 31;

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

}  // namespace tarvex
