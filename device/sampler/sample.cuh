// The runs of the sampler: a single denoiser evaluation written out as denoised coordinates.
#pragma once

#include "frame.cuh"
#include "network/denoise.cuh"
#include "params.cuh"
#include "sampler/denoised.cuh"
#include "sampler/stage.cuh"
#include "sampler/vec3.cuh"

namespace mk {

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
