// The noise levels of one sampling step, recomputed by every stage that needs them from the
// schedule and the sampler parameters instead of being carried between stages.
#pragma once

#include <cmath>

#include "platform.cuh"
#include "sampler/vec3.cuh"
#include "tarnvik/kp.h"

namespace mk {

// The six floats of `sampler_params` (element 4 is the host's copy of the flags).
struct SamplerParams {
  float gamma_0, gamma_min, noise_scale, step_scale, flags_copy, churn_gamma;
};
MK_HOST_DEVICE SamplerParams read_sampler_params(const float* p) { return {p[0], p[1], p[2], p[3], p[4], p[5]}; }

struct StepLevels {
  float t_cur, t_next, gamma, t_hat;
};

// Churn: the windowed rule under FLAG_SECOND_ORDER, otherwise churn while t_next > gamma_min.
// Every comparison is false for a NaN level, which therefore gets no churn.
MK_HOST_DEVICE StepLevels step_levels(float t_cur, float t_next, const SamplerParams& p, int flags) {
  float gamma;
  if (flags & FLAG_SECOND_ORDER)
    gamma = t_cur >= 0.0004f && t_cur <= 80.0f ? p.churn_gamma : 0.0f;
  else
    gamma = t_next > p.gamma_min ? p.gamma_0 : 0.0f;
  return {t_cur, t_next, gamma, t_cur * (gamma + 1.0f)};
}

// Standard deviation of the noise that raises the level from t_cur to t_hat; under
// FLAG_SECOND_ORDER the variance has a floor of 1e-6.
MK_HOST_DEVICE float noise_std(const StepLevels& l, const SamplerParams& p, int flags) {
  const float least = flags & FLAG_SECOND_ORDER ? 1e-6f : 0.0f;
  return p.noise_scale * sqrtf(at_least(l.t_hat * l.t_hat - l.t_cur * l.t_cur, least));
}

}  // namespace mk
