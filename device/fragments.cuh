// The warp-level idioms of the tensor-core stages, written once: the m16n8k16 fragment layouts,
// the lane addresses of the four-matrix shared-memory loads that fill them, the quad and warp
// reductions, and the online softmax of the attention kernels.
//
// Fragment layouts of mma.m16n8k16 (bf16 operands, f32 accumulators). Lane (g, q) = (lane / 4,
// lane % 4):
//   accumulator, one 16 x 8 tile:  register c -> row g + 8·(c / 2), column 2q + c % 2
//   A, one 16 x 16 piece:          register r -> row g + 8·(r % 2), columns 2q + 8·(r / 2) + {0, 1}
//   B, one 16 x 8 tile (k x n):    register r -> rows k = 2q + 8·r + {0, 1}, column n = g
// So a row of a tile lives in the quad of lanes that share g (row reductions are quad
// reductions), and two adjacent accumulator tiles, packed to bf16 pairs, are exactly the A
// fragment of a following product over those 16 columns.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform.cuh"

namespace mk {

// ---- fragments ----

// The accumulator column of register pair (0, 1) or (2, 3) of 8-column tile nt, for this lane.
MK_DEVICE int frag_col(int nt) { return 8 * nt + 2 * (gpu::lane() % 4); }

// Two adjacent 8-column accumulator tiles as the A fragment of the next product (attention
// probabilities before P·V, activations before the next projection).
MK_DEVICE void accumulators_as_a(uint32_t (&a)[4], const float (&lo)[4], const float (&hi)[4]) {
  a[0] = gpu::pack_bf16x2(lo[0], lo[1]);
  a[1] = gpu::pack_bf16x2(lo[2], lo[3]);
  a[2] = gpu::pack_bf16x2(hi[0], hi[1]);
  a[3] = gpu::pack_bf16x2(hi[2], hi[3]);
}

// lo += A·B and hi += A·B over the two adjacent 8-column tiles whose B fragments one
// four-matrix load delivered: registers 0-1 for columns 0-7, 2-3 for columns 8-15.
MK_DEVICE void mma_x2(float (&lo)[4], float (&hi)[4], const uint32_t (&a)[4], const uint32_t (&b)[4]) {
  const uint32_t b0[2] = {b[0], b[1]}, b1[2] = {b[2], b[3]};
  gpu::mma_bf16_16816(lo, a, b0, lo);
  gpu::mma_bf16_16816(hi, a, b1, hi);
}

// ---- four-matrix loads (ldmatrix .x4) ----
// Each returns this lane's row address as a byte offset from the 16 x 16 bf16 block's first
// element, for rows `pitch` bytes apart.

// A from row-major [m][k]: matrices (m 0-7, k 0-7), (m 8-15, k 0-7), (m 0-7, k 8-15),
// (m 8-15, k 8-15) are A registers 0-3.
MK_DEVICE int ldsm_a(int pitch) {
  const int lane = gpu::lane();
  return (lane % 16) * pitch + 2 * (8 * (lane / 16));
}

// B of two adjacent 8-column tiles from [n][k] storage (weights, keys): matrices (n 0-7, k 0-7),
// (n 0-7, k 8-15), (n 8-15, k 0-7), (n 8-15, k 8-15), as mma_x2 takes them.
MK_DEVICE int ldsm_b(int pitch) {
  const int lane = gpu::lane();
  return (lane % 8 + 8 * (lane / 16)) * pitch + 2 * (8 * ((lane / 8) % 2));
}

// The same B from [k][n] storage (values), through the transposing load: matrices (k 0-7, n 0-7),
// (k 8-15, n 0-7), (k 0-7, n 8-15), (k 8-15, n 8-15).
MK_DEVICE int ldsm_bt(int pitch) {
  const int lane = gpu::lane();
  return (lane % 16) * pitch + 2 * (8 * (lane / 16));
}

// ---- reductions ----

// Over the quad of lanes that share a fragment row (butterflies xor 1, then xor 2).
MK_DEVICE float quad_sum(float v) {
  v += gpu::shfl_xor(v, 1);
  v += gpu::shfl_xor(v, 2);
  return v;
}
MK_DEVICE float quad_max(float v) {
  v = fmaxf(v, gpu::shfl_xor(v, 1));
  v = fmaxf(v, gpu::shfl_xor(v, 2));
  return v;
}

// Over the warp (butterflies xor 16, 8, 4, 2, 1): every lane ends with the total.
MK_DEVICE float warp_sum(float v) {
  MK_UNROLL
  for (int offset = 16; offset >= 1; offset >>= 1) v += gpu::shfl_xor(v, offset);
  return v;
}

// ---- online softmax ----

// One key tile of the base-2 online softmax for the two rows (g, g + 8) a lane holds of a 16-row
// query tile. x: the tile's logits as NT accumulator tiles of 8 keys, replaced by the
// probabilities 2^(x - m'); m: the running row maxima; l: this lane's part of the running row
// sums; o: the NO output accumulator tiles, rescaled by 2^(m - m'). The first tile (m = -inf) and
// the first live tile after only masked keys (m = the masked logit, about -1.4e9) rescale by 0;
// the logits themselves are finite, so m - m' is never -inf - (-inf).
template <int NT, int NO>
MK_DEVICE void online_softmax_tile(float (&x)[NT][4], float (&m)[2], float (&l)[2], float (&o)[NO][4]) {
  MK_UNROLL
  for (int r = 0; r < 2; ++r) {
    float mx = x[0][2 * r];
    MK_UNROLL
    for (int n = 0; n < NT; ++n) mx = fmaxf(mx, fmaxf(x[n][2 * r], x[n][2 * r + 1]));
    const float mn = fmaxf(m[r], quad_max(mx));
    const float alpha = gpu::ex2_approx_ftz(m[r] - mn);
    m[r] = mn;
    float sum = 0.0f;
    MK_UNROLL
    for (int n = 0; n < NT; ++n)
      MK_UNROLL
      for (int e = 0; e < 2; ++e) {
        const float p = gpu::ex2_approx_ftz(x[n][2 * r + e] - mn);
        x[n][2 * r + e] = p;
        sum += p;
      }
    l[r] = alpha * l[r] + sum;
    MK_UNROLL
    for (int n = 0; n < NO; ++n) o[n][2 * r] *= alpha, o[n][2 * r + 1] *= alpha;
  }
}

// 1 / the finished row sum, from this lane's part of it.
MK_DEVICE float softmax_inverse_sum(float l) { return 1.0f / quad_sum(l); }

}  // namespace mk
