// The runs of the sampler: the step loop that walks noise down the caller's schedule, and a
// single denoiser evaluation written out as denoised coordinates.
#pragma once

#include "frame.cuh"
#include "network/denoise.cuh"
#include "params.cuh"
#include "sampler/denoised.cuh"
#include "sampler/positions.cuh"
#include "sampler/stage.cuh"
#include "sampler/vec3.cuh"

namespace mk {

// Steps 1..steps: recentre, move rigidly and inject noise up to t̂, evaluate the network at t̂,
// then update POS by the scheme the flags choose (realigned first order, predictor-corrector
// with a second evaluation at t_next, or first order).
MK_DEVICE void sample(Run& run) {
  const int flags = c_kp.flags;
  for (int step = 1; step <= c_kp.steps && run.go; ++step) {
    stage(run, Kind::AUG, [&](Deal& d) { positions_centre(d); });
    stage(run, Kind::AUG, [&](Deal& d) { positions_augment(d, step); });
    denoise(run, step_levels(step).t_hat);
    if (flags & FLAG_REALIGN) {
      stage(run, Kind::POS, [&](Deal& d) { positions_realign(d, step); });
      stage(run, Kind::POS, [&](Deal& d) { positions_update(d, step, Update::ALIGNED); });
    } else if (flags & FLAG_SECOND_ORDER) {
      stage(run, Kind::POS, [&](Deal& d) { positions_update(d, step, Update::PREDICT); });
      denoise(run, step_levels(step).t_next);
      stage(run, Kind::POS, [&](Deal& d) { positions_update(d, step, Update::CORRECT); });
    } else {
      stage(run, Kind::POS, [&](Deal& d) { positions_update(d, step, Update::EULER); });
    }
  }
}

// OUT = the denoised estimate at sigma of every grid slot of every sample.
MK_STAGE void denoised_output(Deal& deal, float sigma) {
  each_slot_chunk(deal, [&](int s, int chunk) {
    each_owned_slot(chunk, [&](int slot) { store3(slot_triple(c_kp.out_buf, s, slot), denoised_position(s, slot, sigma)); });
  });
}

// One denoiser evaluation at KP sigma on the uploaded XN, written out as coordinates.
MK_DEVICE void denoise_once(Run& run) {
  const float sigma = c_kp.sigma;
  denoise(run, sigma);
  if (run.go) stage(run, Kind::POS, [&](Deal& d) { denoised_output(d, sigma); });
}

}  // namespace mk
