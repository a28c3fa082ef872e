#include "emulator_kernels.h"

#include "grid_barrier.cuh"
#include "platform.cuh"

using namespace mk;

__global__ void b_cta_barriers(int n) {
  for (int i = 0; i < n; ++i) gpu::sync_cta();
}
MK_EXPOSE_KERNEL(b_cta_barriers);

__global__ void b_warp_barriers(int n) {
  for (int i = 0; i < n; ++i) gpu::sync_warp();
}
MK_EXPOSE_KERNEL(b_warp_barriers);

__global__ void b_shfl(int n, unsigned* sink) {
  unsigned v = unsigned(gpu::tid());
  for (int i = 0; i < n; ++i) v += gpu::shfl_xor(v, 1 + (i & 15));
  if (v == 0x12345678u) *sink = v;
}
MK_EXPOSE_KERNEL(b_shfl);

__global__ void b_mma(int n, float* sink) {
  uint32_t a[4] = {0x3F803F80u, 0x3F803F80u, 0x3F803F80u, 0x3F803F80u};
  uint32_t b[2] = {0x3F803F80u, 0x3F803F80u};
  float c[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) gpu::mma_bf16_16816(c, a, b, c);
  if (c[0] == -1.0f) *sink = c[1];
}
MK_EXPOSE_KERNEL(b_mma);

__global__ void b_grid_barriers(int n) {
  for (int i = 0; i < n; ++i) grid_barrier();
}
MK_EXPOSE_KERNEL(b_grid_barriers);
