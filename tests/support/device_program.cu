// The device program extended by every test's probe kernels. The test programs link this one
// object instead of each compiling the device translation unit again.
#include "diffusion.cu"

#include "../attention/atom_kernels.cuh"
#include "../attention/token_kernels.cuh"
#include "../host/frame_kernels.cuh"
#include "../network/atom_block_kernels.cuh"
#include "../network/conditioning_kernels.cuh"
#include "../sampler/stage_kernels.cuh"
