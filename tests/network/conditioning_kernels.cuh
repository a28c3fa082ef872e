// A probe kernel that runs the conditioning pieces as nine stages of their own, so each buffer
// can be checked without the atom encoder that hosts them in a denoiser call.
#pragma once

#include "conditioning_kernels.h"
#include "network/conditioning.cuh"

__global__ void k_conditioning(float sigma) {
  Run run;
  stage(run, Kind::SC, [&](Deal& d) { noise_vector(d, sigma); });
  stage(run, Kind::SC, [&](Deal& d) { sc_layernorm(d, 0, true); });
  stage(run, Kind::SC_GEMM, [&](Deal& d) { sc_transition_up(d, 0); });
  stage(run, Kind::SC_GEMM, [&](Deal& d) { sc_transition_down(d, 0); });
  stage(run, Kind::SC, [&](Deal& d) { sc_layernorm(d, 1, false); });
  stage(run, Kind::SC_GEMM, [&](Deal& d) { sc_transition_up(d, 1); });
  stage(run, Kind::SC_GEMM, [&](Deal& d) { sc_transition_down(d, 1); });
  stage(run, Kind::SC, [&](Deal& d) { sc_prep(d); });
  stage(run, Kind::MODS, [&](Deal& d) { sc_modulations(d); });
}
MK_EXPOSE_KERNEL(k_conditioning);
