// Shared pieces of the GLM tests: one aiglms call with all its in/out values
// held in a record, and the texts and types of a handler's messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"
#include "iteration/glmm/aiglms.hpp"

namespace tarvex::glm_test {

struct Call {
  std::int64_t distbn;
  std::int64_t link;
  double eta;
  double y;
  double c = 1.0;
  double phi = 1.0;
  double shape = 1.0;
  double censor = 0.0;
  double floor = 0.1;
  // out
  double mu = 0.0;
  double dmu = 0.0;
  double w = 0.0;
  double half_deviance = 0.0;
  std::int64_t low = 0;
  std::int64_t high = 0;
  double low_sum = 0.0;
  double high_sum = 0.0;

  void run(Error_handler& errh) {
    Array2<double> wt = Array2<double>::sized(1, 1);
    Glm_threshold_memory memory;
    aiglms(errh, {.distbn = distbn,
                  .link = link,
                  .eta = eta,
                  .wt = wt,
                  .phi = phi,
                  .half_deviance = half_deviance,
                  .shape = shape,
                  .censor = censor,
                  .dmu = dmu,
                  .mu = mu,
                  .c = c,
                  .poisson_floor = floor,
                  .high_count = high,
                  .low_count = low,
                  .memory = memory,
                  .high_sum = high_sum,
                  .low_sum = low_sum,
                  .y = y});
    w = wt(1, 1);
  }
};

std::vector<std::pair<std::int64_t, std::string>> messages(const Error_handler& errh);

}  // namespace tarvex::glm_test
