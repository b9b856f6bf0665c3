// Bodies of the helpers declared in absorbed_support.hpp.
#include "absorbed_support.hpp"

namespace tarvex::test {

// Turns a dense system, indexed from 1 with the response as equation 1, into an assembled and
// absorbed one, and supplies the orders, random models and dense references to go with it. An
// order from fill_reducing_order or shuffled_order goes into absorb_system, which hands the
// caller's Absorbed_system to g5vxxail piece by piece, through pointers. Row 2 of an order gives
// the equation at each position. The fatal checks in absorb_system return from that helper alone,
// so a test must look at r.errh or r.nlagr itself before it reads the results.
void absorb_system(Absorbed_system& r, const Dense& c, i64 neqd, const Array2<i64>& order, i64 threads, i64 single,
                   i64* snode_positions) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  r.neq = n;
  r.neqd = neqd;
  r.as = assemble(c, neqd);
  r.eqorder = Array2<i64>::sized(2, n);
  for (i64 p = 1; p <= n; ++p) {
    r.eqorder(2, p) = order(2, p);
    r.eqorder(1, p) = 1;
  }
  r.coltop.allocate(1, n, 0);
  r.dpiv.allocate(1, n, 0.0);
  r.sol.allocate(1, n, 0.0);
  r.termss.allocate(1, 1, 0.0);
  r.termdf.allocate(1, 1, 0);
  g5vxxail(r.errh, G5vxxail_args{.NEQD = neqd, .NEQ = n, .nterm = 1, .iteration = 1, .threads = threads,
                                 .AIOPT61 = single, .xsmd = &r.as.xsmd, .store = &r.as.store, .factor = &r.factor,
                                 .symbolic = &r.symbolic, .eqorder = &r.eqorder,
                                 .coltop = &r.coltop, .dpiv = &r.dpiv, .AIOPT40 = &r.aiopt40, .nlagr = &r.nlagr,
                                 .logdet = &r.logdet, .termss = &r.termss, .termdf = &r.termdf, .nsing = &r.nsing,
                                 .sol = &r.sol, .status = &r.status, .snode_positions = snode_positions});
  ASSERT_FALSE(r.errh.terminate);
  ASSERT_EQ(r.nlagr, 0);
  // Pivots are held by position but the marks by equation: with equation 4 at position 3, dpiv(3)
  // == 0 sets singular[4]. The extra element lets equation numbers index directly.
  r.singular.assign(static_cast<std::size_t>(n + 1), 0);
  for (i64 p = 2; p <= n; ++p)
    if (r.dpiv(p) == 0.0) r.singular[static_cast<std::size_t>(r.eqorder(2, p))] = 1;
}

Array2<i64> fill_reducing_order(const Dense& c, i64 neqd) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  Assembled as = assemble(c, neqd);
  Array2<i64> o = Array2<i64>::sized(2, n);
  Error_handler errh;
  g5veorb(errh, as.store, o, G5veorb_args{.NEQD = neqd, .n = n, .ISORT = 2});
  // An ASSERT needs a void function, so a failed ordering is only recorded here and the order is
  // still returned.
  EXPECT_FALSE(errh.terminate);
  return o;
}

Array2<i64> shuffled_order(i64 n, i64 neqd, std::mt19937_64& gen) {
  Array2<i64> o = natural_order(n);
  std::vector<i64> sparse;
  // The dense equations 1..neqd keep their natural positions; only the later ones are shuffled.
  for (i64 e = neqd + 1; e <= n; ++e) sparse.push_back(e);
  std::shuffle(sparse.begin(), sparse.end(), gen);
  for (std::size_t k = 0; k < sparse.size(); ++k) {
    // Both directions are kept in step: with neqd = 2 and equation 5 drawn first, o(2, 3) = 5 and
    // o(1, 5) = 3.
    o(2, neqd + 1 + static_cast<i64>(k)) = sparse[k];
    o(1, sparse[k]) = neqd + 1 + static_cast<i64>(k);
  }
  return o;
}

Dense random_mixed_model(std::mt19937_64& gen, i64 nrec, const std::vector<i64>& fixed, const std::vector<i64>& random,
                         i64 ncov, double lambda, bool fixed_dense, i64& neqd_out) {
  i64 n = 1;
  std::vector<i64> first;
  // Stores each factor's first equation: sizes 3 and 4 after the response give 2 and 5, leaving n
  // = 8.
  for (i64 f : fixed) first.push_back((n += f) - f + 1);
  const i64 cov_first = n + 1;
  n += ncov;
  for (i64 r : random) first.push_back((n += r) - r + 1);
  Dense c = dense_zero(n);
  neqd_out = fixed_dense ? 1 + std::accumulate(fixed.begin(), fixed.end(), i64{0}) + ncov : 1;
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 r = 0; r < nrec; ++r) {
    std::vector<std::pair<i64, double>> row{{1, 10.0 + 2.0 * nd(gen)}};
    // Walks `first` in the order it was filled, fixed factors and then random ones; covariates
    // have no entry there.
    std::size_t ti = 0;
    for (i64 f : fixed) row.push_back({first[ti++] + std::uniform_int_distribution<i64>(0, f - 1)(gen), 1.0});
    for (i64 k = 0; k < ncov; ++k) row.push_back({cov_first + k, nd(gen)});
    for (i64 rl : random) row.push_back({first[ti++] + std::uniform_int_distribution<i64>(0, rl - 1)(gen), 1.0});
    for (auto [i, vi] : row)
      for (auto [j, vj] : row) c[i][j] += vi * vj;
  }
  std::size_t ti = fixed.size();
  for (i64 rl : random) {
    for (i64 k = 0; k < rl; ++k) c[first[ti] + k][first[ti] + k] += lambda;
    ++ti;
  }
  return c;
}

Mat nonsingular_inverse(const Dense& c, const std::vector<char>& singular) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  std::vector<i64> keep;
  for (i64 e = 2; e <= n; ++e)
    if (!singular[static_cast<std::size_t>(e)]) keep.push_back(e);
  const i64 k = static_cast<i64>(keep.size());
  Mat a(k, k);
  for (i64 i = 1; i <= k; ++i)
    for (i64 j = 1; j <= k; ++j) a(i, j) = c[keep[i - 1]][keep[j - 1]];
  const Mat ai = symmetric_pinv(a);
  Mat out(n, n);
  for (i64 i = 1; i <= k; ++i)
    for (i64 j = 1; j <= k; ++j) out(keep[i - 1], keep[j - 1]) = ai(i, j);
  return out;
}

Dense with_response(const Reml_result& r, double corner) {
  const i64 n = r.C.rows + 1;
  Dense c = dense_zero(n);
  c[1][1] = corner;
  for (i64 i = 1; i < n; ++i) {
    // The engine's equations lack the response, so each index moves up by one.
    c[i + 1][1] = c[1][i + 1] = r.rhs(i, 1);
    for (i64 j = 1; j < n; ++j) c[i + 1][j + 1] = r.C(i, j);
  }
  return c;
}

double response_quadratic(const Reml_model& m) {
  const Mat y = Mat::column(m.y);
  return quadratic(y, symmetric_pinv(m.R), y);
}

}  // namespace tarvex::test
