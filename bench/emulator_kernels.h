#pragma once

#include <cuda_runtime_api.h>

__global__ void b_cta_barriers(int n);
__global__ void b_warp_barriers(int n);
__global__ void b_shfl(int n, unsigned* sink);
__global__ void b_mma(int n, float* sink);
__global__ void b_grid_barriers(int n);
