// Fragment conversions shared by the tensor-core stages.
#pragma once

#include "../platform.cuh"

namespace mk {

// Two adjacent 8-column accumulator tiles of an m16n8k16 product, packed to bf16 pairs, are
// exactly the A fragment of a following product over those 16 columns (attention probabilities
// before P·V, activations before the next projection).
MK_DEVICE void accumulators_as_a(uint32_t (&a)[4], const float (&lo)[4], const float (&hi)[4]) {
  a[0] = gpu::pack_bf16x2(lo[0], lo[1]);
  a[1] = gpu::pack_bf16x2(lo[2], lo[3]);
  a[2] = gpu::pack_bf16x2(hi[0], hi[1]);
  a[3] = gpu::pack_bf16x2(hi[2], hi[3]);
}

}  // namespace mk
