// Fragment shuffles shared by the attention kernels.
#pragma once

#include "../platform.cuh"

namespace mk {

// The probabilities of two adjacent 8-key accumulator tiles, packed to bf16 pairs, are exactly
// the A fragment of the following P·V product over those 16 keys.
MK_DEVICE void probabilities_as_a(uint32_t (&a)[4], const float (&keys_lo)[4], const float (&keys_hi)[4]) {
  a[0] = gpu::pack_bf16x2(keys_lo[0], keys_lo[1]);
  a[1] = gpu::pack_bf16x2(keys_lo[2], keys_lo[3]);
  a[2] = gpu::pack_bf16x2(keys_hi[0], keys_hi[1]);
  a[3] = gpu::pack_bf16x2(keys_hi[2], keys_hi[3]);
}

}  // namespace mk
