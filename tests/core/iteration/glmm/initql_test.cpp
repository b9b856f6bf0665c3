// Starting linear predictors from the response mean (closed forms of each
// link at the adjusted mean), link defaults, the description texts with
// their continuation lines, dispersion floor, and the refused cases.
#include "iteration/glmm/initql.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/iteration/glmm/glm_test_support.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "model_description/model_json_predicates.hpp"

namespace tarvex {
namespace {

using glm_test::messages;

// Holds the values that initql reads and writes through its in/out arguments, copied out so that a
// test can inspect them after the call. A field that initql leaves alone still has the value run
// put there.
struct Outcome {
  std::int64_t link;
  double start;
  double dispersion;
  double shape;
  bool counts;
};

// Makes one initql call with the mean and the few settings a test cares about. The trailing
// defaults stand for a plain call: unit total, dispersion and shape, no weights variable, no
// quadrature and no hierarchical settings. Failures are not returned here; they are seen in the
// handler.
Outcome run(Error_handler& errh, std::int64_t distbn, std::int64_t link, double mean, double total = 1.0,
            double dispersion = 1.0, double shape = 1.0, std::int64_t weight = 0, std::int64_t quad = 0,
            const Hglm_info* hglm = nullptr) {
  // The start of -999 is far from every expected value, so a call that never sets it cannot pass
  // by chance. The link, dispersion and shape go in as given and may come back replaced.
  Outcome o{link, -999.0, dispersion, shape, false};
  initql(errh, {.distbn = distbn,
                .link = o.link,
                .weight_variable = weight,
                .mean = mean,
                .total = total,
                .start = o.start,
                .dispersion = o.dispersion,
                .shape = o.shape,
                .quadrature_points = quad,
                .counts = o.counts,
                .hglm = hglm});
  return o;
}

// Needs p strictly between 0 and 1. For example 0.5 gives 0, and 0.3 gives ln(3/7), about -0.847.
double logit(double p) { return std::log(p / (1 - p)); }

// Each row makes one call and checks the link that comes back, the starting value and the first
// message. Rows named "default" or "other link" pass a link that the distribution does not take,
// so link_out differs from link_in.
TEST(Initql, StartingValuesAndLinkDefaults) {
  // The float literals widened to double are not the same numbers as the double literals: 0.1f is
  // about 0.1000000015. The comparison below allows about 1e-15, so expected values have to be
  // built from the single-precision constants.
  const double small = double(0.01f);
  // Expected in place of a mean below the small bound. The normal row with 0.005 starts at this
  // value and the Poisson row with 0.0 at its logarithm, while a mean exactly at the bound is
  // kept.
  const double raised = double(0.1f);
  // o = 0.2 + 0.6 m in single-precision constants.
  auto shrunk = [](double m) { return double(0.2f) + double(0.6f) * m; };
  struct Case {
    const char* name;
    std::int64_t distbn, link_in;
    double mean;
    std::int64_t link_out;
    double start;
    const char* description;
  };
  // Binomial means are shrunk before the link is applied: 0.3 becomes 0.38, whose logit is about
  // -0.490, and the probit start is that over 3.3, about -0.148. Multinomial means are not shrunk,
  // but 0.995 starts at 0. For the log odds link, ln(3/4) put into -1/(1-exp(-XB)) gives 3 again,
  // as 1/0.25-1 does for the last negative binomial link.
  const Case cases[] = {
      {"normal identity", family_gaussian, link_identity, 3.0, link_identity, 3.0, "Normal; Identity  Mu=XB, V=S2"},
      {"normal inverse", family_gaussian, link_inverse, 4.0, link_inverse, 0.25, "Normal; Inverse   Mu=1/XB, V=S2"},
      {"normal censored", family_gaussian, link_censored, 2.0, link_censored, 2.0, "Normal; Censored"},
      {"normal other link is log", family_gaussian, link_logit, 2.0, link_log, std::log(2.0),
       "Normal; Log   Mu=exp(XB), V=S2"},
      {"normal small mean", family_gaussian, link_identity, 0.005, link_identity, raised,
       "Normal; Identity  Mu=XB, V=S2"},
      {"binomial logit", family_binomial, link_logit, 0.5, link_logit, logit(shrunk(0.5)),
       "Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {"binomial logit 0.3", family_binomial, link_logit, 0.3, link_logit, logit(shrunk(0.3)),
       "Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {"binomial probit", family_binomial, link_probit, 0.3, link_probit, logit(shrunk(0.3)) / double(3.3f),
       "Binomial; Probit Mu=P=Normal Integral(XB)"},
      {"binomial cloglog", family_binomial, link_cloglog, 0.3, link_cloglog, std::log(-std::log(1 - shrunk(0.3))),
       "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))"},
      {"binomial identity", family_binomial, link_identity, 0.3, link_identity, shrunk(0.3),
       "Binomial; Identity Mu=P=XB"},
      {"binomial default", family_binomial, link_sqrt, 0.5, link_logit, logit(shrunk(0.5)),
       "Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {"poisson log", family_poisson, link_log, 2.5, link_log, std::log(2.5), "Poisson; Log   Mu=exp(XB) V=Mu"},
      {"poisson sqrt", family_poisson, link_sqrt, 2.25, link_sqrt, 1.5, "Poisson; Square root   Mu=(XB)^2   V=Mu"},
      {"poisson identity", family_poisson, link_identity, 2.5, link_identity, 2.5, "Poisson; Identity  Mu=XB  V=Mu"},
      {"poisson default small", family_poisson, link_probit, 0.0, link_log, std::log(raised),
       "Poisson; Log   Mu=exp(XB) V=Mu"},
      {"poisson at the small bound", family_poisson, link_identity, small, link_identity, small,
       "Poisson; Identity  Mu=XB  V=Mu"},
      {"gamma inverse", family_gamma, link_inverse, 2.0, link_inverse, 0.5, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA"},
      {"gamma log", family_gamma, link_log, 2.0, link_log, std::log(2.0), "Gamma; Log  Mu=exp(XB)=PHI/GAMMA"},
      {"gamma identity", family_gamma, link_identity, 2.0, link_identity, 2.0, "Gamma; Identity  Mu=XB=PHI/GAMMA"},
      {"gamma default", family_gamma, link_logit, 4.0, link_inverse, 0.25, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA"},
      {"negative binomial identity", family_negative_binomial, link_identity, 3.0, link_identity, 3.0,
       "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P"},
      {"negative binomial log", family_negative_binomial, link_log, 3.0, link_log, std::log(3.0),
       "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P"},
      {"negative binomial inverse", family_negative_binomial, link_inverse, 4.0, link_inverse, 0.25,
       "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P"},
      // Both give back the mean through their inverse links.
      {"negative binomial log odds", family_negative_binomial, link_log_odds, 3.0, link_log_odds,
       std::log(3.0 / 4.0), "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P"},
      {"negative binomial default", family_negative_binomial, link_logit, 3.0, link_inverse_minus_one, 0.25,
       "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P"},
      {"multinomial logit", family_multinomial, link_logit, 0.3, link_logit, logit(0.3),
       "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"},
      {"multinomial high mean", family_multinomial, link_logit, 0.995, link_logit, 0.0,
       "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"},
      {"multinomial probit", family_multinomial, link_probit, 0.3, link_probit, logit(0.3) / double(3.3f),
       "Cum. Multinomial; Probit P=Normal Integral(XB)"},
      {"multinomial cloglog", family_multinomial, link_cloglog, 0.3, link_cloglog, std::log(-std::log(0.7)),
       "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))"},
      {"multinomial identity", family_multinomial, link_identity, 0.3, link_identity, 0.3,
       "Cum. Multinomial; Identity P=XB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler for each row keeps message(1) and the terminate flag from carrying over
    // between rows.
    Error_handler errh;
    const Outcome o = run(errh, c.distbn, c.link_in, c.mean);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(o.link, c.link_out);
    // The tolerance is absolute up to a magnitude of 1 and relative above it, so a start of 3.0
    // may be off by 3e-15.
    EXPECT_NEAR(o.start, c.start, 1e-15 * std::max(1.0, std::abs(c.start)));
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_note);
    EXPECT_EQ(errh.message(1).message, std::string("distribution and link: ") + c.description);
    EXPECT_EQ(errh.message(1).routine, "INIQL");
    // Several rows outside the binomial family have a mean above the total of 1, such as 4.0, so
    // this also shows that a large mean alone does not mark counts.
    EXPECT_FALSE(o.counts);
  }
}

// The first message is the description checked in the test above; this one covers what follows it.
// The expected lines leave that first message out, hence the offset of one in the comparisons.
TEST(Initql, ContinuationLines) {
  struct Case {
    const char* name;
    std::int64_t distbn;
    std::int64_t weight, quad;
    double dispersion;
    std::vector<std::string> lines;
    double dispersion_after;
  };
  // The dispersion rows bracket two rules. 0.02 is raised to the single-precision 0.1 and
  // reported, and a factor close to one is used but not reported: 1.0004 gives no line, 1.0006
  // does.
  const Case cases[] = {
      {"binomial variance line", family_binomial, 0, 0, 1.0, {"V=Mu(1-Mu)/N"}, 1.0},
      {"gamma variance line", family_gamma, 0, 0, 1.0, {"V=Mu^2/PHI/N=PHI/N/Gamma^2"}, 1.0},
      {"negative binomial variance line", family_negative_binomial, 0, 0, 1.0, {"V=Mu(1+Mu/PHI)=PHI(1-P)/P^2"}, 1.0},
      {"poisson has none", family_poisson, 0, 0, 1.0, {}, 1.0},
      {"weights, quadrature, dispersion", family_poisson, 4, 7, 2.5,
       {"using weights from variable: 4", "using 7 point Quadrature", "using Overdispersion factor of 2.5000"}, 2.5},
      {"dispersion raised", family_poisson, 0, 0, 0.02, {"using Overdispersion factor of 0.1000"}, double(0.1f)},
      {"dispersion near one is not reported", family_poisson, 0, 0, 1.0004, {}, 1.0004},
      {"dispersion reported to four decimals", family_poisson, 0, 0, 1.0006, {"using Overdispersion factor of 1.0006"},
       1.0006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    // Both choices are links that the distributions here keep as given, so no fallback takes part.
    // The mean of 0.4 in the call is also a valid proportion for the binomial rows.
    const std::int64_t link = c.distbn == family_binomial ? link_logit : link_log;
    const Outcome o = run(errh, c.distbn, link, 0.4, 1.0, c.dispersion, 1.0, c.weight, c.quad);
    const auto m = messages(errh);
    // Stops before the indexing below could run past the end, and also catches extra lines, which
    // matters for the rows that expect none.
    ASSERT_EQ(m.size(), c.lines.size() + 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(m[i + 1].first, etype_continuation);
      EXPECT_EQ(m[i + 1].second, c.lines[i]);
    }
    // Exact equality works because the factor comes back either untouched or as the widened float
    // constant.
    EXPECT_EQ(o.dispersion, c.dispersion_after);
  }
}

TEST(Initql, BinomialCountsAndShapes) {
  // A mean of one half starts at a logit of 0 up to the single-precision
  // constants of the shrinkage (0.2 + 0.6 m = 0.5 + 1.5e-8).
  {
    Error_handler errh;
    EXPECT_NEAR(run(errh, family_binomial, link_logit, 0.5).start, 0.0, 1e-7);
  }
  {
    Error_handler errh;
    // A mean of 3 with a total of 10 is taken as counts: 3/10 = 0.3, shrunk to 0.38, with a logit
    // of about -0.490. The flag tells the caller that this conversion took place.
    const Outcome o = run(errh, family_binomial, link_logit, 3.0, 10.0);
    EXPECT_TRUE(o.counts);
    EXPECT_NEAR(o.start, logit(double(0.2f) + double(0.6f) * 0.3), 1e-15);
  }
  // For these three families a negative shape is replaced by 1, while a positive one such as 2.5
  // is left as it is.
  for (std::int64_t distbn : {family_gaussian, family_gamma, family_negative_binomial}) {
    SCOPED_TRACE(distbn);
    Error_handler errh;
    const Outcome o = run(errh, distbn, link_log, 2.0, 1.0, 1.0, -3.0);
    EXPECT_EQ(o.shape, 1.0);
    const Outcome kept = run(errh, distbn, link_log, 2.0, 1.0, 1.0, 2.5);
    EXPECT_EQ(kept.shape, 2.5);
  }
}

// A refusal does not throw: initql returns, and the handler's terminate flag and last message tell
// what happened.
TEST(Initql, RefusedCases) {
  {
    Error_handler errh;
    run(errh, 6, link_identity, 1.0);
    EXPECT_TRUE(errh.terminate);
    // The distribution is refused before any description is noted, so the error is the only
    // message. The later blocks read the last message instead and do not depend on how many came
    // before it.
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_internal);
    EXPECT_EQ(errh.message(1).message, "unexpected distribution, distbn = 6");
  }
  {
    Hglm_info h;
    // It is the nonzero section count that causes the refusal, not the pointer being set, as the
    // next block shows.
    h.NHSECT = 2;
    Error_handler errh;
    run(errh, family_poisson, link_log, 1.0, 1.0, 1.0, 1.0, 0, 0, &h);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
    EXPECT_EQ(errh.message(errh.count).message, "HGLM models not supported");
  }
  {
    Hglm_info h;  // no hierarchical sections: accepted
    Error_handler errh;
    run(errh, family_poisson, link_log, 1.0, 1.0, 1.0, 1.0, 0, 0, &h);
    EXPECT_FALSE(errh.terminate);
  }
  // Counts with a total of zero cannot be turned into a proportion.
  {
    Error_handler errh;
    const Outcome o = run(errh, family_binomial, link_logit, 3.0, 0.0);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).message, "invalid binomial total 0 for a mean of counts 3");
    // The flag keeps the false that run gave it, so a refused call does not claim that counts were
    // converted.
    EXPECT_FALSE(o.counts);
  }
}

}  // namespace
}  // namespace tarvex
