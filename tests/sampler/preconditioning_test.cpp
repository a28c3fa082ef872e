// The preconditioning scalars and the noise levels of a step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sampler/levels.cuh"
#include "sampler/precondition.cuh"

namespace {

TEST(Preconditioning, ScalarsAtTheDocumentedLevels) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    float sigma;
    double c_in, c_skip, c_out, c_noise;
  } cases[] = {
      {0.0f, 1.0 / 16, 1.0, 0.0, -inf},
      {16.0f, 1.0 / (16 * std::sqrt(2.0)), 0.5, 16 / std::sqrt(2.0), 0.0},
      {80.0f, 1 / std::sqrt(6656.0), 256 / 6656.0, 1280 / std::sqrt(6656.0), 0.25 * std::log(5.0)},
      {0.002f, 1 / std::sqrt(256.000004), 256 / 256.000004, 0.032 / std::sqrt(256.000004), 0.25 * std::log(0.002 / 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sigma);
    EXPECT_NEAR(mk::c_in(c.sigma), c.c_in, 1e-6 * c.c_in);
    EXPECT_NEAR(mk::c_skip(c.sigma), c.c_skip, 1e-6 * c.c_skip);
    EXPECT_NEAR(mk::c_out(c.sigma), c.c_out, 1e-6 * c.c_out);
    if (std::isinf(c.c_noise))
      EXPECT_EQ(mk::c_noise(c.sigma), -std::numeric_limits<float>::infinity());
    else
      EXPECT_NEAR(mk::c_noise(c.sigma), c.c_noise, 1e-6 * (1 + std::fabs(c.c_noise)));
  }
}

TEST(StepLevels, ChurnRulesAndInjectedNoise) {
  constexpr int second = mk::FLAG_SECOND_ORDER;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int flags;
    float t_cur, t_next, gamma_0, gamma_min, churn;
    float gamma, t_hat;
    double noise_sd;  // for noise_scale 1
  } cases[] = {
      {"default churns while t_next > gamma_min", 0, 80, 40, 0.8f, 1, 0.3f, 0.8f, 144, std::sqrt(144.0 * 144 - 6400)},
      {"default stops at t_next = gamma_min", 0, 80, 1, 0.8f, 1, 0.3f, 0, 80, 0},
      {"default with a NaN level", 0, 80, nan, 0.8f, 1, 0.3f, 0, 80, 0},
      {"window includes 80", second, 80, 40, 0.8f, 1, 0.3f, 0.3f, 104, std::sqrt(104.0 * 104 - 6400)},
      {"window excludes 81; noise floor", second, 81, 40, 0.8f, 1, 0.3f, 0, 81, 1e-3},
      {"window includes 0.0004; variance below the floor", second, 0.0004f, 0, 0.8f, 1, 0.3f, 0.3f, 0.0004f * 1.3f,
       1e-3},
      {"window excludes 0.0003", second, 0.0003f, 0, 0.8f, 1, 0.3f, 0, 0.0003f, 1e-3},
      {"window with a NaN level", second, nan, 40, 0.8f, 1, 0.3f, 0, nan, nan},
      {"both update flags take the window", second | mk::FLAG_REALIGN, 80, 0.5f, 0.8f, 1, 0.3f, 0.3f, 104,
       std::sqrt(104.0 * 104 - 6400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const mk::SamplerParams p{c.gamma_0, c.gamma_min, 2.0f, 1.5f, 0.0f, c.churn};
    const mk::StepLevels l = mk::step_levels(c.t_cur, c.t_next, p, c.flags);
    EXPECT_EQ(l.gamma, c.gamma);
    if (std::isnan(c.t_hat)) {
      EXPECT_TRUE(std::isnan(l.t_hat));
      EXPECT_TRUE(std::isnan(mk::noise_std(l, p, c.flags))) << "invalid levels reach the outputs";
      continue;
    }
    EXPECT_FLOAT_EQ(l.t_hat, c.t_hat);
    EXPECT_NEAR(mk::noise_std(l, p, c.flags), 2 * c.noise_sd, 2e-6 * (1 + c.noise_sd)) << "noise_scale 2";
  }
}

}  // namespace
