// The device program extended by a probe kernel that runs the conditioning stages: a test program
// includes the one device translation unit rather than linking the library.
#include "diffusion.cu"

#include "conditioning_probe.h"
#include "network/conditioning.cuh"

__global__ void k_conditioning(float sigma) {
  Run run;
  conditioning(run, sigma);
}
MK_EXPOSE_KERNEL(k_conditioning);
