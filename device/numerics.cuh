// Numeric conventions shared by every stage: bf16 storage rounding, the fast sigmoid and silu.
#pragma once

#include "platform.cuh"

namespace mk {

constexpr float kLog2e = 1.4426950f;

// A float stored as bf16: add 0x7FFF plus the lowest kept bit, keep the upper half (round to
// nearest even). A NaN is stored as 0x7FFF, as cvt.rn.bf16.f32 does: the add would carry the
// GPU's NaN 0x7FFFFFFF into 0x8000, a zero.
MK_HOST_DEVICE uint16_t to_bf16(float x) {
  const uint32_t u = gpu::float_bits(x);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FFFu;
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}
MK_HOST_DEVICE float from_bf16(uint16_t h) { return __builtin_bit_cast(float, uint32_t(h) << 16); }
// Two floats as one 32-bit word: lo in bits 15:0, hi in bits 31:16.
MK_HOST_DEVICE uint32_t to_bf16x2(float lo, float hi) { return uint32_t(to_bf16(lo)) | (uint32_t(to_bf16(hi)) << 16); }

// sigmoid(x) = 1 / (1 + 2^(-x log2 e)) with the fast base-2 exponential and approximate division.
MK_DEVICE float sigmoid(float x) { return gpu::div_approx(1.0f, 1.0f + gpu::ex2_approx_ftz(-x * kLog2e)); }
MK_DEVICE float silu(float x) { return x * sigmoid(x); }

}  // namespace mk
