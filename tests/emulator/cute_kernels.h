#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

// A 32x32x32 bf16 GEMM written with CuTe through the platform's atoms: 16-byte async copies into
// a 2-3-3 swizzled shared tile, four-matrix ldmatrix into fragments, a 2x2-warp tiled MMA.
// a: M x K, b: N x K (both row-major bf16), c: M x N float.
__global__ void k_cute_gemm(const uint16_t* a, const uint16_t* b, float* c);
